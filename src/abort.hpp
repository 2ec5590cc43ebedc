// Broken preconditions. Expected failures travel as std::expected messages;
// a broken precondition throws AbortError, which only the Python guard catches.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvel {

// The one exception type of the core; what() is the abort's text.
class AbortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws AbortError with the given text.
[[noreturn]] void abort_with(std::string message);

// Throws AbortError "index out of bounds: the len is {len} but the index is {index}".
[[noreturn]] void abort_index(std::size_t index, std::size_t len);

// Bounds-checked element access that aborts instead of reading past the end.
template <typename Container>
decltype(auto) checked_at(Container& c, std::size_t index) {
  if (index >= c.size()) abort_index(index, c.size());
  return c[index];
}

}  // namespace orvel
