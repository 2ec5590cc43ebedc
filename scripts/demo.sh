#!/usr/bin/env bash
# Installs what is missing, builds the Python module (only it: no tests, no
# benchmarks), and retargets the bundled human hand clip onto every bundled robot
# hand with every retargeting type. The joint trajectories go to build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh orvel_native
build="${ORVEL_BUILD_DIR:-build}"
PYTHONPATH="$build/python" /usr/bin/python3 -m examples.retarget_demo --out "$build/demo"
