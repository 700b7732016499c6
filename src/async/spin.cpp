#include "async/spin.hpp"

#include "async/crowding.hpp"
#include "async/thread.hpp"

namespace halcyte {

std::atomic<unsigned>& spinning_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

// From the process's CPUs as they are now: a thread gathered on one of them
// (crowding.hpp) still counts them all, and a process whose CPUs were
// narrowed counts fewer. None on one CPU whose threads hand over as batch
// threads.
unsigned spin_slots() {
  const std::size_t cpus = usable_cpus();
  if (cpus <= SPINLESS_CPUS && batching_on_one_cpu()) return 0;
  return cpus <= FEW_CPUS ? UNCOUNTED_SPINNERS : static_cast<unsigned>(cpus - CPUS_FREE_OF_SPINNERS);
}

std::atomic<unsigned>& watching_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

std::atomic<unsigned>& following_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

bool only_one_follows() { return watch_slots() == 1; }

std::atomic<std::chrono::steady_clock::rep>& leading_due() {
  static std::atomic<std::chrono::steady_clock::rep> at{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
  return at;
}

bool follow_left_to_leader(std::chrono::steady_clock::time_point now) {
  if (!only_one_follows()) return false;
  const std::chrono::steady_clock::rep at = leading_due().load(std::memory_order_relaxed);
  if (at == std::numeric_limits<std::chrono::steady_clock::rep>::min()) return false;
  return now <= std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) + DUE_GRACE;
}

unsigned watch_slots() {
  const std::size_t cpus = usable_cpus();
  if (cpus <= SPINLESS_CPUS && batching_on_one_cpu()) return 0;
  return static_cast<unsigned>(cpus > CPUS_FREE_OF_SPINNERS + 1 ? cpus - CPUS_FREE_OF_SPINNERS : 1);
}

void BriefMutex::lock_held() {
  if (spin_slots() != UNCOUNTED_SPINNERS || crowded_here(sched_getcpu())) return lock_briefly(mutex_);
  for (unsigned look = 0; look < BRIEF_LOOKS; ++look) {
    if (mutex_.try_lock()) return;
    // The holder waits for the same slice.
    if (yield_cpu()) break;
  }
  mutex_.lock();
}

}  // namespace halcyte
