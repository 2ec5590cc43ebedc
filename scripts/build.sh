#!/usr/bin/env bash
# Installs the missing Debian packages, then configures and builds the release tree
# (ORVEL_BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
build="${ORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
