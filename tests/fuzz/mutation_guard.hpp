#pragma once
// For the mutation tests: a watchdog thread that guards one case at a time.
// A reader that runs past its time or grows the process past its memory
// bound ends the test program with the input that did it (printed by the
// caller's describer), instead of taking the machine (a parser that loops
// allocating would).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halcyte::testing {

inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class MutationWatchdog {
 public:
  // `case_memory` is the growth allowed above the resident size when a case
  // starts.
  MutationWatchdog(std::chrono::milliseconds case_time, std::uint64_t case_memory)
      : case_time_(case_time), case_memory_(case_memory), thread_([this] { watch(); }) {}
  MutationWatchdog(const MutationWatchdog&) = delete;
  MutationWatchdog& operator=(const MutationWatchdog&) = delete;
  ~MutationWatchdog() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // `describe` tells which input broke a bound; it is called only then.
  void arm(std::function<std::string()> describe) { arm(std::move(describe), case_time_); }
  // For a case whose time is its own.
  void arm(std::function<std::string()> describe, std::chrono::milliseconds case_time) {
    const std::uint64_t limit = resident_bytes() + case_memory_;
    const std::lock_guard lock(mutex_);
    describe_ = std::move(describe);
    memory_limit_ = limit;
    armed_at_ = std::chrono::steady_clock::now();
    deadline_ = armed_at_ + case_time;
    armed_ = true;
  }
  // The armed case may take `case_time` from its start, if that is longer.
  void extend(std::chrono::milliseconds case_time) {
    const std::lock_guard lock(mutex_);
    deadline_ = std::max(deadline_, armed_at_ + case_time);
  }
  void disarm() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(5));
      if (!armed_) continue;
      const bool late = std::chrono::steady_clock::now() > deadline_;
      const bool large = resident_bytes() > memory_limit_;
      if (late || large) {
        std::fprintf(stderr, "the reader %s on this input:\n%s\n",
                     late ? "ran past its time" : "grew past its memory bound", describe_().c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  std::chrono::milliseconds case_time_;
  std::uint64_t case_memory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  std::function<std::string()> describe_;
  std::uint64_t memory_limit_ = 0;
  std::chrono::steady_clock::time_point armed_at_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

}  // namespace halcyte::testing
