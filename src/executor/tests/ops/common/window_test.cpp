#include "executor/ops/common/window.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "base/testing.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "npu_alu/shape.hpp"

namespace halcyte {
namespace {

constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();

template <typename T>
const T* max_of_row(const std::vector<T>& v) {
  const auto view = nd::ArrayView<T>::from_data(std::span<const T>(v), nd::Shape{1, v.size()});
  return &window_maximum(view);
}

TEST(WindowMaximum, TiesAndNaNs) {
  struct Case {
    const char* name;
    std::vector<double> window;
    std::size_t expected_position;
  };
  const std::vector<Case> cases{
      {"last of equal maxima", {1, 5, 5, 2}, 2},
      {"+0 then -0", {0.0, -0.0}, 1},
      {"-0 then +0", {-0.0, 0.0}, 1},
      {"NaN in the middle", {5, NAN_D, 3}, 2},
      {"NaN last", {5, 3, NAN_D}, 2},
      {"NaN first", {NAN_D, 1, 2}, 2},
      {"one element", {7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(max_of_row(c.window), &c.window[c.expected_position]);
  }
  const std::vector<std::int8_t> s{-128, -1};
  EXPECT_EQ(*max_of_row(s), -1);
  const std::vector<std::uint8_t> u{255, 1};
  EXPECT_EQ(*max_of_row(u), 255);
  const std::vector<bf16> b{{0x8000}, {0x0000}, {0x3F80}, {0x3F80}};
  EXPECT_EQ(max_of_row(b), &b[3]);
}

TEST(WindowMaximum, OutputElementsCutTheirWindows) {
  // Input (1, 5, 5, 1) holding its own row-major position, so the maximum
  // names the window's last element.
  std::vector<double> input(25);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<double>(i);
  const auto view = nd::ArrayView<double>::from_data(std::span<const double>(input), nd::Shape{1, 5, 5, 1});
  const std::vector<std::uint64_t> at{0, 1, 1, 0};
  EXPECT_EQ(max_pool2d_output_element(view, PoolWindow{2, 2, 2, 2, 1, 1}, at), 3 * 5 + 3);
  EXPECT_EQ(max_pool2d_output_element(view, PoolWindow{2, 2, 2, 2, 2, 2}, at), 4 * 5 + 4);
  EXPECT_PANIC(max_pool2d_output_element(view, PoolWindow{2, 2, 2, 2, 1, 1}, std::vector<std::uint64_t>{0, 1, 1}),
               "index out of bounds: the len is 3 but the index is 3");

  // Image (5, 3, 1): output (1, 0, 0) takes rows 2..4, columns 0..2.
  std::vector<std::int8_t> image(15, 0);
  image[4 * 3 + 2] = 9;    // inside
  image[1 * 3 + 0] = 100;  // row 1: outside
  const auto im = nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(image), nd::Shape{5, 3, 1});
  EXPECT_EQ(low_level_max_pool_output_element(im, PoolWindow{2, 2, 3, 3, 1, 1}, std::vector<std::uint64_t>{1, 0, 0}),
            9);
}

// The whole-image pooling picks what the element function picks, ties and
// NaNs included, for strides, dilations and a strided image.
TEST(WindowMaximum, WholeImagePoolingAgreesWithTheElementFunction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values(4 * 5 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7);
  values[3] = nan;
  values[10] = -0.0f;
  values[12] = 0.0f;
  values[25] = nan;
  const auto image = nd::ArrayView<float>::from_data(std::span<const float>(values), nd::Shape{4, 5, 2});
  struct Case {
    const char* label;
    nd::ArrayView<float> image;
    PoolWindow window;
  };
  const std::vector<Case> cases{
      {"2x2 stride 1", image, PoolWindow{1, 1, 2, 2, 1, 1}},
      {"2x3 stride 2x1", image, PoolWindow{2, 1, 2, 3, 1, 1}},
      {"dilation 2 in the size only", image, PoolWindow{1, 1, 2, 2, 2, 2}},
      {"transposed rows and columns", image.permuted_axes({1, 0, 2}), PoolWindow{1, 2, 3, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const nd::Array<float> pooled = low_level_max_pool(c.image, c.window);
    ASSERT_FALSE(pooled.is_empty());
    std::vector<std::uint64_t> index(3, 0);
    const std::vector<std::uint64_t> limits(pooled.shape().begin(), pooled.shape().end());
    do {
      const float expected = low_level_max_pool_output_element(c.image, c.window, index);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(pooled.at(index)), std::bit_cast<std::uint32_t>(expected))
          << index[0] << "," << index[1] << "," << index[2];
    } while (next_row_major(index, limits));
  }
  EXPECT_PANIC((void)low_level_max_pool(image, PoolWindow{1, 1, 2, 2, 0, 1}),
               "low_level_max_pool with a dilation of 0");
}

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

}  // namespace
}  // namespace halcyte
