# Sourced by the scripts that run halcyte-bench on a simulated NPU:
# `simulated_npu BUILD WORK` makes a simulated device tree under WORK and
# points this shell's environment at it and at the stand-ins built in BUILD
# (the compiler bridge on PATH, the HAL on the loader's path).
simulated_npu() {
  local build=$1 work=$2
  "$build/sim/device_tree/halcyte-sim-device-tree" "$work/npu" >/dev/null
  export PATH="$build/sim/compiler_bridge:$PATH"
  export LD_LIBRARY_PATH="$build/sim/hal${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export HALCYTE_DEVFS_ROOT="$work/npu/dev"
  export HALCYTE_SYSFS_ROOT="$work/npu/sys"
}
