/*
 * Runs activation transposes on tensors of random bytes and compares the results byte by byte with
 * index arithmetic written out in the tests. Inputs and outputs sit in a map under numbered ids
 * and the operator refers to those ids; the output's entry only declares a shape and type, because
 * the result comes back as a separate buffer. The same HCW to HWC check goes through two paths,
 * the direct calculation and a prepared operator. Other tests pin the messages for bad windows,
 * labels and shapes, and check that broadcasts into huge windows are refused by the budget.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using TransposeWindows = std::vector<std::pair<AxisLabel, std::pair<std::uint64_t, std::uint64_t>>>;

// Ho 8, Co 8, H, C, W (or H, W, C) with random bytes in every stored cell.
Tensor transpose_input(const LoweredActivationShape& shape, const ElementType& type) {
  Tensor t{TensorShape(shape), type};
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  // The constant seed gives the same bytes on each run, so a mismatch can be reproduced. The bytes
  // also cover the alignment cells, so a transpose that carried input padding into the output
  // would show up.
  std::mt19937 gen(23);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

// Rounds `n` up to a multiple of `a`, which must not be zero: 5 with 8 gives 12 / 8 * 8 = 8, while
// 16 with 8 stays 16.
std::uint64_t aligned(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

// HCW of `h` x `c` x `w` elements of `t`'s type to HWC through `transpose`:
// every element moved, the alignment filled with `t`'s fill, the input left
// as it was.
void expect_hcw_to_hwc(std::uint64_t h, std::uint64_t c, std::uint64_t w, const TypeWithFill& t,
                       const std::function<Buffer(const OperatorOption&, const TensorMap&)>& transpose) {
  const LoweredActivationShape in_shape = LoweredActivationShape::new_hcw(1, 8, 8, h, c, w);
  const LoweredActivationShape out_shape = LoweredActivationShape::new_hwc(1, 8, 8, h, w, c);
  TensorMap map;
  map.inner.emplace(ti(1), transpose_input(in_shape, t.type));
  map.inner.emplace(ti(2), Tensor(TensorShape(out_shape), t.type));
  // Taken before the transpose runs, so that the last check can tell whether the input buffer was
  // written to.
  const std::vector<std::uint8_t> src = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
  const Buffer out = transpose(OO::LowLevelTranspose{ti(1), ti(2), {}, {}, {}, {}}, map);
  // The loops below index `got` without bounds checks, so a wrong size has to end the helper here.
  ASSERT_EQ(out.size(), map.inner.at(ti(2)).size_in_bytes());
  const std::vector<std::uint8_t> got = elements<std::uint8_t>(out);
  // The fill holds one element's bytes, so its length doubles as the element width; a fill of
  // another length would throw off each offset below.
  const std::uint64_t e = t.fill.size();
  const std::uint64_t wa = aligned(w, in_shape.last_dim_alignment);
  const std::uint64_t ca = aligned(c, out_shape.last_dim_alignment);
  // Counting gives one failure per call instead of one for each wrong byte.
  std::uint64_t mismatches = 0;
  // The 8 x 8 outer Ho and Co positions are walked as 64 consecutive blocks, since both layouts
  // keep them outermost and in the same order.
  for (std::uint64_t block = 0; block < 64; ++block)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x)
        for (std::uint64_t k = 0; k < ca; ++k)
          for (std::uint64_t b = 0; b < e; ++b) {
            // The source steps by the stored width `wa`, the result by the stored channel count
            // `ca`. For h 2, c 3, w 5 and one-byte elements, block 1, y 0, x 4, k 2 reads src[8 *
            // wa + 4] and is compared with got[14 * ca + 2]. From k = c on the cell is padding,
            // and `src` is not indexed at all.
            const std::uint8_t want = k < c ? src[(((block * h + y) * c + k) * wa + x) * e + b] : t.fill[b];
            mismatches += got[(((block * h + y) * w + x) * ca + k) * e + b] != want;
          }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(elements<std::uint8_t>(map.inner.at(ti(1)).buffer), src);
}

Buffer calculated_transpose(const OperatorOption& op, const TensorMap& map) {
  return calculate_operator_option(op, TensorMapLookup(map));
}

TEST(LayoutTranspose, HcwToHwcMovesEveryElementAndFillsTheAlignmentWithTheZeroPoint) {
  // The fill 0xFD is the zero point -3 as a two's complement byte, 256 - 3 = 253.
  expect_hcw_to_hwc(2, 3, 5, {ElementType::new_i8(-3, 0.5), {0xFD}}, calculated_transpose);
}

TEST(LayoutTranspose, HcwToHwcForEveryWidthAroundTheCopyTileEdges) {
  // Axes shorter than, equal to and just past the copy's tiles.
  const struct { std::uint64_t h, c, w; } sizes[] = {{1, 7, 9}, {2, 8, 8}, {1, 17, 16}, {3, 33, 15}, {1, 65, 31}};
  for (const auto& z : sizes)
    for (const TypeWithFill& t : types_of_every_width()) {
      // The helper fails at the same place for each combination, so the trace is what tells which
      // size and type went wrong.
      SCOPED_TRACE(fmt::format("h {} c {} w {} {}", z.h, z.c, z.w, debug(t.type)));
      expect_hcw_to_hwc(z.h, z.c, z.w, t, calculated_transpose);
    }
}

// One windowed transpose of a 3 x 4 (h, c) input, with `source` as an independent model of where
// each output cell comes from.
struct TransposeCase {
  const char* name;
  // Each window is a label with a start and a length: {2, 1} on H is row 2 alone, {1, 2} on C is
  // channels 1 and 2.
  TransposeWindows input_slice, output_slice;
  std::vector<AxisLabel> broadcast;
  std::uint64_t out_h, out_c;
  // The input (h, c) that output (h, c) holds; none for the zero point.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::uint64_t, std::uint64_t)> source;
};

TEST(LayoutTranspose, WindowsBroadcastsAndPlacementsOnTheSameLastAxis) {
  using HC = std::pair<std::uint64_t, std::uint64_t>;
  const std::vector<TransposeCase> cases = {
      {"no lists",
       {},
       {},
       {},
       3,
       4,
       [](std::uint64_t y, std::uint64_t k) {
         return std::optional<HC>({y, k});
       }},
      {"row window placed at row 1",
       {{AxisLabel::H, {2, 1}}},
       {{AxisLabel::H, {1, 1}}},
       {},
       3,
       4,
       [](std::uint64_t y, std::uint64_t k) {
         // Only input row 2 is read and it lands in output row 1, which leaves rows 0 and 2 at the
         // zero point.
         return y == 1 ? std::optional<HC>({2, k}) : std::nullopt;
       }},
      {"broadcast C from index 0",
       {},
       {},
       {AxisLabel::C},
       3,
       4,
       [](std::uint64_t y, std::uint64_t) {
         return std::optional<HC>({y, 0});
       }},
      {"broadcast C into a placed window",
       {},
       {{AxisLabel::C, {1, 2}}},
       {AxisLabel::C},
       3,
       4,
       [](std::uint64_t y, std::uint64_t k) {
         // Input channel 0 is repeated just inside the window, so channels 0 and 3 of the output
         // keep the zero point.
         return k == 1 || k == 2 ? std::optional<HC>({y, 0}) : std::nullopt;
       }},
      {"full-length placement adds nothing",
       {},
       {{AxisLabel::C, {0, 4}}},
       {},
       3,
       4,
       [](std::uint64_t y, std::uint64_t k) {
         return std::optional<HC>({y, k});
       }},
      {"placement past the axis end crops",
       {{AxisLabel::C, {0, 3}}},
       {{AxisLabel::C, {2, 3}}},
       {},
       3,
       4,
       [](std::uint64_t y, std::uint64_t k) {
         // Three channels placed from index 2 would reach index 4, but the axis ends at 3: input
         // channels 0 and 1 land at 2 and 3, and channel 2 is dropped.
         return k >= 2 ? std::optional<HC>({y, k - 2}) : std::nullopt;
       }},
  };
  // The zero point 128 is the byte 0x80 that the comparison expects in uncovered and alignment
  // cells. Change the two together.
  const ElementType type = ElementType::new_u8(128, 0.5);
  const std::uint64_t w = 5;
  for (const TransposeCase& k : cases) {
    SCOPED_TRACE(k.name);
    const LoweredActivationShape in_shape = LoweredActivationShape::new_hcw(1, 8, 8, 3, 4, w);
    const LoweredActivationShape out_shape = LoweredActivationShape::new_hcw(1, 8, 8, k.out_h, k.out_c, w);
    TensorMap map;
    map.inner.emplace(ti(1), transpose_input(in_shape, type));
    map.inner.emplace(ti(2), Tensor(TensorShape(out_shape), type));
    const std::vector<std::uint8_t> src = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
    const OO op = OO::LowLevelTranspose{ti(1), ti(2), {}, k.input_slice, k.output_slice, k.broadcast};
    const std::vector<std::uint8_t> got = elements<std::uint8_t>(calculate_operator_option(op, TensorMapLookup(map)));
    ASSERT_EQ(got.size(), map.inner.at(ti(2)).size_in_bytes());
    // One stored width serves both sides, because input and output have the same last axis W of 5.
    const std::uint64_t wa = aligned(w, in_shape.last_dim_alignment);
    std::uint64_t mismatches = 0;
    for (std::uint64_t block = 0; block < 64; ++block)
      for (std::uint64_t y = 0; y < k.out_h; ++y)
        for (std::uint64_t c = 0; c < k.out_c; ++c)
          for (std::uint64_t x = 0; x < wa; ++x) {
            const auto from = k.source(y, c);
            // The factors 3 and 4 are the input's h and c, while the result is indexed with the
            // case's own sizes. In the row window case, block 0, y 1, c 3, x 4 maps to (2, 3), so
            // src[11 * wa + 4] must equal got[7 * wa + 4]. For x from `w` up to `wa` the alignment
            // must hold the zero point, even where the row has a source.
            const std::uint8_t want =
                from && x < w ? src[((block * 3 + from->first) * 4 + from->second) * wa + x] : 0x80;
            mismatches += got[((block * k.out_h + y) * k.out_c + c) * wa + x] != want;
          }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(LayoutTranspose, ErrorsNameTheirWindowsAndLabels) {
  TensorMap map;
  const LoweredActivationShape hcw = LoweredActivationShape::new_hcw(1, 8, 8, 3, 4, 5);
  map.inner.emplace(ti(1), transpose_input(hcw, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(2), Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 3, 4, 5)), ElementKind::Int8));
  LoweredActivationShape narrow = hcw;
  // Drops H and keeps the other axes, so output 3 has five axes against the input's six. That is
  // why the expected permutation skips index 3.
  narrow.axis_size_map =
      AxisSizeMap{{AxisLabel::N, 1}, {AxisLabel::Ho, 8}, {AxisLabel::Co, 8}, {AxisLabel::C, 4}, {AxisLabel::W, 5}};
  map.inner.emplace(ti(3), Tensor(TensorShape(narrow), ElementKind::Int8));
  map.inner.emplace(ti(4), plain<float>({2}, ElementKind::Float32, {1, 2}));
  const auto transpose = [](std::uint64_t out, TransposeWindows in_slice, TransposeWindows out_slice,
                            std::vector<AxisLabel> broadcast) {
    return OO::LowLevelTranspose{ti(1), ti(out), {}, std::move(in_slice), std::move(out_slice), std::move(broadcast)};
  };
  const std::string out3 = display(narrow.axis_size_map);
  // The windows {0, 5} and {3, 2} both end at 5 on a C axis of 4, one by length and one by start,
  // and must give the same message. Id 42 is left out of the map on purpose.
  const struct {
    OperatorOption op;
    std::string want;
  } cases[] = {
      {transpose(2, {{AxisLabel::C, {0, 5}}}, {}, {}), "error: sliced size must be smaller or equal to original size"},
      {transpose(2, {{AxisLabel::C, {3, 2}}}, {}, {}), "error: sliced size must be smaller or equal to original size"},
      {transpose(2, {}, {{AxisLabel::G, {0, 1}}}, {}), "error: " + std::string(AxisLabel(AxisLabel::G).long_name()) +
                                                           " does not exist in " + display(hcw.axis_size_map) + "."},
      {transpose(3, {}, {}, {}),
       "error: " + display(TensorShape(hcw)) + " cannot be permuted with permutaion [0, 1, 2, 4, 5]"},
      {transpose(3, {}, {}, {AxisLabel::H}), "error: broadcast axis Height does not exist in " + out3},
      {OO::LowLevelTranspose{ti(4), ti(2), {}, {}, {}, {}}, "error: tensor shape([2]) should be a lowered activation."},
      {OO::LowLevelTranspose{ti(1), ti(42), {}, {}, {}, {}}, "error: no tensor exists for 42"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.op, map), k.want);

  // A stored last axis of 3 cannot give up the 13 alignment cells of an
  // output aligned to 16.
  LoweredActivationShape unaligned = LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 3);
  // Copied before either alignment is set, so the two shapes differ in nothing else.
  LoweredActivationShape aligned16 = unaligned;
  unaligned.last_dim_alignment = 1;
  aligned16.last_dim_alignment = 16;
  map.inner.insert_or_assign(ti(5), transpose_input(unaligned, ElementType::new_i8(0, 1.0)));
  map.inner.insert_or_assign(ti(6), Tensor(TensorShape(aligned16), ElementType::new_i8(0, 1.0)));
  EXPECT_TRUE(outcome(OO::LowLevelTranspose{ti(5), ti(6), {}, {}, {}, {}}, map).starts_with("error: the masking "));
}

}  // namespace
}  // namespace halcyte

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::tag;
using shape_fixtures::tagged;
using OO = OperatorOption;

// Builds a tensor from its shape alone and gives it no data, which lets the budget rows below
// declare large operators cheaply.
Tensor form_tensor(TaggedShape p, TaggedShape s, TaggedShape t, std::uint64_t alignment) {
  return Tensor(TensorShape(BufferShape{std::move(p), std::move(s), std::move(t), alignment}),
                ElementType::new_i8(0, 0.5));
}

// The two refused rows have tiny tensors but huge windows: 64 blocks x 3 rows x 2^24 channels is
// already 3221225472 rows of W. The work must therefore be judged from the windows as well as from
// the tensors.
TEST(LayoutTranspose, TheBudgetRefusesBroadcastWindowsPastTheOutputAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const auto hcw = [&](std::uint64_t h, std::uint64_t c, std::uint64_t w) {
    return Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, h, c, w)), i8);
  };
  // 64 x 56 x 56 x 64 is 12845056 one-byte elements, used as the input of the reorder row and as
  // both sides of the margin row.
  const Tensor maps = form_tensor(tagged({{"A", 64}}), tagged({{"B", 56}, {"C", 56}}), tagged({{"D", 64}}), 32);
  const AxisTag b = tag("B");
  const std::vector<BudgetRow> rows = {
      {"a channel broadcast to a window 2^24 long",
       OO::LowLevelTranspose{ti(1), ti(2), {}, {}, {{AxisLabel::C, {0, 1 << 24}}}, {AxisLabel::C}},
       {{1, hcw(3, 4, 5)}, {2, hcw(3, 4, 5)}},
       "would do 206158510080 element operations where its tensors call for"},
      {"a tagged broadcast to a window 2^30 long",
       OO::LowLevelTranspose2{ti(1), ti(2), {}, {{b, {2, std::uint64_t{1} << 30}}}, {b}},
       {{1, form_tensor({}, tagged({{"A", 3}, {"B", 1}}), tagged({{"C", 1}}), 4)},
        {2, form_tensor({}, tagged({{"A", 3}, {"B", 8}}), tagged({{"C", 5}}), 4)}},
       "would do 12884902188 element operations where its tensors call for"},
      {"HCW to HWC of a 56 x 56 map of 64 channels",
       OO::LowLevelTranspose{ti(1), ti(2), {}, {}, {}, {}},
       {{1, hcw(7, 8, 56)}, {2, Tensor(TensorShape(LoweredActivationShape::new_hwc(1, 8, 8, 7, 56, 8)), i8)}},
       ""},
      {"64 slices of 56 x 56 rows of 64 reordered",
       OO::LowLevelTranspose2{ti(1), ti(2), {}, {}, {}},
       {{1, maps}, {2, form_tensor(tagged({{"A", 64}}), tagged({{"C", 56}, {"B", 56}}), tagged({{"D", 64}}), 32)}},
       ""},
      {"a margin of one row each side of 64 slices of 56 x 56",
       OO::LowLevelIntraPad{ti(1), ti(2), {{b, {1, 1}}}},
       {{1, maps}, {2, maps}},
       ""},
  };
  expect_budget_rows(rows);
}

// Ho 8 x H 7 gives 56 rows and Co 8 x C 8 gives 64 channels, the same map that the budget test
// declares without data; here it is moved and compared.
TEST(LayoutTranspose, ARealHcwToHwcMovesEveryElement) {
  expect_hcw_to_hwc(7, 8, 56, {ElementType::new_i8(-3, 0.5), {0xFD}},
                    [](const OperatorOption& op, const TensorMap& map) {
                      // Goes through preparation and `compute` rather than the direct calculation,
                      // so both paths are held to the same expected bytes. The operator has one
                      // output, which is the front result.
                      return prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer;
                    });
}

}  // namespace
}  // namespace halcyte
