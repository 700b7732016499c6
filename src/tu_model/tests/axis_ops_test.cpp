/*
 * Checks the helpers that merge, look up, insert, remove, slice and size tagged axes, plus fetch
 * helpers that work on raw bytes and quantized values. The tests build a small input by hand,
 * apply a helper and compare the result with values written out in place. AxisSelector links the
 * merge, lookup and insert helpers: it can mean a position, a tag, the last axis or the end, and
 * each of them has its own answer to a selector that finds nothing. Stops are caught as text by
 * panic_text and recoverable errors by error_text, so the tests also pin down which of the two a
 * failure is.
 */
#include "tu_model/axis_ops.hpp"

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

TEST(MergeUntaggedRuns, MergesOnlyBetweenNamedAxes) {
  // Five contiguous axes: a full merge gives one axis; naming positions 1 and
  // 3 keeps them apart and leaves the single-axis runs as they are.
  const Projection five = projection({axis(2, 48), axis(2, 24), axis(2, 12), axis(3, 4), axis(4, 1)});
  Projection all = five;
  // Neighbours are contiguous when the outer stride equals the inner size times the inner stride.
  // Here 4 * 1 = 4, 3 * 4 = 12, 2 * 12 = 24 and 2 * 24 = 48, so the whole chain collapses into one
  // axis of 2 * 2 * 2 * 3 * 4 = 96.
  merge_untagged_runs(all, true, {});
  ASSERT_EQ(all.axes.size(), 1u);
  EXPECT_EQ(all.axes[0].size, 96u);

  Projection kept = five;
  // A named axis closes the run before it and stays out of the run after it, so positions 0, 2 and
  // 4 are left as runs of one.
  const AxisSelector named[] = {AxisSelector(std::uint64_t{1}), AxisSelector(std::uint64_t{3})};
  merge_untagged_runs(kept, true, named);
  EXPECT_EQ(kept, five);

  // Unit axes drop inside runs; the flag off keeps neighbours apart.
  Projection units = projection({axis(1, 100), axis(2, 4), axis(4, 1), axis(1, 7)});
  // 2 @ 4 and 4 @ 1 are contiguous and would become 8 @ 1, so the flag alone keeps them apart. The
  // unit axes go whatever their strides are.
  merge_untagged_runs(units, false, {});
  EXPECT_EQ(units, projection({axis(2, 4), axis(4, 1)}));

  // A selector that names nothing adds no boundary; End adds an empty run.
  Projection tagged = projection({axis(2, 4), axis(4, 1)});
  const AxisSelector none[] = {AxisSelector(label("Z")), AxisSelector(AxisSelector::End{})};
  merge_untagged_runs(tagged, true, none);
  EXPECT_EQ(tagged, projection({axis(8, 1)}));
}

TEST(AxisAt, ResolvesOrStops) {
  const Projection p = projection({axis(label("A"), 2, 12), axis(label("B"), 3, 4), axis(label("C"), 4, 1)});
  // NthFromLast counts from zero, so 1 is the axis before the last and 3 is already one too many
  // for three axes.
  EXPECT_EQ(axis_at(p, AxisSelector::Last{}).tag, label("C"));
  EXPECT_EQ(axis_at(p, AxisSelector::NthFromLast{1}).tag, label("B"));
  EXPECT_EQ(panic_text([&] { axis_at(p, AxisSelector::NthFromLast{3}); }), UNWRAP_NONE);
  // End resolves to position 3, the axis count, and fails only when that position is indexed. A
  // selector that resolves to no position fails earlier, with UNWRAP_NONE.
  EXPECT_EQ(panic_text([&] { axis_at(p, AxisSelector::End{}); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(panic_text([&] { axis_at(p, AxisSelector(label("Q"))); }), UNWRAP_NONE);
  // The optional lookup gives nothing where axis_at stops.
  EXPECT_EQ(find_axis(p.axes.span(), AxisSelector::NthFromLast{1})->tag, label("B"));
  EXPECT_EQ(find_axis(p.axes.span(), AxisSelector::End{}), nullptr);
  EXPECT_EQ(find_axis(p.axes.span(), AxisSelector(label("Q"))), nullptr);
}

TEST(InsertLabeledAxis, InsertsBroadcastAxisAtSelector) {
  // Two axes carry B so that the tag case shows the first carrier deciding the position. The
  // offset is nonzero so that a change to it would be noticed.
  const Projection p = projection({axis(label("A"), 2, 12), axis(label("B"), 3, 4), axis(label("B"), 4, 1)}, 5);
  struct Case {
    const char* name;
    AxisSelector selector;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"index 0", AxisSelector(std::uint64_t{0}), 0},
      {"index past the end appends", AxisSelector(std::uint64_t{7}), 3},
      {"index equal to the count appends", AxisSelector(std::uint64_t{3}), 3},
      {"end appends", AxisSelector(AxisSelector::End{}), 3},
      {"tag before the first carrier", AxisSelector(label("B")), 1},
      {"unknown tag appends", AxisSelector(label("Q")), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projection q = p;
    insert_labeled_axis(q, c.selector, 9, "tile_axis");
    ASSERT_EQ(q.axes.size(), 4u);
    EXPECT_EQ(q.axes[c.at].tag, label("tile_axis"));
    EXPECT_EQ(q.axes[c.at].size, 9u);
    // With stride 0 the 9 steps along the new axis read the same element, so the data is repeated
    // and the offset can stay as it was.
    EXPECT_EQ(q.axes[c.at].stride, 0);
    EXPECT_EQ(q.offset, 5);
  }
}

TEST(TagFilters, RemoveInterleaveAndAxesWithTags) {
  // Only the plain "interleave" label is removed. The same name with a stride, a positional
  // selector and a longer name that merely starts alike must stay, in their order.
  std::vector<AxisSelector> selectors{AxisSelector(label("interleave")), AxisSelector(label_stride("interleave", 2)),
                                      AxisSelector(AxisSelector::Last{}), AxisSelector(label("interleaveX"))};
  remove_interleave_tags(selectors);
  EXPECT_EQ(selectors,
            (std::vector<AxisSelector>{AxisSelector(label_stride("interleave", 2)), AxisSelector(AxisSelector::Last{}),
                                       AxisSelector(label("interleaveX"))}));

  TaggedAxes axes;
  axes.push_back({label("x"), 2});
  axes.push_back({label_stride("x", 4), 3});
  axes.push_back({label("y"), 4});
  axes.push_back({label("x"), 5});
  // A plain label does not match the strided tag of the same name, so sizes 2 and 5 go while 3 and
  // 4 keep their order.
  const AxisTag drop[] = {label("x")};
  remove_axes_with_tags(axes, drop);
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0].size, 3u);
  EXPECT_EQ(axes[1].size, 4u);
  remove_axes_with_tags(axes, {});
  EXPECT_EQ(axes.size(), 2u);
}

TEST(FetchSupport, MisalignedStridesAndVolumes) {
  const Projection p = projection({axis(2, 64), axis(3, 32), axis(4, 1), axis(5, 16)});
  // The result is the rest of the list from the first axis whose stride is not a multiple of 16.
  // 64 and 32 pass and 1 does not, so 5 @ 16 comes along although its own stride is aligned.
  const auto rest = first_misaligned_stride_axes(p.axes.span(), 16);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].stride, 1);
  EXPECT_EQ(rest[1].stride, 16);
  EXPECT_EQ(panic_text([&] { first_misaligned_stride_axes(p.axes.span(), 0); }), REMAINDER_BY_ZERO);
  // The smallest 64-bit value divided by -1 has no 64-bit quotient, so the remainder must stop
  // with its own message.
  const Projection min = projection({axis(2, std::numeric_limits<std::int64_t>::min())});
  EXPECT_EQ(panic_text([&] { first_misaligned_stride_axes(min.axes.span(), -1); }),
            "attempt to calculate the remainder with overflow");

  // The last argument is a starting factor multiplied by the sizes from the given position on: 4 *
  // 5 = 20 from position 2. A position past the end multiplies nothing and returns the factor.
  EXPECT_EQ(axes_volume_from(p.axes.span(), 0, 3), 3u * 120u);
  EXPECT_EQ(axes_volume_from(p.axes.span(), 2, 1), 20u);
  EXPECT_EQ(axes_volume_from(p.axes.span(), 9, 7), 7u);
  EXPECT_EQ(axes_volume_from({}, 0, 7), 7u);
}

TEST(FetchSupport, TableLookupExpand) {
  const std::uint8_t table[] = {10, 11, 20, 21};
  // Keys are little-endian: the bytes 1, 0 form key 1, which picks the second two-byte entry, 20
  // and 21.
  const std::uint8_t keys2[] = {1, 0, 0, 0};
  EXPECT_EQ(table_lookup_expand(keys2, 2, table, 2), (std::vector<std::uint8_t>{20, 21, 10, 11}));
  const std::uint8_t keys1[] = {3, 0};
  EXPECT_EQ(table_lookup_expand(keys1, 1, table, 1), (std::vector<std::uint8_t>{21, 10}));
  EXPECT_TRUE(table_lookup_expand(keys1, 1, table, 0).empty());
  // Key 2 with two-byte entries starts at byte 2 * 2 = 4, just past the four-byte table.
  const std::uint8_t past[] = {2};
  EXPECT_EQ(panic_text([&] { table_lookup_expand(past, 1, table, 2); }),
            "index out of bounds: the len is 4 but the index is 4");
}

TEST(FetchSupport, DequantizeFetched) {
  const std::int32_t zps[] = {5, 7};
  const std::int8_t v8[] = {10, 10, 10, 10};
  // start 3, group 2: j = 1, 0, 0, 1.
  EXPECT_EQ(dequantize_fetched<std::int8_t>(v8, 3, 2, zps), (std::vector<std::int32_t>{3, 5, 5, 3}));
  // The result is widened before the subtraction: -32768 - 5 = -32773 does not fit in 16 bits.
  const std::int16_t v16[] = {-32768};
  EXPECT_EQ(dequantize_fetched<std::int16_t>(v16, 0, 1, zps), (std::vector<std::int32_t>{-32773}));
  const i4 v4[] = {i4{-8}, i4{7}};
  EXPECT_EQ(dequantize_fetched<i4>(v4, 0, 1, zps), (std::vector<std::int32_t>{-13, 0}));
  // The zero point index does not wrap to the table's length. The first element already needs j =
  // 1, so a table of one entry stops.
  const std::int32_t one[] = {5};
  EXPECT_EQ(panic_text([&] { dequantize_fetched<std::int8_t>(v8, 3, 2, one); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(panic_text([&] { dequantize_fetched<std::int8_t>(v8, 0, 0, zps); }), DIVIDE_BY_ZERO);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(SliceByTaggedRanges, SlicesTheFirstAxisWithTheTag) {
  using tu_test::label;
  // C is both an in-slice and a tail tag: the in-slice axis is sliced.
  const BufferShape shape{TaggedShape{{label("P"), 1}}, TaggedShape{{label("C"), 4}}, TaggedShape{{label("C"), 3}}, 1};
  std::vector<float> values(12);
  for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i);
  Tensor t(shape, ElementKind::Float32);
  t.buffer = Buffer::from_vec(values);
  Tensor same = t;
  slice_by_tagged_ranges(same, {}, shape);
  EXPECT_EQ(same.buffer.as_slice<float>()[11], 11.0f);
  // Rows 1 and 2 remain, which are the values 3 to 8.
  const TaggedRange ranges[] = {{label("C"), 1, 2}};
  slice_by_tagged_ranges(t, ranges, shape);
  const auto got = t.buffer.as_slice<float>();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], 3.0f);
  EXPECT_EQ(got[5], 8.0f);
  const TaggedRange missing[] = {{label("Q"), 0, 1}};
  EXPECT_EQ(tu_test::panic_text([&] { slice_by_tagged_ranges(t, missing, shape); }), UNWRAP_NONE);
  // Ranges are handled in order: the oversized C range raises a recoverable error before the
  // unknown Q could stop the program.
  const TaggedRange too_long[] = {{label("C"), 0, 9}, {label("Q"), 0, 1}};
  EXPECT_EQ(tu_test::error_text([&] { slice_by_tagged_ranges(t, too_long, shape); }),
            "sliced size must be smaller or equal to original size");
}

TEST(StridedAxesToTagSizes, TakeAndSkip) {
  const Projection p = projection({axis(label("A"), 2, 8), axis(label("B"), 4, 1)});
  // Take keeps the first n axes and skip keeps those after them, so together they split the list.
  // Strides are dropped and only tags and sizes remain.
  EXPECT_EQ(strided_axes_to_tag_sizes_take(p.axes.span(), 1), (TaggedShape{{label("A"), 2}}));
  EXPECT_EQ(strided_axes_to_tag_sizes_skip(p.axes.span(), 1), (TaggedShape{{label("B"), 4}}));
  EXPECT_EQ(strided_axes_to_tag_sizes_skip(p.axes.span(), 2), TaggedShape{});
}

}  // namespace
}  // namespace halcyte
