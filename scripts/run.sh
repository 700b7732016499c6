#!/usr/bin/env bash
# Installs what the build needs, builds the release configuration and runs the
# main job. The benchmark command itself is not built yet; until it is, this
# builds the libraries and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
if [ -x build/release/src/bench/halcyte-bench ]; then
  exec build/release/src/bench/halcyte-bench "$@"
fi
echo "halcyte-bench: the benchmark command is not built yet; the libraries are." >&2
