#pragma once
// The data-parallel loops running now, process-wide, whose items may run on
// more than one thread. Such a loop's threads take every CPU the process
// has. A thread spinning for a hand-off meanwhile looks busy to the kernel
// as well, which then leaves a loop thread queued behind another on one CPU
// rather than move it to the spinner's: a convolution of 55 us through the
// benchmark took 65 to 75, one thread of four doing none of it. So waiters
// park instead of spinning while one runs (async/spin.hpp).

#include <atomic>

namespace halcyte {

// A line of its own: loops write it, every spinner reads it.
inline std::atomic<unsigned>& spread_loops() {
  alignas(64) static std::atomic<unsigned> running{0};
  return running;
}

inline bool spread_loop_running() { return spread_loops().load(std::memory_order_relaxed) != 0; }

// Held by a loop's caller over the loop, when its items may spread.
class SpreadLoop {
 public:
  explicit SpreadLoop(bool spreads) : spreads_(spreads) {
    if (spreads_) spread_loops().fetch_add(1, std::memory_order_relaxed);
  }
  ~SpreadLoop() {
    if (spreads_) spread_loops().fetch_sub(1, std::memory_order_relaxed);
  }
  SpreadLoop(const SpreadLoop&) = delete;
  SpreadLoop& operator=(const SpreadLoop&) = delete;

 private:
  bool spreads_;
};

}  // namespace halcyte
