#!/usr/bin/env bash
# Installs what is missing, configures, builds everything and runs every test
# (C++ and Python).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir "${ORVEL_BUILD_DIR:-build}" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
