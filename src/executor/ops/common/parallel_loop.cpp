#include "executor/ops/common/parallel_loop.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fork_join.hpp"
#include "base/panic.hpp"
#include "base/spread_loop.hpp"
#include "executor/ops/common/kernel_choice.hpp"

namespace halcyte {

namespace {

// The first error of one loop. Its lock is only tried, never waited for: a
// worker that finds it busy drops its error, as another one is being kept.
class ErrorCell {
 public:
  void record(std::exception_ptr error) {
    if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock() && !error_) error_ = std::move(error);
    stopped_.store(true, std::memory_order_release);
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
  std::atomic<bool> stopped_{false};
};

template <typename Run>
void run_loop(std::uint64_t units, Run run) {
  if (units == 0) return;
  ErrorCell cell;
  const KernelChoice choice;
  {
    const SpreadLoop spread(units > 1 && parallel_workers() > 1);
    ForkJoin loop;
    // Isolation keeps a thread waiting here on this loop's items: it never
    // picks up an outer item and so never re-enters a loop it waits on.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::uint64_t>(0, units, 1),
          [&](const tbb::blocked_range<std::uint64_t>& range) {
            const ForkJoin::Part part(loop);
            const KernelChoiceScope chosen(choice);
            for (std::uint64_t u = range.begin(); u != range.end(); ++u) {
              if (cell.stopped()) return;
              try {
                run(u);
              } catch (const Error&) {
                cell.record(std::current_exception());
                return;
              }
            }
          },
          tbb::simple_partitioner());
    });
  }
  cell.rethrow();
}

// The unclaimed chunks of one share, [first, last) packed in one word so
// that its owner (from the front) and helpers (from the back) claim each
// chunk once without a lock.
struct alignas(64) Share {
  std::atomic<std::uint64_t> range{0};
};

bool claim(Share& share, bool front, std::uint64_t& chunk) {
  std::uint64_t v = share.range.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t first = v & 0xFFFFFFFF, last = v >> 32;
    if (first >= last) return false;
    const std::uint64_t next = front ? (first + 1) | (last << 32) : first | ((last - 1) << 32);
    if (share.range.compare_exchange_weak(v, next, std::memory_order_relaxed)) {
      chunk = front ? first : last - 1;
      return true;
    }
  }
}

}  // namespace

void try_parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& item) {
  run_loop(count, [&item](std::uint64_t i) { item(i); });
}

void parallel_rows_first_stop(std::uint64_t count, std::uint64_t per_item,
                              const std::function<void(std::uint64_t)>& row) {
  // The lowest failing row met so far (count while none), and its failure.
  std::atomic<std::uint64_t> lowest{count};
  std::mutex lock;
  std::exception_ptr failure;
  const auto keep = [&](std::uint64_t r) {
    const std::lock_guard guard(lock);
    if (r < lowest.load(std::memory_order_relaxed)) {
      lowest.store(r, std::memory_order_relaxed);
      failure = std::current_exception();
    }
  };
  // Neither kind of failure reaches the loop's own error cell, which would
  // stop items of rows before a failing one.
  try_parallel_for_chunks(count, per_item, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t r = first; r < last && r < lowest.load(std::memory_order_relaxed); ++r) {
      try {
        row(r);
      } catch (const Error&) {
        keep(r);
        return;
      } catch (const Panic&) {
        keep(r);
        return;
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

int parallel_workers() { return tbb::this_task_arena::max_concurrency(); }

constexpr std::chrono::milliseconds POOL_START_WAIT{2};

void start_parallel_pool() {
  const int threads = parallel_workers();
  if (threads < 2) return;
  std::atomic<int> arrived{0};
  const auto until = std::chrono::steady_clock::now() + POOL_START_WAIT;
  // An item per thread, each held until all have come: items that ended at
  // once would all run on the calling thread before the pool made a worker.
  try_parallel_for(static_cast<std::uint64_t>(threads), [&](std::uint64_t) {
    arrived.fetch_add(1, std::memory_order_relaxed);
    while (arrived.load(std::memory_order_relaxed) < threads && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  });
}

bool splits_elements(std::uint64_t count) { return count >= ELEMENTWISE_SPLIT_ELEMENTS && parallel_workers() >= 2; }

void try_parallel_for_chunks(std::uint64_t count, std::uint64_t chunk,
                             const std::function<void(std::uint64_t, std::uint64_t)>& body) {
  const std::uint64_t size = std::max<std::uint64_t>(chunk, 1);
  const std::uint64_t chunks = count / size + (count % size != 0 ? 1 : 0);
  run_loop(chunks, [&](std::uint64_t c) { body(c * size, std::min(count, (c + 1) * size)); });
}

void try_parallel_for_shares(std::uint64_t count, std::uint64_t chunk,
                             const std::function<void(std::uint64_t, std::uint64_t)>& body) {
  const std::uint64_t size = std::max<std::uint64_t>(chunk, 1);
  const std::uint64_t chunks = count / size + (count % size != 0 ? 1 : 0);
  const auto slots = static_cast<std::uint64_t>(std::max(parallel_workers(), 1));
  if (chunks <= 1 || slots == 1 || chunks > 0xFFFFFFFF) {
    try_parallel_for_chunks(count, chunk, body);
    return;
  }
  const std::uint64_t owners = std::min(slots, chunks);
  std::vector<Share> shares(owners);
  for (std::uint64_t s = 0; s < owners; ++s)
    shares[s].range.store(chunks * s / owners | (chunks * (s + 1) / owners) << 32, std::memory_order_relaxed);
  ErrorCell cell;
  const KernelChoice choice;
  {
    const SpreadLoop spread(true);
    ForkJoin loop;
    const auto run_from = [&](std::uint64_t own) {
      std::uint64_t c = 0;
      for (std::uint64_t k = 0; k < owners; ++k)
        while (!cell.stopped() && !tbb::is_current_task_group_canceling() &&
               claim(shares[(own + k) % owners], k == 0, c)) {
          try {
            body(c * size, std::min(count, (c + 1) * size));
          } catch (const Error&) {
            cell.record(std::current_exception());
            return;
          }
        }
    };
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::uint64_t>(0, owners, 1),
          [&](const tbb::blocked_range<std::uint64_t>& range) {
            const ForkJoin::Part part(loop);
            const KernelChoiceScope chosen(choice);
            for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
              // The share of the thread's own slot: the same on every call.
              const int slot = tbb::this_task_arena::current_thread_index();
              run_from(slot >= 0 && static_cast<std::uint64_t>(slot) < owners ? static_cast<std::uint64_t>(slot) : r);
            }
          },
          tbb::static_partitioner());
    });
  }
  cell.rethrow();
}

}  // namespace halcyte
