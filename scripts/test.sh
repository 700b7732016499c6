#!/usr/bin/env bash
# Installs what the build needs, checks the formatting, runs the concurrency
# tests under ThreadSanitizer (a build of their own: it cannot be combined
# with AddressSanitizer), then builds the test configuration (ASan + UBSan)
# and runs every test through CTest, whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Formatting first: it takes seconds and says how to fix what it finds.
bash scripts/check-format.sh
# The ONNX Runtime tests fail instead of skipping when the library is missing.
export HALCYTE_REQUIRE_ONNXRUNTIME=1
# One compile job per CPU, not Ninja's default of two more: on two cores the
# test tree took 13-16 % longer to build with four jobs than with two.
jobs=$(nproc)
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
cmake --preset test
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"
