#!/usr/bin/env bash
# Installs what the build needs, checks the formatting and the folder layers,
# runs the concurrency tests under ThreadSanitizer (a build of their own: it
# cannot be combined with AddressSanitizer), then builds the test
# configuration (ASan + UBSan) and runs every test through CTest, whose
# summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Formatting first: it takes seconds and says how to fix what it finds.
bash scripts/check-format.sh
# The folder layers: no folder of the executor, the runtime core or the
# tensor-unit model includes one above it.
bash scripts/check-layers.sh
# The ONNX Runtime tests fail instead of skipping when the library is missing.
export HALCYTE_REQUIRE_ONNXRUNTIME=1
# One compile job per CPU, not Ninja's default of two more: on two cores the
# test tree took 13-16 % longer to build with four jobs than with two. Fewer
# where memory is short: the largest sanitized unity units take up to 3.3 GiB
# each, and fifteen jobs in 23 GiB had the kernel kill a compile.
jobs=$(nproc)
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
build_jobs=$((avail_kib / (3584 * 1024)))
if ((build_jobs > jobs)); then build_jobs=$jobs; fi
if ((build_jobs < 1)); then build_jobs=1; fi
echo "test.sh: $build_jobs compile jobs, $jobs test jobs ($((avail_kib / 1024)) MiB available)"
cmake --preset tsan
cmake --build --preset tsan -j "$build_jobs"
ctest --preset tsan -j "$jobs"
cmake --preset test
cmake --build --preset test -j "$build_jobs"
ctest --preset test -j "$jobs"
