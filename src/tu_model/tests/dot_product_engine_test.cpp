/*
 * Checks the shapes a DotProductEngine derives from its settings and the operand helpers that
 * unpack and fold its lanes. The settings give a filter shape, head contraction removes in-slice
 * axes from it to give the contracted shape, and the accumulation mode then decides where the MAC
 * row axis and the remaining tail end up in the output. Most shape tests start from worked_example
 * and change fields step by step, so later checks in a test depend on the settings made earlier.
 * Tests whose alignments differ between hardware generations skip themselves on the other one.
 */
#include "tu_model/dot_product_engine.hpp"

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/dpe_operands.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// The engine creates this axis itself when there is more than one MAC row, so expected shapes need
// the same tag.
AxisTag rows_tag() { return AxisTag::make_label(AxisTagLabel::from_static("mac_rows")); }
// Alignments are compared with the configured width and not with a fixed number, so the tests
// follow the active configuration.
std::uint64_t gat() { return global_config().gat_data_width; }

// In-slice [H 4, W 8], tail [C 64], 16 MAC rows, H and C summed.
DotProductEngine worked_example(AccMajorMode major) {
  DotProductEngine e;
  e.input_shape =
      BufferShape{all_slices(), TaggedShape{{label("H"), 4}, {label("W"), 8}}, TaggedShape{{label("C"), 64}}, 64};
  e.input_element_type = ElementType::new_i8(0, 1.0);
  e.filter_element_type = ElementType::new_i8(0, 1.0);
  // Head contraction names in-slice positions, so 0 is H. Tail contraction gives a count of axes
  // instead, so 1 covers the whole tail, C.
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0}};
  e.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
  e.mac_rows = 16;
  e.acc_major_mode = major;
  return e;
}

TEST(DotProductEngineShapes, WorkedExampleInBothAccumulationModes) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const DotProductEngine row = worked_example(AccMajorMode::RowMajor);
  const BufferShape filter = filter_shape(row);
  // The row axis is appended as the innermost one, behind the input's own axes, so positions 0 and
  // 1 still mean H and W.
  EXPECT_EQ(filter.in_slice_shape, (TaggedShape{{label("H"), 4}, {label("W"), 8}, {rows_tag(), 16}}));
  EXPECT_EQ(filter.tail_shape, (TaggedShape{{label("C"), 64}}));
  EXPECT_EQ(head_contraction_axes(row), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(output_tail_shape(row), TaggedShape{});
  // The volume of a shape without axes is 1 and not 0, which is what the row-major alignment below
  // is rounded up from.
  EXPECT_EQ(output_tail_volume(row), 1u);
  const BufferShape contracted = contracted_shape(row);
  EXPECT_EQ(contracted.in_slice_shape, (TaggedShape{{label("W"), 8}, {rows_tag(), 16}}));
  EXPECT_EQ(contracted.tail_shape_alignment, gat());
  const BufferShape out_row = output_shape(row);
  EXPECT_EQ(out_row.in_slice_shape, contracted.in_slice_shape);
  EXPECT_EQ(out_row.tail_shape, TaggedShape{});
  EXPECT_EQ(out_row.tail_shape_alignment, align_up(1, gat()));
  // ColMajor moves the row axis out of the slice and into the tail, where the 16 rows take the
  // place of the summed C.
  const BufferShape out_col = output_shape(worked_example(AccMajorMode::ColMajor));
  EXPECT_EQ(out_col.in_slice_shape, (TaggedShape{{label("W"), 8}}));
  EXPECT_EQ(out_col.tail_shape, (TaggedShape{{rows_tag(), 16}}));
  EXPECT_EQ(out_col.tail_shape_alignment, gat());
}

TEST(DotProductEngineShapes, ModesAndPacking) {
  DotProductEngine e = worked_example(AccMajorMode::ColMajor);
  // One MAC row: no "mac_rows" axis; ColMajor moves the tail inside.
  for (std::uint64_t rows : {0u, 1u}) {
    e.mac_rows = rows;
    e.tail_contraction_mode = TailContractionMode::None{};
    EXPECT_EQ(filter_shape(e).in_slice_shape.ndim(), 2u);
    const BufferShape out = output_shape(e);
    EXPECT_EQ(out.in_slice_shape, (TaggedShape{{label("W"), 8}, {label("C"), 64}}));
    EXPECT_EQ(out.tail_shape, TaggedShape{});
  }
  // Head maximum reduces the input's innermost in-slice axis, not mac_rows.
  e.mac_rows = 4;
  // The maximum mode names no axis, so the position comes from the input shape [H, W]. Innermost
  // there is 1, while in the filter shape it would be the row axis at 2.
  e.head_contraction_mode = HeadContractionMode::ContractionByMax{};
  EXPECT_EQ(head_contraction_axes(e), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(contracted_shape(e).in_slice_shape, (TaggedShape{{label("H"), 4}, {rows_tag(), 4}}));
  // [0, 2] removes position 2 first, then 0.
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0, 2}};
  EXPECT_EQ(contracted_shape(e).in_slice_shape, (TaggedShape{{label("W"), 8}}));
  // H, W and the row axis occupy positions 0 to 2, so 3 names nothing and has to stop.
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{3}};
  EXPECT_NE(panic_text([&] { contracted_shape(e); }), "");
  // DoubleInt4 without a tail contraction: an untagged innermost axis of 2.
  e.head_contraction_mode = HeadContractionMode::None{};
  // Each DoubleInt4 element holds two values, which become visible as the extra axis as long as
  // the tail is not reduced.
  e.input_element_type = ElementType::new_double_i4(0, 1.0);
  EXPECT_EQ(output_tail_shape(e), (TaggedShape{{label("C"), 64}, {AxisTag(), 2}}));
  // Reducing the tail folds the packed pair as well, so neither C nor the untagged axis remains.
  e.tail_contraction_mode = TailContractionMode::ContractionByMax{1};
  EXPECT_EQ(output_tail_shape(e), TaggedShape{});
  // ColMajor with mac_rows and every in-slice axis contracted stops.
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0, 1, 2}};
  EXPECT_NE(panic_text([&] { output_shape(e); }), "");
}

TEST(DotProductEngineShapes, FirstGenerationAlignmentShift) {
  TU_SKIP_UNLESS_TAVRIN();
  DotProductEngine e = worked_example(AccMajorMode::RowMajor);
  // One tail axis of 8 elements, summed by the tail mode taken over from worked_example, gives a
  // packing of p = 8.
  e.input_shape = BufferShape{all_slices(), TaggedShape{{label("H"), 4}}, TaggedShape{{label("C"), 8}}, 8};
  e.head_contraction_mode = HeadContractionMode::None{};
  e.mac_rows = 1;
  // p = 8: mac_width >> 3 (32 >> 3 = 4 on the built-in configuration).
  EXPECT_EQ(output_shape(e).tail_shape_alignment, align_up(global_config().mac_width >> 3, gat()));
  // DoubleInt4 adds its packing factor: p = 16.
  e.input_element_type = ElementType::new_double_i4(0, 1.0);
  EXPECT_EQ(output_shape(e).tail_shape_alignment, align_up(global_config().mac_width >> 4, gat()));
  // Without a tail contraction nothing is shifted. The DoubleInt4 packing still set from above
  // does not count by itself.
  e.tail_contraction_mode = TailContractionMode::None{};
  EXPECT_EQ(output_shape(e).tail_shape_alignment, align_up(global_config().mac_width, gat()));
}

TEST(DotProductEngineShapes, PartitioningThatMissesTheSlicesStops) {
  DotProductEngine e = worked_example(AccMajorMode::RowMajor);
  // The partitioning has twice as many parts as there are slices. Both derived shapes must refuse
  // it, so neither can be used to get round the check.
  e.input_shape = BufferShape{TaggedShape{{label("P"), global_config().num_slices * 2}},
                              TaggedShape{{label("H"), 4}, {label("W"), 8}}, TaggedShape{{label("C"), 64}}, 64};
  EXPECT_NE(panic_text([&] { contracted_shape(e); }).find("invalid partitioning shape volume"), std::string::npos);
  EXPECT_NE(panic_text([&] { output_shape(e); }).find("invalid partitioning shape volume"), std::string::npos);
}

TEST(DotProductEngineShapes, TextForm) {
  const DotProductEngine e = worked_example(AccMajorMode::ColMajor);
  const std::string text = debug_text(e);
  EXPECT_TRUE(text.starts_with("DotProductEngine")) << text;
  // The text contains derived shapes next to the stored fields. Only the presence of these parts
  // is checked here; the order is checked for one pair below.
  for (std::string_view part :
       {"filter_shape", "ContractionByAdd", "axes", "num_axes", "ColMajor", "output_shape", "mac_rows: 16"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  EXPECT_LT(text.find("filter_shape"), text.find("filter_element_type"));
  // The tavrin types print the shorter variant names Add and Max, so their text cannot be swapped
  // with that of the common types.
  tavrin::DotProductEngine first;
  first.head_contraction_mode = tavrin::HeadContractionMode::Add{{1}};
  first.tail_contraction_mode = tavrin::TailContractionMode::Max{2};
  EXPECT_EQ(wire_debug(first.head_contraction_mode), "Add { axes: [1] }");
  EXPECT_EQ(wire_debug(first.tail_contraction_mode), "Max { num_axes: 2 }");
  // A default-constructed mode means no contraction.
  EXPECT_EQ(wire_debug(HeadContractionMode{}), "None");
}

TEST(DpeOperands, Int4Unpacking) {
  struct Case {
    std::uint8_t byte;
    std::array<std::int8_t, 2> values;
  };
  // The low half of a byte comes first and each half is sign-extended by itself: 0x8F gives F = -1
  // and then 8 = -8.
  for (const Case& c : {Case{0x00, {0, 0}}, Case{0x12, {2, 1}}, Case{0x7F, {-1, 7}}, Case{0x8F, {-1, -8}},
                        Case{0xF7, {7, -1}}, Case{0x88, {-8, -8}}})
    EXPECT_EQ(unpack_int4_byte(c.byte), c.values) << int{c.byte};
  const std::array<std::byte, 2> bytes{std::byte{0x21}, std::byte{0x43}};
  EXPECT_EQ(unpack_int4_values(bytes, 0), (std::vector<std::int8_t>{1, 2, 3, 4}));
  // The second argument skips values and not bytes, so 1 starts in the upper half of the first
  // byte.
  EXPECT_EQ(unpack_int4_values(bytes, 1), (std::vector<std::int8_t>{2, 3, 4}));
  EXPECT_EQ(unpack_int4_values(bytes, 4), std::vector<std::int8_t>{});
}

TEST(DpeOperands, IntegerOperandArrays) {
  // Int4: 3 values in 2 bytes.
  const Tensor i4 = Tensor::with_buffer(UnlabeledShape{nd::Shape{3}}, ElementType::new_i4(0, 1.0),
                                        Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0xF3}));
  // The shape decides how many halves count: the upper half of 0xF3 would be -1 but is padding, so
  // the result ends with 3.
  const nd::Array<std::int8_t> a = dpe_i8_operand(i4);
  EXPECT_EQ(a.shape(), nd::Shape{3});
  EXPECT_EQ((std::vector<std::int8_t>(a.data(), a.data() + a.len())), (std::vector<std::int8_t>{1, 2, 3}));
  // DoubleInt4: an innermost axis of (low, high).
  const Tensor d = Tensor::with_buffer(UnlabeledShape{nd::Shape{2}}, ElementType::new_double_i4(0, 1.0),
                                       Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0xF8}));
  const nd::Array<std::int8_t> b = dpe_i8_operand(d);
  EXPECT_EQ(b.shape(), (nd::Shape{2, 2}));
  EXPECT_EQ((std::vector<std::int8_t>(b.data(), b.data() + b.len())), (std::vector<std::int8_t>{1, 2, -8, -1}));
  // A float tensor fits none of the three operand types, and the integer path stops with a
  // different message from the two float paths.
  const Tensor f(UnlabeledShape{nd::Shape{2}}, ElementKind::Float32);
  EXPECT_EQ(panic_text([&] { dpe_i8_operand(f); }), "internal error: entered unreachable code");
  EXPECT_EQ(panic_text([&] { dpe_bf16_operand(f); }),
            "assertion failed: tensor.element_type.is_representable::<bf16>()");
  EXPECT_EQ(panic_text([&] { dpe_f8_e4_operand(f); }),
            "assertion failed: tensor.element_type.is_representable::<f8_e4>()");
}

// The fold takes its accumulation step from the caller; here it is plain addition.
float add(float a, float b) { return a + b; }

TEST(DpeOperands, LaneFold) {
  std::vector<bf16> lhs(64), rhs(64);
  for (std::size_t i = 0; i < 64; ++i) {
    lhs[i] = f32_to_bf16(static_cast<float>(i % 5));
    rhs[i] = f32_to_bf16(2.0F);
  }
  // 64 lanes into 16 outputs: 4 adjacent products each, added to 1.
  std::vector<float> acc(16, 1.0F);
  // 32 pairs over 16 outputs make a ratio of 2, so output k takes lanes 2k and 2k + 1. For k = 2
  // these hold 4 and 0, giving 1 + 2 * (4 + 0) = 9.
  dot_product_lane_fold<bf16>(std::span(lhs).first(32), std::span(rhs).first(32), 16, false, acc, add);
  for (std::size_t k = 0; k < 16; ++k)
    EXPECT_EQ(acc[k], 1.0F + 2.0F * static_cast<float>(((2 * k) % 5) + ((2 * k + 1) % 5))) << k;
  // A shorter accumulator takes only its own length.
  std::vector<float> short_acc(2, 0.0F);
  dot_product_lane_fold<bf16>(std::span(lhs).first(32), std::span(rhs).first(32), 16, false, short_acc, add);
  EXPECT_EQ(short_acc[1], 2.0F * 5);
  // 48 lanes over 16 outputs give a ratio of 3, which is refused.
  std::vector<f8_e4> l8(48), r8(48);
  EXPECT_EQ(panic_text([&] { dot_product_lane_fold<f8_e4>(l8, r8, 16, false, acc, add); }),
            "assertion failed: ratio.is_power_of_two()");
}

}  // namespace
}  // namespace halcyte
