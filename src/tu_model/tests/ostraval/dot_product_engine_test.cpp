#include "tu_model/ostraval/dot_product_engine.hpp"

#include <gtest/gtest.h>

#include "npu_utils/align.hpp"
#include "tu_model/tests/tu_test_util.hpp"
#include "tu_model/text_forms.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

AxisTag rows_tag() { return AxisTag::make_label(AxisTagLabel::from_static("mac_rows")); }
std::uint64_t gat() { return global_config().gat_data_width; }

// In-slice [H 4, W 8], tail [C 64], 16 MAC rows, H and C summed.
DotProductEngine worked_example(AccMajorMode major) {
  DotProductEngine e;
  e.input_shape =
      BufferShape{all_slices(), TaggedShape{{label("H"), 4}, {label("W"), 8}}, TaggedShape{{label("C"), 64}}, 64};
  e.input_element_type = ElementType::new_i8(0, 1.0);
  e.filter_element_type = ElementType::new_i8(0, 1.0);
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
  EXPECT_EQ(filter.in_slice_shape, (TaggedShape{{label("H"), 4}, {label("W"), 8}, {rows_tag(), 16}}));
  EXPECT_EQ(filter.tail_shape, (TaggedShape{{label("C"), 64}}));
  EXPECT_EQ(head_contraction_axes(row), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(output_tail_shape(row), TaggedShape{});
  EXPECT_EQ(output_tail_volume(row), 1u);
  const BufferShape contracted = contracted_shape(row);
  EXPECT_EQ(contracted.in_slice_shape, (TaggedShape{{label("W"), 8}, {rows_tag(), 16}}));
  EXPECT_EQ(contracted.tail_shape_alignment, gat());
  const BufferShape out_row = output_shape(row);
  EXPECT_EQ(out_row.in_slice_shape, contracted.in_slice_shape);
  EXPECT_EQ(out_row.tail_shape, TaggedShape{});
  EXPECT_EQ(out_row.tail_shape_alignment, align_up(1, gat()));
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
  e.head_contraction_mode = HeadContractionMode::ContractionByMax{};
  EXPECT_EQ(head_contraction_axes(e), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(contracted_shape(e).in_slice_shape, (TaggedShape{{label("H"), 4}, {rows_tag(), 4}}));
  // [0, 2] removes position 2 first, then 0.
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0, 2}};
  EXPECT_EQ(contracted_shape(e).in_slice_shape, (TaggedShape{{label("W"), 8}}));
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{3}};
  EXPECT_NE(panic_text([&] { contracted_shape(e); }), "");
  // DoubleInt4 without a tail contraction: an untagged innermost axis of 2.
  e.head_contraction_mode = HeadContractionMode::None{};
  e.input_element_type = ElementType::new_double_i4(0, 1.0);
  EXPECT_EQ(output_tail_shape(e), (TaggedShape{{label("C"), 64}, {AxisTag(), 2}}));
  e.tail_contraction_mode = TailContractionMode::ContractionByMax{1};
  EXPECT_EQ(output_tail_shape(e), TaggedShape{});
  // ColMajor with mac_rows and every in-slice axis contracted stops.
  e.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0, 1, 2}};
  EXPECT_NE(panic_text([&] { output_shape(e); }), "");
}

TEST(DotProductEngineShapes, FirstGenerationAlignmentShift) {
  TU_SKIP_UNLESS_TAVRIN();
  DotProductEngine e = worked_example(AccMajorMode::RowMajor);
  e.input_shape = BufferShape{all_slices(), TaggedShape{{label("H"), 4}}, TaggedShape{{label("C"), 8}}, 8};
  e.head_contraction_mode = HeadContractionMode::None{};
  e.mac_rows = 1;
  // p = 8: mac_width >> 3 (32 >> 3 = 4 on the built-in configuration).
  EXPECT_EQ(output_shape(e).tail_shape_alignment, align_up(global_config().mac_width >> 3, gat()));
  // DoubleInt4 adds its packing factor: p = 16.
  e.input_element_type = ElementType::new_double_i4(0, 1.0);
  EXPECT_EQ(output_shape(e).tail_shape_alignment, align_up(global_config().mac_width >> 4, gat()));
  e.tail_contraction_mode = TailContractionMode::None{};
  EXPECT_EQ(output_shape(e).tail_shape_alignment, align_up(global_config().mac_width, gat()));
}

TEST(DotProductEngineShapes, PartitioningThatMissesTheSlicesStops) {
  DotProductEngine e = worked_example(AccMajorMode::RowMajor);
  e.input_shape = BufferShape{TaggedShape{{label("P"), global_config().num_slices * 2}},
                              TaggedShape{{label("H"), 4}, {label("W"), 8}}, TaggedShape{{label("C"), 64}}, 64};
  EXPECT_NE(panic_text([&] { contracted_shape(e); }).find("invalid partitioning shape volume"), std::string::npos);
  EXPECT_NE(panic_text([&] { output_shape(e); }).find("invalid partitioning shape volume"), std::string::npos);
}

TEST(DotProductEngineShapes, TextForm) {
  const DotProductEngine e = worked_example(AccMajorMode::ColMajor);
  const std::string text = debug_text(e);
  EXPECT_TRUE(text.starts_with("DotProductEngine")) << text;
  for (std::string_view part :
       {"filter_shape", "ContractionByAdd", "axes", "num_axes", "ColMajor", "output_shape", "mac_rows: 16"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  EXPECT_LT(text.find("filter_shape"), text.find("filter_element_type"));
  tavrin::DotProductEngine first;
  first.head_contraction_mode = tavrin::HeadContractionMode::Add{{1}};
  first.tail_contraction_mode = tavrin::TailContractionMode::Max{2};
  EXPECT_EQ(wire_debug(first.head_contraction_mode), "Add { axes: [1] }");
  EXPECT_EQ(wire_debug(first.tail_contraction_mode), "Max { num_axes: 2 }");
  EXPECT_EQ(wire_debug(HeadContractionMode{}), "None");
}

}  // namespace
}  // namespace halcyte
