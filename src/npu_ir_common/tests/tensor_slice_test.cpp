// Reshaping and slicing of tensors.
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

// 0, 1, ..., n - 1 as RawInt32.
Tensor counting_i32(TensorShape shape) {
  Tensor t(std::move(shape), ElementKind::RawInt32);
  // The values are sized by storage volume, so each one equals its position in storage, even for a
  // strided shape. An expected value in these tests can thus be read as a storage offset. The
  // shape is read from t because the parameter has been moved from.
  std::vector<std::int32_t> values(t.shape.storage_volume());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  t.set_buffer(bytes(values));
  return t;
}

SliceSpec spec(std::uint8_t axis, std::uint64_t start, std::uint64_t len, std::int64_t step = 1) {
  return SliceSpec{AxisIndex{axis}, start, len, step};
}

TEST(TensorSlice, OneAxisCases) {
  struct Case {
    const char* name;
    std::vector<SliceSpec> specs;
    std::vector<std::int32_t> kept;
  };
  // Element k of the result is taken from start + k x step, so start 5, length 3, step -2 keeps 5,
  // 3, 1. A start of 20 on eight elements clamps to 7. With two specs for one axis, the later one
  // applies to the original axis, not to what the first one left.
  const std::vector<Case> cases = {
      {"whole axis", {spec(0, 0, 8)}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"no specs", {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"start past the end clamps to the last", {spec(0, 20, 1)}, {7}},
      {"step 2 from 1", {spec(0, 1, 3, 2)}, {1, 3, 5}},
      {"negative step walks back", {spec(0, 5, 3, -2)}, {5, 3, 1}},
      {"size 0 whatever start and step", {spec(0, 30, 0, 0)}, {}},
      {"the later spec wins", {spec(0, 0, 2), spec(0, 4, 3)}, {4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor t = counting_i32(unlabeled({8}));
    // Holding the old buffer keeps its memory alive, so the address comparison below cannot be
    // fooled by a new allocation landing in the same place.
    const Buffer before = t.buffer;
    t.slice(c.specs);
    EXPECT_EQ(t.shape.sizes(), nd::Shape{c.kept.size()});
    EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), c.kept);
    EXPECT_EQ(t.buffer.size(), c.kept.size() * 4);
    // Even a slice that keeps the whole axis moves to new memory.
    EXPECT_NE(&t.buffer.memory(), &before.memory());
    EXPECT_EQ(before.as_slice<std::int32_t>()[2], 2);  // the old memory untouched
    EXPECT_EQ(&t.clone().buffer.memory(), &t.buffer.memory());
  }
}

TEST(TensorSlice, TwoAxesAndRefusals) {
  Tensor t = counting_i32(unlabeled({3, 4}));
  // Rows 1 and 2 hold 4 to 7 and 8 to 11. Columns 3 and then 0 are kept, which gives 7, 4 and 11,
  // 8.
  t.slice({spec(0, 1, 2), spec(1, 3, 2, -3)});
  EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), (std::vector<std::int32_t>{7, 4, 11, 8}));

  Tensor u = counting_i32(unlabeled({3, 4}));
  const Buffer before = u.buffer;
  EXPECT_EQ(error_of([&] {
              // The first spec is valid and the second asks for 5 of 4 columns. The refusal must
              // leave shape and buffer alone, so the valid spec may not be applied on its own.
              u.slice({spec(0, 0, 1), spec(1, 0, 5)});
            }),
            "sliced size must be smaller or equal to original size");
  EXPECT_EQ(u.shape.sizes(), (nd::Shape{3, 4}));
  EXPECT_EQ(&u.buffer.memory(), &before.memory());
  // Kept elements off the axis are the caller's fault.
  EXPECT_THROW(u.slice({spec(1, 3, 2, 1)}), Panic);
}

TEST(TensorSlice, FourBitStorage) {
  Tensor packed(unlabeled({5}), ElementType::new_i4(0, 0.5));
  packed.assign_array(nd::Array<i4>::from_vec(nd::Shape{5}, {i4{1}, i4{-2}, i4{3}, i4{-4}, i4{5}}));
  // The slice starts at the second half of the first byte, so elements have to be repacked, not
  // copied as whole bytes. Three of them take 12 bits, rounded up to 2 bytes.
  packed.slice({spec(0, 1, 3)});
  EXPECT_EQ(packed.element_type.kind(), ElementKind::Int4);
  EXPECT_EQ(packed.buffer.size(), 2u);
  EXPECT_EQ(packed.to_array<i4>().to_vec(), (std::vector<i4>{i4{-2}, i4{3}, i4{-4}}));

  Tensor decoded =
      Tensor::with_buffer(unlabeled({4}), ElementType::new_i4_decoded(0, 0.5), bytes<std::int8_t>({1, 2, 3, 4}));
  decoded.slice({spec(0, 2, 2)});
  EXPECT_EQ(decoded.buffer.size(), 2u);

  Tensor raw = Tensor::with_buffer(unlabeled({4}), ElementKind::RawInt4, bytes<std::uint8_t>({0x21, 0x43}));
  // Raw four-bit data cannot be viewed as i4, so slicing it is refused and the shape keeps its
  // size.
  EXPECT_EQ(error_of([&] { raw.slice({spec(0, 0, 2)}); }),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `RawInt4`");
  EXPECT_EQ(raw.shape.sizes(), (nd::Shape{4}));
}

TEST(TensorSlice, StridedTensorsOnlyNarrowTheShape) {
  const StridedShape strided{shape_fixtures::strided_axes({{"A", 4, 16}, {"B", 16, 1}}), 0};
  Tensor t = counting_i32(strided);
  const Buffer before = t.buffer;
  // Index 2 on an axis of stride 16 moves the offset to 2 x 16 = 32. No data moves, so the first
  // element read is storage element 32.
  t.slice({spec(0, 2, 2)});
  EXPECT_EQ(t.shape.as_strided().offset, 32u);
  EXPECT_EQ(&t.buffer.memory(), &before.memory());
  EXPECT_EQ(t.array_view<std::int32_t>().at({0, 0}), 32);
  EXPECT_EQ(error_of([&] { t.slice({spec(1, 0, 2, 2)}); }), "step != 1 is not supported, use stride()");
}

class TensorLoweredSlice : public shape_fixtures::DefaultConfigTest {};

TEST_F(TensorLoweredSlice, PaddedShapesKeepTheirStorage) {
  Tensor t(LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 5), ElementKind::Float32);
  t.assign_array(counting<float>(nd::Shape{1, 8, 8, 1, 1, 5}));
  t.slice({spec(5, 1, 3)});
  // The last axis holds 5 elements but is stored in rows of 32. The 8 x 8 = 64 rows of four-byte
  // floats keep that size after the axis is cut to 3.
  EXPECT_EQ(t.buffer.size(), 64u * 32 * 4);
  EXPECT_EQ(t.array_view<float>().shape(), (nd::Shape{1, 8, 8, 1, 1, 3}));
  // Step 1 on the third axis skips five elements and the slice starts at 1, so this is element 5 +
  // 1 = 6 of the original count.
  EXPECT_EQ(t.array_view<float>().at({0, 0, 1, 0, 0, 0}), value_of<float>(6));
}

TEST(TensorSlice, SpecsFromASizeMap) {
  const AxisSizeMap map{{AxisLabel::N, 1}, {AxisLabel::H, 2}, {AxisLabel::W, 3}};
  // The first two arguments are a half-open range of positions in the map: 1 to 3 yields specs for
  // axes 1 and 2, with lengths 2 and 3. A range ending at 4 reaches past the three entries and
  // panics.
  const std::vector<SliceSpec> specs = slice_specs_to_sizes(1, 3, map);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[1].axis, AxisIndex{2});
  EXPECT_EQ(specs[1].len, 3u);
  EXPECT_PANIC(slice_specs_to_sizes(2, 4, map), "called `Option::unwrap()` on a `None` value");
}

TEST(TensorReshape, ByStorageVolume) {
  Tensor t = Tensor::with_buffer(LabeledShape::nhwc(1, 2, 3, 4), ElementKind::Float32, BufferMemory::allocate(96));
  const Buffer before = t.buffer;
  // Both shapes have 24 elements, so only the shape changes and the memory stays shared. The 25
  // elements of the next attempt are refused and leave the shape as it was.
  t.reshape(unlabeled({6, 4}));
  EXPECT_TRUE(t.shape.is_unlabeled());
  EXPECT_EQ(&t.buffer.memory(), &before.memory());
  EXPECT_EQ(error_of([&] { t.reshape(unlabeled({5, 5})); }), "invalid new shape([5, 5]) for [6, 4]");
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{6, 4}));

  Tensor packed(unlabeled({5}), ElementType::new_i4(0, 0.5));
  EXPECT_THROW(packed.reshape(unlabeled({6})), TensorError);  // same bytes, other volume
  EXPECT_NO_THROW(packed.reshape(unlabeled({1, 5})));
}

TEST(TensorReshape, BroadcastAxisOnStridedShapes) {
  Tensor t = counting_i32(StridedShape{shape_fixtures::strided_axes({{"A", 4, 1}}), 0});
  // The new axis is innermost and repeats each element three times: the view shows 12 values while
  // storage still holds 4.
  t.append_broadcast_axis(3, shape_fixtures::tag("R"));
  EXPECT_EQ(t.shape.storage_volume(), 4u);
  EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
  Tensor labeled(LabeledShape::nhwc(1, 1, 1, 1), ElementKind::Float32);
  EXPECT_PANIC(labeled.append_broadcast_axis(2, AxisTag()), "not implemented");
}

}  // namespace
}  // namespace halcyte
