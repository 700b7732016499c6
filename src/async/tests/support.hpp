#pragma once
// Shared by the async tests: executors of both kinds and a log capture.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

#include "async/crowding.hpp"
#include "async/executor.hpp"
#include "async/thread.hpp"
#include "tracing/log.hpp"

namespace halcyte::testing {

// The longest any test waits for something that should happen at once: a
// guard against hangs, not a pause.
inline constexpr std::chrono::seconds HANG_GUARD{60};

enum class ExecutorKind { Single, Multi };

inline const char* kind_name(ExecutorKind kind) { return kind == ExecutorKind::Single ? "single" : "multi"; }

inline Executor make_executor(ExecutorKind kind, std::string name = "test-worker", std::size_t workers = 3,
                              std::size_t max_blocking = 4) {
  ExecutorOptions options{std::move(name), workers, max_blocking};
  return kind == ExecutorKind::Single ? Executor::single_thread(std::move(options))
                                      : Executor::multi_thread(std::move(options));
}

inline constexpr ExecutorKind BOTH_KINDS[] = {ExecutorKind::Single, ExecutorKind::Multi};

// `block_on(noop())` on a single-threaded executor first runs every task
// queued before it, each up to its first wait.
inline Task<void> noop() { co_return; }

// Awaits every handle, in order.
template <typename T>
Task<std::vector<T>> join_all(std::vector<JoinHandle<T>> handles) {
  std::vector<T> results;
  for (auto& handle : handles) results.push_back(co_await handle);
  co_return results;
}

// While it lives, waiters on a process of one CPU spin as on more, for the
// tests of spinning itself: there the threads otherwise park as batch
// threads (batch_on_one_cpu).
class SpinningOnOneCpu {
 public:
  SpinningOnOneCpu() {
    process_crowding_support();
    batch_on_one_cpu(false);
  }
  SpinningOnOneCpu(const SpinningOnOneCpu&) = delete;
  SpinningOnOneCpu& operator=(const SpinningOnOneCpu&) = delete;
  ~SpinningOnOneCpu() {
    const CrowdingSupport& support = process_crowding_support();
    batch_on_one_cpu(support.marks && support.gathers);
  }
};

// While it lives, every thread of the process runs on one CPU, as in a
// process started there; its started threads as batch threads, unless not
// `batched`.
class OnOneCpu {
 public:
  explicit OnOneCpu(bool batched) {
    const std::vector<std::size_t> cpus = process_cpus();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus.empty() ? 0 : cpus.front(), &one);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::stoi(task.path().filename().string());
      cpu_set_t had;
      CPU_ZERO(&had);
      if (sched_getaffinity(tid, sizeof had, &had) != 0) continue;
      before_.emplace_back(tid, had);
      sched_setaffinity(tid, sizeof one, &one);
    }
    batch_on_one_cpu(batched);
    std::this_thread::sleep_for(PROCESS_CPUS_FRESH);  // usable_cpus() reads them again
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  ~OnOneCpu() {
    for (const auto& [tid, had] : before_) sched_setaffinity(tid, sizeof had, &had);
    const CrowdingSupport& support = process_crowding_support();
    batch_on_one_cpu(support.marks && support.gathers);
    std::this_thread::sleep_for(PROCESS_CPUS_FRESH);
  }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> before_;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = tracing::set_sink([this](tracing::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { tracing::set_sink(std::move(previous_)); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  tracing::Sink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace halcyte::testing
