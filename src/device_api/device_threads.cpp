#include "device_api/device_threads.hpp"

#include "base/panic.hpp"

namespace halcyte {
namespace {

// Throwing out of a noexcept function reaches the terminate handler with the
// panic in flight, which prints it as any uncaught panic.
[[noreturn]] void stop_process(const std::string& report) noexcept { panic(report); }

}  // namespace

std::vector<std::optional<std::size_t>> io_thread_cpus(const ThreadPinning& pinning, std::uint64_t count) {
  std::vector<std::optional<std::size_t>> cpus;
  cpus.reserve(count);
  if (pinning.kind == ThreadPinning::Kind::RoundRobin && pinning.start >= pinning.end) panic("invalid Runtime Config");
  std::size_t next = pinning.start;
  for (std::uint64_t i = 0; i < count; ++i) {
    switch (pinning.kind) {
      case ThreadPinning::Kind::None: cpus.emplace_back(); break;
      case ThreadPinning::Kind::Cpu: cpus.emplace_back(pinning.start); break;
      case ThreadPinning::Kind::RoundRobin:
        cpus.emplace_back(next);
        if (++next == pinning.end) next = pinning.start;
        break;
    }
  }
  return cpus;
}

std::optional<std::size_t> commit_thread_cpu(const ThreadPinning& pinning) {
  switch (pinning.kind) {
    case ThreadPinning::Kind::None: return std::nullopt;
    case ThreadPinning::Kind::Cpu: return pinning.start;
    case ThreadPinning::Kind::RoundRobin: break;
  }
  panic("CpuPinningPolicy of CommitEventHandler doesn't allow the round-robin policy");
}

void device_fatal_error(const DeviceThreadConfig& config, const std::string& report) {
  if (config.on_fatal_error) {
    config.on_fatal_error(report);
    return;
  }
  stop_process(report);
}

}  // namespace halcyte
