#!/usr/bin/env bash
# Builds what is missing and runs the benchmarks on the bundled and shared hands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
build="${ORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
shopt -s nullglob
for bench in "$build"/*_bench; do
  "$bench" --benchmark_min_time=0.05
done
