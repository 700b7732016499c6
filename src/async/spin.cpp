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
