/*
 * Checks how packed integers and float lanes are prepared for the dot product. Bytes holding two
 * 4-bit values are unpacked low half first into signed bytes, tensors are turned into arrays by
 * element type, and lane products are folded into an accumulator. The tests are independent of
 * each other and of the active hardware generation.
 */
#include "tu_model/dpe_operands.hpp"

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

TEST(DpeOperands, Int4Unpacking) {
  struct Case {
    std::uint8_t byte;
    std::array<std::int8_t, 2> values;
  };
  // Both halves run from -8 to 7, so 0x7F gives -1 from its low half and 7 from its high half.
  for (const Case& c : {Case{0x00, {0, 0}}, Case{0x12, {2, 1}}, Case{0x7F, {-1, 7}}, Case{0x8F, {-1, -8}},
                        Case{0xF7, {7, -1}}, Case{0x88, {-8, -8}}})
    EXPECT_EQ(unpack_int4_byte(c.byte), c.values) << int{c.byte};
  const std::array<std::byte, 2> bytes{std::byte{0x21}, std::byte{0x43}};
  EXPECT_EQ(unpack_int4_values(bytes, 0), (std::vector<std::int8_t>{1, 2, 3, 4}));
  EXPECT_EQ(unpack_int4_values(bytes, 1), (std::vector<std::int8_t>{2, 3, 4}));
  // Skipping as many values as the bytes hold gives an empty list and no stop.
  EXPECT_EQ(unpack_int4_values(bytes, 4), std::vector<std::int8_t>{});
}

TEST(DpeOperands, IntegerOperandArrays) {
  // Int4: 3 values in 2 bytes.
  const Tensor i4 = Tensor::with_buffer(UnlabeledShape{nd::Shape{3}}, ElementType::new_i4(0, 1.0),
                                        Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0xF3}));
  // Two bytes hold four halves but the shape asks for three, so the last one is dropped.
  const nd::Array<std::int8_t> a = dpe_i8_operand(i4);
  EXPECT_EQ(a.shape(), nd::Shape{3});
  EXPECT_EQ((std::vector<std::int8_t>(a.data(), a.data() + a.len())), (std::vector<std::int8_t>{1, 2, 3}));
  // DoubleInt4: an innermost axis of (low, high).
  const Tensor d = Tensor::with_buffer(UnlabeledShape{nd::Shape{2}}, ElementType::new_double_i4(0, 1.0),
                                       Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0xF8}));
  const nd::Array<std::int8_t> b = dpe_i8_operand(d);
  // The pair axis is added innermost, which keeps the two values of a byte next to each other:
  // 0xF8 becomes -8, -1.
  EXPECT_EQ(b.shape(), (nd::Shape{2, 2}));
  EXPECT_EQ((std::vector<std::int8_t>(b.data(), b.data() + b.len())), (std::vector<std::int8_t>{1, 2, -8, -1}));
  const Tensor f(UnlabeledShape{nd::Shape{2}}, ElementKind::Float32);
  EXPECT_EQ(panic_text([&] { dpe_i8_operand(f); }), "internal error: entered unreachable code");
  // The float operands do not convert from other element types; the type must already be
  // representable.
  EXPECT_EQ(panic_text([&] { dpe_bf16_operand(f); }),
            "assertion failed: tensor.element_type.is_representable::<bf16>()");
  EXPECT_EQ(panic_text([&] { dpe_f8_e4_operand(f); }),
            "assertion failed: tensor.element_type.is_representable::<f8_e4>()");
}

float add(float a, float b) { return a + b; }

TEST(DpeOperands, LaneFold) {
  std::vector<bf16> lhs(64), rhs(64);
  for (std::size_t i = 0; i < 64; ++i) {
    lhs[i] = f32_to_bf16(static_cast<float>(i % 5));
    rhs[i] = f32_to_bf16(2.0F);
  }
  // 64 lanes into 16 outputs: 4 adjacent products each, added to 1.
  std::vector<float> acc(16, 1.0F);
  // The 32 lanes passed here are shared among 16 outputs, two neighbours each. Output 0 gets 1 + 2
  // * (0 + 1) = 3.
  dot_product_lane_fold<bf16>(std::span(lhs).first(32), std::span(rhs).first(32), 16, false, acc, add);
  for (std::size_t k = 0; k < 16; ++k)
    EXPECT_EQ(acc[k], 1.0F + 2.0F * static_cast<float>(((2 * k) % 5) + ((2 * k + 1) % 5))) << k;
  // A shorter accumulator takes only its own length.
  std::vector<float> short_acc(2, 0.0F);
  dot_product_lane_fold<bf16>(std::span(lhs).first(32), std::span(rhs).first(32), 16, false, short_acc, add);
  // Lanes 2 and 3 hold 2 and 3, so the second output is 2 * (2 + 3) = 10 even though 14 outputs
  // have no place to go.
  EXPECT_EQ(short_acc[1], 2.0F * 5);
  std::vector<f8_e4> l8(48), r8(48);
  // The ratio 48 / 16 = 3 is not a power of two.
  EXPECT_EQ(panic_text([&] { dot_product_lane_fold<f8_e4>(l8, r8, 16, false, acc, add); }),
            "assertion failed: ratio.is_power_of_two()");
}

}  // namespace
}  // namespace halcyte
