#!/usr/bin/env bash
# Installs the missing Debian packages, configures the release tree (ORVEL_BUILD_DIR,
# default build/) with the module, the tests and the benchmarks, and builds the
# targets given as arguments, or everything when there are none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
build="${ORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVEL_BUILD_PYTHON=ON -DORVEL_BUILD_TESTS=ON -DORVEL_BUILD_BENCH=ON
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
