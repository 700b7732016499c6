/*
 * Checks how a StridedShape is built, walked, searched, rearranged, scaled to bytes and turned
 * into sequencer parameters or text. Offsets are the common thread: a shape yields base plus index
 * times stride for its elements in row-major order, and write_bytes puts its input at such
 * positions. Broken preconditions mostly panic, while TensorShapeError and IsaError are thrown for
 * failures that callers may catch. An axis that cannot be split is reported by an empty result.
 */
#include "npu_ir_common/halcops.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte::halcops {
namespace {

using shape_fixtures::projection;
using shape_fixtures::tag;

// Drains the sequence, so it must only be given finite shapes of modest volume.
std::vector<std::uint64_t> all(OffsetSequence seq) {
  std::vector<std::uint64_t> out;
  while (auto v = seq.next()) out.push_back(*v);
  return out;
}

std::vector<std::int64_t> halcops_strides(const StridedShape& s) {
  std::vector<std::int64_t> out;
  for (const auto& a : s) out.push_back(a.stride);
  return out;
}

TEST(HalcopsConstruction, RowMajorForms) {
  const std::vector<std::uint64_t> none;
  EXPECT_EQ(StridedShape::contiguous(none), StridedShape{});
  // No axes means a single element, not none, so the sequence yields the base offset once.
  EXPECT_EQ(all(StridedShape::contiguous(none).offsets()), std::vector<std::uint64_t>{0});

  const std::vector<std::uint64_t> sizes{2, 3, 4};
  EXPECT_EQ(StridedShape::contiguous(sizes), projection({{"None", 2, 12}, {"None", 3, 4}, {"None", 4, 1}}));
  // Row-major strides multiply the sizes further in, so a zero size makes the strides outside it
  // zero: 0 * 4 = 0 for the first axis. No offset is produced, because one axis has no index.
  const std::vector<std::uint64_t> with_zero{2, 0, 4};
  const StridedShape empty = StridedShape::contiguous(with_zero);
  EXPECT_EQ(halcops_strides(empty), (std::vector<std::int64_t>{0, 4, 1}));
  EXPECT_TRUE(all(empty.offsets()).empty());

  // A tag's own stride does not change the axis stride.
  const TaggedShape tagged{{tag("C"), 8}, {tag("W_5"), 3}};
  EXPECT_EQ(StridedShape::from_tagged(tagged), projection({{"C", 8, 3}, {"W_5", 3, 1}}));

  const AxisSizeMap map{{AxisLabel::N, 1}, {AxisLabel::H, 4}, {AxisLabel::W, 5}, {AxisLabel::C, 3}};
  EXPECT_EQ(StridedShape::from_axis_size_map(map), projection({{"N", 1, 60}, {"H", 4, 15}, {"W", 5, 3}, {"C", 3, 1}}));
}

TEST(HalcopsConstruction, CreateReplacesTagsOrRefusesAnotherCount) {
  const StridedShape base = projection({{"None", 2, 3}, {"None", 3, 1}}, 7);
  // Sizes, strides and the offset 7 come from the base and only the tags are replaced. The number
  // of tags must equal the number of axes.
  const StridedShape tagged = StridedShape::create(base, {tag("H"), tag("W")});
  EXPECT_EQ(tagged, projection({{"H", 2, 3}, {"W", 3, 1}}, 7));
  try {
    StridedShape::create(base, {tag("H"), tag("W"), tag("C")});
    FAIL() << "expected an error";
  } catch (const TensorShapeError& e) {
    EXPECT_EQ(e.message(), "expected 2 tag(s) but got 3 tag(s)");
  }
}

TEST(HalcopsOffsets, RowMajorWithSignedStrides) {
  struct Case {
    const char* name;
    StridedShape shape;
    std::vector<std::uint64_t> offsets;
  };
  // Offsets are computed as signed values but returned unsigned, so a base of -1 comes out as 2^64
  // - 1 and the next element as 0. A stride of 0 repeats the same offsets.
  const std::vector<Case> cases = {
      {"two axes", projection({{"None", 2, 10}, {"None", 3, 1}}, 5), {5, 6, 7, 15, 16, 17}},
      {"negative stride", projection({{"None", 3, -2}}, 4), {4, 2, 0}},
      {"no axes", projection({}, 9), {9}},
      {"broadcast", projection({{"None", 2, 0}, {"None", 2, 1}}), {0, 1, 0, 1}},
      {"negative offset wraps", projection({{"None", 2, 1}}, -1), {~std::uint64_t{0}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all(c.shape.offsets()), c.offsets);
  }
}

TEST(HalcopsOffsets, TableReplacesOneAxis) {
  const StridedShape s = projection({{"None", 2, 10}, {"None", 3, 1}});
  // The table entry takes the place of index times stride on the chosen axis: the second row gives
  // 10 + 7, 10 + 0 and 10 + 9. With End no axis is replaced and the table is ignored.
  EXPECT_EQ(all(s.offsets_with_table(AxisSelector(1), {7, 0, 9})), (std::vector<std::uint64_t>{7, 0, 9, 17, 10, 19}));
  EXPECT_EQ(all(s.offsets_with_table(AxisSelector::End{}, {7, 0, 9})),
            (std::vector<std::uint64_t>{0, 1, 2, 10, 11, 12}));
  EXPECT_PANIC(s.offsets_with_table(AxisSelector(2), {7, 0, 9}), "assertion failed: selector resolves");

  // A short table fails only when iteration reaches past it.
  OffsetSequence seq = projection({{"None", 4, 1}}).offsets_with_table(AxisSelector(0), {3, 2, 1});
  EXPECT_EQ(seq.next(), 3u);
  // nth(1) skips the entry 2 and returns 1, which uses up the three table entries while the axis
  // still has a fourth index.
  EXPECT_EQ(seq.nth(1), 1u);
  EXPECT_PANIC(seq.next(), "index out of bounds: the len is 3 but the index is 3");
}

TEST(HalcopsOffsets, AdvanceReportsWhatIsLeft) {
  OffsetSequence seq = projection({{"None", 3, 1}}).offsets();
  // The return value is the number of steps that could not be taken, so 0 means that the full
  // advance succeeded.
  EXPECT_EQ(seq.advance_by(2), 0u);
  EXPECT_EQ(seq.next(), 2u);
  EXPECT_EQ(seq.advance_by(4), 4u);
  EXPECT_EQ(seq.nth(0), std::nullopt);
}

TEST(HalcopsLookups, LabelsKeysAndPositions) {
  const StridedShape s = projection({{"N", 1, 60}, {"H_2", 4, 15}, {"None", 5, 3}, {"C", 3, 1}});
  // A label finds H_2, but a tag must match exactly, stride included. axis_index panics on a miss,
  // whereas position returns an empty optional.
  EXPECT_EQ(s.axis_by_label(AxisLabel::H).size,
            4u);  // a LabelStride matches by text
  EXPECT_PANIC(s.axis_by_label(AxisLabel::W), "assertion failed: axis W exists");
  EXPECT_EQ(s.axis_index(tag("C")), 3u);
  EXPECT_EQ(s.axis_index(AxisTagSizeStride{tag("N"), 9, 9}),
            0u);  // an axis of another shape: its tag
  EXPECT_EQ(s.axis_index(2), 2u);
  EXPECT_PANIC(s.axis_index(4), "assertion failed: axis exists");
  EXPECT_PANIC(s.axis_index(tag("H")),
               "assertion failed: axis exists");  // H_2 is not H
  EXPECT_PANIC(s.axis_index(AxisSelector::End{}), "assertion failed: axis exists");
  EXPECT_EQ(s.position(tag("None")), 2u);
  EXPECT_EQ(s.position(tag("G")), std::nullopt);
}

TEST(HalcopsRearrange, PermuteByTagsOrIndices) {
  StridedShape s = projection({{"N", 1, 60}, {"H", 4, 15}, {"W", 5, 3}, {"C", 3, 1}}, 2);
  const std::vector<AxisKey> nchw{tag("N"), tag("C"), tag("H"), tag("W")};
  s.permute(nchw);
  EXPECT_EQ(s, projection({{"N", 1, 60}, {"C", 3, 1}, {"H", 4, 15}, {"W", 5, 3}}, 2));
  // Entry i names the old axis that moves to place i. From N C H W, the list 0, 2, 3, 1 restores N
  // H W C. The offset stays, since reordering axes moves no element.
  const std::vector<AxisKey> back{0, 2, 3, 1};
  s.permute(back);
  EXPECT_EQ(s, projection({{"N", 1, 60}, {"H", 4, 15}, {"W", 5, 3}, {"C", 3, 1}}, 2));
  const std::vector<AxisKey> short_list{0, 1, 2};
  EXPECT_PANIC(s.permute(short_list), "the length of permutation should be 4.");
}

TEST(HalcopsRearrange, SplitAxis) {
  StridedShape s = projection({{"H", 2, 12}, {"C", 12, 1}});
  // The argument is the inner size: 12 splits into an outer 3 with stride 4 * 1 and an inner 4
  // that keeps stride 1. The same elements are reached in the same order.
  auto parts = s.split_axis(AxisLabel::C, 4);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(display(*parts->outer), "C/o=3:4");
  EXPECT_EQ(display(*parts->inner), "C/i=4:1");
  EXPECT_EQ(s, projection({{"H", 2, 12}, {"C/o", 3, 4}, {"C/i", 4, 1}}));

  const StridedShape before = s;
  EXPECT_FALSE(s.split_axis(AxisLabel::H, 5).has_value());  // 5 does not divide 2
  EXPECT_FALSE(s.split_axis(AxisLabel::G, 1).has_value());
  EXPECT_FALSE(s.split_axis(std::uint64_t{3}, 1).has_value());
  EXPECT_FALSE(projection({}).split_axis(AxisSelector(AxisSelector::Last{}), 1).has_value());
  EXPECT_EQ(s, before);
  // End is a misuse and panics, unlike the misses above, which return nothing and leave the shape
  // as it was.
  EXPECT_PANIC(s.split_axis(AxisSelector(AxisSelector::End{}), 1), "assertion failed: the split axis is not the end");

  // A LabelStride tag keeps its label and scales its stride outside.
  StridedShape w = projection({{"W_2", 8, 1}});
  w.split_axis(AxisSelector(AxisSelector::Last{}), 4);
  EXPECT_EQ(w, projection({{"W_8", 2, 4}, {"W_2", 4, 1}}));
}

TEST(HalcopsRearrange, ApplyAxisOperations) {
  StridedShape s = projection({{"None", 4, 6}, {"None", 6, 1}});
  // Operations run in order on the shape left by the previous one. The pad grows axis 1 from 6 to
  // 8 without touching strides, so the outer stride stays 6; the split then turns {4, 6} into {2,
  // 12} and {2, 6}.
  s.apply_axis_operations({{AxisOperation::Pad{1, 2}, AxisOperation::Split{0, 2}}});
  EXPECT_EQ(s, projection({{"None", 2, 12}, {"None", 2, 6}, {"None", 8, 1}}));
  // A split that does not divide does nothing.
  s.apply_axis_operations({{AxisOperation::Split{2, 3}, AxisOperation::Permute{{2, 0, 1}}}});
  EXPECT_EQ(s, projection({{"None", 8, 1}, {"None", 2, 12}, {"None", 2, 6}}));

  EXPECT_PANIC(s.apply_axis_operations({{AxisOperation::Pad{3, 1}}}), "assertion failed: axis < self.ndim()");
  EXPECT_PANIC(s.apply_axis_operations({{AxisOperation::Permute{{0, 1}}}}), "the length of permutation should be 3.");
  // Only pads, splits and permutations can be expressed by changing sizes and strides in place
  // here; a tile is refused.
  EXPECT_PANIC(s.apply_axis_operations({{AxisOperation::Tile{0, 2}}}),
               "internal error: entered unreachable code: axis operation not "
               "applicable to a strided shape");
}

TEST(HalcopsBytes, ScalingToBytes) {
  struct Case {
    const char* name;
    StridedShape in;
    std::uint64_t bits;
    StridedShape out;
  };
  // From 8 bits upwards, strides and offset are multiplied by the element bytes and a byte axis is
  // added inside: 32 bits turn offset 6 into 24 and append {4, 1}. With 4 bits they are halved
  // instead and the innermost size shrinks from 8 to 4 with no new axis. Halving rounds toward
  // zero, so -3 becomes -1.
  const std::vector<Case> cases = {
      {"32 bits", projection({{"None", 2, 3}, {"None", 3, 1}}, 6), 32,
       projection({{"None", 2, 12}, {"None", 3, 4}, {"None", 4, 1}}, 24)},
      {"4 bits", projection({{"None", 2, 8}, {"None", 8, 1}}, 8), 4, projection({{"None", 2, 4}, {"None", 4, 1}}, 4)},
      {"negative stride and offset", projection({{"None", 3, -3}}, -6), 16,
       projection({{"None", 3, -6}, {"None", 2, 1}}, -12)},
      {"4 bits truncates toward zero", projection({{"None", 3, -3}, {"None", 2, 1}}, -3), 4,
       projection({{"None", 3, -1}, {"None", 1, 1}}, -1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StridedShape s = c.in;
    s.scale_to_bytes(c.bits);
    EXPECT_EQ(s, c.out);
  }
  StridedShape odd = projection({{"None", 7, 1}}, 8);
  EXPECT_PANIC(odd.scale_to_bytes(4), "assertion failed: size * bits % 8 == 0");
  StridedShape none;
  EXPECT_PANIC(none.scale_to_bytes(4), "assertion failed: innermost axis exists");
  EXPECT_PANIC(none.scale_to_bytes(12), "assertion failed: bits % 8 == 0");

  StridedShape s = projection({{"None", 2, 3}, {"None", 3, 1}}, 5);
  // strides_to_bytes leaves the offset at 5, whereas append_unit_axis below scales it too, from 5
  // to 10. Mixing them up would shift the base.
  s.strides_to_bytes(ElementType(ElementKind::Bfloat16));
  EXPECT_EQ(s, projection({{"None", 2, 6}, {"None", 3, 2}}, 5));
  s.to_bytes(ElementType(ElementKind::Int8));
  EXPECT_EQ(s, projection({{"None", 2, 6}, {"None", 3, 2}, {"None", 1, 1}}, 5));

  StridedShape u = projection({{"None", 3, 1}}, 5);
  u.append_unit_axis(2);
  EXPECT_EQ(u, projection({{"None", 3, 2}, {"None", 2, 1}}, 10));
  EXPECT_PANIC(u.append_unit_axis(std::uint64_t{1} << 63), "assertion failed: n fits i64");
}

TEST(HalcopsWrite, BytesGoToTheOffsets) {
  const std::vector<std::uint8_t> four{1, 2, 3, 4};
  std::vector<std::uint8_t> dest(8, 0);
  projection({{"None", 2, 2}, {"None", 2, 1}}).write_bytes(four, dest);
  EXPECT_EQ(dest, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));

  dest.assign(8, 0);
  try {
    // The fourth offset is 8, one past the 8-byte destination. Writing is not undone on failure,
    // so callers that catch the error find the first three bytes in place.
    projection({{"None", 2, 2}, {"None", 2, 1}}, 5).write_bytes(four, dest);
    ADD_FAILURE() << "expected an error";
  } catch (const TensorShapeError& e) {
    EXPECT_EQ(e.message(), "failed to write whole buffer");
  }
  EXPECT_EQ(dest, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 2, 3}));  // the bytes before stay

  dest.assign(8, 0);
  try {
    // The first offset wraps to a huge unsigned value, which gets its own message, and nothing is
    // written.
    projection({{"None", 2, 1}}, -1).write_bytes(std::vector<std::uint8_t>{1, 2}, dest);
    ADD_FAILURE() << "expected an error";
  } catch (const TensorShapeError& e) {
    EXPECT_EQ(e.message(), "invalid write position");
  }
  EXPECT_EQ(dest, std::vector<std::uint8_t>(8, 0));

  projection({}, 3).write_bytes(std::vector<std::uint8_t>{9}, dest);
  EXPECT_EQ(dest[3], 9);
  EXPECT_PANIC(projection({{"None", 2, 2}, {"None", 2, 1}}).write_bytes(std::vector<std::uint8_t>{1, 2, 3}, dest),
               "assertion failed: bytes.len() == self.volume()");
  EXPECT_PANIC(projection({{"None", 2, 1}}).write_bytes(std::vector<std::uint8_t>{1, 2, 3}, dest),
               "assertion failed: bytes.len() == self.volume()");
}

TEST(HalcopsAddress, ParamsInnermostFirst) {
  // The hardware order is the reverse of the shape's: the innermost axis comes first. Unused
  // entries get limit 1 and stride 0, so they repeat nothing and add nothing to the address.
  const AddressParams p = projection({{"None", 2, 60}, {"None", 3, -4}, {"None", 4, 1}}, 7).to_address_params();
  EXPECT_EQ(p.limits, (std::array<Limit, SEQUENCER_ENTRIES>{4, 3, 2, 1, 1, 1, 1, 1}));
  EXPECT_EQ(p.strides.strides, (std::array<std::int32_t, SEQUENCER_ENTRIES>{1, -4, 60, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.strides.base, 7u);

  EXPECT_EQ(projection({}, 0xFFFFFFFF).to_address_params().strides.base, 0xFFFFFFFFu);
  struct Case {
    const char* name;
    StridedShape shape;
    std::string error;
  };
  StridedShape nine;
  for (int i = 0; i < 9; ++i) nine.axes.push_back({AxisTag(), 1, 1});
  // The base must fit an unsigned 32-bit value and strides a signed one, so 2^32, -1 and a stride
  // of 2^31 all throw. Unit axes take up entries as well, which makes nine of them too many for
  // the eight available.
  const std::vector<Case> cases = {
      {"offset past 32 bits", projection({}, std::int64_t{1} << 32), "out of range integral type conversion attempted"},
      {"negative offset", projection({}, -1), "out of range integral type conversion attempted"},
      {"nine axes", nine, "insufficient sequencer entries: required 9"},
      {"stride past 32 bits", projection({{"None", 2, std::int64_t{1} << 31}}),
       "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.shape.to_address_params();
      ADD_FAILURE() << "expected an error";
    } catch (const IsaError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(HalcopsText, ProjectionForms) {
  const StridedShape s = projection({{"H", 4, 8}, {"W", 2, -1}}, -3);
  // Debug gives one line of tag=size:stride, while display draws a table with a row each for tags,
  // sizes and strides.
  EXPECT_EQ(debug(s), "base: -3, [H=4:8, W=2:-1]");
  EXPECT_EQ(display(s),
            "base: -3\n"
            "┌───┬────┐\n"
            "│ H │  W │\n"
            "├───┼────┤\n"
            "│ 4 │  2 │\n"
            "├───┼────┤\n"
            "│ 8 │ -1 │\n"
            "└───┴────┘");
  EXPECT_EQ(debug(StridedShape{}), "base: 0, []");
}

}  // namespace
}  // namespace halcyte::halcops
