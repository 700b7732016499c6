#!/usr/bin/env bash
# Installs what the build needs, runs the concurrency tests under
# ThreadSanitizer (a build of their own: it cannot be combined with
# AddressSanitizer), then builds the test configuration (ASan + UBSan) and runs
# every test through CTest, whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The ONNX Runtime tests fail instead of skipping when the library is missing.
export HALCYTE_REQUIRE_ONNXRUNTIME=1
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$(nproc)"
cmake --preset test
cmake --build --preset test
ctest --preset test -j "$(nproc)"
