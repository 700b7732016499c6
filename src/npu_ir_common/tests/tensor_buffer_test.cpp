// Buffer allocation, replacement and 4-bit packing of tensors.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using namespace tensor_fixtures;
using shape_fixtures::error_of;

// Copies the storage itself, whatever the element type: three f32 values give 12 bytes and three
// packed i4 values give 2, so padding nibbles and byte order show up in comparisons.
std::vector<std::uint8_t> tensor_bytes_of(const Tensor& t) {
  const std::span<const std::uint8_t> s = t.buffer.as_slice<std::uint8_t>();
  return {s.begin(), s.end()};
}

// The fill is the zero point in its stored form, not zero bytes. Three packed i4 values of -1 take
// two bytes, 0xFF and 0x0F: the spare high nibble stays 0. A double i4 element fills a whole byte,
// so zero point 2 is written into both halves as 0x22.
TEST(TensorBuffers, ZerosHoldTheZeroPoint) {
  struct Case {
    const char* name;
    ElementType type;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"u8 zero point 128", ElementType::new_u8(128, 0.5), {128, 128, 128}},
      {"f32", ElementKind::Float32, std::vector<std::uint8_t>(12, 0)},
      {"i4 zero point -1", ElementType::new_i4(-1, 0.5), {0xFF, 0x0F}},
      {"double i4 zero point 2", ElementType::new_double_i4(2, 0.5), {0x22, 0x22, 0x22}},
      {"i4 decoded zero point -1", ElementType::new_i4_decoded(-1, 0.5), {0xFF, 0xFF, 0xFF}},
      {"i8 zero point -3", ElementType::new_i8(-3, 0.5), {0xFD, 0xFD, 0xFD}},
      {"bool", ElementKind::Bool, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor t = Tensor::zeros(unlabeled({3}), c.type);
    EXPECT_EQ(tensor_bytes_of(t), c.bytes);
    EXPECT_TRUE(t.has_buffer());
  }
  const Tensor i32 = Tensor::zeros(unlabeled({2}), ElementType::new_i32(0.5));
  EXPECT_EQ(i32.array_view<std::int32_t>().to_vec(), (std::vector<std::int32_t>{0, 0}));
}

TEST(TensorBuffers, UnsupportedAllocationsStop) {
  // Both kinds stop with a panic rather than a TensorError, but with different texts. The check
  // below shows that the dense allocation path refuses the other 8-bit float kind in the same way.
  EXPECT_PANIC(Tensor::zeros(unlabeled({2}), ElementKind::Float8e4m3), "not yet implemented");
  EXPECT_PANIC(Tensor::zeros(unlabeled({2}), ElementKind::RawInt8), "internal error: entered unreachable code");
  Tensor f8(unlabeled({2}), ElementKind::Float8e5m2);
  EXPECT_PANIC(f8.allocate_dense_buffer(), "not yet implemented");
}

class TensorLoweredBuffers : public shape_fixtures::DefaultConfigTest {};

TEST_F(TensorLoweredBuffers, DenseAllocationSkipsThePadding) {
  Tensor t(LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 5), ElementType::new_u8(7, 0.5));
  t.allocate_dense_buffer();
  // Dense counts the elements alone, 64 rows of 5 bytes. The bytes are 0 although the zero point
  // is 7, so this allocation does not use the quantized fill.
  EXPECT_EQ(t.buffer.size(), 64u * 5);
  EXPECT_EQ(tensor_bytes_of(t), std::vector<std::uint8_t>(64 * 5, 0));
  // The normal allocation replaces the dense buffer and rounds each row of 5 up to 32, which is
  // the size that size_in_bytes reports for this shape.
  t.allocate_buffer();
  EXPECT_EQ(t.buffer.size(), 64u * 32);
  EXPECT_EQ(t.size_in_bytes(), 64u * 32);
  Tensor fresh = std::move(t).with_allocated_buffer();
  EXPECT_EQ(fresh.buffer.size(), 64u * 32);
}

TEST(TensorBuffers, SetBufferValidatesAndKeepsTheBuffer) {
  Tensor t(unlabeled({2}), ElementKind::Float32);
  EXPECT_FALSE(t.has_buffer());
  // Two floats need 8 bytes. The 4-byte buffer is stored before the size check throws, so a caller
  // that catches the error still holds a tensor with the wrong buffer.
  EXPECT_THROW(t.set_buffer(BufferMemory::allocate(4)), TensorError);
  EXPECT_EQ(t.buffer.size(), 4u);
  // has_buffer answers false only for an empty buffer; one of another wrong size makes it panic
  // instead of returning an answer.
  EXPECT_PANIC((void)t.has_buffer(), "assertion failed: `(left == right)`\n  left: `4`,\n right: `8`");
  EXPECT_NO_THROW(t.set_buffer(BufferMemory::allocate(8)));
  const Buffer taken = t.take_buffer();
  EXPECT_EQ(taken.size(), 8u);
  EXPECT_EQ(t.buffer.size(), 0u);
  EXPECT_EQ(t.buffer.capacity(), 0u);
  // Taking the buffer leaves size and capacity 0, and validate accepts that state: a tensor
  // without data is valid.
  EXPECT_NO_THROW(t.validate());
}

TEST(TensorBuffers, PackAndUnpackInt4) {
  const ElementType decoded = ElementType::new_i4_decoded(1, 0.25);
  Tensor t = Tensor::with_buffer(unlabeled({3}), decoded, bytes<std::int8_t>({1, -2, 3}));
  Tensor packed = std::move(t).encode_int4();
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
  EXPECT_EQ(*packed.element_type.quantization_info(), *decoded.quantization_info());
  // The first element goes into the low nibble: 1 is 0x1 and -2 is 0xE, giving 0xE1. The odd third
  // element sits alone in the low half of 0x03.
  EXPECT_EQ(tensor_bytes_of(packed), (std::vector<std::uint8_t>{0xE1, 0x03}));
  Tensor back = std::move(packed).decode_int4();
  EXPECT_EQ(back.element_type, decoded);
  EXPECT_EQ(back.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{1, -2, 3}));
  // Other types pass; empty buffers change only the type.
  Tensor other = std::move(back).decode_int4();
  EXPECT_EQ(other.element_type, decoded);
  Tensor empty = Tensor(unlabeled({5}), decoded).encode_int4();
  EXPECT_EQ(empty.element_type.kind(), ElementKind::Int4);
  EXPECT_EQ(empty.buffer.size(), 0u);
}

class TensorDoubleInt4 : public shape_fixtures::DefaultConfigTest {};

TEST_F(TensorDoubleInt4, DecodeDoublesTheInnermostTailAxis) {
  BufferShape shape{shape_fixtures::tagged({{"P", 64}}), {}, shape_fixtures::tagged({{"H", 4}, {"W", 8}}), 8};
  Tensor t(shape, ElementType::new_double_i4(0, 0.5));
  // Low nibble first and sign-extended, 0x8F decodes to -1 and then -8, as the checks on elements
  // 0 and 1 expect.
  t.buffer = Buffer::from_vec(std::vector<std::uint8_t>(64 * 32, 0x8F));
  ASSERT_NO_THROW(t.validate());
  Tensor d = std::move(t).decode_double_int4();
  EXPECT_EQ(d.element_type.kind(), ElementKind::Int4Decoded);
  const BufferShape& out = d.shape.as_buffer_shape();
  // One stored byte becomes two decoded elements, so W grows from 8 to 16, the tail alignment
  // doubles with it, and the 64 * 32 bytes become 64 * 64.
  EXPECT_EQ(out.tail_shape.axes()[1].size, 16u);
  EXPECT_EQ(out.tail_shape_alignment, 16u);
  EXPECT_EQ(d.buffer.size(), 64u * 64);
  EXPECT_EQ(d.buffer.as_slice<std::int8_t>()[0], -1);
  EXPECT_EQ(d.buffer.as_slice<std::int8_t>()[1], -8);

  // With no tail axis to double, the decode adds one of size 2 and sets the alignment to 2. A
  // shape that is not a buffer shape panics.
  BufferShape bare{shape_fixtures::tagged({{"P", 64}}), shape_fixtures::tagged({{"H", 2}}), {}, 1};
  Tensor e = Tensor(bare, ElementType::new_double_i4(0, 0.5)).decode_double_int4();
  ASSERT_EQ(e.shape.as_buffer_shape().tail_shape.axes().size(), 1u);
  EXPECT_EQ(display(e.shape.as_buffer_shape().tail_shape.axes()[0]), "last_1=2");
  EXPECT_EQ(e.shape.as_buffer_shape().tail_shape_alignment, 2u);
  EXPECT_PANIC(Tensor(unlabeled({2}), ElementType::new_double_i4(0, 0.5)).decode_double_int4(), "not implemented");
}

TEST(TensorBuffers, UnpackInt4IntoVec) {
  const Buffer raw = bytes<std::uint8_t>({0x8F, 0x27});
  const std::vector<i4> all = unpack_int4_into_vec(raw);
  EXPECT_EQ(all, (std::vector<i4>{i4{-1}, i4{-8}, i4{7}, i4{2}}));
  // The limit counts bytes, not values: 1 yields the two values of 0x8F. A limit of 9 is cut to
  // the two bytes present, which gives four values.
  EXPECT_EQ(unpack_int4_into_vec(raw, 1), (std::vector<i4>{i4{-1}, i4{-8}}));
  EXPECT_TRUE(unpack_int4_into_vec(raw, 0).empty());
  EXPECT_EQ(unpack_int4_into_vec(raw, 9).size(), 4u);
}

TEST(TensorBuffers, EmptyLikeAndBufferType) {
  Tensor t = Tensor::with_buffer(unlabeled({2}), ElementKind::Float32, bytes<float>({1, 2}));
  t.name = "x";
  t.source.value = TensorSource::None{};
  // Only the layout carries over: the name comes back empty and the source becomes Unknown, even
  // though the original's source was set to None.
  const Tensor e = t.empty_like();
  EXPECT_EQ(e.shape, t.shape);
  EXPECT_EQ(e.buffer.size(), 0u);
  EXPECT_TRUE(e.name.empty());
  EXPECT_TRUE(std::holds_alternative<TensorSource::Unknown>(e.source.value));
  const Tensor placed = std::move(t).with_buffer_type(BufferType::Vrf);
  EXPECT_TRUE(placed.is_in_core_buffer());
}

}  // namespace
}  // namespace halcyte
