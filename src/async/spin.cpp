#include "async/spin.hpp"

#include <algorithm>

#include "async/thread.hpp"

namespace halcyte {

std::atomic<unsigned>& spinning_threads() {
  static std::atomic<unsigned> count{0};
  return count;
}

unsigned spin_slots() {
  // The affinity set is read once: a process that narrows it later keeps the figure.
  static const unsigned slots = static_cast<unsigned>(std::max<std::size_t>(usable_cpus(), 2) - 1);
  return slots;
}

}  // namespace halcyte
