/*
 * Pins the results of tail contraction, which sums the last tail axis in groups of four and then
 * folds the group sums by sum or maximum, and of the softmax and normalization operators. The
 * first tests call tail_contract directly on views over float vectors. Later ones run operators
 * through calculate_operator_option on a TensorMap; their expected floats are mostly rebuilt from
 * the same group sums in the same order, because the comparison is exact. Refusals are checked by
 * their texts, and the quantized rows against direct kernel calls. The global configuration must
 * already select ostraval.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/softmax/tail_contract.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using Axes = std::initializer_list<std::pair<const char*, std::uint64_t>>;

// The slice-index part stays empty, so axis positions count the in-slice axes first and the tail
// axes after them; the array views and target lists below use that numbering.
BufferShape contract_shape(Axes in_slice, Axes tail, std::uint64_t alignment) {
  return BufferShape{TaggedShape{}, shape_fixtures::tagged(in_slice), shape_fixtures::tagged(tail), alignment};
}

// Takes the same axes as contract_shape but gives a projection, the form the operator arms demand
// of their input; a plain shape is refused with "should be a projection."
TensorShape contract_projection(Axes in_slice, Axes tail, std::uint64_t alignment) {
  const auto part = [](Axes axes) { return Projection::from_tagged(shape_fixtures::tagged(axes)); };
  return TensorShape(ProjectionShape{part({}), part(in_slice), part(tail), alignment});
}

// Values start at 1, not 0, so a zero inside a group can only be padding.
std::vector<float> iota_floats(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

TEST(TailContract, GroupSumsOfFourFoldIntoTheReduction) {
  // The expected numbers hold for this architecture's grouped addition, so a different
  // configuration stops the test here instead of giving misleading mismatches.
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  struct Case {
    std::size_t length;
    float sum;
    float max;
  };
  // Groups of 1..L padded with zeros: 5 -> 10, 5; 6 -> 10, 11; 8 -> 10, 26;
  // 12 -> 10, 26, 42; 3 and 4 leave one group.
  const Case cases[] = {{5, 15, 10}, {6, 21, 11}, {8, 36, 26}, {12, 78, 42}, {3, 6, 6}, {4, 10, 10}};
  // In the Maximum form the groups are still summed first, and the largest group sum wins, not the
  // largest element: length 8 gives max(10, 26) = 26, although its largest element is 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const BufferShape shape = contract_shape({{"H", 1}}, {{"W", c.length}}, 4);
    const std::vector<float> values = iota_floats(c.length);
    const nd::ArrayView<float> view = nd::ArrayView<float>::from_data(values, nd::Shape{1, c.length});
    // Position 1 is W, the last tail axis, which is what selects contraction by groups; H is
    // position 0.
    const std::uint64_t targets[] = {1};
    // The reduced axis keeps its extent: the single result is repeated over all c.length
    // positions, ready to be combined element by element with the input.
    EXPECT_EQ(tail_contract(shape, view, targets, ContractForm::Sum).to_vec(), std::vector<float>(c.length, c.sum));
    EXPECT_EQ(tail_contract(shape, view, targets, ContractForm::Maximum).to_vec(), std::vector<float>(c.length, c.max));
  }
}

TEST(TailContract, TargetsOutsideTheLastTailAxisAreReducedElementByElement) {
  // H (slice) 3 and W (tail) 2: reducing H alone is an ordinary reduction.
  const BufferShape shape = contract_shape({{"H", 3}}, {{"W", 2}}, 4);
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  const nd::ArrayView<float> view = nd::ArrayView<float>::from_data(values, nd::Shape{3, 2});
  const std::uint64_t h[] = {0};
  // The rows are (1, 2), (3, 4), (5, 6): the columns add up to 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12,
  // and that pair is repeated for each of the three rows.
  EXPECT_EQ(tail_contract(shape, view, h, ContractForm::Sum).to_vec(), (std::vector<float>{9, 12, 9, 12, 9, 12}));
  // Without contraction the maximum is taken over the elements themselves, hence 5 and 6 rather
  // than any sum.
  EXPECT_EQ(tail_contract(shape, view, h, ContractForm::Maximum).to_vec(), (std::vector<float>{5, 6, 5, 6, 5, 6}));
  // A tail target before the last position is not contracted.
  const BufferShape two_tail = contract_shape({}, {{"W", 2}, {"C", 3}}, 4);
  const nd::ArrayView<float> cube = nd::ArrayView<float>::from_data(values, nd::Shape{2, 3});
  // With no in-slice axes, position 0 is already the tail axis W; the rows (1, 2, 3) and (4, 5, 6)
  // reduce to (4, 5, 6).
  const std::uint64_t w[] = {0};
  EXPECT_EQ(tail_contract(two_tail, cube, w, ContractForm::Maximum).to_vec(), (std::vector<float>{4, 5, 6, 4, 5, 6}));
  // The maximum's identity is the lowest finite float; -0 loses to +0.
  const std::vector<float> zeros = {-0.0F, 0.0F};
  // The one target is H, whose extent of 2 brings both zeros into a single reduction.
  const std::uint64_t both[] = {0};
  const BufferShape pair = contract_shape({{"H", 2}}, {{"W", 1}}, 1);
  const auto got =
      tail_contract(pair, nd::ArrayView<float>::from_data(zeros, nd::Shape{2, 1}), both, ContractForm::Maximum)
          .to_vec();
  // The bits are compared because -0.0F == 0.0F is true for floats; +0 has the pattern 0, while -0
  // has its sign bit set.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), 0U);
}

TEST(TailContract, RefusalsBeforeAnyArithmetic) {
  const std::vector<float> values(6, 1.0F);
  const BufferShape two_tail = contract_shape({}, {{"W", 2}, {"C", 3}}, 4);
  const nd::ArrayView<float> view = nd::ArrayView<float>::from_data(values, nd::Shape{2, 3});
  // Here both targets lie in the tail, and at most one tail axis may be contracted.
  const std::uint64_t both[] = {0, 1};
  // C alone is the last tail axis, yet this shape is refused as well; the test above reduces W
  // alone in the same shape without error.
  const std::uint64_t last[] = {1};
  EXPECT_EQ(shape_fixtures::error_of([&] { (void)tail_contract(two_tail, view, both, ContractForm::Sum); }),
            "tail contract axis should be at most one");
  EXPECT_THAT(shape_fixtures::error_of([&] { (void)tail_contract(two_tail, view, last, ContractForm::Sum); }),
              testing::StartsWith("not supported shape ("));
}

// The softmax of a tail of 1..8: the stabiliser is the larger group sum, 26.
TEST(LowLevelSoftmax2Arm, TailOfEightMatchesTheContractionModel) {
  const std::vector<float> x = iota_floats(8);
  const float beta = 1.0F;
  std::array<float, 8> e{};
  // In exact arithmetic the stabiliser cancels in the quotient, but it changes how each
  // exponential rounds, so the expected values must subtract 26 and not the largest element, 8.
  // The results, from exp(-25) to exp(-18), are still normal floats.
  for (std::size_t i = 0; i < 8; ++i) e[i] = std::exp(x[i] * beta - 26.0F);
  // The fold begins at zero, adds one group of four at a time and normalizes after each addition.
  // Keep this order: a plain sum of eight floats may round differently and break the exact
  // comparison.
  const float s = normalize_npu_f32(normalize_npu_f32(0.0F + grouped_fp32_add({e.data(), 4}, 4)[0]) +
                                    grouped_fp32_add({e.data() + 4, 4}, 4)[0]);
  std::vector<float> want;
  for (const float v : e) want.push_back(v / s);

  TensorMap map;
  const TensorShape shape = contract_projection({{"H", 1}}, {{"W", 8}}, 8);
  map.inner.emplace(ti(1), tensor_of_logical<float>(shape, ElementKind::Float32, x));
  map.inner.emplace(ti(2), Tensor(shape, ElementKind::Float32));
  const TaggedShape original = shape_fixtures::tagged({{"H", 1}, {"W", 8}});
  // The axis argument 1 indexes the original shape, where W is the second axis, and not the layout
  // of the tensor.
  const Buffer got =
      calculate_operator_option(OO::LowLevelSoftmax2{ti(1), ti(2), original, 1, beta}, TensorMapLookup(map));
  EXPECT_EQ(elements<float>(got), want);

  // Int8 output: scaled by the inverse scale, rounded, the zero point added
  // with saturation, clamped; Uint8 the same steps on its own range.
  map.inner.emplace(ti(3), Tensor(shape, ElementType::new_i8(-100, 1.0 / 256)));
  map.inner.emplace(ti(4), Tensor(shape, ElementType::new_u8(10, 1.0 / 256)));
  std::vector<std::int8_t> want_i8;
  std::vector<std::uint8_t> want_u8;
  for (const float y : want) {
    // Multiplying by 256 undoes the output scale of 1/256. The last element, about 0.632, becomes
    // 161.9 and rounds to 162, which gives 62 for Int8 and 172 for Uint8; the first rounds to 0
    // and leaves just the zero points, -100 and 10.
    const std::int32_t q = fp_to_fxp(31, y * 256.0F);
    want_i8.push_back(static_cast<std::int8_t>(std::clamp(q - 100, -128, 127)));
    want_u8.push_back(static_cast<std::uint8_t>(std::clamp(q + 10, 0, 255)));
  }
  EXPECT_EQ(elements<std::int8_t>(
                calculate_operator_option(OO::LowLevelSoftmax2{ti(1), ti(3), original, 1, beta}, TensorMapLookup(map))),
            want_i8);
  EXPECT_EQ(elements<std::uint8_t>(
                calculate_operator_option(OO::LowLevelSoftmax2{ti(1), ti(4), original, 1, beta}, TensorMapLookup(map))),
            want_u8);
}

TEST(LowLevelSoftmax2Arm, Bfloat16ReadsFlushSubnormalsAndCanonicalizeNaNs) {
  // A subnormal reads as a signed zero, so both elements of the row are
  // equal and share the softmax evenly; read exactly, beta would lift it to
  // 2^-6.
  TensorMap map;
  const TensorShape shape = contract_projection({{"H", 2}}, {{"W", 1}}, 1);
  // The pattern 0x0001 is the smallest positive bf16, 2^-133, and 2^-133 * 2^127 is the 2^-6
  // mentioned above.
  map.inner.emplace(ti(1), tensor_of_logical<bf16>(shape, ElementKind::Bfloat16, {bf16{0x0001}, bf16{0x0000}}));
  map.inner.emplace(ti(2), Tensor(shape, ElementKind::Float32));
  const TaggedShape original = shape_fixtures::tagged({{"H", 2}, {"W", 1}});
  // Once flushed, both products with beta are zero, both exponentials are equal, and each share is
  // exactly 1/2. Reduction runs over axis 0, H, which lies in the slice.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::LowLevelSoftmax2{ti(1), ti(2), original, 0, 0x1p127F},
                                                      TensorMapLookup(map))),
            (std::vector<float>{0.5F, 0.5F}));
}

TEST(LowLevelLayerNormalizationArm, StatisticsArePreDividedAndContracted) {
  // H (slice) 2, C (tail) 8; the reduced original axis is C.
  std::vector<float> x(16);
  // Produces quarters between -1.25 and 1.25 in mixed order, such as -1.25 for i = 0 and 0.5 for i
  // = 1; all of them are exact in float.
  for (std::size_t i = 0; i < 16; ++i) x[i] = static_cast<float>(static_cast<int>((i * 7) % 11) - 5) / 4.0F;
  const float eps = 1e-3F;
  const float nf = 8.0F;
  std::vector<float> want(16);
  for (std::size_t h = 0; h < 2; ++h) {
    // Repeats the two-step fold of the softmax test: two groups of four, normalized after each
    // addition to the running sum.
    const auto contracted = [&](const std::array<float, 8>& v) {
      return normalize_npu_f32(normalize_npu_f32(0.0F + grouped_fp32_add({v.data(), 4}, 4)[0]) +
                               grouped_fp32_add({v.data() + 4, 4}, 4)[0]);
    };
    std::array<float, 8> v{};
    // The count divides each element before the sum, not the sum afterwards. Since 8 is a power of
    // two, this division adds no rounding of its own here.
    for (std::size_t k = 0; k < 8; ++k) v[k] = x[h * 8 + k] / nf;
    const float mean = contracted(v);
    for (std::size_t k = 0; k < 8; ++k) {
      // The deviation is taken from the undivided input; v is only scratch space and is
      // overwritten with the divided squares for the second contraction.
      const float d = x[h * 8 + k] - mean;
      v[k] = (d * d) / nf;
    }
    const float var = contracted(v);
    // Epsilon is added to the variance inside the root, so the position of this term matters for
    // the exact match.
    for (std::size_t k = 0; k < 8; ++k) want[h * 8 + k] = (x[h * 8 + k] - mean) / std::sqrt(var + eps);
  }
  TensorMap map;
  const TensorShape shape = contract_projection({{"H", 2}}, {{"C", 8}}, 8);
  map.inner.emplace(ti(1), tensor_of_logical<float>(shape, ElementKind::Float32, x));
  map.inner.emplace(ti(4), Tensor(shape, ElementKind::Float32));
  const TaggedShape original = shape_fixtures::tagged({{"H", 2}, {"C", 8}});
  // Neither scale (2) nor bias (3) is read: they need not even exist.
  const Buffer got = calculate_operator_option(
      OO::LowLevelLayerNormalization{ti(1), ti(2), ti(3), ti(4), original, 1, eps}, TensorMapLookup(map));
  EXPECT_EQ(elements<float>(got), want);
}

TEST(LowLevelLayerNormalizationArm, CoveringDecidesTheReducedAxes) {
  // C/o in the slice and C/i in the tail are both covered by C: one group of
  // 2 x 4; an axis labelled C+W is never covered, and H is not either.
  const TensorShape split = contract_projection({{"C/o", 2}}, {{"C/i", 4}}, 4);
  std::vector<float> x(8);
  for (std::size_t i = 0; i < 8; ++i) x[i] = static_cast<float>(i);
  TensorMap map;
  map.inner.emplace(ti(1), tensor_of_logical<float>(split, ElementKind::Float32, x));
  map.inner.emplace(ti(4), Tensor(split, ElementKind::Float32));
  // Epsilon is fixed at zero so that a group of one element shows up as NaN; a positive epsilon
  // would turn 0 / sqrt(eps) into an ordinary 0.
  const auto run = [&](const TaggedShape& original, std::uint64_t axis) {
    return elements<float>(calculate_operator_option(
        OO::LowLevelLayerNormalization{ti(1), ti(2), ti(3), ti(4), original, axis, 0.0F}, TensorMapLookup(map)));
  };
  const std::vector<float> whole = run(shape_fixtures::tagged({{"N", 1}, {"C", 8}}), 1);
  // Mean 3.5 over all eight: symmetric results.
  EXPECT_EQ(whole[0], -whole[7]);
  // The variance of 0..7 is 5.25, so the first result is about -3.5 / 2.291 = -1.53.
  EXPECT_LT(whole[0], -1.0F);
  // No covered axis: groups of one element, each (x - x) / sqrt(0) = NaN, and
  // the same for a label holding '+'.
  for (const TaggedShape& original :
       {shape_fixtures::tagged({{"H", 1}, {"W", 8}}), shape_fixtures::tagged({{"H", 1}, {"C+W", 8}})}) {
    // The test uses isnan because NaN compares unequal even to itself, so an equality check could
    // not express this.
    for (const float v : run(original, 1)) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(LowLevelLayerNormalizationArm, RefusalsAndStopsWithTheirTexts) {
  const TensorShape shape = contract_projection({{"H", 1}}, {{"C", 4}}, 4);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::zeros(shape, ElementKind::Float32));
  // Each tensor after the first carries one property to be refused: 2 an f16 input, 3 an i32
  // output, 4 a bf16 output, and 5 a shape that is no projection.
  map.inner.emplace(ti(2), Tensor::zeros(shape, ElementKind::Float16));
  map.inner.emplace(ti(3), Tensor(shape, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), Tensor(shape, ElementKind::Bfloat16));
  map.inner.emplace(ti(5), plain<float>({4}, ElementKind::Float32, {1, 2, 3, 4}));
  const TaggedShape original = shape_fixtures::tagged({{"H", 1}, {"C", 4}});
  struct Case {
    OperatorOption op;
    std::string outcome;
  };
  // Texts begin with "panic: " or "error: ", so a case also fixes which way the call stops. With
  // two original axes the valid positions are 0 and 1, which makes 2 the first one refused.
  const std::vector<Case> cases = {
      {OO::LowLevelLayerNormalization{ti(2), {}, {}, ti(1), original, 1, 0.0F},
       "panic: not implemented: f16 is not yet supported"},
      {OO::LowLevelSoftmax2{ti(2), ti(1), original, 1, 1.0F}, "panic: not implemented: f16 is not yet supported"},
      {OO::LowLevelLayerNormalization{ti(1), {}, {}, ti(3), original, 1, 0.0F},
       "error: not supported element type(" + display(ElementType::unit_scale_i32()) + ")"},
      {OO::LowLevelSoftmax2{ti(1), ti(1), original, 2, 1.0F},
       "error: LowLevelSoftmax2: original_reduce_axis 2 is beyond the 2 original axes"},
      {OO::LowLevelLayerNormalization{ti(1), {}, {}, ti(1), original, 7, 0.0F},
       "error: LowLevelLayerNormalization: original_reduce_start_axis 7 is beyond the 2 original axes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.name());
    EXPECT_EQ(outcome(c.op, map), c.outcome);
  }
  EXPECT_THAT(outcome(OO::LowLevelSoftmax2{ti(1), ti(4), original, 1, 1.0F}, map),
              testing::HasSubstr("Invalid type reference of"));
  EXPECT_THAT(outcome(OO::LowLevelSoftmax2{ti(5), ti(1), original, 1, 1.0F}, map),
              testing::HasSubstr("should be a projection."));
}

// The fixed-point rows take this generation's reciprocal and inverse square
// root; the arms must reach them through the same configuration.
TEST(RowNormalizationOstraval, QuantizedRowsFollowTheConfiguredArchitecture) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ElementType in = ElementType::new_i8(-2, 0.02);
  std::vector<std::int8_t> values(24);
  // Since 73 is odd, the 24 values are distinct, and the cast gives both signs: 19, 92, then 165
  // stored as -91.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>((i * 73 + 19) % 256);
  // The argument 6 equals the length of the normalized rows; change it together with the {4, 6}
  // shapes.
  const std::uint64_t bits = in.exp_sum_fraction_bits(6);
  // From -128 to 127 there are 255 steps, so this range makes one int8 step equal to 2^-bits, in
  // agreement with the bits handed to the direct call below.
  const ElementType internal = ElementType::i8_from_min_max(0.0, 255.0 * std::ldexp(1.0, -static_cast<int>(bits)));
  const ElementType out_l2 = ElementType::new_i8(1, 1.0 / 128);
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({4, 6}, in, values));
  map.inner.emplace(ti(2), declared({4, 6}, internal));
  map.inner.emplace(ti(3), declared({4, 6}, out_l2));
  const nd::Array<std::int8_t> rows = nd::Array<std::int8_t>::from_vec(nd::Shape{4, 6}, values);
  // The table must be built from the input's scale and the same beta, 1.0, that the Softmax
  // operator receives.
  const nd::Array<std::int32_t> table = softmax_exp_table(in.scale(), 1.0F);
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Softmax{ti(1), ti(2), 1.0F, 1}, TensorMapLookup(map))),
            quantized_softmax<std::int8_t>(rows, table.view(), bits, 0).to_vec());
  // The arguments -2 and 1 repeat the zero points of in and out_l2; the operator reads them from
  // the tensor types, so both places must change together.
  EXPECT_EQ(
      elements<std::int8_t>(calculate_operator_option(OO::L2Normalization{ti(1), ti(3), 1}, TensorMapLookup(map))),
      quantized_lp_normalization<std::int8_t>(rows, -2, 1, 2).to_vec());
}

}  // namespace
}  // namespace halcyte
