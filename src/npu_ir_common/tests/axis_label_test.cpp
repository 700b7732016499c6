/*
 * Pins down the axis labels and the small ordered containers built on them: label lists,
 * label-to-size maps, and the permutations and ranges derived from them. Order is significant
 * throughout, so many checks compare display texts such as "[8x3] NxC", which show labels, sizes
 * and order at once. Error texts are compared as well, and the tests keep apart two kinds of
 * failure: errors that are thrown and can be caught, and panics.
 */
#include "npu_ir_common/axis_label.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stand in halcyte and
// not in the unnamed namespace below. Failed comparisons then print the short texts.
void PrintTo(AxisLabel label_tag, std::ostream* os) { *os << label_tag.short_name(); }
void PrintTo(const AxisMap& map, std::ostream* os) { *os << display(map); }
void PrintTo(const AxisSizeMap& map, std::ostream* os) { *os << display(map); }

namespace {

using L = AxisLabel;

AxisTag label_tag(std::string_view text) { return AxisTag::make_label(AxisTagLabel(std::string(text))); }

// Display and fmt give the short name, debug the long one. The tables are indexed by position, so
// a label added or moved in the declaration must be added or moved here too.
TEST(AxisLabel, TextsOfEveryLabelInDeclarationOrder) {
  const char* short_names[] = {"W", "H", "C", "N", "G", "Wo", "Ho", "Co", "No", "Go"};
  const char* long_names[] = {"Width",      "Height",      "Channel",      "Batch",      "Group",
                              "WidthOuter", "HeightOuter", "ChannelOuter", "BatchOuter", "GroupOuter"};
  std::size_t i = 0;
  for (AxisLabel l : AxisLabel::iter()) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.index(), i);
    EXPECT_EQ(display(l), short_names[i]);
    EXPECT_EQ(debug(l), long_names[i]);
    EXPECT_EQ(fmt::format("{}", l), short_names[i]);
    ++i;
  }
  // Catches an iterator that stops early, which the checks inside the loop would miss.
  EXPECT_EQ(i, AxisLabel::COUNT);
}

TEST(AxisLabel, IterReportsTheLabelsLeft) {
  AxisLabelIter it = AxisLabel::iter();
  EXPECT_EQ(it.remaining(), 10u);
  EXPECT_EQ(it.next(), L::W);
  EXPECT_EQ(it.next(), L::H);
  EXPECT_EQ(it.next(), L::C);
  EXPECT_EQ(it.remaining(), 7u);
  // Skips N, G, Wo, Ho, Co and No, so the next call returns the tenth and last label.
  for (int k = 0; k < 6; ++k) it.next();
  EXPECT_EQ(it.next(), L::Go);
  EXPECT_EQ(it.remaining(), 0u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.remaining(), 0u);
}

// A bare H or C and the "/i" form name the plain label; "/o" names the outer one. Display is
// therefore not the inverse of from_str for G, which prints as "G" but reads back as Go.
TEST(AxisLabel, FromStrReadsShortNamesAndDerivedForms) {
  const std::vector<std::pair<std::string, AxisLabel>> cases = {
      {"W", L::W},
      {"H", L::H},
      {"H/i", L::H},
      {"C", L::C},
      {"C/i", L::C},
      {"N", L::N},
      {"Wo", L::Wo},
      {"Ho", L::Ho},
      {"H/o", L::Ho},
      {"Co", L::Co},
      {"C/o", L::Co},
      {"No", L::No},
      {"Go", L::Go},
      // The one-letter group text reads as the outer group label.
      {"G", L::Go},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AxisLabel::from_str(text), want);
  }
  // Every label but G reads back from its own display form.
  for (AxisLabel l : AxisLabel::iter()) {
    if (l != L::G) {
      EXPECT_EQ(AxisLabel::from_str(display(l)), l);
    }
  }
}

// Matching is exact: case counts and a leading space is not trimmed. The "/o" form is known for H
// and C but not for W or N.
TEST(AxisLabel, FromStrRejectsOtherTextsNamingThem) {
  for (const char* text : {"g", "W/o", "Wi", "", "h", "N/o", "HH", " H"}) {
    SCOPED_TRACE(text);
    EXPECT_ERROR_CHAIN(AxisLabel::from_str(text), std::string("Invalid axis string: ") + text);
  }
}

// The stride 7 has no effect on the label. A default tag is refused with the same error as an
// unknown text.
TEST(AxisLabel, FromTagReadsTheLabelTextIgnoringStride) {
  EXPECT_EQ(AxisLabel::from_tag(AxisTag::make_label_stride(AxisTagLabel::from_static("Ho"), 7)), L::Ho);
  EXPECT_EQ(AxisLabel::from_tag(label_tag("C/i")), L::C);
  EXPECT_ERROR_CHAIN(AxisLabel::from_tag(AxisTag()), "Invalid axis string: ");
}

TEST(AxisMap, InsertionOrderWithoutRepeats) {
  // The second N is skipped, so C ends up at position 2 and not 3.
  const AxisMap map = AxisMap::from_labels(std::vector<AxisLabel>{L::N, L::H, L::N, L::C});
  EXPECT_EQ(display(map), "[N,H,C]");
  EXPECT_EQ(map.position(L::C), 2u);
  EXPECT_EQ(map.position(L::W), std::nullopt);
  EXPECT_EQ(map[1], L::H);
  EXPECT_PANIC(map[3], "index out of bounds: the len is 3 but the index is 3");
  // Order matters for equality, not for same_labels.
  EXPECT_NE(map, (AxisMap{L::C, L::H, L::N}));
  EXPECT_TRUE(map.same_labels(AxisMap{L::C, L::H, L::N}));
  EXPECT_FALSE(map.same_labels(AxisMap{L::C, L::H}));
}

// Display uses short names in brackets without spaces, debug long names in braces.
TEST(AxisMap, TextForms) {
  EXPECT_EQ(display(NHWC), "[N,H,W,C]");
  EXPECT_EQ(debug(NHWC), "{Batch, Height, Width, Channel}");
  EXPECT_EQ(debug(AxisMap{L::N, L::C}, DebugForm::Pretty), "{\n    Batch,\n    Channel,\n}");
  EXPECT_EQ(display(AxisMap{}), "[]");
  EXPECT_EQ(debug(AxisMap{}), "{}");
  EXPECT_EQ(fmt::format("{}", NCHW), "[N,C,H,W]");
}

// Only the tag texts matter; sizes and strides are ignored. "H" and "H/i" read as the same label,
// so the repeated list shrinks to one entry.
TEST(AxisMap, FromStridedAxesReadsTagTexts) {
  const std::vector<AxisTagSizeStride> axes = {{label_tag("H/i"), 2, 3}, {label_tag("W"), 3, 1}};
  EXPECT_EQ(AxisMap::from_strided_axes(axes), (AxisMap{L::H, L::W}));
  const std::vector<AxisTagSizeStride> repeated = {{label_tag("H"), 2, 3}, {label_tag("H/i"), 3, 1}};
  EXPECT_EQ(AxisMap::from_strided_axes(repeated), (AxisMap{L::H}));
  EXPECT_EQ(AxisMap::from_strided_axes({}), AxisMap{});
  const std::vector<AxisTagSizeStride> unknown = {{label_tag("W"), 2, 1}, {label_tag("X"), 3, 1}};
  // An unknown text panics here, whereas AxisLabel::from_str reports the same message as an error.
  EXPECT_PANIC(AxisMap::from_strided_axes(unknown), "Invalid axis string: X");
  const std::vector<AxisTagSizeStride> untagged = {{AxisTag(), 2, 1}};
  EXPECT_PANIC(AxisMap::from_strided_axes(untagged), "Invalid axis string: ");
}

TEST(LabelOrders, FixedOrdersAndPositions) {
  EXPECT_EQ(display(NHWC), "[N,H,W,C]");
  EXPECT_EQ(display(NCHW), "[N,C,H,W]");
  EXPECT_EQ(display(CHWN), "[C,H,W,N]");
  EXPECT_EQ(NHWC_LABELS, 4u);
  EXPECT_EQ(display(LOWERED_FILTER_AXES), "[Ho,Go,Co,No,Wo,W]");
  // The filter order has the outer labels Ho, Co and No, which are distinct from the plain H, C
  // and N.
  for (AxisLabel absent : {L::H, L::C, L::N}) {
    EXPECT_FALSE(LOWERED_FILTER_AXES.contains(absent));
  }
  EXPECT_EQ(display(LOWERED_BIAS_AXES), "[Ho,Go,Wo,W,H,C]");
  // Compares addresses: both names must refer to one object, not to two equal lists.
  EXPECT_EQ(&LOWERED_BIAS_LABELS, &LOWERED_BIAS_AXES);
  EXPECT_EQ(LOWERED_BIAS_LABELS.position(L::W), 3u);
  EXPECT_EQ(LOWERED_BIAS_LABELS.position(L::H), 4u);
  EXPECT_EQ(LOWERED_BIAS_LABELS.position(L::Ho), 0u);
  EXPECT_EQ(LOWERED_BIAS_LABELS.position(L::Go), 1u);
}

// ---- AxisSizeMap ----

const AxisSizeMap NHWC_MAP{{L::N, 1}, {L::H, 224}, {L::W, 224}, {L::C, 3}};

TEST(AxisSizeMap, TextForms) {
  EXPECT_EQ(display(NHWC_MAP), "[1x224x224x3] NxHxWxC");
  EXPECT_EQ(debug(NHWC_MAP), "AxisSizeMap { inner: {Batch: 1, Height: 224, Width: 224, Channel: 3} }");
  EXPECT_EQ(debug(AxisSizeMap{{L::N, 1}, {L::Wo, 2}}, DebugForm::Pretty),
            "AxisSizeMap {\n    inner: {\n        Batch: 1,\n        WidthOuter: 2,\n    },\n}");
  // The space that separates sizes from labels stays even when there are no labels.
  EXPECT_EQ(display(AxisSizeMap{}), "[] ");
  EXPECT_EQ(debug(AxisSizeMap{}), "AxisSizeMap { inner: {} }");
  EXPECT_EQ(fmt::format("{}", AxisSizeMap{{L::Co, 7}}), "[7] Co");
}

// Inserting a label that is already present changes its size and keeps its place. The initializer
// list follows the same rule, so N stays first and takes the later size 8.
TEST(AxisSizeMap, InsertReplacesInPlaceAndRemoveKeepsOrder) {
  AxisSizeMap map{{L::N, 1}, {L::C, 3}, {L::N, 8}};
  EXPECT_EQ(display(map), "[8x3] NxC");
  map.insert(L::H, 5);
  map.insert(L::C, 4);
  EXPECT_EQ(display(map), "[8x4x5] NxCxH");
  EXPECT_TRUE(map.remove(L::C));
  EXPECT_FALSE(map.remove(L::C));
  EXPECT_EQ(display(map), "[8x5] NxH");
  // All ten labels fit.
  AxisSizeMap full;
  for (AxisLabel l : AxisLabel::iter()) full.insert(l, l.index());
  EXPECT_EQ(full.len(), 10u);
  EXPECT_EQ(full.label_at(AxisIndex{9}), L::Go);
}

// Labels and sizes are paired from the front until either list ends, and the rest is ignored
// without an error.
TEST(AxisSizeMap, BuildersFromListsTakeTheShorterLength) {
  EXPECT_EQ(AxisSizeMap::from_labels_and_sizes(NHWC, std::vector<std::uint64_t>{1, 224}),
            (AxisSizeMap{{L::N, 1}, {L::H, 224}}));
  EXPECT_EQ(AxisSizeMap::from_labels_and_sizes(AxisMap{L::C}, std::vector<std::uint64_t>{5, 6}),
            (AxisSizeMap{{L::C, 5}}));
  const std::vector<AxisLabel> nchw = {L::N, L::C, L::H, L::W};
  // The labels are reversed before pairing, the sizes are not: W, H, C take 5, 6, 7 and N is left
  // over. Cutting the labels to three first would give H, C, N instead.
  EXPECT_EQ(AxisSizeMap::from_reversed_labels_and_sizes(nchw, std::vector<std::uint64_t>{5, 6, 7}),
            (AxisSizeMap{{L::W, 5}, {L::H, 6}, {L::C, 7}}));
  EXPECT_EQ(AxisSizeMap::from_reversed_labels_and_sizes(std::vector<AxisLabel>{L::N, L::C},
                                                        std::vector<std::uint64_t>{5, 6, 7}),
            (AxisSizeMap{{L::C, 5}, {L::N, 6}}));
  EXPECT_EQ(AxisSizeMap::from_labels_and_sizes(AxisMap{}, {}), AxisSizeMap{});
}

TEST(AxisSizeMap, EqualityDependsOnOrder) {
  EXPECT_EQ((AxisSizeMap{{L::N, 1}, {L::H, 2}}), (AxisSizeMap{{L::N, 1}, {L::H, 2}}));
  EXPECT_NE((AxisSizeMap{{L::N, 1}, {L::H, 2}}), (AxisSizeMap{{L::H, 2}, {L::N, 1}}));
  EXPECT_NE((AxisSizeMap{{L::N, 1}, {L::H, 2}}), (AxisSizeMap{{L::N, 1}, {L::H, 3}}));
  EXPECT_NE((AxisSizeMap{{L::N, 1}}), (AxisSizeMap{{L::N, 1}, {L::H, 2}}));
}

// The wording depends on the lookup. get, get_mut and the named getters report just the axis,
// while size_of and axis_index also print the map. Lookups by position panic instead of throwing.
TEST(AxisSizeMap, LookupsAndTheirErrors) {
  const AxisSizeMap map{{L::N, 1}, {L::W, 2}};
  EXPECT_EQ(map.get(L::W), 2u);
  EXPECT_EQ(map.batch(), 1u);
  EXPECT_EQ(map.width(), 2u);
  EXPECT_EQ(map.size_of(L::N), 1u);
  EXPECT_EQ(map.axis_index(L::W), AxisIndex{1});
  EXPECT_EQ(map.size_at(AxisIndex{1}), 2u);
  EXPECT_EQ(map.label_at(AxisIndex{0}), L::N);
  EXPECT_ERROR_CHAIN(map.get(L::H), "axis H does not exist.");
  EXPECT_ERROR_CHAIN(map.height(), "axis H does not exist.");
  EXPECT_ERROR_CHAIN(map.channel(), "axis C does not exist.");
  EXPECT_ERROR_CHAIN(map.size_of(L::Ho), "HeightOuter does not exist in [1x2] NxW.");
  EXPECT_ERROR_CHAIN(map.axis_index(L::H), "Height does not exist in [1x2] NxW.");
  EXPECT_PANIC(map.size_at(AxisIndex{2}), "2 does not exist in [1x2] NxW.");
  EXPECT_PANIC(map.label_at(AxisIndex{2}), "index out of bounds: the len is 2 but the index is 2");

  // The shared map is const, so get_mut is tried on a copy.
  AxisSizeMap writable = map;
  writable.get_mut(L::W) = 9;
  EXPECT_EQ(display(writable), "[1x9] NxW");
  EXPECT_ERROR_CHAIN(writable.get_mut(L::C), "axis C does not exist.");
}

// The volume is the product of the sizes: 224 * 224 * 3 = 150528. An empty map gives the empty
// product 1, a zero size gives 0, and 2^32 * 2^32 = 2^64 does not fit in 64 bits and panics.
TEST(AxisSizeMap, ListsAndVolume) {
  EXPECT_EQ(NHWC_MAP.labels(), NHWC);
  EXPECT_EQ(NHWC_MAP.sizes(), (nd::Shape{1, 224, 224, 3}));
  EXPECT_EQ(NHWC_MAP.volume(), 150528u);
  EXPECT_EQ(AxisSizeMap{}.volume(), 1u);
  EXPECT_EQ((AxisSizeMap{{L::N, 0}, {L::C, 5}}).volume(), 0u);
  const std::uint64_t big = std::uint64_t{1} << 32;
  EXPECT_PANIC((AxisSizeMap{{L::N, big}, {L::C, big}}).volume(), "attempt to multiply with overflow");
}

// The target must name the map's labels exactly. A label that is absent is reported as missing; a
// target that is too short gets the message with both orders.
TEST(AxisSizeMap, Transposition) {
  const AxisSizeMap map{{L::N, 1}, {L::H, 2}};
  EXPECT_EQ(map.transposed(AxisMap{L::H, L::N}), (AxisSizeMap{{L::H, 2}, {L::N, 1}}));
  EXPECT_ERROR_CHAIN(map.transposed(AxisMap{L::H, L::C}), "axis C does not exist.");
  EXPECT_ERROR_CHAIN(map.transposed(AxisMap{L::H}), "[1x2] NxH cannot be transposed [H]");

  AxisSizeMap in_place = map;
  in_place.transpose_to(AxisMap{L::H, L::N});
  EXPECT_EQ(display(in_place), "[2x1] HxN");
  // A failed transposition leaves the map as it was.
  EXPECT_THROW(in_place.transpose_to(AxisMap{L::H, L::C}), TensorShapeError);
  EXPECT_EQ(display(in_place), "[2x1] HxN");
}

// The label list sets the order and the map supplies the sizes; map entries not asked for are left
// out.
TEST(AxisSizeMap, MapLookupBuilder) {
  EXPECT_EQ(AxisSizeMap::from_map_lookup(AxisMap{L::C, L::N}, NHWC_MAP), (AxisSizeMap{{L::C, 3}, {L::N, 1}}));
  EXPECT_ERROR_CHAIN(AxisSizeMap::from_map_lookup(AxisMap{L::C, L::Go}, NHWC_MAP), "axis Go does not exist.");
  EXPECT_EQ(AxisSizeMap::from_map_lookup(AxisMap{}, NHWC_MAP), AxisSizeMap{});
}

// Entries are paired by position, not looked up by label, so equal labels in a different order are
// a mismatch. The sizes give min(1, 2) = 1 and min(64, 32) = 32.
TEST(AxisSizeMap, MinimumPairsPositionByPosition) {
  EXPECT_EQ(AxisSizeMap::minimum(AxisSizeMap{{L::N, 1}, {L::C, 64}}, AxisSizeMap{{L::N, 2}, {L::C, 32}}),
            (AxisSizeMap{{L::N, 1}, {L::C, 32}}));
  EXPECT_ERROR_CHAIN(AxisSizeMap::minimum(AxisSizeMap{{L::N, 1}, {L::C, 64}}, AxisSizeMap{{L::C, 64}, {L::N, 1}}),
                     "invalid axis match");
  EXPECT_EQ(AxisSizeMap::minimum(AxisSizeMap{}, AxisSizeMap{}), AxisSizeMap{});
  // Maps of different length panic, with the two lengths as left and right.
  EXPECT_PANIC(AxisSizeMap::minimum(AxisSizeMap{{L::N, 1}}, AxisSizeMap{{L::N, 1}, {L::C, 2}}),
               "assertion failed: `(left == right)`\n  left: `1`,\n right: `2`");
  // A label mismatch before the shorter map ends is the error, not the stop.
  EXPECT_ERROR_CHAIN(AxisSizeMap::minimum(AxisSizeMap{{L::H, 1}}, AxisSizeMap{{L::N, 1}, {L::C, 2}}),
                     "invalid axis match");
}

// ---- permutations and ranges ----

TEST(AxesPermutation, PositionsOfTargetLabelsInCurrent) {
  // Entry i is the place in the first map of the second map's label i. For N, C, H, W looked up in
  // NHWC that is 0, 3, 1, 2.
  EXPECT_EQ(axes_permutation(NHWC, NCHW), (std::vector<std::uint64_t>{0, 3, 1, 2}));
  EXPECT_EQ(axes_permutation(NCHW, NHWC), (std::vector<std::uint64_t>{0, 2, 3, 1}));
  EXPECT_EQ(axes_permutation(AxisMap{}, AxisMap{}), std::vector<std::uint64_t>{});
  EXPECT_ERROR_CHAIN(axes_permutation(NHWC, AxisMap{L::N, L::H, L::W}),
                     "target axis_map([N,H,W,C]) is not compatible with [N,H,W].");
  // Equal length is not enough; the labels must match too.
  EXPECT_ERROR_CHAIN(axes_permutation(NHWC, AxisMap{L::N, L::H, L::W, L::G}),
                     "target axis_map([N,H,W,C]) is not compatible with [N,H,W,G].");
  EXPECT_EQ(label_positions(NHWC, NCHW), (std::vector<std::uint64_t>{0, 3, 1, 2}));
}

// The result follows the order of the ranges, not of the map: C comes first with axis 3, then H
// with axis 1.
TEST(LabeledRanges, BecomePositionalRangesOrTheFirstLookupError) {
  const AxisSizeMap map{{L::N, 1}, {L::H, 4}, {L::W, 4}, {L::C, 8}};
  const std::vector<LabeledRange> ranges = {{L::C, 0, 8}, {L::H, 1, 3}};
  EXPECT_EQ(labeled_ranges_to_axis_ranges(map, ranges),
            (std::vector<AxisIndexRange>{{0, 8, AxisIndex{3}, 1}, {1, 3, AxisIndex{1}, 1}}));
  EXPECT_TRUE(labeled_ranges_to_axis_ranges(map, {}).empty());
  // Both Go and G are absent, and the error names Go because it comes first in the list.
  const std::vector<LabeledRange> missing = {{L::C, 0, 8}, {L::Go, 0, 1}, {L::G, 0, 1}};
  EXPECT_ERROR_CHAIN(labeled_ranges_to_axis_ranges(map, missing), "GroupOuter does not exist in [1x4x4x8] NxHxWxC.");
}

}  // namespace
}  // namespace halcyte
