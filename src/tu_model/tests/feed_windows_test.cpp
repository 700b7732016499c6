/*
 * Checks gather_shifted_windows, which copies one shifted window per lane from a strided source
 * into a strided output. The table test runs it against plain_windows, a slow walk that handles
 * one element at a time, and compares whole output buffers, so wrongly placed and wrongly skipped
 * writes both show. The layouts are chosen so that source and output can be joined into longer
 * runs in different ways. A second test fixes one small result by hand and covers the inputs that
 * stop.
 */
#include "tu_model/feed_windows.hpp"

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// The windows element by element: lane i reads base with its shift axis at
// i and its last axis cut to the lane's window, in row-major order, into the
// output positions of the other axes in row-major order.
template <typename T>
void plain_windows(std::uint64_t shift_axis, std::span<const InitialOperation> ops, std::vector<AxisTagSizeStride> base,
                   std::int64_t base_offset, std::uint64_t base_start, std::uint64_t window,
                   const std::vector<T>& source, std::vector<T>& out, const std::vector<std::uint64_t>& sizes,
                   const std::vector<std::uint64_t>& strides) {
  for (std::uint64_t i = 0; i < sizes[shift_axis]; ++i) {
    // Operations repeat over the lanes, so with two of them even lanes use the first and odd lanes
    // the second.
    const InitialOperation& op = ops[i % ops.size()];
    // Left padding moves the window back and a slice moves it forward. The subtraction is
    // unsigned, so base_start must be at least the padding amount.
    const std::uint64_t start = op.is<InitialOperation::ZeroPadLeft>()
                                    ? base_start - op.get_if<InitialOperation::ZeroPadLeft>()->amount
                                    : base_start + op.get_if<InitialOperation::Slice>()->offset;
    std::vector<std::uint64_t> index(sizes.size(), 0);
    index[shift_axis] = i;
    while (true) {
      // The source position is signed because a negative base offset can put the start of a lane
      // before the source.
      std::int64_t from = base_offset;
      std::uint64_t to = 0;
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        // Only the read position gets the window start. The output index of the last axis counts
        // from 0 in every lane.
        const std::uint64_t at = k + 1 == sizes.size() ? start + index[k] : index[k];
        from += static_cast<std::int64_t>(at) * base[k].stride;
        to += index[k] * strides[k];
      }
      // Elements outside the source are not written, so the output keeps its fill value there.
      if (from >= 0 && static_cast<std::uint64_t>(from) < source.size())
        out[to] = source[static_cast<std::uint64_t>(from)];
      std::size_t k = sizes.size();
      // Counts up like an odometer from the last axis, leaving the shift axis fixed. When every
      // axis has carried over, the final k-- wraps k to the largest value, which the check below
      // takes as the end of the lane.
      while (k-- > 0) {
        if (k == shift_axis) continue;
        const std::uint64_t size = k + 1 == sizes.size() ? window : sizes[k];
        if (++index[k] < size) break;
        index[k] = 0;
      }
      if (k == static_cast<std::size_t>(-1)) break;
    }
  }
}

TEST(GatherShiftedWindows, BlocksMatchTheElementWalk) {
  struct Case {
    const char* name;
    std::vector<AxisTagSizeStride> base;
    std::int64_t base_offset;
    std::vector<std::uint64_t> sizes, strides;
    std::uint64_t base_start, window, source_len;
  };
  const std::vector<Case> cases = {
      {"dense rows merge into long runs", {axis(2, 36), axis(3, 12), axis(12, 1)}, 0, {2, 3, 8}, {24, 8, 1}, 2, 8, 72},
      {"windows past the source's end", {axis(2, 36), axis(3, 12), axis(12, 1)}, 0, {2, 3, 8}, {24, 8, 1}, 2, 8, 50},
      {"a negative base offset", {axis(2, 36), axis(3, 12), axis(12, 1)}, -20, {2, 3, 8}, {24, 8, 1}, 2, 8, 72},
      {"gaps in the output", {axis(2, 36), axis(3, 12), axis(12, 1)}, 0, {2, 3, 8}, {60, 20, 2}, 2, 8, 72},
      {"a repeated tiling axis",
       {axis(2, 36), axis(2, 0), axis(3, 12), axis(12, 1)},
       0,
       {2, 2, 3, 8},
       {48, 24, 8, 1},
       2,
       8,
       72},
      {"strided source lanes", {axis(2, 1), axis(3, 24), axis(6, 2)}, 0, {2, 3, 3}, {9, 3, 1}, 2, 3, 72},
      // The lane's rows of 3 stand apart; the output's merge into one run.
      {"inner runs of different lengths", {axis(2, 40), axis(4, 10), axis(6, 1)}, 0, {2, 4, 3}, {12, 3, 1}, 2, 3, 80},
      // The reverse: the lane's rows of 3 join up, the output's stand apart.
      {"a long source run into short output rows",
       {axis(2, 40), axis(4, 3), axis(6, 1)},
       0,
       {2, 4, 3},
       {16, 4, 1},
       2,
       3,
       80},
  };
  // With base_start 2 in the table, even lanes start at 2 - 2 = 0 and odd lanes at 2 + 1 = 3. The
  // largest window of 8 then ends at 11, inside the last axis of 12.
  const InitialOperation ops[] = {InitialOperation::ZeroPadLeft{2}, InitialOperation::Slice{1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AxisTagSizeStride>& base = c.base;
    const std::vector<std::uint64_t>& sizes = c.sizes;
    const std::vector<std::uint64_t>& strides = c.strides;
    std::vector<std::int32_t> source(c.source_len);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::int32_t>(1000 + i);
    std::uint64_t n = 1;
    // The last output position plus one: for the first case 1 + 1 * 24 + 2 * 8 + 7 * 1 = 48.
    for (std::size_t k = 0; k < sizes.size(); ++k) n += (sizes[k] - 1) * strides[k];
    // Source values start at 1000, so a -1 left in the output can only be an unwritten position.
    std::vector<std::int32_t> got(n, -1), want(n, -1);
    Projection p = tu_test::projection({}, c.base_offset);
    for (const AxisTagSizeStride& a : base) p.axes.push_back(a);
    gather_shifted_windows(4, 0, ops, 2, p, c.base_start, c.window, std::as_bytes(std::span(source)),
                           std::as_writable_bytes(std::span(got)), sizes, strides);
    plain_windows<std::int32_t>(0, ops, base, c.base_offset, c.base_start, c.window, source, want, sizes, strides);
    EXPECT_EQ(got, want);
    // One-byte elements take the same walk.
    std::vector<std::uint8_t> bytes(source.size()), got8(n, 0xEE), want8(n, 0xEE);
    // For up to 80 elements i * 3 + 1 stays at 238 or below, so no two source bytes are equal and
    // a wrong read shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
    gather_shifted_windows(1, 0, ops, 2, p, c.base_start, c.window, std::as_bytes(std::span(bytes)),
                           std::as_writable_bytes(std::span(got8)), sizes, strides);
    plain_windows<std::uint8_t>(0, ops, base, c.base_offset, c.base_start, c.window, bytes, want8, sizes, strides);
    EXPECT_EQ(got8, want8);
  }
}

TEST(GatherShiftedWindows, WorkedExample) {
  // Base (4 @ 6, 6 @ 1), output 4 x 3, base start 1, windows of 3,
  // operations [ZeroPadLeft 1, Slice 2] over 20 four-byte elements.
  std::vector<std::int32_t> source(20);
  for (int i = 0; i < 20; ++i) source[i] = 100 + i;
  std::vector<std::int32_t> out(12, -1);
  const InitialOperation ops[] = {InitialOperation::ZeroPadLeft{1}, InitialOperation::Slice{2}};
  const std::uint64_t sizes[] = {4, 3};
  const std::uint64_t strides[] = {3, 1};
  const auto run = [&](std::uint64_t lanes, std::uint64_t base_start, std::uint64_t window) {
    gather_shifted_windows(4, 0, ops, lanes, tu_test::projection({tu_test::axis(4, 6), tu_test::axis(6, 1)}),
                           base_start, window, std::as_bytes(std::span(source)), std::as_writable_bytes(std::span(out)),
                           sizes, strides);
  };
  run(4, 1, 3);
  // The lanes start at columns 0, 3, 0, 3 of rows that begin at 0, 6, 12 and 18. The last lane
  // would read 21 to 23, past the 20 elements, so its three outputs stay -1.
  EXPECT_EQ(out, (std::vector<std::int32_t>{100, 101, 102, 109, 110, 111, 112, 113, 114, -1, -1, -1}));
  // The lane count must agree with the output size of the shift axis, which is 4.
  EXPECT_NE(tu_test::panic_text([&] { run(3, 1, 3); }), "");
  // Start 0 leaves no room for the left padding of 1, so the first lane has no valid beginning.
  EXPECT_EQ(tu_test::panic_text([&] { run(4, 0, 3); }), "assertion failed: begin < self.size()");
  // The first lane still fits, but the second runs from 2 + 2 = 4 to 7, past the last axis of 6.
  EXPECT_EQ(tu_test::panic_text([&] { run(4, 2, 3); }), "assertion failed: end != 0 && end <= self.size()");
}

}  // namespace
}  // namespace halcyte
