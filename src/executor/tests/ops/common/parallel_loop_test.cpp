#include "executor/ops/common/parallel_loop.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/spread_loop.hpp"
#include "base/testing.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "nd/transpose.hpp"

namespace halcyte {
namespace {

TEST(ParallelLoop, RunsEveryItemOnceAndNests) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    std::vector<std::atomic<int>> hits(8 * 16);
    arena.execute([&] {
      try_parallel_for(
          8, [&](std::uint64_t b) { try_parallel_for(16, [&](std::uint64_t g) { hits[b * 16 + g].fetch_add(1); }); });
    });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    std::vector<std::uint8_t> marks(1000, 0);
    arena.execute([&] {
      try_parallel_for_chunks(1000, 64, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) ++marks[i];
      });
    });
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), 1000);
  }
  try_parallel_for(0, [](std::uint64_t) { FAIL(); });
}

// A loop whose items may run on more than one thread says so while it runs
// (waiters then park rather than spin); one on a single thread, or of one
// item, does not. Nested loops, and loops that fail, give the count back.
TEST(ParallelLoop, LoopsSayTheySpreadWhileTheyRun) {
  using Loop = std::function<void(std::uint64_t, const std::function<void()>&)>;
  const std::pair<const char*, Loop> loops[] = {
      {"items", [](std::uint64_t n, const auto& f) { try_parallel_for(n, [&](auto...) { f(); }); }},
      {"chunks", [](std::uint64_t n, const auto& f) { try_parallel_for_chunks(n, 1, [&](auto...) { f(); }); }},
      {"shares", [](std::uint64_t n, const auto& f) { try_parallel_for_shares(n, 1, [&](auto...) { f(); }); }},
      {"rows", [](std::uint64_t n, const auto& f) { parallel_rows_first_stop(n, 1, [&](auto...) { f(); }); }},
  };

  const struct {
    int threads;
    std::uint64_t items;
    bool spreads;
  } cases[] = {{4, 64, true}, {2, 2, true}, {4, 1, false}, {1, 64, false}};
  for (const auto& [name, loop] : loops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << name << ": " << c.items << " on " << c.threads);
      std::atomic<int> spread{0}, alone{0};
      tbb::task_arena(c.threads).execute([&] {
        loop(c.items, [&] { (spread_loop_running() ? spread : alone).fetch_add(1); });
        EXPECT_FALSE(spread_loop_running());
        // An inner loop gives back only its own count.
        loop(c.items, [&] {
          loop(c.items, [] {});
          (spread_loop_running() ? spread : alone).fetch_add(1);
        });
        EXPECT_FALSE(spread_loop_running());
        EXPECT_ERROR_CHAIN(loop(c.items, [] { throw ExecutorError("an item failed"); }), "an item failed");
        EXPECT_PANIC(loop(c.items, [] { panic("an item stopped"); }), "an item stopped");
        EXPECT_FALSE(spread_loop_running());
      });
      EXPECT_EQ(spread.load(), c.spreads ? 2 * static_cast<int>(c.items) : 0);
      EXPECT_EQ(alone.load(), c.spreads ? 0 : 2 * static_cast<int>(c.items));
    }
  }
}

// Every item of a loop, on whichever thread runs it, takes the path and set
// its caller chose, with the lower layers' knobs, and a worker goes back to
// its own once the loop is done.
TEST(ParallelLoop, ItemsTakeTheCallersPathAndInstructionSet) {
  struct Seen {
    KernelPath path;
    KernelIsa isa;
    EinsumIsa einsum;
    AluIsa alu;
    nd::detail::TransposeIsa transpose;
  };
  const auto seen_by_items = [](auto loop) {
    std::mutex m;
    std::vector<Seen> seen;
    loop([&] {
      const std::lock_guard lock(m);
      seen.push_back({kernel_path(), kernel_isa(), einsum_isa(), alu_isa(), nd::detail::transpose_best_isa()});
    });
    return seen;
  };
  const auto loops = {+[](const std::function<void()>& look) {
                        try_parallel_for(64, [&](std::uint64_t) {
                          look();
                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                        });
                      },
                      +[](const std::function<void()>& look) {
                        try_parallel_for_shares(64, 1, [&](std::uint64_t, std::uint64_t) {
                          look();
                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                        });
                      }};
  const nd::detail::TransposeIsa unheld_transposes = nd::detail::transpose_best_isa();
  for (const auto loop : loops) {
    tbb::task_arena(4).execute([&] {
      {
        const KernelPathScope path(KernelPath::Plain);
        const KernelIsaScope isa(KernelIsa::Sse2);
        for (const Seen& s : seen_by_items(loop)) {
          EXPECT_EQ(s.path, KernelPath::Plain);
          EXPECT_EQ(s.isa, KernelIsa::Sse2);
          EXPECT_EQ(s.einsum, EinsumIsa::Sse2);
          EXPECT_EQ(s.alu, AluIsa::Scalar);
          EXPECT_EQ(s.transpose, nd::detail::TransposeIsa::Sse2);
        }
      }
      for (const Seen& s : seen_by_items(loop)) {
        EXPECT_EQ(s.path, KernelPath::Fast);
        EXPECT_EQ(s.isa, kernel_best_isa());
        EXPECT_EQ(s.einsum, einsum_best_isa());
        EXPECT_EQ(s.alu, alu_best_isa());
        EXPECT_EQ(s.transpose, unheld_transposes);
      }
    });
  }
}

TEST(ParallelLoop, FirstErrorStopsNewItems) {
  // One thread takes the items in order: after item 3 fails nothing starts.
  tbb::task_arena one(1);
  std::vector<std::uint64_t> started;
  one.execute([&] {
    EXPECT_ERROR_CHAIN(try_parallel_for(8,
                                        [&](std::uint64_t i) {
                                          started.push_back(i);
                                          if (i >= 3) throw ExecutorError(fmt::format("item {} failed", i));
                                        }),
                       "item 3 failed");
  });
  EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1, 2, 3}));

  // Many failing items on many threads: one error comes back, and a nested
  // loop's error reaches the outer caller as it was.
  tbb::task_arena four(4);
  four.execute([&] {
    EXPECT_ERROR_CHAIN(try_parallel_for(64,
                                        [&](std::uint64_t b) {
                                          try_parallel_for(4, [&](std::uint64_t g) {
                                            if (b % 3 == 0 && g == 1) throw ExecutorError("partition failed");
                                          });
                                        }),
                       "partition failed");
  });
}

// Where no thread but the caller's can come, the pool's start still
// returns, alone or from a loop's items, and the loops after it run.
TEST(ParallelLoop, StartingThePoolWaitsOnNoThreadThatCannotCome) {
  const tbb::global_control alone(tbb::global_control::max_allowed_parallelism, 1);
  for (const int threads : {1, 4}) {
    tbb::task_arena(threads).execute([] {
      start_parallel_pool();
      std::atomic<int> items{0};
      try_parallel_for(3, [&](std::uint64_t) {
        start_parallel_pool();
        ++items;
      });
      EXPECT_EQ(items.load(), 3);
    });
  }
}

// Chunks in shares: every chunk once, whatever the count against the
// threads (fewer chunks than threads, one, none, a last chunk cut short),
// loops of shares inside shares; failing chunks give one error, a thread
// starts no chunk after its failing one, and a panic reaches the caller.
TEST(ParallelLoop, SharesRunEveryChunkOnceAndStopAsTheOtherLoops) {
  const struct {
    std::uint64_t count, chunk;
    int threads;
  } cases[] = {{1000, 64, 4}, {1000, 1, 3}, {5, 1, 8}, {1, 1, 4}, {0, 1, 4}, {10, 0, 3}, {77, 10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " by " << c.chunk << " on " << c.threads);
    std::vector<std::atomic<int>> marks(c.count);
    std::atomic<bool> too_long{false};
    tbb::task_arena(c.threads).execute([&] {
      try_parallel_for_shares(c.count, c.chunk, [&](std::uint64_t begin, std::uint64_t end) {
        if (end - begin > std::max<std::uint64_t>(c.chunk, 1)) too_long = true;
        for (std::uint64_t i = begin; i < end; ++i) marks[i].fetch_add(1);
      });
    });
    for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(marks[i].load(), 1) << i;
    EXPECT_FALSE(too_long.load());
  }
  tbb::task_arena four(4);
  std::vector<std::atomic<int>> hits(8 * 16);
  four.execute([&] {
    try_parallel_for_shares(8, 1, [&](std::uint64_t b, std::uint64_t) {
      try_parallel_for_shares(16, 1, [&](std::uint64_t g, std::uint64_t) { hits[b * 16 + g].fetch_add(1); });
    });
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  four.execute([&] {
    EXPECT_ERROR_CHAIN(try_parallel_for_shares(64, 1,
                                               [&](std::uint64_t b, std::uint64_t) {
                                                 if (b % 3 == 0) throw ExecutorError("share failed");
                                               }),
                       "share failed");
    // A thread stops at its first failing chunk: with every chunk failing,
    // no more start than there are threads.
    std::atomic<int> started{0};
    EXPECT_ERROR_CHAIN(try_parallel_for_shares(64, 1,
                                               [&](std::uint64_t, std::uint64_t) {
                                                 started.fetch_add(1);
                                                 throw ExecutorError("every chunk fails");
                                               }),
                       "every chunk fails");
    EXPECT_LE(started.load(), 4);
    EXPECT_PANIC(try_parallel_for_shares(64, 1,
                                         [&](std::uint64_t b, std::uint64_t) {
                                           if (b == 40) panic("chunk 40 stopped");
                                         }),
                 "chunk 40 stopped");
  });
}

// Rows failing in either kind: the lowest failing row's failure comes back
// as it was, every row before it runs once, and on one thread no row after
// it starts. Where a later row fails first (its failure wakes the earlier
// one), the earlier row's still wins.
TEST(ParallelLoop, RowsGiveTheFirstFailureInRowOrderWhateverItsKind) {
  enum class Kind { Error, Stop };
  const struct {
    const char* label;
    int threads;
    std::uint64_t count, per_item;
    std::vector<std::pair<std::uint64_t, Kind>> failing;
    bool earlier_waits;  // the lowest failing row waits for the later one's failure
    std::string expected;
  } cases[] = {
      {"a stop, then an error", 1, 10, 2, {{3, Kind::Stop}, {6, Kind::Error}}, false, "panic: row 3"},
      {"an error, then a stop", 1, 10, 2, {{3, Kind::Error}, {6, Kind::Stop}}, false, "error: row 3"},
      {"a stop, then an error of its item", 1, 10, 4, {{1, Kind::Stop}, {2, Kind::Error}}, false, "panic: row 1"},
      {"per item 0 as 1", 1, 5, 0, {{2, Kind::Error}, {4, Kind::Stop}}, false, "error: row 2"},
      {"far apart", 4, 256, 1, {{3, Kind::Stop}, {200, Kind::Error}}, false, "panic: row 3"},
      {"a stop after a later error", 4, 256, 1, {{3, Kind::Stop}, {200, Kind::Error}}, true, "panic: row 3"},
      {"an error after a later one", 4, 256, 2, {{3, Kind::Error}, {200, Kind::Error}}, true, "error: row 3"},
      {"an error after a later stop", 4, 256, 1, {{3, Kind::Error}, {200, Kind::Stop}}, true, "error: row 3"},
      {"none", 4, 100, 3, {}, false, "ok"},
      {"no rows", 4, 0, 1, {}, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::atomic<int>> runs(c.count);
    std::mutex lock;
    std::condition_variable woken;
    bool later_failed = false;
    const auto row = [&](std::uint64_t r) {
      runs[r].fetch_add(1);
      for (const auto& [at, kind] : c.failing) {
        if (at != r) continue;
        if (c.earlier_waits && r == c.failing.front().first) {
          // Bounded: with fewer threads than asked for, the later row may
          // never run meanwhile.
          std::unique_lock held(lock);
          woken.wait_for(held, std::chrono::seconds(10), [&] { return later_failed; });
        } else if (c.earlier_waits) {
          const std::lock_guard held(lock);
          later_failed = true;
          woken.notify_all();
        }
        if (kind == Kind::Stop) panic(fmt::format("row {}", r));
        throw ExecutorError(fmt::format("row {}", r));
      }
    };
    std::string outcome;
    tbb::task_arena(c.threads).execute(
        [&] { outcome = call_outcome([&] { parallel_rows_first_stop(c.count, c.per_item, row); }); });
    EXPECT_EQ(outcome, c.expected);
    const std::uint64_t first = c.failing.empty() ? c.count : c.failing.front().first;
    std::vector<std::uint64_t> not_once, past_the_first;
    for (std::uint64_t r = 0; r < c.count; ++r) {
      if (r <= first && runs[r].load() != 1) not_once.push_back(r);
      if (r > first && runs[r].load() > (c.threads == 1 ? 0 : 1)) past_the_first.push_back(r);
    }
    EXPECT_EQ(not_once, std::vector<std::uint64_t>{}) << "rows up to the first failure run once";
    EXPECT_EQ(past_the_first, std::vector<std::uint64_t>{}) << "rows past it run at most once, on one thread never";
  }
}

}  // namespace
}  // namespace halcyte
