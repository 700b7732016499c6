#pragma once
// Which devices a runtime drives and their opening. With a hardware HAL the
// devices come from the configuration or else from the environment
// ("HALCYTE_DEVICES", then the deprecated "NPU_DEVNAME", then the device
// library's default); a simulator HAL has the one fixed device
// "/dev/npu0pe0-1".
//
// Errors thrown: DriverError (FailToFindDevice, DeviceBusy, DeviceOpenFailed).
// Runs on the caller's thread; opening a device starts its threads.

#include <functional>
#include <memory>
#include <vector>

#include "device_api/device_file.hpp"
#include "device_api/device_threads.hpp"
#include "device_api/hal.hpp"
#include "device_api/npu_api.hpp"
#include "rt_common/runtime_config.hpp"
#include "rt_core/common/runtime_error.hpp"
#include "rt_core/driver/driver.hpp"

namespace halcyte {

inline constexpr std::string_view SIM_DEVICE_PATH = "/dev/npu0pe0-1";

std::vector<DeviceFile> select_devices_from_env(const RuntimeConfig& config, HalType hal = hal_type());

// What the device threads take of the runtime configuration.
DeviceThreadConfig device_thread_config(const RuntimeConfig& config);

// Opens one device for the runtime; throws NpuApiError.
using DeviceOpener = std::function<std::shared_ptr<NpuApi>(const RuntimeConfig& config, const DeviceFile& file)>;

// The threaded implementation (AsyncNpuApiImpl).
DeviceOpener async_device_opener();
// The single-thread implementation.
DeviceOpener single_thread_device_opener();

// Stops each device's threads; waits for them unless the caller runs on an
// executor.
void stop_devices(DeviceMap devices);

// Opens every selected device in order; a later device with the same id
// takes the earlier one's place, which is stopped. A failed open stops those
// opened before and throws DeviceOpenFailed, or DeviceOperationFailed when
// the device's threads cannot be started.
DeviceMap open_devices(const RuntimeConfig& config, const DeviceOpener& open, HalType hal = hal_type());

}  // namespace halcyte
