#!/usr/bin/env bash
# Builds the release configuration and runs layers of well-known networks at
# their real sizes through halcyte-bench on a simulated NPU, one operator an
# executable, beside the executor computing the same operator alone; prints a
# line a row (perf/real_layers.cpp). A row's time limit is its work at the
# rate the executor computed it with just before, never less than S seconds
# (20 by default); a row past it is reported slow, and the script fails only
# on a row that fails.
#
#   scripts/real-layers.sh [--filter TEXT] [--queries N] [--time-limit S]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target halcyte-bench halcyte-compiler-bridge halcyte_hal \
  halcyte-sim-device-tree real_layers

work=$(mktemp -d "${TMPDIR:-/tmp}/halcyte-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
source scripts/simulated-npu.sh
simulated_npu "$build" "$work"
"$build/perf/real_layers" --bench "$build/src/bench/halcyte-bench" --dir "$work" "$@"
