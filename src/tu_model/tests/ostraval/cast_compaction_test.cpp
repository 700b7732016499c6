#include "tu_model/ostraval/cast_compaction.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

CastCompaction cast(ElementType out, std::uint64_t count, TaggedShape in_slice, TaggedShape tail, std::uint64_t align) {
  CastCompaction c;
  c.input_shape = BufferShape{all_slices(), std::move(in_slice), std::move(tail), align};
  c.output_element_type = std::move(out);
  c.compaction_count = count;
  return c;
}

TEST(CastCompaction, IntegerRowsWrapAndPad) {
  const std::uint64_t slices = global_config().num_slices;
  // One row of W values per slice, count 1: W bytes then 3W zero bytes.
  const CastCompaction c =
      cast(ElementType::new_i8(0, 1.0), 1, TaggedShape{}, TaggedShape{{label("X"), access_width()}}, access_width());
  EXPECT_EQ(compaction_ratio(c), 4u);
  std::vector<std::int32_t> in(slices * access_width(), 0);
  in[0] = 300;
  in[1] = -129;
  const Tensor out = calculate(c, Buffer::from_vec(in));
  const auto bytes = bytes_of(out);
  ASSERT_EQ(bytes.size(), slices * 4 * access_width());
  EXPECT_EQ(bytes[0], 44);
  EXPECT_EQ(bytes[1], 127);
  for (std::uint64_t i = access_width(); i < 4 * access_width(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(output_shape(c).tail_shape_alignment, 4 * access_width());
  // Count equal to the ratio keeps the layout and adds no padding.
  const CastCompaction full = cast(ElementType::new_i8(0, 1.0), 4, TaggedShape{},
                                   TaggedShape{{label("X"), 4 * access_width()}}, 4 * access_width());
  EXPECT_EQ(output_shape(full), full.input_shape.as_buffer_shape());
  std::vector<std::int32_t> wide(slices * 4 * access_width());
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::int32_t>(i);
  const auto packed = bytes_of(calculate(full, Buffer::from_vec(wide)));
  ASSERT_EQ(packed.size(), wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(packed[i], static_cast<std::uint8_t>(i)) << i;
}

TEST(CastCompaction, Int4KeepsTheSignedLowNibble) {
  const std::uint64_t slices = global_config().num_slices;
  const CastCompaction c = cast(ElementType::new_i4(0, 1.0), 8, TaggedShape{},
                                TaggedShape{{label("X"), 8 * access_width()}}, 8 * access_width());
  std::vector<std::int32_t> in(slices * 8 * access_width(), 0);
  in[0] = 7;
  in[1] = 8;
  in[2] = 17;
  const Tensor out = calculate(c, Buffer::from_vec(in));
  EXPECT_EQ(out.element_type.kind(), ElementKind::Int4);
  const auto bytes = bytes_of(out);
  ASSERT_EQ(bytes.size(), slices * 4 * access_width());
  EXPECT_EQ(bytes[0], 0x87);  // 7, then -8
  EXPECT_EQ(bytes[1], 0x01);  // 1, then 0
}

TEST(CastCompaction, ShapeRulesAndRefusals) {
  // Tail [A 3, B 2W] with C = 3W: A spans 6W = 2C, and 3 is no multiple
  // of 2.
  const CastCompaction c = cast(ElementType::new_i8(0, 1.0), 3, TaggedShape{},
                                TaggedShape{{label("A"), 3}, {label("B"), 2 * access_width()}}, 2 * access_width());
  EXPECT_EQ(error_text([&] { output_shape(c); }), "unable to split");
  // Count 0 below the ratio divides by zero.
  const CastCompaction zero =
      cast(ElementType::new_i8(0, 1.0), 0, TaggedShape{}, TaggedShape{{label("X"), access_width()}}, access_width());
  EXPECT_EQ(panic_text([&] { output_shape(zero); }), "attempt to divide by zero");
  const CastCompaction f32 =
      cast(ElementKind::Float32, 1, TaggedShape{}, TaggedShape{{label("X"), access_width()}}, access_width());
  EXPECT_EQ(error_text([&] { calculate(f32, Buffer()); }), "unsupported output element type f32");
  EXPECT_EQ(panic_text([&] { compaction_ratio(f32); }), "called `Result::unwrap()` on an `Err` value");
  const CastCompaction over =
      cast(ElementType::new_i8(0, 1.0), 5, TaggedShape{}, TaggedShape{{label("X"), access_width()}}, access_width());
  EXPECT_NE(error_text([&] { calculate(over, Buffer()); }), "");
  const CastCompaction bf =
      cast(ElementKind::Bfloat16, 1, TaggedShape{}, TaggedShape{{label("X"), access_width()}}, access_width());
  const std::string text = debug_text(bf);
  EXPECT_TRUE(text.starts_with("CastCompaction")) << text;
  EXPECT_NE(text.find("input_element_type: Float32"), std::string::npos) << text;
  EXPECT_NE(text.find("output_shape"), std::string::npos) << text;
}

TEST(CastCompaction, InSliceRowsMoveToTheTail) {
  const std::uint64_t slices = global_config().num_slices;
  if (access_width() % 2 != 0) GTEST_SKIP();
  // In-slice [Y 2] over tail [X W/2]: Y spans one row of W, so both axes
  // go to the tail of a 2W-element row of 16-bit values.
  const CastCompaction c = cast(ElementKind::Bfloat16, 1, TaggedShape{{label("Y"), 2}},
                                TaggedShape{{label("X"), access_width() / 2}}, access_width() / 2);
  const BufferShape shape = output_shape(c);
  EXPECT_EQ(shape.in_slice_shape, TaggedShape{});
  EXPECT_EQ(shape.tail_shape, (TaggedShape{{label("Y"), 2}, {label("X"), access_width() / 2}}));
  EXPECT_EQ(shape.tail_shape_alignment, 2 * access_width());
  std::vector<float> in(slices * access_width());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  const auto bytes = bytes_of(calculate(c, Buffer::from_vec(in)));
  ASSERT_EQ(bytes.size(), slices * 2 * access_width() * 2);
  // Slice 1's row starts with its first value; the row's second half is 0.
  const auto bf16_at = [&](std::size_t i) {
    return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  EXPECT_EQ(bf16_at(2 * access_width()), f32_to_bf16(static_cast<float>(access_width())).bits);
  EXPECT_EQ(bf16_at(1), f32_to_bf16(1.0F).bits);
  EXPECT_EQ(bf16_at(access_width()), 0);
}

}  // namespace
}  // namespace halcyte
