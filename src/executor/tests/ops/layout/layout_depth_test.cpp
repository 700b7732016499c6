/*
 * Checks depth to space, space to depth and channel permutation against index rules that the tests
 * compute on their own. Each test fills a tensor map with inputs that hold data and outputs that
 * are only declared, then runs an operator that names them by index. The outcome helper turns a
 * run into text, either the elements or an error or panic message, while calculate_operator_option
 * and prepare_operator give the bytes for larger comparisons. Operators carry no block size: it
 * follows from the ratio of input and output sizes, which is why many refusals are about shapes.
 * The last tests cover the work budget and a full-size shuffle.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Values are given in the memory order of the shape's own labels, so the same list means different
// pixels in NHWC and NCHW.
Tensor depth_tensor(const LabeledShape& shape, std::vector<std::int32_t> values) {
  return Tensor::with_buffer(TensorShape(shape), ElementType::unit_scale_i32(), Buffer::from_vec(std::move(values)));
}

// One pixel of 8 channels becomes 2 x 2 pixels of 2 channels. DepthColumnRow treats the channel as
// (row, column, depth), so pixel (0, 0) takes channels 0 and 1. ColumnRowDepth treats it as
// (depth, row, column), so the same pixel takes 0 and 4.
TEST(LayoutDepthToSpace, EightChannelsSpreadOverTwoByTwoBlocksInBothModes) {
  TensorMap map;
  map.inner.emplace(ti(1), depth_tensor(LabeledShape::nhwc(1, 1, 1, 8), {0, 1, 2, 3, 4, 5, 6, 7}));
  map.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(1, 2, 2, 2)), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), Tensor(TensorShape(LabeledShape::nchw(1, 2, 2, 2)), ElementType::unit_scale_i32()));
  // Only the output index and the mode vary; both outputs are declared without data and read for
  // their shape and label order.
  const auto run = [&map](std::uint64_t out, DepthToSpaceMode mode) {
    return outcome(OO::DepthToSpace{ti(1), ti(out), mode}, map);
  };
  EXPECT_EQ(run(2, DepthToSpaceMode::DepthColumnRow), "0 1 2 3 4 5 6 7 ");
  EXPECT_EQ(run(2, DepthToSpaceMode::ColumnRowDepth), "0 4 1 5 2 6 3 7 ");
  // Laid out in the output's own label order.
  EXPECT_EQ(run(3, DepthToSpaceMode::DepthColumnRow), "0 2 4 6 1 3 5 7 ");
  // In NCHW each output channel is written whole, so four consecutive input channels form one 2 x
  // 2 plane and the order looks unchanged.
  EXPECT_EQ(run(3, DepthToSpaceMode::ColumnRowDepth), "0 1 2 3 4 5 6 7 ");
}

// The block is not square, so swapping its height and width in the rule would show up, which a 2 x
// 2 block could hide.
TEST(LayoutDepthToSpace, EveryElementFollowsTheIndexRule) {
  // n 2, h 2, w 3, c 12 into blocks of 2 x 3: c' = 2.
  const std::uint64_t n = 2, h = 2, w = 3, c = 12, bh = 2, bw = 3, co = 2;
  std::vector<std::int32_t> values(n * h * w * c);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i * 7 + 1);
  TensorMap map;
  map.inner.emplace(ti(1), depth_tensor(LabeledShape::nhwc(n, h, w, c), values));
  map.inner.emplace(ti(2),
                    Tensor(TensorShape(LabeledShape::nhwc(n, h * bh, w * bw, co)), ElementType::unit_scale_i32()));
  // The wanted values are pushed in N, H, W, C order, the output's own layout, so the two vectors
  // compare directly.
  for (const bool dcr : {false, true}) {
    SCOPED_TRACE(dcr ? "DCR" : "CRD");
    const OO op =
        OO::DepthToSpace{ti(1), ti(2), dcr ? DepthToSpaceMode::DepthColumnRow : DepthToSpaceMode::ColumnRowDepth};
    const std::vector<std::int32_t> got = elements<std::int32_t>(calculate_operator_option(op, TensorMapLookup(map)));
    std::vector<std::int32_t> want;
    for (std::uint64_t s = 0; s < n; ++s)
      for (std::uint64_t y = 0; y < h * bh; ++y)
        for (std::uint64_t x = 0; x < w * bw; ++x)
          for (std::uint64_t k = 0; k < co; ++k) {
            // The quotients y / bh and x / bw pick the input pixel and the remainders pick the
            // place in its block. For y 1, x 4, k 1 the pixel is (0, 1) with i 1 and j 1, which
            // reads channel (1 x 3 + 1) x 2 + 1 = 9 in DCR and 1 x 6 + 1 x 3 + 1 = 10 in CRD.
            const std::uint64_t i = y % bh, j = x % bw;
            const std::uint64_t ch = dcr ? (i * bw + j) * co + k : k * bh * bw + i * bw + j;
            want.push_back(values[((s * h + y / bh) * w + x / bw) * c + ch]);
          }
    EXPECT_EQ(got, want);
  }
}

// The input is [1, 2, 2, 8] in NHWC, and each declared output breaks a different condition.
TEST(LayoutDepthToSpace, RefusesBlocksAndOutputsThatDoNotMatch) {
  TensorMap map;
  const LabeledShape in = LabeledShape::nhwc(1, 2, 2, 8);
  map.inner.emplace(ti(1), depth_tensor(in, std::vector<std::int32_t>(32, 1)));
  // Declares an output and returns its printed shape, so the expected messages follow the display
  // format instead of repeating it.
  const auto out = [&map](std::uint64_t index, const LabeledShape& shape) {
    map.inner.emplace(ti(index), Tensor(TensorShape(shape), ElementType::unit_scale_i32()));
    return display(TensorShape(shape));
  };
  // One output row over two input rows divides to 0, while the columns give 2 / 2 = 1, hence the
  // block 0x1.
  const std::string smaller = out(2, LabeledShape::nhwc(1, 1, 2, 8));
  // The element count is the same 32, and the block would be 1 x 2, but that gives batch 1 with 4
  // channels, not batch 2 with 2. Comparing volumes alone would let this through.
  const std::string misplaced = out(3, LabeledShape::nhwc(2, 2, 4, 2));
  // The block would be 3 x 1, and 8 channels do not divide by 3. Rounding 8 / 3 down to 2 would
  // match the declared channels, so the remainder has to be noticed.
  const std::string uneven = out(4, LabeledShape::nhwc(1, 6, 2, 2));
  const std::string from = display(TensorShape(in));
  const auto run = [&map](std::uint64_t o) { return outcome(OO::DepthToSpace{ti(1), ti(o), {}}, map); };
  EXPECT_EQ(run(2), "error: block size 0x1 of depth to space from " + from + " to " + smaller);
  EXPECT_EQ(run(3), "error: depth to space of " + from + " does not give " + misplaced);
  EXPECT_EQ(run(4), "error: depth to space of " + from + " does not give " + uneven);
  // Index 42 is not in the map, so the lookup itself ends the run before any shape is compared.
  EXPECT_EQ(run(42), "error: no tensor exists for 42");
}

// The moves read N, H, W and C by label: a tensor of the model without
// labels, once a stop of the label lookup, is refused naming the operator.
TEST(LayoutDepthMoves, UnlabeledTensorsAreRefused) {
  // Indices 1, 2, 5 and 7 carry labels; 3, 4, 6 and 8 have the same sizes without them. A refusal
  // can therefore come only from the missing labels and not from a misfit of sizes.
  TensorMap map;
  map.inner.emplace(ti(1), depth_tensor(LabeledShape::nhwc(1, 2, 2, 4), std::vector<std::int32_t>(16, 1)));
  map.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 1, 16)), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3),
                    plain<std::int32_t>({1, 2, 2, 4}, ElementType::unit_scale_i32(), std::vector<std::int32_t>(16, 1)));
  map.inner.emplace(ti(4), declared({1, 1, 1, 16}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(5), Tensor(TensorShape(LabeledShape::nhwc(1, 4, 4, 1)), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(6), declared({1, 4, 4, 1}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(7), Tensor(TensorShape(LabeledShape::nhwc(1, 2, 2, 4)), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(8), declared({1, 2, 2, 4}, ElementType::unit_scale_i32()));
  struct Case {
    const char* name;
    OperatorOption op;
    std::string expected;
  };
  // Each case pairs one unlabeled tensor with a labeled partner, so the message must name the
  // right side, input or output, as well as the operator.
  const Case cases[] = {
      {"space to depth of an unlabeled input", OO::SpaceToDepth{ti(3), ti(2), {}},
       "error: SpaceToDepth: its input [1, 2, 2, 4] carries no axis labels"},
      {"space to depth into an unlabeled output", OO::SpaceToDepth{ti(1), ti(4), {}},
       "error: SpaceToDepth: its output [1, 1, 1, 16] carries no axis labels"},
      {"depth to space of an unlabeled input", OO::DepthToSpace{ti(3), ti(5), {}},
       "error: DepthToSpace: its input [1, 2, 2, 4] carries no axis labels"},
      {"depth to space into an unlabeled output", OO::DepthToSpace{ti(1), ti(6), {}},
       "error: DepthToSpace: its output [1, 4, 4, 1] carries no axis labels"},
      {"channel permutation of an unlabeled input", OO::PermuteChannel{ti(3), ti(7), {2, 2}, {1, 0}},
       "error: PermuteChannel: its input [1, 2, 2, 4] carries no axis labels"},
      {"channel permutation into an unlabeled output", OO::PermuteChannel{ti(1), ti(8), {2, 2}, {1, 0}},
       "error: PermuteChannel: its output [1, 2, 2, 4] carries no axis labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.op, map), c.expected);
  }
  // With both sides labeled the same permutation runs: 16 elements of 4 bytes make the 64 bytes.
  EXPECT_EQ(calculate_operator_option(OO::PermuteChannel{ti(1), ti(7), {2, 2}, {1, 0}}, TensorMapLookup(map)).size(),
            64u);
}

// The block sides are ratios of spatial sizes: an empty axis on the side
// they are divided by gives no block, an error, never a division by zero.
TEST(LayoutDepthMoves, AnEmptySpatialAxisGivesABlockOfZero) {
  // The flag picks the operator, and with it which side is the divisor: the input's sizes for
  // depth to space, the output's for space to depth.
  struct Case {
    const char* name;
    bool to_space;
    LabeledShape in, out;
    const char* want;  // the message up to the shapes
  };
  // For the first case the sides are 4 rows over 0, reported as 0, and 4 columns over 2, which is
  // 2, hence 0x2. Space to depth reports a single number because its block is square.
  const Case cases[] = {
      {"depth to space from no rows", true, LabeledShape::nhwc(1, 0, 2, 8), LabeledShape::nhwc(1, 4, 4, 2),
       "block size 0x2 of depth to space from "},
      {"depth to space from no columns", true, LabeledShape::nhwc(1, 2, 0, 8), LabeledShape::nhwc(1, 4, 4, 2),
       "block size 2x0 of depth to space from "},
      {"space to depth to no rows", false, LabeledShape::nchw(1, 2, 2, 2), LabeledShape::nchw(1, 8, 0, 1),
       "block size 0 of space to depth from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorMap map;
    const TensorShape in(c.in), out(c.out);
    // The volume is 0 when the input has an empty axis, so the buffer is empty there, while the
    // last case holds 8 values.
    map.inner.emplace(ti(1), depth_tensor(c.in, std::vector<std::int32_t>(in.volume(), 1)));
    map.inner.emplace(ti(2), Tensor(out, ElementType::unit_scale_i32()));
    // The two operators are different types, so each branch is wrapped to give the conditional one
    // common type.
    const OperatorOption op = c.to_space ? OperatorOption(OO::DepthToSpace{ti(1), ti(2), {}})
                                         : OperatorOption(OO::SpaceToDepth{ti(1), ti(2), {}});
    EXPECT_EQ(outcome(op, map), std::string("error: ") + c.want + display(in) + " to " + display(out));
  }
}

// The first part fixes the channel order by hand, the second checks that the two operators undo
// each other, and the last checks the misfits.
TEST(LayoutSpaceToDepth, BlocksGoToChannelsAndBackToSpace) {
  // NCHW [1, 2, 2, 2] holding 0..7: channel 0 is 0 1 / 2 3, channel 1 4 5 / 6 7.
  TensorMap map;
  map.inner.emplace(ti(1),
                    Tensor::with_buffer(TensorShape(LabeledShape::nchw(1, 2, 2, 2)), ElementType::unit_scale_i32(),
                                        Buffer::from_vec(std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7})));
  map.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nchw(1, 8, 1, 1)), ElementType::unit_scale_i32()));
  const auto run = [&map](DepthToSpaceMode mode) { return outcome(OO::SpaceToDepth{ti(1), ti(2), mode}, map); };
  // ColumnRowDepth keeps the four pixels of one channel together, so channel 0 fills output
  // channels 0 to 3. DepthColumnRow keeps the channels of one pixel together, so pixel (0, 0)
  // gives 0 and 4 first.
  EXPECT_EQ(run(DepthToSpaceMode::ColumnRowDepth), "0 1 2 3 4 5 6 7 ");
  EXPECT_EQ(run(DepthToSpaceMode::DepthColumnRow), "0 4 1 5 2 6 3 7 ");

  // Random bytes, both modes: space to depth then depth to space in the same
  // mode gives the input back.
  Tensor big(TensorShape(LabeledShape::nhwc(2, 6, 4, 3)), ElementKind::Float16);
  // Float16 elements are held as raw 16-bit patterns. The moves only copy, so comparing the
  // patterns is exact even where one encodes a NaN.
  std::vector<std::uint16_t> halves(2 * 6 * 4 * 3);
  // The pattern is repeatable: it keeps bits 16 to 31 of the product, so i 0 gives 0 and i 1 gives
  // 40503.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i * 2654435761U >> 16);
  big.set_buffer(Buffer::from_vec(halves));
  map.inner.insert_or_assign(ti(3), big);
  map.inner.insert_or_assign(ti(4), Tensor(TensorShape(LabeledShape::nhwc(2, 3, 2, 12)), ElementKind::Float16));
  map.inner.insert_or_assign(ti(5), Tensor(TensorShape(LabeledShape::nhwc(2, 6, 4, 3)), ElementKind::Float16));
  for (const DepthToSpaceMode mode : {DepthToSpaceMode::ColumnRowDepth, DepthToSpaceMode::DepthColumnRow}) {
    // The result becomes the data of tensor 4, which the depth to space below reads; it has to be
    // stored first, and again for each mode.
    map.inner.at(ti(4)).set_buffer(
        calculate_operator_option(OO::SpaceToDepth{ti(3), ti(4), mode}, TensorMapLookup(map)));
    EXPECT_EQ(
        elements<std::uint16_t>(calculate_operator_option(OO::DepthToSpace{ti(4), ti(5), mode}, TensorMapLookup(map))),
        halves);
  }
  // Misfits are errors naming both shapes.
  map.inner.insert_or_assign(ti(6), Tensor(TensorShape(LabeledShape::nhwc(1, 3, 2, 12)), ElementKind::Float16));
  // 6 input rows over 7 output rows divide to a block of 0. Tensor 6 above has a proper block of 2
  // but batch 1 where the input has 2.
  map.inner.insert_or_assign(ti(7), Tensor(TensorShape(LabeledShape::nhwc(2, 7, 4, 3)), ElementKind::Float16));
  // The message lists the input's sizes in N, C, H, W order although the tensor is NHWC, so the
  // expected text is built from an NCHW shape of the same sizes.
  const std::string from = display(TensorShape(LabeledShape::nchw(2, 3, 6, 4)));
  EXPECT_EQ(outcome(OO::SpaceToDepth{ti(3), ti(6), {}}, map),
            "error: space to depth of " + from + " does not give " + display(map.inner.at(ti(6)).shape));
  EXPECT_EQ(outcome(OO::SpaceToDepth{ti(3), ti(7), {}}, map),
            "error: block size 0 of space to depth from " + from + " to " + display(map.inner.at(ti(7)).shape));
}

// The channel index is split into digits, most significant first, and the permutation says which
// input digit each output digit is. The small cases can be read off directly because every channel
// holds its own number.
TEST(LayoutPermuteChannel, ShufflesChannelsByTheMixedRadixRule) {
  TensorMap map;
  const auto channels = [&map](std::uint64_t index, std::int32_t c) {
    std::vector<std::int32_t> values(static_cast<std::size_t>(c));
    for (std::int32_t i = 0; i < c; ++i) values[static_cast<std::size_t>(i)] = i;
    map.inner.insert_or_assign(ti(index),
                               depth_tensor(LabeledShape::nchw(1, static_cast<std::uint64_t>(c), 1, 1), values));
  };
  channels(1, 6);
  channels(2, 8);
  // The same tensor serves as input and as the declared output, which works because a permutation
  // keeps the shape. The result comes back as text, and later calls expect the original values
  // still in place.
  const auto shuffle = [&map](std::uint64_t index, std::vector<std::uint64_t> shape, std::vector<std::uint64_t> perm) {
    return outcome(OO::PermuteChannel{ti(index), ti(index), std::move(shape), std::move(perm)}, map);
  };
  // Channel 3p + q moves to place 2q + p, so the output walks p fastest: 0, 3, then 1, 4, then 2,
  // 5. Reversing three binary digits on the next line sends place 1, 001, to channel 4, 100.
  EXPECT_EQ(shuffle(1, {2, 3}, {1, 0}), "0 3 1 4 2 5 ");
  EXPECT_EQ(shuffle(2, {2, 2, 2}, {2, 1, 0}), "0 4 2 6 1 5 3 7 ");
  EXPECT_EQ(shuffle(1, {6}, {0}), "0 1 2 3 4 5 ");
  // The split's product is 8 where the tensor has 6 channels. This mismatch is reported as an
  // error, while a malformed permutation ends in a panic.
  EXPECT_EQ(shuffle(1, {4, 2}, {1, 0}),
            "error: channel split [4, 2] does not hold the 6 channels of " + display(map.inner.at(ti(1)).shape));
  // The three malformed lists cover a repeated axis, a missing axis and an axis out of range.
  EXPECT_EQ(shuffle(1, {2, 3}, {1, 1}), "panic: each axis must be listed exactly once");
  EXPECT_EQ(shuffle(1, {2, 3}, {1}), "panic: each axis must be listed exactly once");
  EXPECT_EQ(shuffle(1, {2, 3}, {0, 2}), "panic: each axis must be listed exactly once");

  // A shuffle and its inverse give the input back, in NHWC as well.
  std::vector<std::int32_t> values(2 * 3 * 2 * 12);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i * 31 % 97);
  map.inner.insert_or_assign(ti(3), depth_tensor(LabeledShape::nhwc(2, 3, 2, 12), values));
  map.inner.insert_or_assign(ti(4),
                             Tensor(TensorShape(LabeledShape::nhwc(2, 3, 2, 12)), ElementType::unit_scale_i32()));
  // Channel 7 has digits (1, 0, 1) in the split 2, 3, 2. Taken in the order 2, 0, 1 they become
  // (1, 1, 0) in the split 2, 2, 3, which is channel 9.
  map.inner.at(ti(4)).set_buffer(
      calculate_operator_option(OO::PermuteChannel{ti(3), ti(4), {2, 3, 2}, {2, 0, 1}}, TensorMapLookup(map)));
  // Without this check, an operator that copied its input unchanged would pass the round trip.
  EXPECT_NE(elements<std::int32_t>(map.inner.at(ti(4)).buffer), values);
  // The inverse must use the permuted split 2, 2, 3, not the original one. Its order 1, 2, 0 takes
  // channel 9, digits (1, 1, 0), back to (1, 0, 1), which is 7.
  EXPECT_EQ(elements<std::int32_t>(calculate_operator_option(OO::PermuteChannel{ti(4), ti(3), {2, 2, 3}, {1, 2, 0}},
                                                             TensorMapLookup(map))),
            values);
}

// Dense NHWC inputs are read in place, with shuffles for the common block
// and split sizes and plain loops for the rest; each must follow the index
// rule over several pixels and batches.
TEST(LayoutDepthMoves, InPlaceNhwcPathsFollowTheIndexRules) {
  // 6 divides by both block sizes tried below, so space to depth has whole blocks in each
  // direction.
  const std::uint64_t n = 2, h = 6, w = 6;
  // The lambda uses n without a capture, which is allowed because n is a const integer with a
  // constant initializer.
  const auto filled_nhwc = [](std::uint64_t c, std::uint64_t hh, std::uint64_t ww) {
    std::vector<std::int32_t> values(n * hh * ww * c);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i * 13 + 5);
    return values;
  };
  // Every call builds a fresh map with the input at 1 and the output at 2, so the operator that
  // make_op returns must use those indices.
  const auto run = [](const std::vector<std::int32_t>& values, const LabeledShape& in, const LabeledShape& out,
                      const auto& make_op) {
    TensorMap map;
    map.inner.emplace(ti(1), depth_tensor(in, values));
    map.inner.emplace(ti(2), Tensor(TensorShape(out), ElementType::unit_scale_i32()));
    return elements<std::int32_t>(calculate_operator_option(make_op(), TensorMapLookup(map)));
  };
  for (const std::uint64_t b : {2, 3}) {
    for (const bool dcr : {false, true}) {
      SCOPED_TRACE(fmt::format("block {} {}", b, dcr ? "DCR" : "CRD"));
      const DepthToSpaceMode mode = dcr ? DepthToSpaceMode::DepthColumnRow : DepthToSpaceMode::ColumnRowDepth;
      // Five output channels give 20 input channels for blocks of 2 and 45 for blocks of 3.
      const std::uint64_t co = 5, c = co * b * b;
      // Depth to space of [n, h, w, c].
      const std::vector<std::int32_t> deep = filled_nhwc(c, h, w);
      std::vector<std::int32_t> want;
      for (std::uint64_t s = 0; s < n; ++s)
        for (std::uint64_t y = 0; y < h * b; ++y)
          for (std::uint64_t x = 0; x < w * b; ++x)
            for (std::uint64_t k = 0; k < co; ++k) {
              const std::uint64_t i = y % b, j = x % b;
              // For b 3, i 2, j 1, k 4, DCR reads channel (2 x 3 + 1) x 5 + 4 = 39 and CRD reads
              // (4 x 3 + 2) x 3 + 1 = 43.
              const std::uint64_t ch = dcr ? (i * b + j) * co + k : (k * b + i) * b + j;
              want.push_back(deep[((s * h + y / b) * w + x / b) * c + ch]);
            }
      EXPECT_EQ(run(deep, LabeledShape::nhwc(n, h, w, c), LabeledShape::nhwc(n, h * b, w * b, co),
                    [&] {
                      return OO::DepthToSpace{ti(1), ti(2), mode};
                    }),
                want);
      // Space to depth of [n, h, w, co].
      const std::vector<std::int32_t> wide = filled_nhwc(co, h, w);
      // The vector is reused for the second direction, and leftover values would make it too long
      // to match.
      want.clear();
      for (std::uint64_t s = 0; s < n; ++s)
        for (std::uint64_t y = 0; y < h / b; ++y)
          for (std::uint64_t x = 0; x < w / b; ++x)
            for (std::uint64_t k = 0; k < c; ++k) {
              // This is the rule above solved for the source: the output channel k splits into an
              // input channel and a cell of the block. With b 2, k 7 is channel 2 of cell 1, row 0
              // and column 1, in DCR, and channel 1 of cell 3, row 1 and column 1, in CRD.
              const std::uint64_t ch = dcr ? k % co : k / (b * b);
              const std::uint64_t cell = dcr ? k / co : k % (b * b);
              want.push_back(wide[((s * h + y * b + cell / b) * w + x * b + cell % b) * co + ch]);
            }
      EXPECT_EQ(run(wide, LabeledShape::nhwc(n, h, w, co), LabeledShape::nhwc(n, h / b, w / b, c),
                    [&] {
                      return OO::SpaceToDepth{ti(1), ti(2), mode};
                    }),
                want);
    }
  }
  // Channel splits [a][b][r] with the first two swapped: out (q, p, t) takes
  // in (p, q, t). Splits of 2 and 4 take the shuffles, r > 1 whole runs.
  struct Split {
    std::uint64_t a, b, r;
  };
  // The splits make 24, 10, 12 and 192 channels. The third has its 4 in second place, and the last
  // moves runs of 32 neighbouring channels.
  for (const Split split : {Split{4, 6, 1}, Split{2, 5, 1}, Split{3, 4, 1}, Split{2, 3, 32}}) {
    SCOPED_TRACE(fmt::format("split {} {} {}", split.a, split.b, split.r));
    const std::uint64_t c = split.a * split.b * split.r;
    const std::vector<std::int32_t> values = filled_nhwc(c, 2, 3);
    std::vector<std::int32_t> want;
    // A permutation works within one pixel, so batch, row and column collapse into a single count
    // of 12 pixels.
    for (std::uint64_t pixel = 0; pixel < n * 2 * 3; ++pixel)
      for (std::uint64_t q = 0; q < split.b; ++q)
        for (std::uint64_t p = 0; p < split.a; ++p)
          for (std::uint64_t t = 0; t < split.r; ++t)
            want.push_back(values[pixel * c + (p * split.b + q) * split.r + t]);
    const LabeledShape shape = LabeledShape::nhwc(n, 2, 3, c);
    // A run length of 1 is left out of the split, giving a plain two-axis swap; otherwise the
    // third axis stays last. In the split 2, 3, 32, output channel (1 x 2 + 1) x 32 + 5 = 101
    // takes input channel (1 x 3 + 1) x 32 + 5 = 133.
    const OO op = split.r == 1 ? OO::PermuteChannel{ti(1), ti(2), {split.a, split.b}, {1, 0}}
                               : OO::PermuteChannel{ti(1), ti(2), {split.a, split.b, split.r}, {1, 0, 2}};
    EXPECT_EQ(run(values, shape, shape, [&] { return op; }), want);
  }
}

}  // namespace
}  // namespace halcyte

#include <numeric>

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The split's product is still 1024, so it fits the channels and only the amount of work can
// refuse it. 1024 elements times 1048577 axes is 1073742848, nearly all of the count in the
// message.
TEST(LayoutDepthMoves, TheBudgetRefusesAChannelSplitOfUnitAxesAndAdmitsRealLayers) {
  const ElementType f32 = ElementKind::Float32, i8 = ElementType::new_i8(0, 0.5);
  // 1024 channels split as 2^20 axes of 1 and one of 1024.
  std::vector<std::uint64_t> units(std::uint64_t{1} << 20, 1);
  units.push_back(1024);
  // The identity order is a valid permutation, so the refusal cannot come from the axis list.
  std::vector<std::uint64_t> identity(units.size());
  std::iota(identity.begin(), identity.end(), 0);
  const std::vector<BudgetRow> rows = {
      {"a channel split of 2^20 unit axes",
       OO::PermuteChannel{ti(1), ti(2), units, identity},
       {{1, labelled(LabeledShape::nchw(1, 1024, 1, 1), f32)}, {2, labelled(LabeledShape::nchw(1, 1024, 1, 1), f32)}},
       "would do 1075845122 element operations where its tensors call for"},
      {"ShuffleNetV2's shuffle of 232 channels at 28 x 28",
       OO::PermuteChannel{ti(1), ti(2), {2, 116}, {1, 0}},
       {{1, labelled(LabeledShape::nchw(1, 232, 28, 28), f32)}, {2, labelled(LabeledShape::nchw(1, 232, 28, 28), f32)}},
       ""},
      {"a sub-pixel upscale of 256 channels at 56 x 56",
       OO::DepthToSpace{ti(1), ti(2), DepthToSpaceMode::DepthColumnRow},
       {{1, labelled(LabeledShape::nhwc(1, 56, 56, 256), i8)}, {2, labelled(LabeledShape::nhwc(1, 112, 112, 64), i8)}},
       ""},
      {"a focus layer's space to depth at 640 x 640",
       OO::SpaceToDepth{ti(1), ti(2), DepthToSpaceMode::ColumnRowDepth},
       {{1, labelled(LabeledShape::nchw(1, 3, 640, 640), f32)},
        {2, labelled(LabeledShape::nchw(1, 12, 320, 320), f32)}},
       ""},
  };
  // These tensors are declared without data, so only the budget check runs and no elements are
  // moved.
  expect_budget_rows(rows);
}

// This runs the shuffle that the budget rows admit, now with data and through prepare_operator
// under the same host share.
TEST(LayoutPermuteChannel, ARealShuffleTakesEachChannelFromItsHalf) {
  const std::uint64_t c = 232, pixels = 28 * 28;
  std::vector<std::int32_t> values(c * pixels);
  // The 181888 values are all different, so an element taken from any wrong place is counted.
  std::iota(values.begin(), values.end(), 0);
  TensorMap map;
  map.inner.emplace(ti(1), depth_tensor(LabeledShape::nchw(1, c, 28, 28), values));
  map.inner.emplace(ti(2), labelled(LabeledShape::nchw(1, c, 28, 28), ElementType::unit_scale_i32()));
  const OperatorOption op = OO::PermuteChannel{ti(1), ti(2), {2, 116}, {1, 0}};
  const std::vector<std::int32_t> got =
      elements<std::int32_t>(prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer);
  // The loops index got by the input's sizes, so a result of another length must stop the test
  // first.
  ASSERT_EQ(got.size(), values.size());
  // In NCHW a channel is one run of 784 values, so p walks a whole plane. Output channel 5, with q
  // 2 and r 1, must equal input channel 118. Mismatches are summed so that a failure prints one
  // count, not one line per element.
  std::uint64_t wrong = 0;
  // Output channel 2q + r is input channel 116r + q.
  for (std::uint64_t q = 0; q < 116; ++q)
    for (std::uint64_t r = 0; r < 2; ++r)
      for (std::uint64_t p = 0; p < pixels; ++p)
        wrong += got[(2 * q + r) * pixels + p] != values[(116 * r + q) * pixels + p];
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace halcyte
