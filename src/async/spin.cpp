#include "async/spin.hpp"

#include "async/thread.hpp"

namespace halcyte {

constexpr std::size_t FEW_CPUS = 4;

std::atomic<unsigned>& spinning_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

unsigned spin_slots() {
  // The affinity set is read once: a process that narrows it later keeps the figure.
  static const unsigned slots = [] {
    const std::size_t cpus = usable_cpus();
    return cpus <= FEW_CPUS ? UNCOUNTED_SPINNERS : static_cast<unsigned>(cpus - 1);
  }();
  return slots;
}

// A couple of microseconds of pauses: longer than any section these mutexes guard.
constexpr unsigned BRIEF_LOOKS = 64;

void BriefMutex::lock_contended() {
  const bool yields = spin_slots() == UNCOUNTED_SPINNERS;
  for (unsigned look = 0; look < BRIEF_LOOKS; ++look) {
    if (yields) {
      sched_yield();
    } else {
      relax();
    }
    if (mutex_.try_lock()) return;
  }
  mutex_.lock();
}

}  // namespace halcyte
