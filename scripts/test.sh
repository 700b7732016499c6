#!/usr/bin/env bash
# Installs what the build needs, builds the test configuration (ASan + UBSan)
# and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset test
cmake --build --preset test
ctest --preset test -j "$(nproc)"
