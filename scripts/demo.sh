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
PYTHONPATH="$build/python" /usr/bin/python3 examples/retarget_demo.py --out "$build/demo"
