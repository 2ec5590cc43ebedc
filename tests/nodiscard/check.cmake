# Compiles dropped_results.cpp as one case (see CMakeLists.txt). Only the front end runs
# (-fsyntax-only): that is where g++ reports a dropped [[nodiscard]] result.
#   cmake -DCOMPILER=... -DFLAGS="<flags>" -DOPTIONS=<list> -DINCLUDES=<list>
#         -DSOURCE=<file> [-DCASE=<case> -DFUNCTION=<qualified name>] -P check.cmake
# Without CASE the unit must compile; with CASE the compile must fail with one error,
# g++'s "ignoring return value of '...FUNCTION(...'".
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
list(TRANSFORM INCLUDES PREPEND -I)
set(drop "")
if(CASE)
  set(drop -DDROP_${CASE})
endif()
# In the C locale g++ quotes with plain apostrophes.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
          ${COMPILER} ${flags} ${OPTIONS} ${INCLUDES} ${drop} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(NOT CASE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the unit that keeps every result does not compile:\n${output}")
  endif()
  return()
endif()
string(REGEX MATCHALL "error: [^\n]*" errors "${output}")
list(LENGTH errors count)
if(status EQUAL 0 OR NOT count EQUAL 1
   OR NOT errors MATCHES "^error: ignoring return value of '[^']*${FUNCTION}\\(")
  message(FATAL_ERROR "dropping the result of ${FUNCTION} should fail with one "
                      "'ignoring return value' error naming it; got (status ${status}):\n${output}")
endif()
