#pragma once
// Bounded spinning before a thread parks. Parking costs a cross-thread
// wake-up, several microseconds of system calls; a partner that keeps up
// hands over within a microsecond, so a waiter first looks for a while.
// Every figure of when to spin, yield, park or follow a due time is in
// wait_policy.hpp.
//
// `mine` and `theirs` say on which CPU each side last began to wait (-1:
// unknown). A partner on this CPU can only go on once the spinner yields, so
// pausing would be wasted: the spinner yields from the first look. So does
// every spinner where CPUs are few (uncounted spinners). After a while of
// pausing the partner is likely off its CPU, and the spinner offers its CPU
// to others now and then. On a CPU that another program keeps busy nobody
// spins or yields (crowding.hpp), and nobody spins while a data-parallel
// loop spreads over the process's CPUs (base/spread_loop.hpp).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <sched.h>
#include <sys/prctl.h>

#include "async/crowding.hpp"
#include "async/wait_counts.hpp"
#include "async/wait_policy.hpp"
#include "base/spread_loop.hpp"

namespace halcyte {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The threads of this process that spin now, and how many may: all but
// CPUS_FREE_OF_SPINNERS of the CPUs it may use, so a thread being woken
// finds an idle CPU. On FEW_CPUS or fewer every thread shares one anyway;
// spinners there hand over by yielding to each other, which is faster than
// parking and waking, and are not counted.
std::atomic<unsigned>& spinning_threads();
unsigned spin_slots();
inline constexpr unsigned UNCOUNTED_SPINNERS = std::numeric_limits<unsigned>::max();

// The threads of this process that watch for a due result now, and how
// many may: a watcher yields only now and then, so they are counted even
// where CPUs are few, and leave CPUS_FREE_OF_SPINNERS free wherever there
// are that many more (one watches on one or two CPUs), and none on one CPU
// whose threads run as batch threads: the thread it waits for could not
// take it from the watcher there.
std::atomic<unsigned>& watching_threads();
unsigned watch_slots();

// Holds one of `slots` places counted by `count`, if one was free
// (UNCOUNTED_SPINNERS: always).
class CountedSlot {
 public:
  CountedSlot(std::atomic<unsigned>& count, unsigned slots)
      : count_(count),
        counted_(slots != UNCOUNTED_SPINNERS),
        held_(!counted_ || count.fetch_add(1, std::memory_order_relaxed) < slots) {
    if (!held_) count.fetch_sub(1, std::memory_order_relaxed);
  }
  CountedSlot(const CountedSlot&) = delete;
  CountedSlot& operator=(const CountedSlot&) = delete;
  ~CountedSlot() {
    if (counted_ && held_) count_.fetch_sub(1, std::memory_order_relaxed);
  }
  explicit operator bool() const { return held_; }

 private:
  std::atomic<unsigned>& count_;
  bool counted_;
  bool held_;
};

// Holds one of the process's spin slots, if one was free.
class SpinSlot : public CountedSlot {
 public:
  SpinSlot() : CountedSlot(spinning_threads(), spin_slots()) {}
};

// Holds one of the process's watch slots, if one was free.
class WatchSlot : public CountedSlot {
 public:
  WatchSlot() : CountedSlot(watching_threads(), watch_slots()) {}
};

// The threads that follow a due time now (asleep towards it or watching).
// Where only one may watch, only one follows: the items of the way back
// come microseconds apart and each follower sets out a wake-up's lead
// before its own, so a second one woke to its timer only to find the slot
// held and park there again, on a CPU the hand-offs needed. Where more may
// watch, any number follow: capped at the slots on four CPUs, a request at
// a 5 ms device time took some 30 us longer.
std::atomic<unsigned>& following_threads();
bool only_one_follows();
class FollowSlot : public CountedSlot {
 public:
  FollowSlot() : CountedSlot(following_threads(), only_one_follows() ? 1 : UNCOUNTED_SPINNERS) {}
};

// Where only one follows, the first waiter on the way back does: the IO
// thread that reads the result back, whose time leads (`DueTime(_, true)`).
// Watching, it takes the commit without a wake-up. A later waiter (the
// run's worker, the answer's receiver) that followed instead held one of
// the two CPUs while the woken read-back and the worker it wakes queued for
// them. The latest time said for a leader, and whether a waiter of another
// time stands aside at `now` (no time of its own is followed).
std::atomic<std::chrono::steady_clock::rep>& leading_due();
bool follow_left_to_leader(std::chrono::steady_clock::time_point now);

// How a bounded spin ended.
enum class SpinOutcome : std::uint8_t {
  Found,    // `done()` held
  InVain,   // the budget ran out
  NoSlot,   // every spin slot was taken, or a spread loop took the CPUs: it looked once, in vain
  Crowded,  // its CPU is crowded, or became so at a yield: it looked once more, in vain
};

// How a bounded spin ended, and when it began (set when it spun).
struct Spun {
  SpinOutcome outcome;
  std::chrono::steady_clock::time_point began{};
};

// Looks once for a waiter that does not spin.
template <typename Done>
Spun look_once(Done done, SpinOutcome otherwise, std::chrono::steady_clock::time_point began = {}) {
  if (done()) {
    count_wait(WaitEvent::SpinFound);
    return {SpinOutcome::Found, began};
  }
  if (otherwise == SpinOutcome::Crowded) count_wait(WaitEvent::Crowded);
  return {otherwise, began};
}

// Waits until `done()` holds or `budget` has passed. With every spin slot
// taken, or on a crowded CPU, it only looks once; a spread loop that starts
// meanwhile ends it at the next reading of the clock. Counts what it found
// (wait_counts.hpp).
template <typename Done>
Spun spin_for(Done done, std::chrono::nanoseconds budget, std::atomic<int>& mine, const std::atomic<int>& theirs) {
  const int cpu = sched_getcpu();
  if (crowded_here(cpu)) return look_once(done, SpinOutcome::Crowded);
  if (spread_loop_running()) return look_once(done, SpinOutcome::NoSlot);
  const SpinSlot slot;
  if (!slot) return look_once(done, SpinOutcome::NoSlot);
  mine.store(cpu, std::memory_order_relaxed);
  const bool yields = spin_slots() == UNCOUNTED_SPINNERS || (cpu >= 0 && cpu == theirs.load(std::memory_order_relaxed));
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + budget;
  unsigned yielded = 0;
  for (unsigned spin = 1;; ++spin) {
    if (done()) {
      if (yielded >= FREE_YIELDS) found_free_cpu(cpu);
      count_wait(WaitEvent::SpinFound);
      return {SpinOutcome::Found, began};
    }
    if (yields || (spin > SPIN_PAUSES_BEFORE_YIELD && spin % SPIN_YIELD_EVERY == 0)) {
      if (yield_cpu()) return look_once(done, SpinOutcome::Crowded, began);
      ++yielded;
    } else {
      relax();
    }
    if (spin % LOOKS_PER_CLOCK_READ == 0) {
      if (spread_loop_running()) return look_once(done, SpinOutcome::NoSlot, began);
      if (std::chrono::steady_clock::now() >= deadline) {
        if (yielded >= FREE_YIELDS) found_free_cpu(cpu);
        count_wait(WaitEvent::SpinInVain);
        return {SpinOutcome::InVain, began};
      }
    }
  }
}

// As spin_for; whether `done()` held.
template <typename Done>
bool spin_until(Done done, std::chrono::nanoseconds budget, std::atomic<int>& mine, const std::atomic<int>& theirs) {
  return spin_for(done, budget, mine, theirs).outcome == SpinOutcome::Found;
}

// An adaptive spin budget, between `min` and `max`: it doubles when a spin
// paid and halves when one was in vain, so a partner that is slow (a real
// device, an idle system) costs little CPU. Judged by the spins alone, a
// budget that fell below the partner's usual hand-off (after an idle spell)
// could never climb back: every spin would be in vain and every hand-off
// would park. So a waiter that parked after spinning in vain says how long
// its whole wait took (`parked`): a wait that a longer spin would have
// covered raises the budget to twice that wait. Spinners that share a budget
// (a pool's threads) stand by for one another: a spin counts as paid when
// any of them found what it looked for meanwhile, so the ones that lost the
// race do not halve it away for the next hand-off. A wait that found every
// spin slot taken, a spread loop running, or its CPU crowded, leaves the
// budget alone. Racing updates only blur the figure.
class SpinBudget {
 public:
  using Clock = std::chrono::steady_clock;

  SpinBudget(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : min_(min), max_(max), now_(max.count()) {}
  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(now_.load(std::memory_order_relaxed)); }

  // spin_for for as long as the budget allows (at most `limit`), then adapts
  // the budget to whether looking paid.
  template <typename Done>
  Spun look(Done done, std::atomic<int>& mine, const std::atomic<int>& theirs,
            std::chrono::nanoseconds limit = std::chrono::nanoseconds::max()) {
    const std::uint64_t begun = finds_.load(std::memory_order_relaxed);
    const Spun spun = spin_for(done, std::min(limit, now()), mine, theirs);
    if (spun.outcome == SpinOutcome::NoSlot || spun.outcome == SpinOutcome::Crowded) return spun;
    if (spun.outcome == SpinOutcome::Found) finds_.fetch_add(1, std::memory_order_relaxed);
    const bool paid = spun.outcome == SpinOutcome::Found || finds_.load(std::memory_order_relaxed) != begun;
    set(paid ? std::min(now() * 2, max_) : std::max(now() / 2, min_));
    return spun;
  }

  // After a look in vain the waiter parked and has been woken: `since` is
  // when the look began (`Spun::began`).
  void parked(Clock::time_point since) {
    // Where CPUs are few, a parked waiter leaves its CPU to the threads with
    // work; a longer spin there only adds one more thread to take turns with.
    if (spin_slots() == UNCOUNTED_SPINNERS) return;
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since);
    if (waited <= max_) set(std::clamp(waited * 2, now(), max_));
  }

 private:
  void set(std::chrono::nanoseconds budget) { now_.store(budget.count(), std::memory_order_relaxed); }

  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::atomic<std::chrono::nanoseconds::rep> now_;
  std::atomic<std::uint64_t> finds_{0};
};

// A thread that sleeps until a time wants to wake at it: the kernel lets a
// timed sleep end up to the thread's timer slack late (50 us by default), so
// such a thread takes the least slack there is. Once per thread.
inline void sleep_precisely_here() {
  thread_local const bool set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)set;
}

// How long before a time a thread that sleeps until then must set out to be
// awake at it: a timed sleep ends late by the wake-up's latency, so the
// sleeper aims this much early and looks from then on. It rises at once to
// a late wake-up and comes down slowly after early ones (WAKE_LEAD_*).
// Racing updates only blur the figure.
class WakeLead {
 public:
  using Clock = std::chrono::steady_clock;

  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(lead_.load(std::memory_order_relaxed)); }
  // A sleep meant to end at `meant` ended at `woken` (earlier: it was woken,
  // which says nothing); the lead rises at once to its lateness plus `margin`.
  void woke(Clock::time_point meant, Clock::time_point woken, std::chrono::nanoseconds margin = WAKE_LEAD_MARGIN) {
    if (woken < meant) return;
    const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(woken - meant) + margin;
    const auto lead = now();
    lead_.store(
        std::clamp(late > lead ? late : lead - (lead - late) / WAKE_LEAD_EASING, WAKE_LEAD_LEAST, WAKE_LEAD_MOST)
            .count(),
        std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::nanoseconds::rep> lead_{WAKE_LEAD_INITIAL.count()};
};

// Looks until `done()` holds or `until` has passed, for a result that is due:
// it pauses, and yields only now and then: seldom (WATCH_YIELD_EVERY)
// outside its item's stretch, [steady_from, steady_until) (the item's usual
// time, a wake-up's lead either side), more often in it
// (WATCH_STRETCH_YIELD_EVERY). A waiter sets out only a lead before its
// item, so a yield in the stretch mostly costs only a switch; but the thread
// it waits for may have been woken onto its CPU, where other programs keep
// the CPUs the watch slots leave free busy. Past the stretch the item is
// late, maybe because its thread waits for a CPU that the watchers and other
// work hold; before it (a waiter that looks through the device's time) the
// threads woken meanwhile need a CPU too. With no watch slot free, or on a
// crowded CPU, it only looks once.
template <typename Done>
bool watch_until(Done done, std::chrono::steady_clock::time_point until,
                 std::chrono::steady_clock::time_point steady_from,
                 std::chrono::steady_clock::time_point steady_until) {
  // On a crowded CPU, or one a yield found crowded: one look, and the
  // caller parks where it finds nothing.
  const auto look_once_crowded = [&] {
    const bool found = done();
    if (!found) count_wait(WaitEvent::Crowded);
    return found;
  };
  if (crowded_here(sched_getcpu())) return look_once_crowded();
  const WatchSlot slot;
  if (!slot) return done();
  unsigned yield_every = WATCH_YIELD_EVERY;
  for (unsigned look = 1;; ++look) {
    if (done()) return true;
    if (look % yield_every == 0) {
      if (yield_cpu()) return look_once_crowded();
    } else {
      relax();
    }
    if (look % LOOKS_PER_CLOCK_READ != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return done();
    yield_every = now < steady_from || now >= steady_until ? WATCH_YIELD_EVERY : WATCH_STRETCH_YIELD_EVERY;
  }
}

// How long after a due time a waiter's item has come of late: the least of
// its latest DUE_LAG_SAMPLES (one that came before the time counts as
// none). A waiter whose item follows the result by a while (the submission
// of the next request, after the hand-offs of the way back) aims that much
// later, so it does not look all that while; on a busy machine, where the
// while grows, it looks no longer than on a quiet one. Racing updates only
// blur it.
class DueLag {
 public:
  std::chrono::nanoseconds now() const {
    std::chrono::nanoseconds::rep least = recent_[0].load(std::memory_order_relaxed);
    for (const auto& one : recent_) least = std::min(least, one.load(std::memory_order_relaxed));
    return std::chrono::nanoseconds(least);
  }
  void came(std::chrono::steady_clock::duration after) {
    const auto late = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(after), std::chrono::nanoseconds{});
    recent_[next_.fetch_add(1, std::memory_order_relaxed) % recent_.size()].store(late.count(),
                                                                                  std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::chrono::nanoseconds::rep>, DUE_LAG_SAMPLES> recent_{};
  std::atomic<unsigned> next_{0};
};

// Waiting for a device. A request's way back crosses several threads (the
// device's commit thread, an IO thread for a read-back, a worker of the
// run's executor, and from there the front end's tasks and, for the next
// request, a blocking-pool thread for the submission). When the device takes
// longer than the spin budgets above cover, every one of them has parked
// by the time its part comes, and each hand-off after the commit costs a
// wake-up; the budgets themselves shrink to their least, since every look
// was in vain. So the side that knows when a result is due says so (the
// device's commit server, from the device's time so far, see
// device_api/commit_thread.hpp), and the waiters on the way back follow
// that time instead of their budgets:
// - one worker of the run's executor (its item is the result's hand-off
//   itself), one of each executor whose task awaits the run's answer (told
//   through the answer's channel, Sender::expect), one IO thread (for the
//   read-back) each sleep until `WakeLead` before the time their item
//   usually comes (`DueLag` after it; the worker's is the time itself), then
//   look, yielding only now and then, until it comes or `DUE_GRACE` after
//   that: a switch or a few each, and no wake-up on the way.
//   The others of their kind park as before; the executor's other workers
//   park at once, since the watcher takes the hand-off. The blocking pool
//   parks too: its item, the next request's submission, comes from a worker
//   of its own executor, and a pool thread that followed the time held that
//   worker up (on four CPUs at 1 ms the worker went on 27 to 34 us after
//   handing the job over, in most runs), where a parked one costs a wake-up
//   of some 8 us. A watcher pays in
//   CPU only its lead and its item's lag, not the device's time. At most
//   `watch_slots()` watch at once, so a CPU stays free for the threads they
//   wait for; one that finds none parks, and where only one may, only one
//   follows (`FollowSlot`): the IO thread, roused for it (`leading_due`).
//   An item later than the grace after the time teaches no lag; one that
//   wakes such a sleeper after the time teaches that it aimed too late.
// - nothing looks once the time is `DUE_GRACE` past: with nothing in flight
//   the process spins not at all. A result that never comes costs at most that.
// Times come only for a device with one task awaited (with more in flight
// their results keep the waiters busy anyway), and only for one slower than
// the budgets reach (LEAST_DUE_DEVICE_TIME): below that, looking serves
// sooner than a sleep that ends late on a busy machine. None come where no
// watch slot is (`watch_slots()`): a follower could not look there.
//
// `DueTime` holds the time. Of the times still to come the earliest wins,
// and a time that has passed gives way to any other (its result has come, or
// is late): a waiter that looks for a passed time's result sees the next
// time come and sleeps towards it instead. One past by more than
// `DUE_GRACE` counts as none.
class DueTime {
 public:
  using Clock = std::chrono::steady_clock;

  // `waiters_look_through`, the request-stages benchmark's bound on the way
  // back: every waiter of this time looks through the whole wait instead of
  // sleeping towards the time (no wake-up on the way back, at a device's
  // time in CPU per watcher).
  // `leads`: its waiter is the first on the way back (see leading_due).
  explicit DueTime(bool waiters_look_through = false, bool leads = false)
      : look_through_(waiters_look_through), leads_(leads) {}

  void expect(Clock::time_point at) {
    const Clock::rep wanted = at.time_since_epoch().count();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep held = at_.load(std::memory_order_relaxed);
    while ((held == NONE || held < now || (now <= wanted && wanted < held)) &&
           !at_.compare_exchange_weak(held, wanted, std::memory_order_relaxed)) {
    }
    if (leads_) leading_due().store(at_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // The time of the result due at `now`, if one is.
  std::optional<Clock::time_point> pending(Clock::time_point now) const {
    const Clock::rep at = at_.load(std::memory_order_relaxed);
    if (at == NONE) return std::nullopt;
    const Clock::time_point due{Clock::duration(at)};
    if (due + DUE_GRACE < now) return std::nullopt;
    return due;
  }
  // Looks for the result due `at`, for a waiter whose item comes `after` it,
  // until `done()` (true), until the grace after that has passed or the time
  // has moved on (false: the caller sees whether a new one is pending).
  template <typename Done>
  bool watch(Done done, Clock::time_point at, std::chrono::nanoseconds after) const {
    const Clock::rep held = at.time_since_epoch().count();
    const auto lead = lead_.now();
    return watch_until([&] { return done() || at_.load(std::memory_order_relaxed) != held; }, at + after + DUE_GRACE,
                       at + after - lead, at + after + lead) &&
           done();
  }
  // The item of the time pending now has come. Where only one follows, a
  // waiter that followed on would hold one of the two CPUs that the
  // hand-offs after it need, until the grace ran out: nobody follows it
  // then, and it stays pending, so a waiter parks rather than look by its
  // budget. Where more follow, one that follows on finds the next item (the
  // next request's write) without a wake-up: on four CPUs a request at 1 ms
  // took 68 to 88 us over the delay without, against 47 to 63.
  void answered() { answered_.store(at_.load(std::memory_order_relaxed), std::memory_order_relaxed); }
  // How early a sleeper sets out (see WakeLead); shared by the waiters of this time.
  WakeLead& lead() { return lead_; }
  // How long after the time the item of a thread blocked on a receive told
  // of it comes (see DueLag).
  DueLag& receiver_lag() { return receiver_lag_; }
  // Of the threads blocked on receives told of this time, one follows it at
  // a time (true: the caller, until `release_receiver`); the others park as
  // before. Each follower would look on through the items the others took,
  // a spinning thread per receiver.
  bool claim_receiver() { return !receiver_follows_.exchange(true, std::memory_order_acquire); }
  void release_receiver() { receiver_follows_.store(false, std::memory_order_release); }
  bool receiver_follows() const { return receiver_follows_.load(std::memory_order_acquire); }

  // A waiter's whole wait for the due times, one after the other: for each,
  // it aims at the time plus `lag` and `sleep(wake)`s until the lead before
  // that (with the least timer slack; true when something came meanwhile,
  // false when the sleep ran to its time), unless its waiters look through
  // (the constructor's flag); then `look(at, after)` (true when the item came, see `watch`). False once no
  // time is pending, or the one looked for has passed its grace with no
  // other in sight: the waiter then parks as before. A wait that follows a
  // time counts once (wait_counts.hpp).
  template <typename Sleep, typename Look>
  bool await(Sleep sleep, Look look, DueLag& lag) {
    const bool only_one = only_one_follows();
    const Clock::time_point asked = Clock::now();
    if (!to_follow(asked, only_one)) return false;
    if (only_one && !leads_ && follow_left_to_leader(asked)) return false;
    const FollowSlot follows;
    if (!follows) return false;
    for (bool first = true;; first = false) {
      const Clock::time_point now = Clock::now();
      const std::optional<Clock::time_point> at = to_follow(now, only_one);
      if (!at) return false;
      if (first) count_wait(WaitEvent::DueFollow);
      const std::chrono::nanoseconds after = lag.now();
      const Clock::time_point wake = *at + after - lead_.now();
      if (now < wake && !look_through_) {
        sleep_precisely_here();
        if (sleep(wake)) {
          // Woken by its item after the time: it aimed too late. The lag it
          // learns is at most its aim, so the next aim is earlier, and a look
          // then teaches the exact figure. The time it woke would not do: a
          // wake-up from another CPU can outlast the lead (tens of
          // microseconds on a busy virtual machine), and a lag learnt from it
          // would never come down. Looks alone could never lower a lag learnt
          // too long either (at start-up, in a slow spell): every item would
          // come while the waiter sleeps.
          const Clock::time_point came_by = std::min(Clock::now(), wake);
          if (came_by > *at) learn(lag, came_by - *at);
          return true;
        }
        lead_.woke(wake, Clock::now(), only_one ? WAKE_LEAD_MARGIN : WAKE_LEAD_MARGIN_SHARED);
      }
      if (look(*at, after)) {
        learn(lag, Clock::now() - *at);
        return true;
      }
      if (to_follow(Clock::now(), only_one) == at) return false;
    }
  }

 private:
  static constexpr Clock::rep NONE = std::numeric_limits<Clock::rep>::min();
  std::optional<Clock::time_point> to_follow(Clock::time_point now, bool only_one) const {
    const std::optional<Clock::time_point> at = pending(now);
    if (at && only_one && at->time_since_epoch().count() == answered_.load(std::memory_order_relaxed))
      return std::nullopt;
    return at;
  }
  // An item later than the grace after the time was another time's (the
  // next request's work, found by a waiter that aimed late): taken as this
  // time's lag, it would make the waiter aim later still, and look later
  // still, until it aimed past every result.
  static void learn(DueLag& lag, Clock::duration after) {
    if (after <= DUE_GRACE) lag.came(after);
  }
  const bool look_through_;
  const bool leads_;
  std::atomic<Clock::rep> at_{NONE};
  std::atomic<Clock::rep> answered_{NONE};
  WakeLead lead_;
  DueLag receiver_lag_;
  std::atomic<bool> receiver_follows_{false};
};

// Locks `lockable`, trying again BRIEF_LOOKS times, pausing, before it blocks.
template <typename Lockable>
void lock_briefly(Lockable& lockable) {
  for (unsigned look = 0; look < BRIEF_LOOKS; ++look) {
    if (lockable.try_lock()) return;
    relax();
  }
  lockable.lock();
}

// A mutex for short critical sections that threads on other CPUs contend
// for (a queue's push and pop). A thread that finds it held looks again for a
// while before it sleeps in the kernel: a sleeper costs its holder a wake-up
// system call at unlock, and itself a switch and the wake-up's latency, many
// times the section it waited for. Where CPUs are few the holder may be off
// its CPU, so the looker yields instead of pausing, unless its CPU is crowded.
class BriefMutex {
 public:
  void lock() {
    if (!mutex_.try_lock()) lock_held();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  void lock_held();
  std::mutex mutex_;
};

}  // namespace halcyte
