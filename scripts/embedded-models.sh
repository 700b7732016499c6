#!/usr/bin/env bash
# Builds the release configuration and runs the embedded models of
# perf/onnxruntime_bench.cpp through halcyte-bench on a simulated NPU at 1
# and 4 workers, beside the operator's own call in process and the demo's
# request overhead (perf/embedded_models.cpp).
#
#   scripts/embedded-models.sh [--queries N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target halcyte-bench halcyte-compiler-bridge halcyte_hal \
  halcyte-sim-device-tree embedded_models

work=$(mktemp -d "${TMPDIR:-/tmp}/halcyte-embedded.XXXXXX")
trap 'rm -rf "$work"' EXIT
source scripts/simulated-npu.sh
simulated_npu "$build" "$work"
"$build/perf/embedded_models" --bench "$build/src/bench/halcyte-bench" --dir "$work" "$@"
