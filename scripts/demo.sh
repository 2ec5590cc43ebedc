#!/usr/bin/env bash
# Installs what is missing, builds what is missing, and retargets the bundled human
# hand clip onto every bundled robot hand with every retargeting type. The joint
# trajectories go to build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
build="${ORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
export PYTHONPATH="$(cd "$build" && pwd)/python"
# Probed from / so that the source tree's orvel_py folder cannot stand in for the built one.
if ! (cd / && /usr/bin/python3 -c "import orvel_py._native") 2>/dev/null; then
  # Until the Python module is part of the build, show the core on the bundled hands.
  echo "orvel_py._native is not built in $build/python; running the C++ benchmarks instead" >&2
  shopt -s nullglob
  for bench in "$build"/*_bench; do
    "$bench" --benchmark_min_time=0.05
  done
  exit 0
fi
/usr/bin/python3 examples/retarget_demo.py --out "$build/demo"
