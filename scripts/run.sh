#!/usr/bin/env bash
# Installs what the build needs, builds the release configuration and runs
# halcyte-bench.
#
#   scripts/run.sh MODEL [OPTIONS]   benchmark a model of one's own on the
#                                    NPU cards of this machine
#   scripts/run.sh [--demo [OPTIONS]]
#                                    benchmark a small generated ONNX model on
#                                    a simulated NPU: the stand-in compiler
#                                    bridge, the stand-in HAL and a simulated
#                                    device tree; OPTIONS (e.g. -T trace.json)
#                                    replace the short latency workload
#                                    "--workload latency -n 1000"
#
# A model the compiler bridge refuses ends with the benchmark's compile
# error; the line before it, from the bridge, says what was refused (the
# stand-in names an unsupported operator and its domain).
set -euo pipefail
# Paths on the command line are the caller's: the benchmark runs from here.
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release

bash scripts/install-deps.sh
cmake --preset release >/dev/null
# Only what runs here: the benchmark, the stand-ins and the demo model's
# generator (the benchmarks under perf/ are built by name).
cmake --build --preset release --target halcyte-bench halcyte-compiler-bridge halcyte_hal \
  halcyte-sim-device-tree halcyte-sim-onnx-model
cd "$caller"

if [ $# -gt 0 ] && [ "$1" != "--demo" ]; then
  exec "$build/src/bench/halcyte-bench" "$@"
fi
shift $(( $# > 0 ? 1 : 0 ))
options=("$@")
if [ ${#options[@]} -eq 0 ]; then
  options=(--workload latency -n 1000)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halcyte-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

source "$root/scripts/simulated-npu.sh"
simulated_npu "$build" "$work"
"$build/sim/onnx_model/halcyte-sim-onnx-model" "$work/relu.onnx"

echo "halcyte-bench on a simulated NPU: $work/relu.onnx ${options[*]}" >&2
"$build/src/bench/halcyte-bench" "$work/relu.onnx" "${options[@]}"
