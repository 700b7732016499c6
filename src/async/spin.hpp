#pragma once
// Bounded spinning before a thread parks. Parking costs a cross-thread
// wake-up, several microseconds of system calls; a partner that keeps up
// hands over within a microsecond, so a waiter first looks for a while.
//
// `mine` and `theirs` say on which CPU each side last began to wait (-1:
// unknown). A partner on this CPU can only go on once the spinner yields, so
// pausing would be wasted: the spinner yields from the first look. So does
// every spinner where CPUs are few (uncounted spinners): a request's threads
// outnumber the CPUs there, and a pausing spinner holds one that the thread it
// waits for may need (on two CPUs the latency workload's median fell by close
// to half, and throughput rose by about an eighth). After about 4 us of
// pausing the partner is likely off its CPU, and the spinner offers its CPU to
// others at every 32nd look: a thread waiting for that CPU gets it within a
// few microseconds, and a spinner is not switched out at every look.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include <sched.h>

namespace halcyte {

inline constexpr unsigned PAUSES_BEFORE_YIELD = 128;
inline constexpr unsigned YIELD_EVERY = 32;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The threads of this process that spin now, and how many may: one fewer
// than the CPUs it may use, so a thread being woken finds an idle CPU. On a
// few CPUs every thread shares one anyway; spinners there hand over by
// yielding to each other, which is faster than parking and waking, and are
// not counted.
std::atomic<unsigned>& spinning_threads();
unsigned spin_slots();
inline constexpr unsigned UNCOUNTED_SPINNERS = std::numeric_limits<unsigned>::max();

// Holds one of the process's spin slots, if one was free.
class SpinSlot {
 public:
  SpinSlot()
      : counted_(spin_slots() != UNCOUNTED_SPINNERS),
        held_(!counted_ || spinning_threads().fetch_add(1, std::memory_order_relaxed) < spin_slots()) {
    if (!held_) spinning_threads().fetch_sub(1, std::memory_order_relaxed);
  }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  ~SpinSlot() {
    if (counted_ && held_) spinning_threads().fetch_sub(1, std::memory_order_relaxed);
  }
  explicit operator bool() const { return held_; }

 private:
  bool counted_;
  bool held_;
};

// Waits until `done()` holds or `budget` has passed; whether it held. With
// every spin slot taken it only looks once.
template <typename Done>
bool spin_until(Done done, std::chrono::nanoseconds budget, std::atomic<int>& mine, const std::atomic<int>& theirs) {
  const SpinSlot slot;
  if (!slot) return done();
  const int cpu = sched_getcpu();
  mine.store(cpu, std::memory_order_relaxed);
  const bool yields =
      spin_slots() == UNCOUNTED_SPINNERS || (cpu >= 0 && cpu == theirs.load(std::memory_order_relaxed));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (unsigned spin = 1;; ++spin) {
    if (done()) return true;
    if (yields || (spin > PAUSES_BEFORE_YIELD && spin % YIELD_EVERY == 0)) {
      sched_yield();
    } else {
      relax();
    }
    if (spin % 16 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// An adaptive spin budget: it halves whenever a spin was in vain and doubles
// when one paid, between `min` and `max`, so a partner that is slow (a real
// device, an idle system) costs little CPU. Spinners that share a budget
// (a pool's threads) stand by for one another: a spin counts as paid when
// any of them found what it looked for meanwhile, so the ones that lost the
// race do not halve it away for the next hand-off. Racing updates only blur
// the figure.
class SpinBudget {
 public:
  SpinBudget(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : min_(min), max_(max), now_(max.count()) {}
  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(now_.load(std::memory_order_relaxed)); }
  // spin_until for as long as the budget allows (at most `limit`), then
  // adapts the budget to whether looking paid.
  template <typename Done>
  bool spin(Done done, std::atomic<int>& mine, const std::atomic<int>& theirs,
            std::chrono::nanoseconds limit = std::chrono::nanoseconds::max()) {
    const std::uint64_t begun = finds_.load(std::memory_order_relaxed);
    const bool found = spin_until(done, std::min(limit, now()), mine, theirs);
    if (found) finds_.fetch_add(1, std::memory_order_relaxed);
    const bool paid = found || finds_.load(std::memory_order_relaxed) != begun;
    const auto next = paid ? std::min(now() * 2, max_) : std::max(now() / 2, min_);
    now_.store(next.count(), std::memory_order_relaxed);
    return found;
  }

 private:
  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::atomic<std::chrono::nanoseconds::rep> now_;
  std::atomic<std::uint64_t> finds_{0};
};

}  // namespace halcyte
