/*
 * Turns a runtime configuration into a map of opened devices and stops such a map again.
 * open_devices asks select_devices_from_env for the files, passes each to the given DeviceOpener
 * and, when an open fails, hands what it has so far to stop_devices before it throws. Errors of
 * the device library are rethrown as DriverError, so callers have one type to handle.
 */
#include "rt_core/driver/device_select.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "async/error.hpp"
#include "async/executor.hpp"
#include "device_api/async_npu.hpp"
#include "device_api/device_config.hpp"
#include "device_api/single_thread_npu.hpp"

namespace halcyte {

namespace {

ThreadPinning pinning(const std::optional<CpuPinningPolicy>& policy) {
  if (!policy) return ThreadPinning::none();
  // No policy means no pinning. A policy that is not PinFixed must be PinRoundRobin, as std::get
  // throws for any other alternative.
  if (const auto* fixed = std::get_if<PinFixed>(&*policy)) return ThreadPinning::cpu(fixed->cpu);
  const auto& range = std::get<PinRoundRobin>(*policy);
  return ThreadPinning::round_robin(range.start, range.end);
}

DeviceConfig device_config_of(const RuntimeConfig& config) {
  if (config.devices) return *config.devices;
  try {
    return EnvConfigBuilder::from_env("HALCYTE_DEVICES").or_env("NPU_DEVNAME").or_default().build();
  } catch (const DeviceError& error) {
    throw DriverError::with_cause(DriverError::Kind::FailToFindDevice, error.message());
  }
}

// The device is taken by value so that the coroutine's frame keeps it alive until the stop is
// acknowledged.
Task<void> stop_and_wait(std::shared_ptr<NpuApi> device) { co_await device->stop().recv(); }

}  // namespace

void stop_devices(DeviceMap devices) {
  if (devices.empty()) return;
  if (executor_running_here()) {
    // The stops finish on this executor; nobody needs to wait for them here.
    for (auto& [id, device] : devices) device->stop();
    return;
  }
  // Off an executor the stops need one to be awaited on. They run one after the other: the second
  // device is asked to stop only after the first has answered.
  Executor executor = Executor::single_thread({});
  for (auto& [id, device] : devices) executor.block_on(stop_and_wait(device));
}

std::vector<DeviceFile> select_devices_from_env(const RuntimeConfig& config, HalType hal) {
  // These two HAL types ignore config.devices and the environment.
  if (hal == HalType::Sim || hal == HalType::Qdx) return {DeviceFile::from_path(std::string(SIM_DEVICE_PATH))};
  const DeviceConfig devices = device_config_of(config);
  try {
    return find_device_files(devices, config.device_roots);
  } catch (const DeviceError& error) {
    // A busy device keeps its own kind, so a caller can tell it from one that was not found.
    if (error.kind() == DeviceError::Kind::DeviceBusy)
      throw DriverError::with_cause(DriverError::Kind::DeviceBusy, error.message());
    throw DriverError::with_cause(DriverError::Kind::FailToFindDevice, error.message());
  }
}

DeviceThreadConfig device_thread_config(const RuntimeConfig& config) {
  DeviceThreadConfig threads;
  threads.io_thread_num = config.io_thread_num;
  threads.io_thread_pinning = pinning(config.io_thread_pinning_policy);
  threads.commit_thread_pinning = pinning(config.commit_thread_cpu_pinning_policy);
  threads.commit_queue_capacity = config.commit_queue_capacity;
  threads.commit_batch_size = config.commit_batch_size;
  threads.commit_wait_timeout_ms = config.commit_wait_timeout_ms;
  threads.due_waiters_look_through = config.due_waiters_look_through;
  return threads;
}

DeviceOpener async_device_opener() {
  return [](const RuntimeConfig& config, const DeviceFile& file) -> std::shared_ptr<NpuApi> {
    return open_async_npu(std::make_shared<const DeviceThreadConfig>(device_thread_config(config)), file);
  };
}

DeviceOpener single_thread_device_opener() {
  return [](const RuntimeConfig& config, const DeviceFile& file) -> std::shared_ptr<NpuApi> {
    // Of the configuration only commit_batch_size is used here; the pinning and queue settings
    // apply to the threaded opener.
    return SingleThreadNpuApiImpl::open(file, config.commit_batch_size);
  };
}

DeviceMap open_devices(const RuntimeConfig& config, const DeviceOpener& open, HalType hal) {
  const std::vector<DeviceFile> files = select_devices_from_env(config, hal);
  DeviceMap devices;
  for (const DeviceFile& file : files) {
    std::shared_ptr<NpuApi> device;
    try {
      device = open(config, file);
    } catch (const NpuApiError& error) {
      stop_devices(std::move(devices));
      throw DriverError::device_open_failed(error);
    } catch (const AsyncError& error) {
      // Its threads could not be started (more than the OS gives).
      stop_devices(std::move(devices));
      throw DriverError::device_operation_failed(DeviceId::from_device(file), error.message());
    }
    // The id comes from the opened device, not from its file, so duplicates show only after the
    // open.
    const DeviceId id = device->device_id();
    auto same = std::find_if(devices.begin(), devices.end(), [&](const auto& entry) { return entry.first == id; });
    if (same == devices.end()) {
      devices.emplace_back(id, std::move(device));
    } else {
      DeviceMap replaced;
      // The exchange puts the new device into the old one's position, so the order of the map
      // stays that of the first appearance; only the old handle goes to stop_devices.
      replaced.emplace_back(id, std::exchange(same->second, std::move(device)));
      stop_devices(std::move(replaced));
    }
  }
  return devices;
}

}  // namespace halcyte
