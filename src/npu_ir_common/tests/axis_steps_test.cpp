/*
 * Tests helpers that work on lists of tagged axes: computing strides, making positional tags,
 * grouping neighbours, dropping axes and finding a tag. A tag's own stride is part of its
 * identity, and several tests add a strided tag to show that it does not match the plain one.
 */
#include "npu_ir_common/axis_steps.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

// Takes a `const char*` for from_static, so pass string literals, which live as long as the
// program.
AxisTag steps_label(const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }
AxisTag steps_label_stride(const char* text, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel::from_static(text), stride);
}

std::string texts(std::span<const AxisTagSize> axes) {
  std::string out;
  for (const auto& a : axes) out += display(a) + " ";
  return out;
}

TEST(AxisSteps, NonNegativeStrides) {
  const std::vector<AxisTagSizeStride> axes = {{steps_label("N"), 2, 12}, {steps_label("H"), 3, 4}, {AxisTag(), 4, 1}};
  EXPECT_EQ(non_negative_strides(axes), (nd::Shape{12, 4, 1}));
  EXPECT_EQ(non_negative_strides({}), nd::Shape{});
  const std::vector<AxisTagSizeStride> negative = {
      {steps_label("H"), 2, 4}, {steps_label("W"), 3, -1}, {steps_label("C"), 3, -2}};
  // The first negative stride in list order is reported, so the text says -1 and not -2.
  EXPECT_PANIC(non_negative_strides(negative), "Only supports stride >= 0, but got -1");
}

// Each stride is the product of the sizes after it. For {3, 0, 2} that gives 1, then 2, then 0 * 2
// = 0; the outermost size never enters.
TEST(AxisSteps, RowMajorStrides) {
  const std::vector<std::pair<std::vector<std::uint64_t>, nd::Shape>> cases = {
      {{2, 3, 4}, {12, 4, 1}},
      {{5}, {1}},
      {{}, {}},
      {{3, 0, 2}, {0, 2, 1}},
  };
  for (const auto& [sizes, want] : cases) {
    SCOPED_TRACE(sizes.size());
    EXPECT_EQ(row_major_strides(sizes), want);
  }
  // Past a zero-free product of 2^64 the strides wrap instead of stopping.
  const std::uint64_t big = std::uint64_t{1} << 32;
  // The outermost stride would be 2^32 * 2^32 = 2^64, which wraps to 0.
  EXPECT_EQ(row_major_strides(std::vector<std::uint64_t>{2, big, big}), (nd::Shape{0, big, 1}));
}

TEST(AxisSteps, PositionalTagsBorrowSingleDigits) {
  const TaggedAxes axes = positional_tags(std::vector<std::uint64_t>{4, 5}, 9);
  // The first number counts up from the given start, here 9, and the tag text changes from
  // borrowed to owned once it reaches 10.
  EXPECT_EQ(texts(axes), "9_1=4 10_1=5 ");
  EXPECT_TRUE(axes[0].tag.label()->is_borrowed());
  EXPECT_FALSE(axes[1].tag.label()->is_borrowed());
  EXPECT_TRUE(positional_tags({}, 3).empty());
}

// Only neighbours are joined, so the last "a" starts a new run after "b". The axis strides 1 and 9
// do not split a run.
TEST(AxisSteps, RunsOfEqualTags) {
  const std::vector<AxisTagSizeStride> axes = {
      {steps_label("a"), 2, 1}, {steps_label("a"), 3, 9}, {steps_label("b"), 1, 1}, {steps_label("a"), 4, 1}};
  const auto runs = equal_tag_runs(axes);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].size(), 2u);
  // The runs point into the input list, which must stay alive and unchanged while they are used.
  EXPECT_EQ(runs[1].data(), &axes[2]);
  EXPECT_EQ(runs[2].size(), 1u);
  const std::vector<AxisTagSizeStride> strided = {{steps_label_stride("a", 1), 2, 1},
                                                  {steps_label_stride("a", 2), 2, 1}};
  EXPECT_EQ(equal_tag_runs(strided).size(), 2u);
  EXPECT_TRUE(equal_tag_runs({}).empty());
}

TEST(AxisSteps, DropUnitAxesKeepsAccumulatorRows) {
  const std::vector<AxisTagSize> axes = {
      {steps_label("acc_row"), 1},           {steps_label("x"), 1},      {steps_label("y"), 8}, {AxisTag(), 0},
      {steps_label_stride("acc_row", 1), 1}, {steps_label("acc_row"), 0}};
  // Sizes 0 and 1 are both dropped, unless the tag is exactly the plain "acc_row". The strided
  // "acc_row" of size 1 therefore goes, while the plain one of size 0 stays.
  EXPECT_EQ(texts(drop_unit_axes(axes)), "acc_row=1 y=8 acc_row=0 ");
}

TEST(AxisSteps, PositionOfTag) {
  const std::vector<AxisTagSize> axes = {{steps_label("N"), 1}, {steps_label("W"), 2}, {steps_label("W"), 3}};
  // The first of the two W axes wins.
  EXPECT_EQ(position_of_tag(axes, steps_label("W")), 1u);
  EXPECT_EQ(position_of_tag(axes, steps_label("H")), std::nullopt);
  EXPECT_EQ(position_of_tag(axes, steps_label_stride("W", 1)), std::nullopt);
}

}  // namespace
}  // namespace halcyte
