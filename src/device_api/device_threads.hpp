#pragma once
// What the device threads of an opened device take from the runtime
// configuration, how their CPUs are chosen, and how a fatal device error ends
// the process.
//
// The runtime maps its configuration onto `DeviceThreadConfig` when it opens
// a device; the record is shared read-only by the device's threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/thread.hpp"

namespace halcyte {

// Which CPUs a kind of device thread runs on.
struct ThreadPinning {
  enum class Kind : std::uint8_t { None, Cpu, RoundRobin };
  Kind kind = Kind::None;
  std::size_t start = 0;  // Cpu: the CPU; RoundRobin: the first CPU
  std::size_t end = 0;    // RoundRobin: one past the last CPU

  static ThreadPinning none() { return {}; }
  static ThreadPinning cpu(std::size_t cpu) { return {Kind::Cpu, cpu, 0}; }
  static ThreadPinning round_robin(std::size_t start, std::size_t end) { return {Kind::RoundRobin, start, end}; }
};

// Receives the report of a device thread's fatal error after it was logged.
using FatalHandler = std::function<void(const std::string& report)>;

// Starts one device thread as `start_thread` does, throwing AsyncError when
// the OS refuses it.
using ThreadStarter = std::function<Thread(ThreadOptions options, detail::Job body)>;

struct DeviceThreadConfig {
  std::uint64_t io_thread_num = 2;
  ThreadPinning io_thread_pinning;
  ThreadPinning commit_thread_pinning;  // never RoundRobin
  std::uint64_t commit_queue_capacity = 2048;
  std::uint64_t commit_batch_size = 24;
  // Each wait for commits; none: no limit (served in bounded steps, so that
  // a stop is still taken).
  std::optional<std::uint64_t> commit_wait_timeout_ms = 10;
  // The IO threads look through the whole wait for a due read-back instead
  // of sleeping towards its time (DueTime in async/spin.hpp): a benchmark's
  // bound.
  bool due_waiters_look_through = false;
  // Empty: a fatal device error stops the process (see `device_fatal_error`).
  // Tests put a recorder here.
  FatalHandler on_fatal_error;
  // Empty: `start_thread`. Tests put one here that refuses, as an OS out of
  // threads does.
  ThreadStarter start_thread;
};

// Starts a device thread through `config.start_thread`.
template <typename F>
Thread spawn_device_thread(const DeviceThreadConfig& config, ThreadOptions options, F body) {
  detail::Job job(std::move(body));
  if (config.start_thread) return config.start_thread(std::move(options), std::move(job));
  return start_thread(std::move(options), std::move(job));
}

// The CPU of each of `count` IO threads: none, the one CPU for all, or the
// round-robin range in order, from its start again when used up. An empty
// round-robin range panics with "invalid Runtime Config".
std::vector<std::optional<std::size_t>> io_thread_cpus(const ThreadPinning& pinning, std::uint64_t count);

// The commit thread's CPU; RoundRobin panics with "CpuPinningPolicy of
// CommitEventHandler doesn't allow the round-robin policy".
std::optional<std::size_t> commit_thread_cpu(const ThreadPinning& pinning);

// A device thread met an error after which the run that waits on it would
// never hear again: hands the report to the configured handler, else ends
// the process as an uncaught panic does ("panicked: <report>").
void device_fatal_error(const DeviceThreadConfig& config, const std::string& report);

}  // namespace halcyte
