#pragma once
// What the waits of this process decided (see wait_policy.hpp), counted by
// each thread for itself without a shared cache line, so that counting
// costs the request path nothing measurable. Any thread may read the sums;
// a count is exact once the threads that made it have stopped or been
// joined, and the counts of a thread that has ended are kept.

#include <cstdint>

namespace halcyte {

enum class WaitEvent : std::uint8_t {
  SpinFound,   // a bounded spin found its item
  SpinInVain,  // a bounded spin ran out of budget
  Park,        // a waiter slept in the kernel until woken, its budget spent
  DueFollow,   // a waiter followed a due time instead of its budget
  Crowded,     // a waiter on a crowded CPU looked once instead of spinning (crowding.hpp)
};

struct WaitCounts {
  std::uint64_t spins_found = 0;
  std::uint64_t spins_in_vain = 0;
  std::uint64_t parks = 0;
  std::uint64_t due_follows = 0;
  std::uint64_t crowded = 0;
};

// Counts one event of the calling thread.
void count_wait(WaitEvent event);
// The process's counts so far.
WaitCounts wait_counts();

}  // namespace halcyte
