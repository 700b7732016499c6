#!/usr/bin/env bash
# Usage: scripts/as-avx2-only.sh RELEASE_BUILD COMMAND [ARGS...]
# Runs COMMAND, and every program it starts, as on a processor without
# AVX-512 or AVX-VNNI (perf/avx2_only.hpp): CPUID answers without them, so
# our kernels and ONNX Runtime's alike take their AVX2 forms. It needs a
# processor and kernel that can make CPUID fault (the "cpuid_fault" flag of
# /proc/cpuinfo); elsewhere COMMAND does not start. RELEASE_BUILD is a
# release build tree (build/release) with its halcyte_avx2_only target
# built; COMMAND may be of any build, instrumented ones included. A program
# that takes SIGSEGV for itself (a profiler, a debugger) cannot run under it:
# put it outside, `perf record -- scripts/as-avx2-only.sh ...`.
#
#   scripts/as-avx2-only.sh build/release build/release/perf/executor_vs_onnxruntime_bench
set -euo pipefail
build=${1:?usage: $0 RELEASE_BUILD COMMAND [ARGS...]}
shift
(($# > 0)) || { echo "usage: $0 RELEASE_BUILD COMMAND [ARGS...]" >&2; exit 2; }
library=$(cd "$build" && pwd)/perf/libhalcyte_avx2_only.so
[[ -f $library ]] || { echo "$0: no $library (cmake --build $build --target halcyte_avx2_only)" >&2; exit 2; }
export LD_PRELOAD="$library${LD_PRELOAD:+:$LD_PRELOAD}"
# A sanitized program otherwise refuses a library loaded before its runtime.
export ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
exec "$@"
