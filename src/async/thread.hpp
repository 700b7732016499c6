#pragma once
// Named and pinned operating-system threads.
//
// Linux keeps 15 bytes of a thread's name: the OS gets the name cut to that
// (never inside a UTF-8 character), and the full name stays available to log
// lines through `current_thread_name()`.
//
// A thread's body is a boundary: a panic or an error that escapes it is logged
// at ERROR level, owner the thread's full name ("panicked: <text>",
// "failed: <error chain>"), and ends that thread only.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/types.h>

#include "async/detail/job.hpp"

namespace halcyte {

struct ThreadOptions {
  std::string name;
  std::optional<std::size_t> cpu;  // pin the thread to this CPU before its body runs
  // Moved by gather_threads with the others; a thread that moves itself
  // (the crowding owner) says no.
  bool gathers = true;
  // Runs as a batch thread where the others do (batch_on_one_cpu). A thread
  // that the device wakes, rather than a thread of this process that then
  // waits, says no: as a batch thread it would wait for whatever else holds
  // the CPU to end its slice.
  bool batches = true;
};

// Owns a started thread. Destroying it joins the thread unless it was joined
// or detached. Move-only; its members are called by the owning thread.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const noexcept { return thread_.joinable(); }
  void join();
  void detach();
  const std::string& name() const noexcept { return name_; }

 private:
  friend Thread start_thread(ThreadOptions options, detail::Job body);
  std::thread thread_;
  std::string name_;
};

// Starts `body` on a new thread named `options.name`, pinned to `options.cpu`
// when given (a refused pinning is ignored, as `pin_current_thread` says).
// Throws AsyncError when the OS refuses the thread.
Thread start_thread(ThreadOptions options, detail::Job body);

template <typename F>
Thread spawn_thread(ThreadOptions options, F body) {
  return start_thread(std::move(options), detail::Job(std::move(body)));
}

// The first 15 bytes of `name`, shortened further so that no UTF-8 character is split.
std::string os_thread_name(std::string_view name);

// The full name given to `spawn_thread`; for other threads the OS's name.
std::string current_thread_name();

// Restricts the calling thread to `cpu`, in an affinity set of 1024 CPUs: a
// CPU of 1024 or more panics with "index out of bounds: the len is 1024 but
// the index is <cpu>". False when the OS refuses (the CPU does not exist or is
// not allowed); the thread then keeps its affinity.
bool pin_current_thread(std::size_t cpu);

// pin_current_thread, while `cpu` is one of the process's CPUs
// (process_cpus, the calling thread's own left out), looked at again once
// pinned, so that a narrowing from outside meanwhile is seen. False, with
// the calling thread given the process's CPUs, when it is not; false too
// when the OS refuses. A CPU of 1024 or more panics as there.
bool pin_within_process(std::size_t cpu);
// The calling thread gets the process's CPUs but `cpu` (its own left out of
// the count, as there); nothing changes where that leaves none. False when
// the OS refuses.
bool keep_off_within_process(std::size_t cpu);

// The threads start_thread started that still run, are not pinned to one
// CPU (by their options or pin_current_thread) and gather: gather_threads
// moves each of them, and each started until scatter_threads, onto `cpu`,
// keeping the CPUs it had; scatter_threads gives them back, within the
// process's CPUs of that moment (a thread whose CPUs were changed by
// somebody else meanwhile keeps those). Nobody is gathered (true) where
// `cpu` is not, or is no longer once they are moved, one of the process's
// CPUs. False when the kernel refused a thread `cpu` (a container's CPU
// set): every thread then has the CPUs it had, those moved before the one
// refused too. A CPU of 1024 or more panics as in pin_current_thread. The
// kernel's call is `setaffinity`'s; tests put one that refuses.
using SetAffinity = int (*)(pid_t, std::size_t, const cpu_set_t*);
bool gather_threads(std::size_t cpu, SetAffinity setaffinity = sched_setaffinity);
void scatter_threads();
// On a process of one CPU, a thread that wakes another of its threads loses
// the CPU to it at once and runs again only to wait: two switches a
// hand-off. While `allowed`, there and not gathered, the threads that
// gather run as batch threads (but for those started not to,
// ThreadOptions::batches): one woken waits until its waker waits. Once
// gathered (another program keeps the CPU busy), they are normal again, so
// that their wake-ups take the CPU from that program. A thread the user gave
// another policy keeps it. Looked at again as threads start, gather and
// scatter, and at each call; off until the first.
void batch_on_one_cpu(bool allowed);
// Whether they do, as of the last look.
bool batching_on_one_cpu();
// While one lives, the calling thread is not gathered: one that is goes
// back to the CPUs it had (within the process's), and it rejoins a
// gathering at its end. For long work on a thread that gathers (a CPU task
// on a worker or the blocking pool), which on the one CPU would take turns
// with the hand-offs. Nothing on a thread start_thread did not start.
class AwayFromGathering {
 public:
  AwayFromGathering();
  AwayFromGathering(const AwayFromGathering&) = delete;
  AwayFromGathering& operator=(const AwayFromGathering&) = delete;
  ~AwayFromGathering();
};
// From a call with `held` true to one with it false, the threads `tids`
// that start_thread started are no batch threads: they wait for a timer,
// whose wake-up of a batch thread would wait for whatever else holds the
// CPU to end its slice (milliseconds late). Calls for a thread add up.
void hold_off_batching(std::span<const pid_t> tids, bool held);
// The CPU they are gathered on, if they are.
std::optional<std::size_t> gathered_cpu();
// The CPU time those threads (pinned or not, the calling one excepted) have
// used so far; a thread that ends takes its part with it.
std::chrono::nanoseconds started_threads_cpu_time();

// The process's CPUs: those its threads may use as whoever set them last
// left them (`taskset -a -p` sets every thread's), read now, in order. A
// thread that gather_threads moved counts with the CPUs it had, unless the
// threads nobody here moves (the main thread, the blocking pool's) were
// narrowed since: then theirs alone. Empty when the system does not say.
std::vector<std::size_t> process_cpus();

// How many CPUs the process may use (process_cpus(), read again when the
// last reading is PROCESS_CPUS_FRESH old), at least 1: what work spread over
// threads is sized by. Threads beyond these only take turns on them.
std::size_t usable_cpus();
inline constexpr std::chrono::milliseconds PROCESS_CPUS_FRESH{100};

// How many CPUs the calling thread may run on now (its affinity set, as
// `nproc` counts them), at least 1: one while it is gathered.
std::size_t calling_thread_cpus();

}  // namespace halcyte
