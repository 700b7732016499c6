#include "async/spin.hpp"

#include "async/crowding.hpp"
#include "async/thread.hpp"

namespace halcyte {
namespace {

// The CPUs the process started with: a thread gathered on one of them
// (crowding.hpp) would count one.
std::size_t started_cpus() {
  const std::size_t cpus = process_crowding_support().cpus.size();
  return cpus > 0 ? cpus : usable_cpus();
}

}  // namespace

std::atomic<unsigned>& spinning_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

unsigned spin_slots() {
  // The affinity set is read once: a process that narrows it later keeps the figure.
  static const unsigned slots = [] {
    const std::size_t cpus = started_cpus();
    return cpus <= FEW_CPUS ? UNCOUNTED_SPINNERS : static_cast<unsigned>(cpus - CPUS_FREE_OF_SPINNERS);
  }();
  return slots;
}

std::atomic<unsigned>& watching_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

unsigned watch_slots() {
  static const unsigned slots = [] {
    const std::size_t cpus = started_cpus();
    return static_cast<unsigned>(cpus > CPUS_FREE_OF_SPINNERS + 1 ? cpus - CPUS_FREE_OF_SPINNERS : 1);
  }();
  return slots;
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
