/*
 * Checks the edits and text forms of TaggedShape, an ordered list of axes that each pair a tag
 * with a size. Most tests walk a table: a row's input is copied, edited once, and the result
 * compared as display text, which covers tags, sizes and axis order together. Edits that may be
 * refused with an error run through apply, which turns the error into an Outcome and checks that
 * the shape did not change. Misuse that panics is checked outside the tables, often with another
 * look at the shape.
 */
#include "npu_ir_common/shape_tagged.hpp"

#include <cctype>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using shape_fixtures::tag;

// Axes keep the order of the list and repeated tags stay separate, so W=3 followed by W=4 gives
// two axes; the lookup test relies on that.
TaggedShape shape(std::initializer_list<std::pair<const char*, std::uint64_t>> axes) {
  TaggedShape s;
  for (const auto& [t, size] : axes) s.axes_mut().push_back({tag(t), size});
  return s;
}

// Either the shape's display form after the edit or the error text; the
// shape must be unchanged after an error.
struct Outcome {
  std::string shape;
  // Empty on success; SplitByAlignment reads it to tell an accepted edit from a refused one.
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // GoogleTest finds this through argument-dependent lookup and prints both strings when a
  // comparison fails.
  friend void PrintTo(const Outcome& o, std::ostream* os) { *os << o.shape << " / " << o.error; }
};

template <typename Edit>
Outcome apply(TaggedShape s, Edit edit) {
  // The shape arrives by value, so the table row keeps its input; this second copy is the
  // yardstick for a refused edit.
  const TaggedShape before = s;
  try {
    edit(s);
    return {display(s), ""};
  } catch (const TensorShapeError& e) {
    EXPECT_EQ(s, before) << "an error must leave the shape unchanged";
    return {display(s), e.message()};
  }
}

TEST(TaggedShape, TextForms) {
  const TaggedShape s = shape({{"N", 1}, {"C/o", 3}, {"C/i", 2}});
  EXPECT_EQ(display(s), "[N=1, C/o=3, C/i=2]");
  EXPECT_EQ(debug(s), "TaggedShape([N=1, C/o=3, C/i=2])");
  // A column is as wide as its longer cell, and the shorter one is centred: the size 3 sits in the
  // middle under C/o.
  EXPECT_EQ(debug(s, DebugForm::Pretty),
            "┌───┬─────┬─────┐\n"
            "│ N │ C/o │ C/i │\n"
            "├───┼─────┼─────┤\n"
            "│ 1 │  3  │  2  │\n"
            "└───┴─────┴─────┘");
  EXPECT_EQ(display(shape({{"None", 4}, {"0_1", 2}})), "[None=4, 0_1=2]");
  EXPECT_EQ(display(TaggedShape()), "[]");
  EXPECT_EQ(debug(TaggedShape()), "TaggedShape([])");
  // With no axes the table still has its five lines, each reduced to the two outer border
  // characters.
  EXPECT_EQ(debug(TaggedShape(), DebugForm::Pretty), "┌┐\n││\n├┤\n││\n└┘");
}

TEST(TaggedShape, VolumeTagsAndLookup) {
  const TaggedShape s = shape({{"N", 2}, {"W", 3}, {"W", 4}});
  EXPECT_EQ(s.ndim(), 3u);
  EXPECT_EQ(s.volume(), 24u);
  // The empty product is 1, so a shape without axes holds one element rather than none.
  EXPECT_EQ(TaggedShape().volume(), 1u);
  EXPECT_EQ(s.tags(), (std::vector<AxisTag>{tag("N"), tag("W"), tag("W")}));
  ASSERT_NE(s.axis_by_tag(tag("W")), nullptr);
  // With two W axes the lookup returns the first, of size 3, and not the one of size 4.
  EXPECT_EQ(s.axis_by_tag(tag("W"))->size, 3u);
  EXPECT_EQ(s.axis_by_tag(tag("H")), nullptr);
  // 2^33 times 2^33 is 2^66, which does not fit 64 bits; the product has to panic instead of
  // wrapping to 0.
  const std::uint64_t big = std::uint64_t{1} << 33;
  EXPECT_PANIC(shape({{"A", big}, {"B", big}}).volume(), "attempt to multiply with overflow");
}

TEST(TaggedShape, Split) {
  struct Case {
    TaggedShape input;
    std::uint64_t axis;
    std::uint64_t inner;
    Outcome want;
  };
  const std::string invalid_nc6 = "is not valid on shape(TaggedShape([N=1, C=6]))";
  // A split needs an existing axis and an inner size that divides it: 6 by 2 gives outer 3 and
  // inner 2, while 6 by 4 is refused. A positional tag carries a stride, and the outer part's
  // stride is multiplied by the inner size, so 0_1 becomes 0_2 and 0_1. Size 0 is divisible by 3
  // and gives an outer axis of 0.
  const Case cases[] = {
      {shape({{"N", 1}, {"C", 6}}), 1, 2, {"[N=1, C/o=3, C/i=2]", ""}},
      {shape({{"N", 1}, {"C", 6}}), 1, 4, {"[N=1, C=6]", "split (axis_index: 1, inner_size: 4) " + invalid_nc6}},
      {shape({{"N", 1}, {"C", 6}}), 2, 2, {"[N=1, C=6]", "split (axis_index: 2, inner_size: 2) " + invalid_nc6}},
      // Past the end even k = 0 is the error, not a stop.
      {shape({{"N", 1}, {"C", 6}}), 7, 0, {"[N=1, C=6]", "split (axis_index: 7, inner_size: 0) " + invalid_nc6}},
      {shape({{"0_1", 6}}), 0, 2, {"[0_2=3, 0_1=2]", ""}},
      {shape({{"None", 6}}), 0, 2, {"[None=3, None=2]", ""}},
      {shape({{"C", 6}}), 0, 6, {"[C/o=1, C/i=6]", ""}},
      {shape({{"C", 0}}), 0, 3, {"[C/o=0, C/i=3]", ""}},
      {TaggedShape(), 0, 1, {"[]", "split (axis_index: 0, inner_size: 1) is not valid on shape(TaggedShape([]))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} by {}", display(c.input), c.axis, c.inner));
    EXPECT_EQ(apply(c.input, [&](TaggedShape& s) { s.split(c.axis, c.inner); }), c.want);
  }
  TaggedShape s = shape({{"C", 6}});
  // On an axis that exists, an inner size of 0 is a panic, unlike the refused row above where the
  // axis index is past the end.
  EXPECT_PANIC(s.split(0, 0), "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(display(s), "[C=6]");
}

TEST(TaggedShape, SplitCeilPadsTheAxis) {
  struct Case {
    TaggedShape input;
    std::uint64_t axis;
    std::uint64_t inner;
    const char* want;
    // The padded volume, or 0 where the product does not fit 64 bits and must not be computed.
    std::uint64_t volume;
  };
  // The outer size is rounded up, so 5 by 2 gives 3 blocks of 2 and the volume grows from 5 to 6.
  // In the last row 2^64 - 1 by 2 gives 2^63 blocks; computing that as (size + inner - 1) / inner
  // would overflow in the addition.
  const Case cases[] = {
      {shape({{"W", 5}}), 0, 2, "[W/o=3, W/i=2]", 6},
      {shape({{"W", 3}}), 0, 4, "[W/o=1, W/i=4]", 4},
      {shape({{"N", 2}, {"W", 8}}), 1, 4, "[N=2, W/o=2, W/i=4]", 16},
      {shape({{"W_3", 5}}), 0, 2, "[W_6=3, W_3=2]", 6},
      {shape({{"W", ~std::uint64_t{0}}}), 0, 2, "[W/o=9223372036854775808, W/i=2]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TaggedShape s = c.input;
    s.split_ceil(c.axis, c.inner);
    EXPECT_EQ(display(s), c.want);
    if (c.volume != 0) {
      EXPECT_EQ(s.volume(), c.volume);
    }
  }
  TaggedShape s = shape({{"W", 5}});
  // Here an axis past the end panics, whereas split reports it as an error.
  EXPECT_PANIC(s.split_ceil(1, 2), "index out of bounds: the len is 1 but the index is 1");
  EXPECT_PANIC(s.split_ceil(0, 0), "attempt to divide by zero");
  EXPECT_EQ(display(s), "[W=5]");
}

TEST(TaggedShape, SplitByAlignment) {
  struct Case {
    TaggedShape input;
    std::uint64_t alignment;
    // Index of the first axis of the aligned tail; it is compared only when the edit succeeds.
    std::uint64_t position;
    Outcome want;
  };
  // Axes are taken from the end until their product is a multiple of the alignment. For [H=4, W=3]
  // and 6, W alone gives 3, H and W give 12, which is 2 blocks, so H splits into 2 and 2 and the
  // tail H/i, W has volume 6. A product equal to the alignment needs no split. [C=3, W=4] also
  // reaches 12, but C=3 cannot be divided by the 2 blocks.
  const Case cases[] = {
      {shape({{"N", 2}, {"H", 3}, {"W", 8}}), 4, 3, {"[N=2, H=3, W/o=2, W/i=4]", ""}},
      {shape({{"N", 2}, {"H", 3}, {"W", 8}}), 24, 1, {"[N=2, H=3, W=8]", ""}},
      {shape({{"N", 2}, {"H", 3}, {"W", 8}}), 8, 2, {"[N=2, H=3, W=8]", ""}},
      {shape({{"H", 4}, {"W", 3}}), 6, 1, {"[H/o=2, H/i=2, W=3]", ""}},
      {shape({{"C", 3}, {"W", 4}}), 6, 0, {"[C=3, W=4]", "can't perform split_by_alignment"}},
      {shape({{"H", 3}, {"W", 6}}), 4, 0, {"[H=3, W=6]", "can't find axis aligned to 4"}},
      {TaggedShape(), 4, 0, {"[]", "can't find axis aligned to 4"}},
      {TaggedShape(), 0, 0, {"[]", "can't find axis aligned to 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} by {}", display(c.input), c.alignment));
    std::uint64_t position = 0;
    EXPECT_EQ(apply(c.input, [&](TaggedShape& s) { position = s.split_by_alignment(c.alignment); }), c.want);
    if (c.want.error.empty()) {
      EXPECT_EQ(position, c.position);
    }
  }
  TaggedShape s = shape({{"W", 4}});
  // An empty shape reports an error for alignment 0, since there is no axis to test; with one axis
  // the zero divisor panics.
  EXPECT_PANIC(s.split_by_alignment(0), "attempt to calculate the remainder with a divisor of zero");
  // An aligned range holding a zero-sized axis has no whole number of blocks.
  TaggedShape zero = shape({{"H", 3}, {"W", 0}});
  EXPECT_PANIC(zero.split_by_alignment(4), "attempt to calculate the remainder with a divisor of zero");
}

TEST(TaggedShape, MergeRanges) {
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    const char* want;
  };
  // The range is half open and becomes one axis holding the product of its sizes. An empty range
  // has product 1, so it inserts X=1 at that position, and 3..3 appends it at the end.
  const Case cases[] = {
      {1, 3, "[N=2, X=12]"},          {1, 1, "[N=2, X=1, H=3, W=4]"}, {0, 3, "[X=24]"},
      {3, 3, "[N=2, H=3, W=4, X=1]"}, {0, 1, "[X=2, H=3, W=4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TaggedShape s = shape({{"N", 2}, {"H", 3}, {"W", 4}});
    s.merge(c.start, c.end, tag("X"));
    EXPECT_EQ(display(s), c.want);
  }
  TaggedShape s = shape({{"N", 2}, {"H", 3}, {"W", 4}});
  EXPECT_PANIC(s.merge(2, 1, tag("X")), "slice index starts at 2 but ends at 1");
  EXPECT_PANIC(s.merge(1, 4, tag("X")), "range end index 4 out of range for slice of length 3");
  // Both bounds are checked before the edit, so neither panic leaves a partly merged shape.
  EXPECT_EQ(display(s), "[N=2, H=3, W=4]");
}

TEST(TaggedShape, MergeAll) {
  struct Case {
    TaggedShape input;
    bool retag_single;
    const char* want;
  };
  // A single axis keeps its own tag unless retag_single is set. An empty shape stays empty under
  // both flags, although its volume is 1.
  const Case cases[] = {
      {shape({{"W", 4}}), false, "[W=4]"},
      {shape({{"W", 4}}), true, "[X=4]"},
      {TaggedShape(), false, "[]"},
      {TaggedShape(), true, "[]"},
      {shape({{"N", 2}, {"W", 4}}), false, "[X=8]"},
      {shape({{"N", 2}, {"W", 4}}), true, "[X=8]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", display(c.input), c.retag_single));
    TaggedShape s = c.input;
    s.merge_all(tag("X"), c.retag_single);
    EXPECT_EQ(display(s), c.want);
  }
}

TEST(TaggedShape, RemoveAxisTakesTheFirstEqualTag) {
  TaggedShape s = shape({{"C_2", 5}, {"N", 1}, {"C_1", 3}, {"N", 7}});
  s.remove_axis(tag("N"));
  EXPECT_EQ(display(s), "[C_2=5, C_1=3, N=7]");
  s.remove_axis(tag("C_1"));
  EXPECT_EQ(display(s), "[C_2=5, N=7]");
  // Tags match as a whole: neither another stride, C_3, nor the bare label C finds C_2, and a
  // default tag finds nothing either.
  EXPECT_ERROR_CHAIN(s.remove_axis(tag("C_3")), "invalid index");
  EXPECT_ERROR_CHAIN(s.remove_axis(tag("C")), "invalid index");
  EXPECT_ERROR_CHAIN(s.remove_axis(AxisTag()), "invalid index");
  EXPECT_EQ(display(s), "[C_2=5, N=7]");
}

TEST(TaggedShape, MergeAdjacentJoinsPiecesOfOneAxis) {
  struct Case {
    TaggedShape input;
    const char* want;
  };
  // Positional neighbours join when the outer stride equals inner stride times inner size: 0_2=3
  // and 0_1=2 give 0_1=6, since 2 is 1 * 2. C_4 and C_1=2 stay apart because 4 is not 2. Equal
  // tags without a stride join directly, while C/o and C/i are different labels and stay.
  const Case cases[] = {
      {shape({{"0_2", 3}, {"0_1", 2}}), "[0_1=6]"},
      {shape({{"C_4", 3}, {"C_1", 2}}), "[C_4=3, C_1=2]"},
      {shape({{"C", 2}, {"C", 3}}), "[C=6]"},
      {shape({{"C/o", 3}, {"C/i", 2}}), "[C/o=3, C/i=2]"},
      {shape({{"None", 2}, {"None", 3}}), "[None=6]"},
      {shape({{"C", 2}, {"C_1", 3}}), "[C=2, C_1=3]"},
      {shape({{"None", 2}, {"C", 3}}), "[None=2, C=3]"},
      {shape({{"H", 2}, {"C", 3}}), "[H=2, C=3]"},
      // Runs of three, and a run that follows an unmerged axis.
      {shape({{"0_6", 2}, {"0_2", 3}, {"0_1", 2}}), "[0_1=12]"},
      {shape({{"N", 5}, {"C", 2}, {"C", 3}, {"C", 4}}), "[N=5, C=24]"},
      {TaggedShape(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display(c.input));
    TaggedShape s = c.input;
    s.merge_adjacent();
    EXPECT_EQ(display(s), c.want);
  }
}

TEST(TaggedShape, CopiesOwnTheirLabelTexts) {
  TaggedShape original = shape({{"C", 6}});
  // The split builds the texts C/o and C/i at run time, so the tags compared below are not
  // literals that could be shared for good.
  original.split(0, 2);
  TaggedShape copy = original;
  const auto& source_tag = std::get<AxisTag::Label>(original.axes()[0].tag.variant()).inner;
  const auto& copied_tag = std::get<AxisTag::Label>(copy.axes()[0].tag.variant()).inner;
  EXPECT_FALSE(copied_tag.is_borrowed());
  // Different addresses show that the copy has its own characters and does not depend on the
  // lifetime of the original's tags.
  EXPECT_NE(copied_tag.str().data(), source_tag.str().data());
  original.merge_all(tag("X"), true);
  EXPECT_EQ(display(copy), "[C/o=3, C/i=2]");
}

}  // namespace
}  // namespace halcyte
