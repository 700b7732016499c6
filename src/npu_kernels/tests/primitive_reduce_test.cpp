/*
 * Pins down reductions over plain tensors: the identity an operator starts from, the fold itself
 * for several element types, and the texts of the operators. plain_tensor builds an unlabelled
 * input, and reduced runs the reduction and copies the result out for comparison. Elements are
 * folded onto the identity, so it shows in the result when no axis is reduced, when an axis is
 * empty, or when the inputs lie beyond the finite range.
 */
#include <limits>

#include <gtest/gtest.h>

#include "npu_kernels/primitive_reduce.hpp"
#include "npu_kernels/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using K = PrimitiveReduceKind;

template <typename T>
Tensor plain_tensor(nd::Shape sizes, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{std::move(sizes)}), std::move(type),
                             Buffer::from_vec(std::move(values)));
}

template <typename T>
std::vector<T> reduced(const Tensor& t, std::vector<std::uint64_t> axes, K kind) {
  // The buffer is a local and the slice only views it, so the elements must be copied out before
  // returning.
  const Buffer b = reduce_with_identity<T>(t, axes, kind);
  const auto s = b.as_slice<T>();
  return {s.begin(), s.end()};
}

TEST(PrimitiveReduce, IdentitiesByBits) {
  // Max starts from the lowest finite float and Min from the largest, not from infinities. Folding
  // two -inf with Max therefore returns 0xFF7FFFFF, as the edge cases check.
  EXPECT_EQ(bits(reduce_identity<float>(K::Max)), 0xFF7FFFFFU);
  EXPECT_EQ(bits(reduce_identity<float>(K::Min)), 0x7F7FFFFFU);
  EXPECT_EQ(bits(reduce_identity<float>(K::Add)), 0x00000000U);
  EXPECT_EQ(reduce_identity<double>(K::Max), -1.7976931348623157e308);
  EXPECT_EQ(reduce_identity<f16>(K::Mul).bits, 0x3C00);
  EXPECT_EQ(reduce_identity<f16>(K::Max).bits, 0xFBFF);
  EXPECT_EQ(reduce_identity<f16>(K::Min).bits, 0x7BFF);
  EXPECT_EQ(reduce_identity<bf16>(K::Mul).bits, 0x3F80);
  EXPECT_EQ(reduce_identity<bf16>(K::Max).bits, 0xFF7F);
  EXPECT_EQ(reduce_identity<bf16>(K::Min).bits, 0x7F7F);
  EXPECT_EQ(reduce_identity<std::uint8_t>(K::Max), 0);
  EXPECT_EQ(reduce_identity<std::uint8_t>(K::Min), 255);
  EXPECT_EQ(reduce_identity<std::int8_t>(K::Max), -128);
  EXPECT_EQ(reduce_identity<std::int16_t>(K::Min), 32767);
  EXPECT_EQ(reduce_identity<std::int64_t>(K::Max), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(call_outcome([] { reduce_identity<float>(K::Div); }), "panic: No identity value for operator Div");
  EXPECT_EQ(call_outcome([] { reduce_identity<std::int32_t>(K::Sub); }), "panic: No identity value for operator Sub");
  EXPECT_EQ(call_outcome([] { reduce_combine<float>(K::Sub, 1.0F, 2.0F); }), "panic: Reduce is not defined for Sub");
}

TEST(PrimitiveReduce, EdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  const ElementType f32(ElementKind::Float32);
  // Nothing reduced: each element meets the identity once.
  EXPECT_EQ(bits(reduced<float>(plain_tensor<float>({1}, f32, {-0.0F}), {}, K::Add)[0]), 0x00000000U);
  EXPECT_EQ(reduced<float>(plain_tensor<float>({2}, f32, {2.5F, -3.0F}), {}, K::Mul),
            (std::vector<float>{2.5F, -3.0F}));
  EXPECT_EQ(reduced<float>(plain_tensor<float>({2, 2}, f32, {1, 2, 3, 4}), {0, 1}, K::Add), (std::vector<float>{10}));
  EXPECT_EQ(bits(reduced<float>(plain_tensor<float>({2}, f32, {-inf, -inf}), {0}, K::Max)[0]), 0xFF7FFFFFU);
  EXPECT_EQ(bits(reduced<float>(plain_tensor<float>({2}, f32, {inf, inf}), {0}, K::Min)[0]), 0x7F7FFFFFU);
  // Shape {2, 0} leaves two outputs with no elements to fold, so both are the bare Min identity.
  EXPECT_EQ(reduced<float>(plain_tensor<float>({2, 0}, f32, {}), {1}, K::Min),
            (std::vector<float>(2, std::numeric_limits<float>::max())));
  const Tensor u8 = plain_tensor<std::uint8_t>({2}, ElementType::new_u8(0, 1.0), {3, 200});
  EXPECT_EQ(reduced<std::uint8_t>(u8, {0}, K::Max), (std::vector<std::uint8_t>{200}));
  const Tensor i8 = plain_tensor<std::int8_t>({2}, ElementType::new_i8(0, 1.0), {100, 100});
  // The int8 fold wraps: 100 + 100 = 200, less 256 is -56, and 100 * 100 = 10000 leaves 16 modulo
  // 256.
  EXPECT_EQ(reduced<std::int8_t>(i8, {0}, K::Add), (std::vector<std::int8_t>{-56}));
  EXPECT_EQ(reduced<std::int8_t>(i8, {0}, K::Mul), (std::vector<std::int8_t>{16}));
  EXPECT_EQ(call_outcome([&] { reduced<float>(plain_tensor<float>({1}, f32, {1.0F}), {0}, K::Div); }),
            "panic: No identity value for operator Div");
  // Sub has no identity, yet the wrong element type is what gets reported: the type check comes
  // before the operator is looked up.
  for (const K kind : {K::Add, K::Sub})
    EXPECT_EQ(call_outcome([&] {
                reduced<std::int32_t>(plain_tensor<float>({1}, f32, {1.0F}), {0}, kind);
              }).rfind("error: Invalid type reference of ", 0),
              0U);
}

TEST(PrimitiveReduce, HalvesRoundBackAndFoldInStorageOrder) {
  // bf16: 1 + 2^-8 is a tie between 1 and 1 + 2^-7 and rounds to even.
  const Tensor b = plain_tensor<bf16>({2}, ElementType(ElementKind::Bfloat16), {bf16{0x3F80}, bf16{0x3B80}});
  EXPECT_EQ(reduced<bf16>(b, {0}, K::Add), (std::vector<bf16>{bf16{0x3F80}}));
  const Tensor h = plain_tensor<f16>({2}, ElementType(ElementKind::Float16), {f16{0x3C00}, f16{0x3C00}});
  EXPECT_EQ(reduced<f16>(h, {0}, K::Add), (std::vector<f16>{f16{0x4000}}));
  // A transposed strided copy folds 1e8, 1, -1e8, 1 in storage order: 1.
  Tensor t = f32_tensor(StridedShape::from_tagged_shape(tagged({{"W", 2}, {"H", 2}})), {1e8F, 1.0F, -1e8F, 1.0F});
  // Permuting relabels the axes without moving data. In index order the fold would run 1e8, -1e8,
  // 1, 1 and give 2; in storage order the first 1 is lost against 1e8, so the result tells the two
  // orders apart.
  t.shape.permute(std::vector<std::uint64_t>{1, 0});
  EXPECT_EQ(reduced<float>(t, {0, 1}, K::Add), (std::vector<float>{1.0F}));
  // One axis of the transposed tensor: output in index order.
  EXPECT_EQ(reduced<float>(t, {1}, K::Max), (std::vector<float>{1e8F, 1.0F}));
}

TEST(PrimitiveReduce, DisplayTextsOfTheOperators) {
  EXPECT_EQ(display(PrimitiveOperator(PrimitiveOperator::Pad{1, 2, 3})), "Pad\n axis: 1 (left:(2) + right(3))");
  EXPECT_EQ(display(PrimitiveOperator(PrimitiveOperator::Slice{0, 1, std::nullopt})),
            "Slice\n axis: 0, start: Some(1), end: None");
  EXPECT_EQ(display(PrimitiveOperator(PrimitiveOperator::Reduce{{0, 1}, K::Add})), "Reduce with Add\n[0, 1]");
  // The debug form names its fields on one line, where the display form above breaks into lines,
  // so the two texts need separate checks.
  EXPECT_EQ(Wire<PrimitiveOperator>::debug(PrimitiveOperator(PrimitiveOperator::Reduce{{0, 1}, K::Add})),
            "Reduce { axes: [0, 1], op_kind: Add }");
}

}  // namespace
}  // namespace halcyte
