/*
 * Each test builds a reduction record, runs it and compares raw output with values worked out by
 * hand or by a plain loop. Most go through calculate, which folds groups of slices element by
 * element; the promotion and float padding tests give already folded values straight to
 * build_output_tensor, so only shape and layout are under test there. Expected sizes and some
 * float results depend on is_ostraval(), and tests of group size four need a slice count that
 * divides by four.
 */
#include "tu_model/ostraval/global_adder_tree.hpp"

#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Partitioning [P0 slices/R, P1 R]; in-slice [X 3]; tail [T 2] aligned to
// the vector-engine width, as the valid counts require.
GlobalAdderTree gat_record(ElementType type, GatContractionMode mode, std::uint64_t r, std::uint64_t k = 1) {
  // The division is exact only when r divides the slice count, so callers with r above 1 check
  // that first. With 64 slices and r = 4 the partitioning is [16, 4].
  const std::uint64_t slices = global_config().num_slices;
  GlobalAdderTree t;
  t.input_shape = BufferShape{TaggedShape{{label("P0"), slices / r}, {label("P1"), r}}, TaggedShape{{label("X"), 3}},
                              TaggedShape{{label("T"), 2}}, access_width()};
  t.element_type = std::move(type);
  t.contraction_mode = mode;
  // With k = 1 the fold runs over P1, so slices g * r to g * r + r - 1 form group g.
  t.num_contraction_axes = k;
  return t;
}

// Elements per slice.
std::uint64_t slice_len() { return 3 * access_width(); }

template <typename T>
Buffer buffer_of(const std::vector<T>& v) {
  // The copy leaves the caller's vector intact, so a test can still compute its expected values
  // from it afterwards.
  return Buffer::from_vec(std::vector<T>(v));
}

// Three slices in one group folded at element 0: the other elements 0.
template <typename T>
std::vector<T> run_gat(GatContractionMode mode, ElementType type, std::vector<T> firsts) {
  const std::uint64_t slices = global_config().num_slices;
  // Three values are widened to a group of four; other counts are used as they are. The list must
  // not be empty, because r is the divisor in the next check.
  const std::uint64_t r = firsts.size() == 3 ? 4 : firsts.size();
  // An empty result tells the caller that the slices cannot be split into groups of r and that
  // nothing was calculated.
  if (slices % r != 0) return {};
  std::vector<T> in(slices * slice_len(), T{});
  // Index j * slice_len() is element 0 of slice j, so only group 0 gets the given values and later
  // groups fold zeros.
  for (std::size_t j = 0; j < r; ++j) in[j * slice_len()] = j < firsts.size() ? firsts[j] : T{};
  // A three-value fold runs over four slices, the fourth holding 0.
  GlobalAdderTree t = gat_record(std::move(type), mode, r);
  const Tensor out = calculate(t, buffer_of(in));
  const auto bytes = out.buffer.as_bytes();
  // The length comes from the output buffer, not from the input, since a generation that keeps one
  // block per group returns fewer elements.
  std::vector<T> result(bytes.size() / sizeof(T));
  std::memcpy(result.data(), bytes.data(), bytes.size());
  return result;
}

TEST(GlobalAdderTree, IntegerFoldWrapsOrSaturatesPerStep) {
  const auto wrap = run_gat<std::int32_t>(GatContractionMode::GatAdd, ElementType::new_i32(1.0), {2147483647, 1, -1});
  ASSERT_FALSE(wrap.empty());
  EXPECT_EQ(wrap[0], 2147483647);  // wraps to INT32_MIN, then back
  const auto sat = run_gat<std::int32_t>(GatContractionMode::GatAddSat, ElementType::new_i32(1.0), {2147483647, 1, -1});
  // The first step clamps 2147483647 + 1 to 2147483647 and the next takes 1 off. Clamping only the
  // exact total would give 2147483647 instead, so this value proves the per-step rule.
  EXPECT_EQ(sat[0], 2147483646);
  // The second generation broadcasts the result to every slice of the
  // group; the first keeps one block per group.
  if (is_ostraval()) {
    // Slices 1 and 3 are read here, the second and the last of group 0.
    EXPECT_EQ(sat[slice_len()], 2147483646);
    EXPECT_EQ(sat[3 * slice_len()], 2147483646);
  } else {
    EXPECT_EQ(sat.size(), global_config().num_slices / 4 * slice_len());
  }
}

TEST(GlobalAdderTree, FloatFoldOrderSignsAndNormalization) {
  const ElementType f32(ElementKind::Float32);
  // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 and the last step gives 0.
  // Cancelling the two large values first would leave 1, so the result fixes the order of the
  // fold.
  EXPECT_EQ(run_gat<float>(GatContractionMode::GatAdd, f32, {1e8F, 1.0F, -1e8F})[0], 0.0F);
  struct Case {
    GatContractionMode mode;
    float a, b;
    // Results are compared as bit patterns because -0.0F == 0.0F holds for floats and would hide a
    // wrong sign.
    std::uint32_t bits;
  };
  // Bit pattern 1 is the smallest positive subnormal. Twice that value has pattern 2 if subnormals
  // are kept, and 0 if they are flushed.
  const float tiny = std::bit_cast<float>(1U);
  const std::uint32_t two_tiny = is_ostraval() ? 0U : 2U;
  // Each signed zero pair comes in both orders, since a plain comparison sees the two as equal and
  // could return whichever came first. Max must give +0 and min must give -0 either way.
  for (const Case& c :
       {Case{GatContractionMode::GatMax, -0.0F, 0.0F, 0U}, Case{GatContractionMode::GatMax, 0.0F, -0.0F, 0U},
        Case{GatContractionMode::GatMin, -0.0F, 0.0F, 0x80000000U},
        Case{GatContractionMode::GatMin, 0.0F, -0.0F, 0x80000000U},
        Case{GatContractionMode::GatAdd, tiny, tiny, two_tiny}}) {
    const auto out = run_gat<float>(c.mode, f32, {c.a, c.b});
    // Groups of two need an even slice count; otherwise run_gat returns nothing to index.
    if (out.empty()) continue;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), c.bits) << static_cast<int>(c.mode) << " " << c.a << " " << c.b;
  }
  if (is_ostraval()) {
    // The input NaN has its sign bit and a payload bit set. The sum must drop both and return the
    // positive quiet NaN 0x7FC00000.
    const auto nan = run_gat<float>(GatContractionMode::GatAdd, f32, {std::bit_cast<float>(0xFFC00001U), 1.0F});
    EXPECT_EQ(std::bit_cast<std::uint32_t>(nan[0]), 0x7FC00000U);
  }
}

TEST(GlobalAdderTree, ValidityRules) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t slices = global_config().num_slices;
  if (slices % 4 != 0) GTEST_SKIP();
  // P1 holds 3 of its 4 positions: the fourth slice of each group is
  // padding and never joins valid elements.
  GlobalAdderTree t = gat_record(ElementKind::Float32, GatContractionMode::GatAdd, 4);
  // Both partitioning axes carry the label P0, with strides 4 and 1, so a slice's P0 index is 4 *
  // group + position.
  t.input_shape = BufferShape{TaggedShape{{label_stride("P0", 4), slices / 4}, {label_stride("P0", 1), 4}},
                              TaggedShape{}, TaggedShape{{label_stride("X", 1), access_width()}}, access_width()};
  // A count of slices - 1 excludes just the highest P0 index. With 64 slices that is index 63, the
  // fourth slice of the last group, which is why the data below goes into that group.
  t.valid_count = GatValidCount::OriginalShape{{{label("P0"), slices - 1}, {label("X"), access_width()}}};
  std::vector<float> in(slices * access_width(), 0.0F);
  const std::uint64_t last_group = (slices / 4 - 1) * 4 * access_width();
  in[last_group] = 1.0F;
  in[last_group + access_width()] = std::bit_cast<float>(3U);  // a subnormal, kept
  // If this slice joined the fold, the sum would be 101 instead of 1.
  in[last_group + 3 * access_width()] = 100.0F;                // padding
  const Tensor out = calculate(t, Buffer::from_vec(in));
  float first = 0;
  // The buffer is addressed in bytes, hence the factor 4 on a float index. The input index also
  // serves for the output because the result is broadcast to every slice of the group.
  std::memcpy(&first, out.buffer.as_bytes().data() + 4 * last_group, 4);
  // The subnormal is flushed by the sum; the padding slice is left out.
  EXPECT_EQ(first, 1.0F);
}

TEST(GlobalAdderTree, MatchesPlainLoopWithRandomValidCounts) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t slices = global_config().num_slices;
  if (slices % 4 != 0) GTEST_SKIP();
  std::mt19937 rng(9);
  for (int round = 0; round < 4; ++round) {
    // X gets 1 to 3 valid positions out of 3 and T gets 1 or 2 out of 2, so neither count is ever
    // zero.
    const std::uint64_t x = 1 + rng() % 3, tt = 1 + rng() % 2;
    GlobalAdderTree t = gat_record(ElementType::new_i32(1.0), GatContractionMode::GatAdd, 4);
    t.valid_count =
        GatValidCount::OriginalShape{{{label("P0"), slices / 4}, {label("P1"), 4}, {label("X"), x}, {label("T"), tt}}};
    std::vector<std::int32_t> in(slices * slice_len());
    // Positions outside the valid counts get random values too, so the loop below checks their
    // fold as well.
    for (auto& v : in) v = static_cast<std::int32_t>(rng());
    const Tensor out = calculate(t, buffer_of(in));
    const auto bytes = out.buffer.as_bytes();
    std::vector<std::int32_t> got(bytes.size() / 4);
    std::memcpy(got.data(), bytes.data(), bytes.size());
    // The broadcast keeps one full block per slice, so output and input have the same number of
    // elements.
    ASSERT_EQ(got.size(), in.size());
    for (std::uint64_t g = 0; g < slices / 4; ++g)
      for (std::uint64_t i = 0; i < slice_len(); ++i) {
        // In-slice and tail counts mark the same positions in every slice
        // of a group: valid positions fold all slices, and so do padding
        // positions (valid nowhere).
        std::uint32_t want = 0;
        // The sum is unsigned because it wraps modulo 2^32 by definition, while signed overflow
        // would be undefined. The cast back gives the wrapped i32 result.
        for (std::uint64_t s = 0; s < 4; ++s) want += static_cast<std::uint32_t>(in[(g * 4 + s) * slice_len() + i]);
        for (std::uint64_t s = 0; s < 4; ++s)
          EXPECT_EQ(got[(g * 4 + s) * slice_len() + i], static_cast<std::int32_t>(want))
              << round << " " << g << " " << i;
      }
  }
}

TEST(GlobalAdderTree, PromotionBroadcastAndPadding) {
  const std::uint64_t slices = global_config().num_slices;
  GlobalAdderTree t;
  t.input_shape =
      BufferShape{TaggedShape{{label("P0"), slices}, {label("K"), 1}},
                  TaggedShape{{label("A"), 2}, {label("B"), 3}, {label("C"), 2}}, TaggedShape{{label("T"), 1}}, 1};
  t.element_type = ElementType::new_i32(1.0);
  t.contraction_mode = GatContractionMode::GatAdd;
  // k = 0, two promoted axes: destinations n and n + 1; removal [0, 2].
  t.num_contraction_axes = 0;
  t.promoted_axes = {0, 2};
  auto pairs = promotion_destinations(t);
  // There are n = 2 partitioning axes, so A goes to position 2 and C to position 3. B stays in the
  // slice and the partitioning rank grows from 2 to 4.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 0}, {3, 2}}));
  BufferShape shape = output_buffer_shape(t);
  EXPECT_EQ(shape.in_slice_shape, (TaggedShape{{label("B"), 3}}));
  EXPECT_EQ(shape.partitioning_shape.ndim(), 4u);
  // Partial broadcast: destinations [1] over k = 1: broadcast positions none.
  t.num_contraction_axes = 1;
  t.promoted_axes = {1};
  t.promotion_info = PromotionInfo::PartialBroadcast{{1, 5}};
  EXPECT_TRUE(broadcast_positions(t).empty());
  // Padding 3 -> 6 -> 8 on the promoted B axis; pads hold INT32_MIN.
  t.output_padding = {{label("B"), 1, 2}};
  shape = output_buffer_shape(t);
  EXPECT_EQ(shape.partitioning_shape, (TaggedShape{{label("P0"), slices}, {label("B"), 6}}));
  // These are folded values in the input's in-slice order [A 2, B 3, C 2], 12 for each slice.
  std::vector<std::int32_t> values(slices * 2 * 3 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  const Tensor out = build_output_tensor<std::int32_t>(t, values);
  const auto bytes = out.buffer.as_bytes();
  std::vector<std::int32_t> got(bytes.size() / 4);
  std::memcpy(got.data(), bytes.data(), bytes.size());
  ASSERT_EQ(got.size(), slices * 8 * 2 * 2);
  // Slice 0, B rows: pad, 3 data rows, 4 pads; inner [A 2, C 2].
  const std::int32_t pad = INT32_MIN;
  for (std::uint64_t b = 0; b < 8; ++b)
    for (std::uint64_t a = 0; a < 2; ++a)
      for (std::uint64_t c = 0; c < 2; ++c) {
        // B is now the outermost axis in the output but still the middle one in the values. For b
        // = 2, a = 1, c = 0 the data row is 1, so output index 10 must hold value (3 + 1) * 2 + 0
        // = 8.
        const std::int32_t want = (b >= 1 && b < 4) ? static_cast<std::int32_t>((a * 3 + (b - 1)) * 2 + c) : pad;
        EXPECT_EQ(got[(b * 2 + a) * 2 + c], want) << b << a << c;
      }
  // A padding tag outside the in-slice axes fails with the in-slice text.
  t.output_padding = {{label("P0"), 1, 0}};
  EXPECT_NE(error_text([&] {
              build_output_tensor<std::int32_t>(t, values);
            }).find("cannot find padding target axis P0 in input in-slice"),
            std::string::npos);
  // A is an in-slice axis, but only axis 1 (B) is promoted, so this time the text names the
  // output.
  t.output_padding = {{label("A"), 1, 0}};
  EXPECT_NE(error_text([&] { output_buffer_shape(t); }).find("cannot find padding target axis A in output"),
            std::string::npos);
}

TEST(GlobalAdderTree, FloatPaddingCellsAreLowestFinite) {
  const std::uint64_t slices = global_config().num_slices;
  GlobalAdderTree t;
  t.input_shape =
      BufferShape{TaggedShape{{label("P0"), slices}}, TaggedShape{{label("A"), 3}}, TaggedShape{{label("T"), 1}}, 1};
  t.element_type = ElementKind::Float32;
  t.promoted_axes = {0};
  const Tensor out = build_output_tensor<float>(t, std::vector<float>(slices * 3, 1.0F));
  std::uint32_t last = 0;
  // The 3 promoted rows are stored as 4, and byte 12 starts the fourth, a pad. Its pattern
  // 0xFF7FFFFF is the most negative finite float, not minus infinity.
  std::memcpy(&last, out.buffer.as_bytes().data() + 3 * 4, 4);
  EXPECT_EQ(last, 0xFF7FFFFFU);
}

TEST(GlobalAdderTree, RejectedRecords) {
  struct Case {
    ElementType type;
    GatContractionMode mode;
    std::string text;
  };
  for (const Case& c : {Case{ElementKind::Float32, GatContractionMode::GatAddSat,
                             "unsupported contraction GatAddSat for element type f32"},
                        Case{ElementKind::Bfloat16, GatContractionMode::GatAdd,
                             "unsupported contraction GatAdd for element type bf16"}}) {
    const GlobalAdderTree t = gat_record(c.type, c.mode, 1);
    // The buffer is empty, so getting exactly this text shows that the type and mode pair is
    // rejected before the data matters.
    EXPECT_EQ(error_text([&] { calculate(t, Buffer()); }), c.text);
  }
  EXPECT_TRUE(error_text([&] {
                calculate(gat_record(ElementType::new_i32(1.0), GatContractionMode::GatMul, 1), Buffer());
              }).starts_with("unsupported contraction GatMul for element type i32"));
  // Three contraction axes are more than the two partitioning axes the record has.
  GlobalAdderTree t = gat_record(ElementType::new_i32(1.0), GatContractionMode::GatAdd, 1, 3);
  EXPECT_NE(error_text([&] { calculate(t, Buffer()); }), "");
  t.num_contraction_axes = 0;
  // The same in-slice axis is promoted twice, which must fail even though index 0 exists.
  t.promoted_axes = {0, 0};
  EXPECT_NE(error_text([&] { calculate(t, Buffer()); }), "");
}

}  // namespace
}  // namespace halcyte
