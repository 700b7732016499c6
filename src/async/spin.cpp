#include "async/spin.hpp"

#include "async/thread.hpp"

namespace halcyte {

std::atomic<unsigned>& spinning_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

unsigned spin_slots() {
  // The affinity set is read once: a process that narrows it later keeps the figure.
  static const unsigned slots = [] {
    const std::size_t cpus = usable_cpus();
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
    const std::size_t cpus = usable_cpus();
    return static_cast<unsigned>(cpus > CPUS_FREE_OF_SPINNERS + 1 ? cpus - CPUS_FREE_OF_SPINNERS : 1);
  }();
  return slots;
}

}  // namespace halcyte
