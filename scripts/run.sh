#!/usr/bin/env bash
# Installs what the build needs, builds the release configuration and runs
# halcyte-bench.
#
#   scripts/run.sh MODEL [OPTIONS]   benchmark a model of one's own on the
#                                    NPU cards of this machine
#   scripts/run.sh [--demo]          benchmark a small generated ONNX model on
#                                    a simulated NPU: the stand-in compiler
#                                    bridge, the stand-in HAL and a simulated
#                                    device tree, short latency workload
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

if [ $# -gt 0 ] && [ "$1" != "--demo" ]; then
  exec "$build/src/bench/halcyte-bench" "$@"
fi
if [ $# -gt 1 ]; then
  echo "usage: scripts/run.sh MODEL [OPTIONS] | scripts/run.sh [--demo]" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halcyte-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/sim/device_tree/halcyte-sim-device-tree" "$work/npu" >/dev/null
"$build/sim/onnx_model/halcyte-sim-onnx-model" "$work/relu.onnx"

export PATH="$build/sim/compiler_bridge:$PATH"
export LD_LIBRARY_PATH="$build/sim/hal${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export HALCYTE_DEVFS_ROOT="$work/npu/dev"
export HALCYTE_SYSFS_ROOT="$work/npu/sys"

echo "halcyte-bench on a simulated NPU: $work/relu.onnx, latency workload, 1000 queries" >&2
"$build/src/bench/halcyte-bench" "$work/relu.onnx" --workload latency -n 1000
