#pragma once
// The event-driven driver: its bootstrap and the handle the runtime keeps.
//
// The runtime creates the bounded command queue, bootstraps the driver with
// the receiving end, and talks to it only through `DriverCommand`s:
// `RegisterSession` (answered on the reply part's one-shot with a
// `RegisteredSession` or an `RtError`), `Shutdown` (see `shutdown_driver`).
// A registered session's requests go into its request queue (the reply
// part's `request_rx` end) and its outputs come back on its output channel;
// a front end that closes sends notice 0 on `sched_shutdown_tx` and waits on
// the session's `shutdown_signal`.
//
// The driver is written once over the device interface `NpuApi`; which
// implementation the opened devices use is the device opener's choice.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "compiler/api.hpp"
#include "device_api/discovery.hpp"
#include "device_api/hal.hpp"
#include "device_api/npu_api.hpp"
#include "rt_common/runtime_config.hpp"
#include "rt_core/driver/driver_records.hpp"
#include "rt_core/graph/task_graph.hpp"

namespace halcyte {

// The opened devices, in the order of opening.
using DeviceMap = std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>>;

// How the event loop's executor is built on a dedicated thread: the threaded
// devices' loop runs on `event_loop_worker_threads` workers; the single-thread
// devices' loop on one thread with a blocking pool of `max_blocking_threads`.
enum class DriverFlavor : std::uint8_t { Async, SingleThread };

// What the driver needs of the layers around it. Each member may be replaced
// by tests; `default_driver_services` fills what exists in this build.
struct DriverServices {
  // Opens the devices the configuration selects; throws DriverError.
  std::function<DeviceMap(const RuntimeConfig&)> open_devices;
  // The compiler bridge's identity; throws Error.
  std::function<GetVersionResponse()> compiler_version;
  // Compiles the models; throws Error (its text becomes the CompilerError's cause).
  std::function<CompiledModels(const CompileSettings&, std::span<const ModelSource>)> compile;
  // The executable's program as the task-graph build reads it, its CPU
  // operators set as the configuration says; throws Error.
  std::function<ExecutableProgram(CompiledModels&, const RuntimeConfig&)> program_of;
  // The loaded HAL's type, version, short git hash and build time.
  std::function<HalType()> hal_type;
  std::function<std::array<std::string, 3>()> hal_versions;
  // The firmware and driver check of one real device (not made on simulated
  // HALs); throws CompatibilityError. Empty: no check.
  std::function<void(const Device&)> check_device_versions;
  // The management record of device `npu_index`; throws Error. Empty: the
  // devices are not looked up (tests without a device tree).
  std::function<Device(std::uint8_t npu_index)> get_device;
  // The record's firmware version; throws Error.
  std::function<std::string(const Device&)> firmware_version;
};

// What exists in this build: the HAL's queries, device records from the
// configuration's device roots; `open_devices`, `compile` and `program_of`
// are left for the runtime to fill.
DriverServices default_driver_services(const RuntimeConfig& config);

// The handle the bootstrap returns; copies share the driver.
//
// `Stopped` is signalled once the event loop is gone with everything it held:
// its devices stopped (their threads joined), its executor's threads joined.
// Only the exit of the loop's own thread may follow; the last handle of a
// stopped driver waits for it (a driver still running is let go).
//
// The loop ends on its fatal path when a preparation or the loop itself
// failed: the devices are stopped all the same, and `fatal_cause` tells that
// stop from an orderly one.
class Driver {
 public:
  DriveState state() const;
  // Why the event loop ended on its fatal path; absent while it runs and
  // after an orderly stop.
  std::optional<std::string> fatal_cause() const;
  const std::shared_ptr<const ShutdownSignal>& shutdown_signal() const { return signal_; }

  // The state cell the handle shares with the event loop.
  struct Shared {
    std::mutex mutex;
    DriveState state = DriveState::Running;
    std::optional<std::string> fatal_cause;
    std::thread::id loop_thread;
  };
  struct LoopThread;

 private:
  friend struct DriverInternals;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  std::shared_ptr<const ShutdownSignal> signal_ = std::make_shared<ShutdownSignal>();
  std::shared_ptr<LoopThread> thread_;
};

// Opens the devices, logs the banner, the compiler's and the HAL's versions
// and the devices, and starts the event loop: on a thread of its own when
// `use_dedicated_thread` is set, else as a task of the caller's executor.
// Throws DriverError; the command queue is closed then.
Driver bootstrap_coordinator(std::shared_ptr<const RuntimeConfig> config, Receiver<DriverCommand> command_rx,
                             DriverServices services, DriverFlavor flavor = DriverFlavor::Async);

// Sends `Shutdown` (a closed queue is ignored), then waits at most 3 seconds
// for the driver's end; WARN "fail to wait for shutdown" when it does not come.
Task<void> shutdown_driver(Sender<DriverCommand> command_tx, Driver driver);

}  // namespace halcyte
