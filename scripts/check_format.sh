#!/usr/bin/env bash
# Fails when a C++ file that git tracks differs from what clang-format makes of it
# (.clang-format at the root); `clang-format -i` on the named files mends them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh format
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
