/*
 * Each thread adds to counters of its own without a lock; the registry's mutex covers the joining,
 * the leaving and the summing. A thread's counters enlist on its first count and, as it ends, are
 * folded into a shared total. A reader adds that total to the live threads' counters.
 */
#include "async/wait_counts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace halcyte {
namespace {

constexpr std::size_t EVENTS = 5;
// Fails when an event is added before Crowded and EVENTS is not raised; Crowded has to stay the
// last.
static_assert(static_cast<std::size_t>(WaitEvent::Crowded) + 1 == EVENTS);
using Counts = std::array<std::uint64_t, EVENTS>;

struct ThreadCounts;

// The threads that have counted, and what the ended ones counted.
struct Registry {
  std::mutex mutex;
  std::vector<const ThreadCounts*> live;
  Counts ended{};
};

// Never destroyed: a thread may end after the statics are gone.
Registry& registry() {
  static Registry* const shared = new Registry;
  return *shared;
}

// Written only by its thread; relaxed, so that a reader sees whole numbers.
struct alignas(64) ThreadCounts {
  std::array<std::atomic<std::uint64_t>, EVENTS> counts{};

  ThreadCounts() {
    Registry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    shared.live.push_back(this);
  }
  ThreadCounts(const ThreadCounts&) = delete;
  ThreadCounts& operator=(const ThreadCounts&) = delete;
  ~ThreadCounts() {
    Registry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    // Folding and delisting share one lock, so a concurrent sum finds these counts once, in the
    // list or in the total.
    for (std::size_t i = 0; i < EVENTS; ++i) shared.ended[i] += counts[i].load(std::memory_order_relaxed);
    shared.live.erase(std::find(shared.live.begin(), shared.live.end(), this));
  }
};

thread_local ThreadCounts here;

}  // namespace

void count_wait(WaitEvent event) {
  std::atomic<std::uint64_t>& count = here.counts[static_cast<std::size_t>(event)];
  // No other thread writes this counter, so a separate load and store lose no increment and spare
  // an atomic read-modify-write.
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

WaitCounts wait_counts() {
  Registry& shared = registry();
  const std::lock_guard lock(shared.mutex);
  Counts sums = shared.ended;
  for (const ThreadCounts* thread : shared.live)
    for (std::size_t i = 0; i < EVENTS; ++i) sums[i] += thread->counts[i].load(std::memory_order_relaxed);
  return {sums[static_cast<std::size_t>(WaitEvent::SpinFound)], sums[static_cast<std::size_t>(WaitEvent::SpinInVain)],
          sums[static_cast<std::size_t>(WaitEvent::Park)], sums[static_cast<std::size_t>(WaitEvent::DueFollow)],
          sums[static_cast<std::size_t>(WaitEvent::Crowded)]};
}

}  // namespace halcyte
