#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (ASan + UBSan + libFuzzer) and runs them.
#
#   scripts/fuzz.sh                      CI: each target for ORVEL_FUZZ_SECONDS (60) seconds from
#                                        its seeds; fails on any crash, leak, sanitizer report,
#                                        timeout or out-of-memory
#   scripts/fuzz.sh --time S [options]   a campaign of S seconds per target
#   scripts/fuzz.sh --runs N [options]   a campaign of N executions per target and job
#     --jobs J                           J fuzzing processes per target (default 1)
#     TARGET...                          some of: urdf yaml build (default all)
#
# A campaign keeps its grown corpus in <build>/campaign/<target>/ (reused by the next
# campaign) and its logs beside it; findings go to <build>/artifacts/<target>/. The
# build folder is ORVEL_FUZZ_BUILD_DIR (default build-fuzz/). Nothing is written to
# the committed seeds under fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

mode=ci
limit=""
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) mode=campaign; limit="-max_total_time=$2"; shift 2 ;;
    --runs) mode=campaign; limit="-runs=$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    urdf|yaml|build) targets+=("$1"); shift ;;
    *) echo "usage: $0 [--time S | --runs N] [--jobs J] [urdf|yaml|build]..." >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(urdf yaml build)

bash scripts/install_deps.sh fuzz
build="$(realpath -m "${ORVEL_FUZZ_BUILD_DIR:-build-fuzz}")"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16
cmake --build "$build" -j"$(nproc)"

# The loader reads files: a memory-backed temporary folder keeps that from being the
# bottleneck. It is removed at the end, with what a crashed or stopped target left in it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR="$(mktemp -d /dev/shm/orvel-fuzz.XXXXXX)"
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
# Reports with file and line: clang 16's symbolizer, whatever llvm-symbolizer is on PATH.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

dictionary() {
  case "$1" in
    urdf) echo "$root/fuzz/urdf.dict" ;;
    *) echo "$root/fuzz/yaml.dict" ;;
  esac
}

# Every bound that turns a misbehaving input into a failure: a slow one (seconds), a big
# one (resident or single-allocation megabytes), and leaks.
bounds=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 -print_final_stats=1)

failed=()
for t in "${targets[@]}"; do
  artifacts="$build/artifacts/$t"
  mkdir -p "$artifacts"
  if [ "$mode" = ci ]; then
    # A fresh corpus each time, so that one run's inputs never hide in the next.
    work="$build/ci/$t"
    rm -rf "$work"
    mkdir -p "$work"
    log="$build/ci/$t.log"
    echo "== fuzzing $t for ${ORVEL_FUZZ_SECONDS:-60} s"
    if "$build/${t}_fuzz" "${bounds[@]}" -max_total_time="${ORVEL_FUZZ_SECONDS:-60}" \
         -dict="$(dictionary "$t")" -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$t" \
         >"$log" 2>&1; then
      grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 3 "$log"
    else
      tail -n 60 "$log"
      echo "== $t: FAILED (log: $log, inputs: $artifacts)"
      failed+=("$t")
    fi
  else
    work="$build/campaign/$t"
    mkdir -p "$work"
    echo "== campaign $t ($limit, $jobs job(s)); log in $build/campaign/$t*.log"
    status=0
    if [ "$jobs" -gt 1 ]; then
      # libFuzzer's job logs (fuzz-<n>.log) land in the working folder.
      mkdir -p "$build/campaign/$t-jobs"
      (cd "$build/campaign/$t-jobs" &&
        "$build/${t}_fuzz" "${bounds[@]}" $limit -jobs="$jobs" -workers="$jobs" \
          -dict="$(dictionary "$t")" -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$t") ||
        status=$?
      grep -h -E '^#[0-9]+[[:space:]]+DONE' "$build/campaign/$t-jobs"/fuzz-*.log || true
    else
      "$build/${t}_fuzz" "${bounds[@]}" $limit -dict="$(dictionary "$t")" -artifact_prefix="$artifacts/" \
        "$work" "$root/fuzz/corpus/$t" >"$build/campaign/$t.log" 2>&1 || status=$?
      grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$build/campaign/$t.log" || tail -n 60 "$build/campaign/$t.log"
    fi
    if [ "$status" -ne 0 ]; then
      echo "== $t: FAILED with status $status (inputs: $artifacts)"
      failed+=("$t")
    fi
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
