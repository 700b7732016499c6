#pragma once
// The runtime configuration: one record for the runtime, the driver and the
// devices, with its defaults, the setters the benchmark uses and the checks of
// its settings (the version checks are the runtime's and come first).
//
// Errors thrown: RuntimeConfigError. Plain data; copy it to share it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "device_api/device_config.hpp"
#include "device_api/device_roots.hpp"

namespace halcyte {

class RuntimeConfigError : public Error {
 public:
  enum class Kind : std::uint8_t { DeviceConfigParsingError, InvalidRuntimeConfig };
  // "invalid device configuration: <text>" or "invalid runtime config: <text>".
  RuntimeConfigError(Kind kind, std::string_view text, std::source_location where = std::source_location::current());
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct PinFixed {
  std::uint64_t cpu = 0;
  bool operator==(const PinFixed&) const = default;
};
// The i-th thread runs on CPU start + i mod (end - start).
struct PinRoundRobin {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PinRoundRobin&) const = default;
};
using CpuPinningPolicy = std::variant<PinFixed, PinRoundRobin>;

inline constexpr std::uint64_t MAX_COMMIT_BATCH_SIZE = 24;
// Environment variables that move the device roots, so that a run can use a
// simulated device tree.
inline constexpr std::string_view DEVFS_ROOT_ENV = "HALCYTE_DEVFS_ROOT";
inline constexpr std::string_view SYSFS_ROOT_ENV = "HALCYTE_SYSFS_ROOT";

// /dev and /sys, or the folders the two variables name.
DeviceRoots device_roots_from_env();

struct RuntimeConfig {
  // Each commit wait's limit; none means no limit, which the commit thread
  // serves in bounded steps so that a stop is still seen.
  std::optional<std::uint64_t> commit_wait_timeout_ms = 10;
  std::optional<CpuPinningPolicy> commit_thread_cpu_pinning_policy;
  std::optional<CpuPinningPolicy> io_thread_pinning_policy;
  std::string name;                     // empty: the runtime names itself
  std::optional<DeviceConfig> devices;  // none: taken from the environment
  std::uint64_t command_queue_capacity = 2048;
  // Threads of the blocking pool of the driver's own executor.
  std::uint64_t max_blocking_threads = 2;
  // Workers of the driver's multi-threaded event loop.
  std::uint64_t event_loop_worker_threads = 2;
  std::uint64_t scheduler_queue_capacity = 16;
  std::uint64_t commit_batch_size = MAX_COMMIT_BATCH_SIZE;
  std::uint64_t commit_queue_capacity = 2048;
  std::uint64_t io_thread_num = 2;
  bool use_dedicated_thread = false;
  // The waiters of a due device result, on the driver's own executor and on
  // the devices' IO threads, look through the whole wait instead of sleeping
  // towards its time (DueTime in async/spin.hpp): the request-stages
  // benchmark's bound on the way back.
  bool due_waiters_look_through = false;
  // What an embedded model's run (the OnnxRuntime operator) may take past the
  // work its plan counts; none: the operator's own base, 500 ms.
  std::optional<std::chrono::milliseconds> embedded_run_time_base;
  DeviceRoots device_roots = device_roots_from_env();

  // Parses `text` with the device layer's parser and replaces `devices`;
  // throws DeviceConfigParsingError carrying `text` when it does not parse.
  RuntimeConfig& set_devices(std::string_view text);
  RuntimeConfig& set_io_thread_num(std::uint64_t count);
};

// The settings checks, in this order; the first failure throws
// InvalidRuntimeConfig: a round-robin IO range without CPUs (an IO thread
// count that is no multiple of the range only warns), a round-robin commit
// policy, a commit batch size outside 1..24, a capacity or thread count of 0,
// and no dedicated thread where no asynchronous executor runs the caller.
void check_runtime_settings(const RuntimeConfig& config);

}  // namespace halcyte
