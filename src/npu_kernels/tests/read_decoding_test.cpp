/*
 * Checks how stored tensors are decoded in place into the two working types, f32 and int32, and
 * how broadcast axes are added to a strided shape. Floats are widened with subnormals and NaNs
 * normalised; quantized integers have their zero point subtracted, while the scale takes no part
 * in the arithmetic. The tensor takes on the requested element type and keeps its shape, broadcast
 * axes included. Source types that a decoder does not take end in a panic, while a decoded value
 * that overflows is an error.
 */
#include <limits>

#include <gtest/gtest.h>

#include "npu_kernels/read_decoding.hpp"
#include "npu_kernels/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;

TEST(ReadDecoding, FloatsWidenInBufferOrder) {
  const ElementType f32(ElementKind::Float32);
  Tensor same = f32_tensor(tagged({{"W", 2}}), {1.5F, -2.0F});
  // This copy keeps the first buffer's memory at hand, so equal addresses show that an f32 tensor
  // is left as it is rather than reallocated.
  const Buffer before = same.buffer;
  decode_to_f32(same, f32);
  EXPECT_EQ(&same.buffer.memory(), &before.memory());
  // bf16: 1.0, a subnormal (a signed zero), a NaN (the quiet NaN), -2.0.
  Tensor b =
      Tensor::with_buffer(tagged({{"W", 4}}), ElementType(ElementKind::Bfloat16),
                          Buffer::from_vec(std::vector<bf16>{bf16{0x3F80}, bf16{0x8001}, bf16{0xFF81}, bf16{0xC000}}));
  decode_to_f32(b, f32);
  EXPECT_EQ(b.element_type, f32);
  EXPECT_EQ(lanes(b), (std::vector<std::uint32_t>{0x3F800000U, 0x80000000U, 0x7FC00000U, 0xC0000000U}));
  EXPECT_EQ(b.shape, TensorShape(tagged({{"W", 4}})));
  Tensor h = Tensor::with_buffer(tagged({{"W", 1}}), ElementType(ElementKind::Float16),
                                 Buffer::from_vec(std::vector<f16>{f16{0x3C00}}));
  decode_to_f32(h, f32);
  EXPECT_EQ(floats(h), (std::vector<float>{1.0F}));
  // 0x38 has exponent field 7, equal to the bias, and a zero fraction, which makes 1.0.
  Tensor e4 = Tensor::with_buffer(tagged({{"W", 1}}), ElementType(ElementKind::Float8e4m3),
                                  Buffer::from_vec(std::vector<f8_e4>{f8_e4{0x38}}));
  decode_to_f32(e4, f32);
  EXPECT_EQ(floats(e4), (std::vector<float>{1.0F}));
  Tensor i = i32_tensor(tagged({{"W", 1}}), {1});
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(call_outcome([&] { decode_to_f32(i, f32); }).rfind("panic: decode_to_f32 of a i32", 0), 0U);
}

StridedShape strided_of(std::vector<std::pair<std::uint64_t, std::int64_t>> axes) {
  StridedAxes out;
  for (const auto& [size, stride] : axes) out.push_back(AxisTagSizeStride{AxisTag{}, size, stride});
  return StridedShape::from_axes(std::move(out), 0);
}

TEST(ReadDecoding, BroadcastAxisInsertedOrAppended) {
  StridedShape s = strided_of({{2, 3}, {3, 1}});
  insert_broadcast_axis(s, 1, 4, tag("T"));
  // Position 7 is past the three axes present, so this one goes to the end. Stride 0 makes every
  // index along a broadcast axis read the same element.
  insert_broadcast_axis(s, 7, 5, AxisTag{});
  ASSERT_EQ(s.axes.size(), 4U);
  EXPECT_EQ(s.axes[1], (AxisTagSizeStride{tag("T"), 4, 0}));
  EXPECT_EQ(s.axes[3], (AxisTagSizeStride{AxisTag{}, 5, 0}));
  EXPECT_EQ(s.axes[2].stride, 1);
}

// Empty axes mean one parameter for the whole tensor; otherwise there is one per index of the
// listed axis.
ElementType quantized(ElementKind kind, std::vector<QuantizationParameter> params, std::vector<AxisIndex> axes = {}) {
  return ElementType(kind, QuantizationInfo{std::move(params), std::move(axes)});
}

TEST(ReadDecoding, IntegersLoseTheirZeroPoint) {
  const ElementType acc = ElementType::new_i32(1.0);
  // Uint8 over (-1, 1): scale 2/255, r = -128, so v decodes to v - 128.
  Tensor u = Tensor::with_buffer(tagged({{"W", 3}}), quantized(ElementKind::Uint8, {{-1.0, 1.0}}),
                                 Buffer::from_vec(std::vector<std::uint8_t>{0, 128, 255}));
  decode_to_i32(u, acc);
  EXPECT_EQ(u.element_type, acc);
  EXPECT_EQ(ints(u), (std::vector<std::int32_t>{-128, 0, 127}));
  // One parameter per channel along axis 0: zero points 0 and -128.
  Tensor c = Tensor::with_buffer(tagged({{"C", 2}, {"W", 2}}),
                                 quantized(ElementKind::Int8, {{-128.0, 127.0}, {0.0, 255.0}}, {AxisIndex{0}}),
                                 Buffer::from_vec(std::vector<std::int8_t>{5, -5, 5, -5}));
  decode_to_i32(c, acc);
  // Channel 0 keeps its values; channel 1 has zero point -128, so 5 gives 5 + 128 = 133 and -5
  // gives 123.
  EXPECT_EQ(ints(c), (std::vector<std::int32_t>{5, -5, 133, 123}));
  // Bool: false and true are 0 and 1.
  Tensor b = Tensor::with_buffer(tagged({{"W", 2}}), ElementType(ElementKind::Bool),
                                 Buffer::from_vec(std::vector<std::uint8_t>{0, 1}));
  decode_to_i32(b, acc);
  EXPECT_EQ(ints(b), (std::vector<std::int32_t>{0, 1}));
  // A tiled axis (stride 0 in the data, one parameter) is computed once and
  // stays broadcast. (-125, 130): scale 1, r = -125, y = v + r + 128.
  Tensor tiled = Tensor::with_buffer(strided_of({{2, 1}, {3, 0}}), quantized(ElementKind::Int8, {{-125.0, 130.0}}),
                                     Buffer::from_vec(std::vector<std::int8_t>{10, -10}));
  decode_to_i32(tiled, acc);
  EXPECT_EQ(tiled.shape, TensorShape(strided_of({{2, 1}, {3, 0}})));
  // Eight bytes are two int32 values, so the axis of 3 was not expanded. They are 10 - 125 + 128 =
  // 13 and -10 - 125 + 128 = -7.
  EXPECT_EQ(tiled.buffer.size(), 8U);
  EXPECT_EQ(tiled.array_view<std::int32_t>().to_vec(), (std::vector<std::int32_t>{13, 13, 13, -7, -7, -7}));
  // Int4 is unpacked first: one sign-extended value per lane.
  Tensor packed = Tensor::with_buffer(tagged({{"W", 3}}), ElementType::new_i4_decoded(0, 1.0),
                                      Buffer::from_vec(std::vector<std::int8_t>{1, -1, -8}))
                      .encode_int4();
  // Guards the set-up: without a packed Int4 input the unpacking step would not be exercised.
  ASSERT_EQ(packed.element_type.kind(), ElementKind::Int4);
  decode_to_i32(packed, acc);
  EXPECT_EQ(ints(packed), (std::vector<std::int32_t>{1, -1, -8}));
  Tensor f = f32_tensor(tagged({{"W", 1}}), {1.0F});
  EXPECT_EQ(call_outcome([&] { decode_to_i32(f, acc); }).rfind("panic: decode_to_i32 of a f32", 0), 0U);
  Tensor d = Tensor::with_buffer(tagged({{"W", 1}}), ElementType::new_double_i4(0, 1.0),
                                 Buffer::from_vec(std::vector<std::uint8_t>{0}));
  EXPECT_EQ(call_outcome([&] { decode_to_i32(d, acc); }).rfind("panic: not implemented", 0), 0U);
  // An Int32 range from a model over (0, 2^32 - 1): scale 1, zero point
  // -2^31, so 0 decodes to 2^31, past the 32-bit range: an error of the data.
  Tensor wide =
      Tensor::with_buffer(tagged({{"W", 2}}), quantized(ElementKind::Int32, {{0.0, 4294967295.0}}),
                          Buffer::from_vec(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 0}));
  // The first element decodes to -2^31 + 2^31 = 0; the second needs 0 + 2147483648, one above the
  // int32 maximum.
  EXPECT_EQ(call_outcome([&] { decode_to_i32(wide, acc); }), "error: decoded value 0 - -2147483648 overflows 32 bits");
}

}  // namespace
}  // namespace halcyte
