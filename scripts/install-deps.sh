#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# then ONNX Runtime's shared library from its pinned npm package (the one
# set-up step beyond apt-get). Idempotent: packages already present are left
# as they are, and the library is fetched only while it is absent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  # build tools
  g++ cmake ninja-build pkg-config ccache git lld
  # libraries
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libfmt-dev libtbb-dev libeigen3-dev
  zlib1g-dev libasio-dev libprotobuf-dev protobuf-compiler libonnx-dev
  libflatbuffers-dev flatbuffers-compiler libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The client that fetches ONNX Runtime's library: Debian's, unless the machine
# already has one (a Node.js of another origin conflicts with Debian's npm).
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime 1.16.3 ships its Linux x86-64 library inside the npm package
# onnxruntime-node; deps/onnxruntime pins it (version and integrity hash).
# Unpacked without running the package's scripts, under build/onnxruntime,
# where CMake looks for it by default.
ort_dir="$root/build/onnxruntime"
ort_lib="$ort_dir/node_modules/onnxruntime-node/bin/napi-v3/linux/x64/libonnxruntime.so.1.16.3"
if [ ! -f "$ort_lib" ]; then
  mkdir -p "$ort_dir"
  cp "$root/deps/onnxruntime/package.json" "$root/deps/onnxruntime/package-lock.json" "$ort_dir/"
  (cd "$ort_dir" && npm ci --ignore-scripts --no-audit --no-fund)
  test -f "$ort_lib"
fi
