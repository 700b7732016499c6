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
// - while every CPU the process may use now (process_cpus, thread.hpp) is
//   crowded, the threads that start_thread started to hand requests over
//   (not pinned, not the blocking pool's) gather on one of them
//   (gather_threads), so that each hand-off wakes its thread on the waker's
//   CPU; that CPU is then marked for CROWDED_FOR_GATHERED where there are
//   others, until the owner finds it has idled. Once one of those CPUs is no
//   longer crowded, or the CPU gathered on is no longer the process's, the
//   threads go back to the CPUs they had, within the process's.
// One thread owns all of this (CROWDING_PROBE_THREAD, started with the first
// mark and kept until the process ends): it alone lifts and renews marks and
// moves threads; waiters only ask (crowded_here). While a CPU is marked, it
// looks at it every CROWDED_PROBE_EVERY, so that no waiter finds out by
// losing a slice, judges it (judge_cpu) and then places the threads
// (place_threads). While they are gathered on one of several CPUs, it
// keeps off that one but to yield there: a look there held up their
// hand-offs. A CPU that the system says has idled of late
// (CROWDED_LOOK_WINDOW, or CROWDED_PRECISE_WINDOW where the CPU idle driver
// counts in microseconds) is free; one that has not, while the threads have
// gathered elsewhere or the whole process used less than
// CROWDED_LIGHT_SHARE of a CPU, is still crowded, and while none of them
// has idled so, each of them is marked. Else the owner yields there: a long yield renews the mark,
// FREE_YIELDS short ones in a row lift it. On the CPU the threads have
// gathered on (the only one, in a process of one CPU) it yields only while
// they are quiet or when they got nearly all of that CPU of late, and else
// renews the mark (CROWDED_*_SHARE). Once a program the process started
// (the compiler bridge), which crowds the CPUs while it runs, has ended,
// the idle times count again from then, and the marks stand as they are
// until the next look (where the system does not say how long a CPU idled,
// the owner yields on every CPU). Where the kernel does not let the
// owner keep to a CPU, its marks are lifted: waiters spin again, and one
// yield on a CPU still crowded marks it again.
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
#include "base/deadline_io.hpp"

namespace halcyte {

inline constexpr std::string_view CROWDING_PROBE_THREAD = "crowding-probe";

// Which CPUs are crowded, and until when. Header-only, so that the stand-in
// HAL, a library of its own, keeps marks of its own by the same rule.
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
  // sched_yield on the calling thread's CPU, timed as `yielded` says: true
  // when it marked that CPU.
  bool yield_here() {
    const int cpu = sched_getcpu();
    const Clock::time_point began = Clock::now();
    sched_yield();
    return yielded(cpu, began, Clock::now());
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
  // Marks an unmarked `cpu` crowded until `until`, as a long yield there
  // would for as long.
  void mark(int cpu, Clock::time_point until) {
    if (!known(cpu) || marked(cpu)) return;
    Mark& mark = marks_[static_cast<std::size_t>(cpu)];
    mark.length.store(std::max(until - Clock::now(), Clock::duration::zero()).count(), std::memory_order_relaxed);
    mark.until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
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

// Whether a waiter on `cpu` (sched_getcpu's) should park rather than spin.
bool crowded_here(int cpu);
// The same on the machine `support` describes, with `marks`.
bool crowded_here(int cpu, const CrowdingSupport& support, const CrowdedCpus& marks);

// Where the threads that gather are to be, with `cpus` the process's CPUs
// now and `gathered_on` where they are: on one of `cpus` while each of them
// is crowded (where they are when that is one), else where they were
// (nothing).
std::optional<std::size_t> gathering_cpu(const CrowdedCpus& marks, std::span<const std::size_t> cpus,
                                         std::optional<std::size_t> gathered_on, CrowdedCpus::Clock::time_point now);

// The owner's move: gathers or scatters the threads as gathering_cpu says
// for the process's CPUs now, on the machine `support` describes. The owner
// makes it after every look; tests, to let it act at once.
void place_threads(const CrowdingSupport& support, CrowdedCpus& marks);
void place_threads();

// What the owner makes of a marked CPU at a look.
enum class CpuVerdict : std::uint8_t {
  Free,     // lift its mark
  Crowded,  // renew it, without a yield
  Yield,    // yield there, keeping to it: a long yield renews, short ones lift
  Stand,    // leave it to lapse at its time
};

// What a look saw of one CPU.
struct CpuLook {
  // How long it idled over the window, in the system's ticks or the idle
  // driver's microseconds; nothing where neither says or at the first look.
  std::optional<std::uint64_t> idled;
  bool program_ended = false;  // a program the process started has ended since the look before
  bool gathered = false;       // the threads are gathered
  bool home = false;           // on this CPU
  bool quiet = false;          // they used less than CROWDED_QUIET_SHARE of a CPU since the look before
  bool light = false;          // the process used less than CROWDED_LIGHT_SHARE of a CPU over the window
  bool whole = false;          // the window was whole
  double share = 0;            // of one CPU, what they used over the window
};

// One that has idled of late is free. A program that the process started
// and waited for (the compiler bridge) crowds the CPUs while it runs: once
// it has ended, the window starts again, and a mark stands until it lapses
// or the next look (a CPU is yielded on where the system does not say how
// long it idled). One that has not idled, while none of the gathered
// threads is on it or while the whole process used too little to keep it
// busy (`light`), is held by another program: a yield there would
// say nothing, as the scheduler gives the CPU straight back to a thread
// that has just woken. A yield on the CPU the threads gathered on hands
// the busy thread the CPU they wait for: it comes only while they are
// quiet, or when they have had nearly all of it of late; else the share
// they got says it is still shared. Any other CPU is yielded on.
CpuVerdict judge_cpu(const CpuLook& look);

// The idle time of each of `cpus` so far, in the system's ticks, from the
// text of /proc/stat (its "cpuN" lines; idle and iowait); nothing when one
// of them is missing or a line is not whole numbers.
std::optional<std::vector<std::uint64_t>> idle_ticks(std::string_view stat, std::span<const std::size_t> cpus);

// A CPU's idle time in microseconds from the texts of its idle states'
// "time" files, each a whole number; nothing when there are none or one is
// not.
std::optional<std::uint64_t> cpuidle_micros(std::span<const std::string> states);

// How long each CPU has idled, in microseconds, from the idle driver's files
// under `root` (cpuN/cpuidle/stateK/time), which it keeps open once found, up
// to `most_kept` of them: opening one again at every look took about 5 us,
// reading it again 0.5 us. One thread at a time.
class CpuidleTimes {
 public:
  CpuidleTimes(std::string root, std::size_t most_kept);

  // Each of `cpus`' so far, in their order; nothing when one has no state or
  // a state's time is not a whole number.
  std::optional<std::vector<std::uint64_t>> read(std::span<const std::size_t> cpus);

 private:
  bool read_states(std::size_t cpu, std::vector<std::string>& states);
  void forget(std::size_t cpu);

  std::string root_;
  std::size_t most_kept_;
  std::size_t kept_ = 0;
  std::vector<std::vector<UniqueFd>> files_;  // by CPU, each state's in order
};

// While one lives, the marks are left as they are, none lifted or renewed
// but by the waiters' own yields, and the owner moves no thread: for tests
// that set marks and place the threads themselves.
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
