// Bias and table lowering on the built-in configuration (64 slices, two
// table ports, fetch rows of 16 bytes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

// The elements are copied out in storage order, so the result outlives a later lowering of the
// tensor. T has to suit the current element type: a float table is read as std::int8_t once it is
// lowered.
template <typename T>
std::vector<T> table_contents(const Tensor& t) {
  const std::span<const T> s = t.buffer.as_slice<T>();
  return {s.begin(), s.end()};
}

// A single unlabeled axis is the form that both lower_table and lower_bias start from in these
// tests.
TensorShape table_shape(std::uint64_t entries) { return UnlabeledShape{nd::Shape{entries}}; }

TEST(TableLowering, ByteTableIsReplicatedPerPortAndSlice) {
  std::vector<std::uint8_t> entries(256);
  std::iota(entries.begin(), entries.end(), std::uint8_t{0});
  const ElementType type = ElementType::new_u8(7, 0.25);
  Tensor t = Tensor::with_buffer(table_shape(256), type, Buffer::from_vec(entries));
  // No 2 times Wo 32 covers the 64 slices, and with 16 bytes each that makes 1024 bytes, room for
  // four copies of the 256 entries.
  const LoweredTableShape target{{{L::No, 2}, {L::Wo, 32}, {L::H, 1}, {L::W, 16}}};
  t.lower_table(target);
  EXPECT_EQ(t.shape, TensorShape(target));
  EXPECT_EQ(t.element_type, type);
  const std::vector<std::uint8_t> lowered = table_contents<std::uint8_t>(t);
  ASSERT_EQ(lowered.size(), 1024u);
  // Every entry value is distinct, so a count of 4 shows the number of copies. Where the copies
  // lie is not checked here; the round trip below covers that the table can be read back.
  for (int v : {0, 17, 255}) EXPECT_EQ(std::count(lowered.begin(), lowered.end(), v), 4) << v;

  // The requested Float32 has no effect on a byte table: the type stays the quantized u8 it was
  // lowered with. The shape does not return to the unlabeled original but becomes a labeled W 256.
  t.unlower_table(ElementKind::Float32);
  EXPECT_EQ(t.shape, TensorShape(LabeledShape{AxisSizeMap{{L::W, 256}}}));
  EXPECT_EQ(t.element_type, type);
  EXPECT_EQ(table_contents<std::uint8_t>(t), entries);
}

TEST(TableLowering, WordTableBecomesBytesMostSignificantFirst) {
  std::vector<float> entries(256);
  // Multiples of 0.5 of this size are exact in a float, so the round trip can be compared with
  // plain equality.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<float>(i) * 1.5f - 100.0f;
  Tensor t = Tensor::with_buffer(table_shape(256), ElementKind::Float32, Buffer::from_vec(entries));
  // The 256 words take 1024 bytes and the target has 64 * 2 * 16 = 2048, so the table is stored
  // twice.
  const LoweredTableShape target{{{L::No, 1}, {L::Wo, 64}, {L::H, 2}, {L::W, 16}}};
  t.lower_table(target);
  EXPECT_EQ(t.shape, TensorShape(target));
  EXPECT_EQ(t.element_type, ElementType::new_i8(0, 1.0));
  // The first byte stored is the most significant byte of some entry: of
  // entry 0 when the bytes of an entry form the outermost groups.
  std::uint32_t bits0;
  // Copying the bytes gives the bit pattern without reading a float through an integer pointer.
  // Entry 0 is -100.0f, or 0xC2C80000, whose top byte 0xC2 differs from its lowest byte 0x00, so
  // the check tells the two byte orders apart.
  std::memcpy(&bits0, &entries[0], 4);
  // Without the cast to std::uint8_t the stored byte 0xC2 would read as -62 and not match 194.
  EXPECT_EQ(static_cast<std::uint8_t>(table_contents<std::int8_t>(t)[0]), bits0 >> 24);

  // The lowered table has an i8 type, which no longer tells what the words were, so the caller has
  // to name Float32 here.
  t.unlower_table(ElementKind::Float32);
  EXPECT_EQ(t.element_type, ElementType(ElementKind::Float32));
  EXPECT_EQ(table_contents<float>(t), entries);
}

TEST(TableLowering, Refusals) {
  const LoweredTableShape target{{{L::No, 2}, {L::Wo, 32}, {L::H, 1}, {L::W, 16}}};
  Tensor short_table = Tensor::with_buffer(table_shape(255), ElementType::new_u8(0, 1.0), BufferMemory::allocate(255));
  EXPECT_ERROR_CHAIN(short_table.lower_table(target), "Unlowered table shape([255]) should be [256]");
  // The entry count is right, but the extra axis of size 1 is enough for a refusal: the shape is
  // compared, not the volume.
  Tensor two_axes =
      Tensor::with_buffer(UnlabeledShape{nd::Shape{1, 256}}, ElementType::new_u8(0, 1.0), BufferMemory::allocate(256));
  EXPECT_ERROR_CHAIN(two_axes.lower_table(target), "Unlowered table shape([1, 256]) should be [256]");
  // This relies on the refused lowering above having left the tensor with its two axes.
  EXPECT_ERROR_CHAIN(two_axes.unlower_table(ElementKind::Float32), "tensor shape([1, 256]) should be a lowered table.");
}

TEST(BiasLowering, GroupsPaddedAndRepeatedOverHo) {
  // 12 entries in 3 groups of 4; Go pads to 4 groups.
  std::vector<std::int8_t> entries(12);
  std::iota(entries.begin(), entries.end(), std::int8_t{1});
  const ElementType type = ElementType::new_i8(-3, 1.0);
  Tensor t = Tensor::with_buffer(table_shape(12), type, Buffer::from_vec(entries));
  LoweredBiasShape target;
  // The target has 2 * 4 * 4 = 32 cells: two Ho copies of four groups with four channels each.
  target.axis_size_map = {{L::Ho, 2}, {L::Go, 4}, {L::Wo, 1}, {L::W, 1}, {L::H, 1}, {L::C, 4}};
  target.original_width = 4;
  target.original_group = 3;
  target.original_group_channels = 4;
  t.lower_bias(target);
  EXPECT_EQ(t.shape, TensorShape(target));
  const std::vector<std::int8_t> lowered = table_contents<std::int8_t>(t);
  ASSERT_EQ(lowered.size(), 32u);
  std::vector<std::int8_t> slice(entries);
  // Padding takes the zero point of the element type, which stands for the real value 0, and not
  // the raw byte 0.
  slice.insert(slice.end(), 4, std::int8_t{-3});  // the padding group
  EXPECT_EQ(std::vector<std::int8_t>(lowered.begin(), lowered.begin() + 16), slice);
  EXPECT_EQ(std::vector<std::int8_t>(lowered.begin() + 16, lowered.end()), slice);

  // Three groups of four channels select the first 12 cells, which drops the padding group and the
  // second Ho copy.
  t.unlower_bias(3, 4);
  EXPECT_EQ(t.shape, TensorShape(LabeledShape{AxisSizeMap{{L::W, 12}}}));
  EXPECT_EQ(table_contents<std::int8_t>(t), entries);
}

TEST(BiasLowering, BroadcastBiasRoundTrips) {
  std::vector<float> entries(8);
  // Counting starts at 1 so that no entry equals the 0 written to the cells with w 1.
  std::iota(entries.begin(), entries.end(), 1.0f);
  Tensor t = Tensor::with_buffer(table_shape(8), ElementKind::Float32, Buffer::from_vec(entries));
  LoweredBiasShape target;
  target.axis_size_map = {{L::Ho, 1}, {L::Go, 1}, {L::Wo, 2}, {L::W, 2}, {L::H, 1}, {L::C, 4}};
  target.original_width = 4;
  target.original_group = 1;
  target.broadcasted = true;
  t.lower_bias(target);
  // Cell (wo, w, c) holds entry wo * 4 + c when w is 0, else 0.
  EXPECT_EQ(table_contents<float>(t), (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0}));
  // One group of eight channels takes the entries from both Wo parts and skips the zero cells
  // between them.
  t.unlower_bias(1, 8);
  EXPECT_EQ(table_contents<float>(t), entries);

  // A tensor that was never lowered is needed for the refusal.
  Tensor plain = Tensor::with_buffer(table_shape(8), ElementKind::Float32, Buffer::from_vec(entries));
  EXPECT_ERROR_CHAIN(plain.unlower_bias(1, 8), "tensor shape([8]) should be a lowered bias.");
}

}  // namespace
}  // namespace halcyte
