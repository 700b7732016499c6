#pragma once
// Waiting on CPUs that other programs keep busy.
//
// A waiter that spins gives its CPU up at every yield; on a CPU where a
// thread of another program is always ready, each yield hands that thread a
// whole scheduler slice (milliseconds), and the thread the waiter waits for
// waits as long once it is woken. A waiter that sleeps is run as soon as its
// waker lets go of the CPU, when the waker runs on the same CPU; woken from
// another CPU that a busy thread holds, it may again wait for that thread's
// slice. So:
// - a yield that kept its thread off the CPU for CROWDED_YIELD or longer
//   marks that CPU crowded for a while (CROWDED_FOR_*, wait_policy.hpp);
// - a waiter on a crowded CPU looks once and parks: no spin, no due-time
//   watch, no yield;
// - while every CPU the process started with is crowded, the threads that
//   start_thread started and that are not pinned gather on the first of them
//   (gather_threads, thread.hpp), so that each hand-off wakes its thread on
//   the waker's CPU; that CPU is then marked for CROWDED_FOR_GATHERED where
//   there are others, until the probe finds it has idled. Once one of those
//   CPUs is no longer crowded, the threads go back to the CPUs they had.
// While a CPU is marked, a thread of its own (CROWDING_PROBE_THREAD, started
// with the first mark and kept until the process ends) looks at it every
// CROWDED_PROBE_EVERY, so that no waiter finds out by losing a slice: a CPU
// that the system says has idled of late (CROWDED_LOOK_WINDOW) is free; one
// that has not, while the threads have gathered elsewhere, is still
// crowded. Else the thread yields there: a long yield renews the mark,
// FREE_YIELDS short ones in a row lift it. On the CPU the threads have
// gathered on (the only one, in a process of one CPU) it yields only while
// they are quiet or when they got nearly all of that CPU of late, and else
// renews the mark (CROWDED_*_SHARE); and on every CPU once a program the
// process started (the compiler bridge) has ended, since such a program
// crowds them while it runs. Where the kernel does not let that thread keep
// to a CPU, its marks are lifted: waiters spin again, and one yield on a CPU
// still crowded marks it again.
//
// A machine that cannot say on which CPU a thread runs keeps no marks; one
// whose kernel refuses to change a thread's CPUs (a container that forbids
// it) never gathers threads. Either is said once, at debug level, when the
// first executor starts; waiting is then as on a machine never crowded.
//
// Any thread may call these functions.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <sys/types.h>

#include "async/wait_policy.hpp"

namespace halcyte {

inline constexpr std::string_view CROWDING_PROBE_THREAD = "crowding-probe";

// Which CPUs are crowded, and until when. Header-only, so that the stand-in
// HAL, a library of its own, keeps marks of its own too.
class CrowdedCpus {
 public:
  using Clock = std::chrono::steady_clock;
  // CPUs numbered this high or higher are never marked.
  static constexpr std::size_t MOST_CPUS = 1024;

  // A yield on `cpu` kept its thread off it from `began` to `ended`: when
  // that took CROWDED_YIELD or longer, marks the CPU crowded from `ended`
  // (true): for CROWDED_FOR_GROWTH times its last mark, at most
  // CROWDED_FOR_MOST, when that lapsed less than CROWDED_FOR_MOST before and
  // no spin has found the CPU free since; else for CROWDED_FOR_LEAST.
  bool yielded(int cpu, Clock::time_point began, Clock::time_point ended) {
    if (!known(cpu) || ended - began < CROWDED_YIELD) return false;
    Mark& mark = marks_[static_cast<std::size_t>(cpu)];
    const Clock::duration last(mark.length.load(std::memory_order_relaxed));
    const Clock::time_point lapsed{Clock::duration(mark.until.load(std::memory_order_relaxed))};
    const Clock::duration length = last > Clock::duration::zero() && ended < lapsed + CROWDED_FOR_MOST
                                       ? std::min<Clock::duration>(last * CROWDED_FOR_GROWTH, CROWDED_FOR_MOST)
                                       : std::chrono::duration_cast<Clock::duration>(CROWDED_FOR_LEAST);
    mark.length.store(length.count(), std::memory_order_relaxed);
    mark.until.store((ended + length).time_since_epoch().count(), std::memory_order_relaxed);
    return true;
  }
  // Keeps a marked `cpu` crowded until `until` at least, as one mark.
  void hold(int cpu, Clock::time_point until) {
    if (!marked(cpu)) return;
    Mark& mark = marks_[static_cast<std::size_t>(cpu)];
    const Clock::rep held = until.time_since_epoch().count();
    const Clock::rep until_now = mark.until.load(std::memory_order_relaxed);
    if (until_now >= held) return;
    mark.length.store(held - until_now + mark.length.load(std::memory_order_relaxed), std::memory_order_relaxed);
    mark.until.store(held, std::memory_order_relaxed);
  }
  // A spin on `cpu` yielded FREE_YIELDS times, none of them long: whatever
  // crowded it has gone, and its next mark is the least.
  void found_free(int cpu) {
    if (known(cpu)) marks_[static_cast<std::size_t>(cpu)].length.store(0, std::memory_order_relaxed);
  }
  // Whether `cpu` has a mark, lapsed or not.
  bool marked(int cpu) const {
    return known(cpu) && marks_[static_cast<std::size_t>(cpu)].until.load(std::memory_order_relaxed) != 0;
  }
  // Found free meanwhile: `cpu` is not crowded, and its next mark is the least.
  void lift(int cpu) {
    if (!known(cpu)) return;
    marks_[static_cast<std::size_t>(cpu)].until.store(0, std::memory_order_relaxed);
    found_free(cpu);
  }
  // A look at a marked `cpu` by a thread that keeps to it, where `yield()`
  // gives the CPU away once: a long yield holds the mark for `keep_for` from
  // its end (true), FREE_YIELDS short ones in a row lift it.
  template <typename Yield>
  bool probe(int cpu, Yield yield, Clock::duration keep_for) {
    for (unsigned yields = 0; yields < FREE_YIELDS; ++yields) {
      const Clock::time_point began = Clock::now();
      yield();
      const Clock::time_point ended = Clock::now();
      if (ended - began >= CROWDED_YIELD) {
        hold(cpu, ended + keep_for);
        return true;
      }
    }
    lift(cpu);
    return false;
  }
  bool crowded(int cpu, Clock::time_point now) const {
    return known(cpu) &&
           now.time_since_epoch().count() < marks_[static_cast<std::size_t>(cpu)].until.load(std::memory_order_relaxed);
  }
  // Whether each of `cpus` is crowded at `now`; false for none.
  bool all_crowded(std::span<const std::size_t> cpus, Clock::time_point now) const {
    if (cpus.empty()) return false;
    for (const std::size_t cpu : cpus) {
      if (cpu >= MOST_CPUS || !crowded(static_cast<int>(cpu), now)) return false;
    }
    return true;
  }
  void clear() {
    for (Mark& mark : marks_) {
      mark.until.store(0, std::memory_order_relaxed);
      mark.length.store(0, std::memory_order_relaxed);
    }
  }

 private:
  static bool known(int cpu) { return cpu >= 0 && static_cast<std::size_t>(cpu) < MOST_CPUS; }

  // Racing marks of one CPU only blur its length.
  struct Mark {
    std::atomic<Clock::rep> until{0};
    std::atomic<Clock::rep> length{0};
  };
  std::array<Mark, MOST_CPUS> marks_{};
};

// The process's marks.
CrowdedCpus& crowded_cpus();

// The scheduler calls the marks and the gathering rest on; tests put ones
// that refuse.
struct SchedulerCalls {
  int (*getcpu)() = sched_getcpu;
  int (*getaffinity)(pid_t, std::size_t, cpu_set_t*) = sched_getaffinity;
  int (*setaffinity)(pid_t, std::size_t, const cpu_set_t*) = sched_setaffinity;
};

// What the machine lets this mechanism do.
struct CrowdingSupport {
  bool marks = false;              // a thread can tell on which CPU it runs
  bool gathers = false;            // and may be given other CPUs
  std::vector<std::size_t> cpus;   // the calling thread's CPUs, in order
  std::vector<std::string> notes;  // what is missing, and what falls back
};

// Asks `calls` on the calling thread, whose CPUs it keeps as they are.
CrowdingSupport crowding_support(const SchedulerCalls& calls);

// The process's, found on the first call (the first executor's start) and
// its notes logged then at debug level.
const CrowdingSupport& process_crowding_support();

// sched_yield, timed: true when it marked the calling thread's CPU crowded.
bool yield_cpu();
// crowded_cpus().found_free(cpu), where the machine keeps marks.
void found_free_cpu(int cpu);

// Whether a waiter on `cpu` (sched_getcpu's) should park rather than spin;
// also gathers or scatters the started threads as the marks now say.
bool crowded_here(int cpu);
// The same on the machine `support` describes, with `marks`.
bool crowded_here(int cpu, const CrowdingSupport& support, CrowdedCpus& marks);

// The idle time of each of `cpus` so far, in the system's ticks, from the
// text of /proc/stat (its "cpuN" lines; idle and iowait); nothing when one
// of them is missing or a line is not whole numbers.
std::optional<std::vector<std::uint64_t>> idle_ticks(std::string_view stat, std::span<const std::size_t> cpus);

// While one lives, the marks are left as they are, none lifted or renewed
// but by the waiters' own yields: for tests that set marks themselves.
class KeepCrowdedMarks {
 public:
  KeepCrowdedMarks();
  KeepCrowdedMarks(const KeepCrowdedMarks&) = delete;
  KeepCrowdedMarks& operator=(const KeepCrowdedMarks&) = delete;
  ~KeepCrowdedMarks();
};

// While one lives, no CPU is crowded and no yield marks one: for tests of
// the spinning itself, on a machine that other tests crowd.
class IgnoreCrowding {
 public:
  IgnoreCrowding();
  IgnoreCrowding(const IgnoreCrowding&) = delete;
  IgnoreCrowding& operator=(const IgnoreCrowding&) = delete;
  ~IgnoreCrowding();
};

}  // namespace halcyte
