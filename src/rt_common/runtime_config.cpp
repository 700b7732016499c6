/*
 * Fills in and validates the runtime's settings. The setters return the config so that calls can
 * be chained, and set_devices rejects bad text at once; check_runtime_settings judges the
 * remaining rules over the finished config. It stops at the first broken rule, so the order of its
 * tests decides which message a caller sees.
 */
#include "rt_common/runtime_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "async/executor.hpp"
#include "tracing/log.hpp"

namespace halcyte {

RuntimeConfigError::RuntimeConfigError(Kind kind, std::string_view text, std::source_location where)
    : Error(
          fmt::format(
              "{}: {}",
              kind == Kind::DeviceConfigParsingError ? "invalid device configuration" : "invalid runtime config", text),
          where),
      kind_(kind) {}

DeviceRoots device_roots_from_env() {
  DeviceRoots roots;
  // An empty variable counts as unset and leaves the default root in place.
  if (const char* devfs = std::getenv(std::string(DEVFS_ROOT_ENV).c_str()); devfs && *devfs) roots.devfs = devfs;
  if (const char* sysfs = std::getenv(std::string(SYSFS_ROOT_ENV).c_str()); sysfs && *sysfs) roots.sysfs = sysfs;
  return roots;
}

RuntimeConfig& RuntimeConfig::set_devices(std::string_view text) {
  try {
    devices = DeviceConfig::parse(text);
  } catch (const DeviceError&) {
    // The message carries the rejected text, not the parser's reason. The assignment is never
    // reached when parsing throws, so devices keeps its earlier value.
    throw RuntimeConfigError(RuntimeConfigError::Kind::DeviceConfigParsingError, text);
  }
  return *this;
}

RuntimeConfig& RuntimeConfig::set_io_thread_num(std::uint64_t count) {
  io_thread_num = count;
  return *this;
}

namespace {

[[noreturn]] void invalid(std::string_view text) {
  throw RuntimeConfigError(RuntimeConfigError::Kind::InvalidRuntimeConfig, text);
}

void check_positive(std::uint64_t value, std::string_view field) {
  if (value == 0) invalid(fmt::format("{} must be greater than 0", field));
}

}  // namespace

void check_runtime_settings(const RuntimeConfig& config) {
  if (config.io_thread_pinning_policy) {
    if (const auto* range = std::get_if<PinRoundRobin>(&*config.io_thread_pinning_policy)) {
      // The range excludes its end, so 2..2 is empty. Rejecting it first also keeps the modulo
      // below from dividing by zero.
      if (range->start >= range->end)
        invalid(fmt::format("the round-robin range {}..{} of io_thread_pinning_policy holds no CPU", range->start,
                            range->end));
      // An uneven spread is allowed and only warned about: 6 threads over 0..4 leave 2 CPUs with
      // an extra thread, while 8 threads fit evenly.
      if (config.io_thread_num % (range->end - range->start) != 0)
        HALCYTE_WARN("halcyte_rt_core::runtime",
                     "io_thread_num % the count of round-robin range of\n"
                     "                io_thread_pinning_policy is not zero, causing unbalanced IO threads pinning to\n"
                     "                CPUs.");
    }
  }
  if (config.commit_thread_cpu_pinning_policy &&
      std::holds_alternative<PinRoundRobin>(*config.commit_thread_cpu_pinning_policy))
    invalid("CpuPinningPolicy of CommitEventHandler doesn't allow the RoundRobin policy");
  // The limit itself is accepted; zero is caught by the next check.
  if (config.commit_batch_size > MAX_COMMIT_BATCH_SIZE)
    invalid(fmt::format("commit_batch_size must be less than or equal {}", MAX_COMMIT_BATCH_SIZE));
  check_positive(config.commit_batch_size, "commit_batch_size");
  check_positive(config.command_queue_capacity, "command_queue_capacity");
  check_positive(config.scheduler_queue_capacity, "scheduler_queue_capacity");
  check_positive(config.commit_queue_capacity, "commit_queue_capacity");
  check_positive(config.max_blocking_threads, "max_blocking_threads");
  check_positive(config.event_loop_worker_threads, "event_loop_worker_threads");
  // The answer depends on where the check is called: without a dedicated thread, the same config
  // can pass inside a running executor and fail outside one.
  if (!config.use_dedicated_thread && !executor_running_here())
    invalid("use_dedicated_thread should be set if no running asynchronous runtime exists");
}

}  // namespace halcyte
