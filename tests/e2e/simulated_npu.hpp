#pragma once
// For the end-to-end tests: a simulated device tree with one device, the
// stand-in HAL configured as that device, and the stand-in bridge on PATH,
// for as long as it lives.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/temp_dir.hpp"
#include "npu_config/global.hpp"
#include "rt_core/session/version_check.hpp"
#include "rt_ir/ir_adapter.hpp"
#include "sim/device_tree/device_tree.hpp"
#include "sim/hal/sim_hal.h"

namespace halcyte::testing {

// The device, and the stand-in HAL's configuration, of the generation this
// process's NPU configuration (NPU_GLOBAL_CONFIG_PATH) belongs to.
struct NpuGeneration {
  const char* hal_config;
  sim::SimDeviceSpec device;

  static NpuGeneration of_process() {
    if (global_config().architecture_kind().is_ostraval()) return {"ostraval", sim::SimDeviceSpec::ostraval(0)};
    return {"tavrin", sim::SimDeviceSpec::standard(0)};
  }
};

// The driver's services on the stand-ins: executables through the IR, and
// the simulated device's versions checked as a card's are.
inline DriverServices sim_services() {
  DriverServices services = default_driver_services(RuntimeConfig{});
  services.check_device_versions = [](const Device& device) { check_device_versions(device.info()); };
  use_executable_ir(services);
  return services;
}

class SimulatedNpu {
 public:
  explicit SimulatedNpu(const TempDir& dir,
                        const NpuGeneration& generation = {"tavrin", sim::SimDeviceSpec::standard(0)}) {
    if (!sim::can_make_device_nodes(dir.path())) return;
    tree_ = sim::make_device_tree(dir.file("tree"), sim::DeviceTreeSpec{{generation.device}, {}, {}});
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(HALCYTE_SIM_BRIDGE_DIR) + ":" + (path ? path : "")).c_str(), 1);
    ::setenv("HALCYTE_DEVFS_ROOT", tree_->devfs.c_str(), 1);
    ::setenv("HALCYTE_SYSFS_ROOT", tree_->sysfs.c_str(), 1);
    ::setenv(HALCYTE_SIM_HAL_VARIABLE, (std::string("config=") + generation.hal_config).c_str(), 1);
  }
  SimulatedNpu(const SimulatedNpu&) = delete;
  SimulatedNpu& operator=(const SimulatedNpu&) = delete;
  ~SimulatedNpu() {
    ::unsetenv("HALCYTE_DEVFS_ROOT");
    ::unsetenv("HALCYTE_SYSFS_ROOT");
    ::unsetenv(HALCYTE_SIM_HAL_VARIABLE);
  }
  bool ready() const { return tree_.has_value(); }

 private:
  std::optional<sim::DeviceTree> tree_;
};

}  // namespace halcyte::testing
