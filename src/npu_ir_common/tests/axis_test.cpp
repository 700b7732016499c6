/*
 * Pins down how tagged tensor axes behave, from label text up to whole lists of axes. A label
 * names an axis, a tag wraps a label with or without a stride of its own, and the sized types add
 * an element count and, in one case, a memory stride. Splits, slides and merges work in place: the
 * axis they are called on or handed shrinks or grows, so the tests check both the result and what
 * remains in that argument. Most tests walk a table of cases, with SCOPED_TRACE naming the failing
 * row. Expected panics are matched by message, which also fixes the order of the checks.
 */
#include "npu_ir_common/axis.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {

// Readable failure output.
void PrintTo(const AxisTag& tag, std::ostream* os) { *os << debug(tag); }
// These overloads sit outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup in the namespace of the printed type. Inside the unnamed namespace
// they would not be found. A sized axis prints in display form, such as W/i=8:-2 for size 8 and
// stride -2.
void PrintTo(const AxisTagSizeStride& axis, std::ostream* os) { *os << display(axis); }

namespace {

// The text goes through a std::string, so these labels are owned. That does not disturb
// comparisons with labels made by from_static, because equality looks at the text alone.
AxisTag label(std::string_view text) { return AxisTag::make_label(AxisTagLabel(std::string(text))); }
AxisTag label_stride(std::string_view text, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel(std::string(text)), stride);
}
AxisTagSizeStride axis(AxisTag tag, std::uint64_t size, std::int64_t stride) { return {std::move(tag), size, stride}; }

constexpr const char* ZERO_SIZE_SPLIT = "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`";
constexpr const char* UNWRAP_TRY_FROM = "called `Result::unwrap()` on an `Err` value: TryFromIntError(())";
// The smallest unsigned value that has no int64_t counterpart. The tests use it to reach failed
// signed conversions, and to make products wrap: 2^63 times 2 is 2^64, which is 0 in 64 bits.
constexpr std::uint64_t TWO_63 = std::uint64_t{1} << 63;

TEST(AxisTagLabel, StorageFormIsKeptByClonesButIgnoredByComparison) {
  const AxisTagLabel borrowed = AxisTagLabel::from_static("C/o");
  const AxisTagLabel owned(std::string("C/o"));
  EXPECT_TRUE(borrowed.is_borrowed());
  EXPECT_FALSE(owned.is_borrowed());
  const AxisTagLabel borrowed_copy = borrowed;
  EXPECT_TRUE(borrowed_copy.is_borrowed());
  // Equal data pointers show that the copy still views the same literal. Comparing only the text
  // would pass even if the copy had duplicated it.
  EXPECT_EQ(borrowed_copy.str().data(), borrowed.str().data());
  const AxisTagLabel owned_copy = owned;
  EXPECT_FALSE(owned_copy.is_borrowed());
  EXPECT_NE(owned_copy.str().data(), owned.str().data());
  EXPECT_EQ(borrowed, owned);
  EXPECT_EQ(AxisTag::make_label(borrowed), AxisTag::make_label(owned));
  // Derived labels are owned even when the source is borrowed.
  EXPECT_FALSE(borrowed.base().is_borrowed());
  EXPECT_EQ(borrowed.base().str(), "C");
}

// The base is the text before the first slash. cmp_base is a strict less-than on bases, so it is
// false for equal ones. merges_with wants equal bases without a plus sign. is_prefix_of compares
// whole slash-separated parts, so C/o is a prefix of C/o/i but not of C/of.
TEST(AxisTagLabel, BaseOrderMergeAndPrefixRules) {
  struct Case {
    const char* a;
    const char* b;
    bool cmp_base;
    bool merges_with;
    bool is_prefix_of;
  };
  // The row with byte 0xff against a expects false from cmp_base, so bytes must compare as
  // unsigned; as a signed char, 0xff would be -1 and sort first. The C+D row shows that a label
  // holding a plus sign neither merges with nor is a prefix of even itself.
  const Case cases[] = {
      {"C", "C/o/i", false, true, true},   {"C", "C", false, true, true},    {"C/o", "C", false, true, false},
      {"C/o", "C/i", false, true, false},  {"C", "Co", true, false, false},  {"Co", "C", false, false, false},
      {"C/o", "Co/i", true, false, false}, {"H", "W", true, false, false},   {"W", "H", false, false, false},
      {"C+D", "C+D", false, false, false}, {"C", "C+D", true, false, false}, {"C/o", "C/o/i", false, true, true},
      {"", "C", true, false, false},       {"C/", "C//", false, true, true}, {"C/o", "C/of", false, true, false},
      {"\xff", "a", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    const AxisTagLabel a = AxisTagLabel::from_static(c.a);
    const AxisTagLabel b = AxisTagLabel::from_static(c.b);
    EXPECT_EQ(AxisTagLabel::cmp_base(a, b), c.cmp_base);
    EXPECT_EQ(AxisTagLabel::merges_with(a, b), c.merges_with);
    EXPECT_EQ(AxisTagLabel::is_prefix_of(a, b), c.is_prefix_of);
  }
}

TEST(AxisTagLabel, StableSortByBaseKeepsInputOrderOfEqualBases) {
  std::vector<std::pair<AxisTagLabel, int>> pairs = {
      {AxisTagLabel::from_static("W/i"), 0}, {AxisTagLabel::from_static("C/o"), 1},
      {AxisTagLabel::from_static("W/o"), 2}, {AxisTagLabel::from_static("C/i"), 3},
      {AxisTagLabel::from_static("Co"), 4},  {AxisTagLabel::from_static("C"), 5},
  };
  // cmp_base treats C/o, C/i and C as equivalent, so only a stable sort keeps them in input order
  // 1, 3, 5. Co has a longer base and follows as 4, then the two W labels as 0 and 2. A plain
  // std::sort could return the equal ones in another order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return AxisTagLabel::cmp_base(x.first, y.first); });
  std::vector<int> order;
  for (const auto& p : pairs) order.push_back(p.second);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 4, 0, 2}));
}

// An untagged axis and an empty label both read as an empty string through label_str, so label()
// returning null is what tells them apart. stride() has no value for a plain label, which differs
// from a stride of 0.
TEST(AxisTag, Accessors) {
  EXPECT_EQ(AxisTag().label_str(), "");
  EXPECT_EQ(AxisTag().label(), nullptr);
  EXPECT_EQ(AxisTag().stride(), std::nullopt);
  EXPECT_EQ(label("C").label_str(), "C");
  EXPECT_EQ(label("C").stride(), std::nullopt);
  EXPECT_EQ(label_stride("C/o", 7).label()->str(), "C/o");
  EXPECT_EQ(label_stride("C/o", 7).stride(), 7u);
}

// same_label ignores the stride number but not the kind of tag. C with stride 1 and C with stride
// 2 share a label, while plain C and C with stride 1 do not, although their text is the same.
TEST(AxisTag, EqualityAndSameLabel) {
  struct Case {
    AxisTag a;
    AxisTag b;
    bool equal;
    bool same_label;
  };
  const Case cases[] = {
      {AxisTag(), AxisTag(), true, true},
      {label("C"), label("C"), true, true},
      {label("C"), label("C/o"), false, false},
      {label_stride("C", 1), label_stride("C", 2), false, true},
      {label_stride("C", 2), label_stride("C", 2), true, true},
      {label("C"), label_stride("C", 1), false, false},
      {AxisTag(), label(""), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug(c.a) + " / " + debug(c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a.same_label(c.b), c.same_label);
  }
}

TEST(AxisTag, Derivations) {
  struct Case {
    const char* name;
    AxisTag source;
    std::optional<AxisTag> got;
    std::optional<AxisTag> want;
  };
  // Splitting a strided tag by k multiplies the outer stride by k and keeps the inner one: stride
  // 2 split by 4 gives 8 and 2. The text gains no suffix, unlike a plain label, which becomes C/o
  // and C/i. The tag stride wraps instead of panicking, so 2^63 split by 2 gives 0. with_stride
  // cuts a plain label down to its base, C/o to C, but leaves the text of a strided one alone.
  const Case cases[] = {
      {"split outer", label("C"), label("C").split_tags(4).first, label("C/o")},
      {"split inner", label("C"), label("C").split_tags(4).second, label("C/i")},
      {"split outer stride", {}, label_stride("C", 2).split_tags(4).first, label_stride("C", 8)},
      {"split inner stride", {}, label_stride("C", 2).split_tags(4).second, label_stride("C", 2)},
      {"split stride wraps", {}, label_stride("C", TWO_63).split_tags(2).first, label_stride("C", 0)},
      {"split none", {}, AxisTag().split_tags(4).first, AxisTag()},
      {"stacked suffix", {}, label("C/o").split_tags(2).second, label("C/o/i")},
      {"f suffix", {}, label("W").with_f_suffix(), label("W/f")},
      {"w suffix", {}, label("W").with_w_suffix(), label("W/w")},
      {"f suffix stride", {}, label_stride("W", 3).with_f_suffix(), label_stride("W/f", 3)},
      {"w suffix stride", {}, label_stride("W", 3).with_w_suffix(), label_stride("W/w", 3)},
      {"f suffix none", {}, AxisTag().with_f_suffix(), std::nullopt},
      {"w suffix none", {}, AxisTag().with_w_suffix(), std::nullopt},
      {"with stride label", {}, label("C/o").with_stride(5), label_stride("C", 5)},
      {"with stride label stride", {}, label_stride("C/o", 2).with_stride(5), label_stride("C/o", 5)},
      {"with stride none", {}, AxisTag().with_stride(5), std::nullopt},
      {"base label", {}, label("C/o/i").base(), label("C")},
      {"base label stride", {}, label_stride("C/o/i", 7).base(), label_stride("C", 1)},
      {"base none", {}, AxisTag().base(), AxisTag()},
      {"merge labels", {}, AxisTag::merge(label("C/o"), label("C/i")), label("C/o+C/i")},
      {"merge strides", {}, AxisTag::merge(label_stride("C", 8), label_stride("C", 2)), label_stride("C", 2)},
      {"merge strides other text", {}, AxisTag::merge(label_stride("C", 8), label_stride("D", 2)), std::nullopt},
      {"merge none", {}, AxisTag::merge(AxisTag(), AxisTag()), AxisTag()},
      {"merge mixed", {}, AxisTag::merge(label("C"), label_stride("C", 1)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(AxisTag, WithStrideKeepsStorageOfLabelStrideText) {
  const AxisTag tag = AxisTag::make_label_stride(AxisTagLabel::from_static("C/o"), 2);
  EXPECT_TRUE(tag.with_stride(5)->label()->is_borrowed());
  // A plain label passes through its base on the way to a strided tag, and a derived label is
  // owned, so the borrowed storage is lost here. The strided tag above keeps its text and with it
  // the storage form.
  EXPECT_FALSE(AxisTag::make_label(AxisTagLabel::from_static("C/o")).with_stride(5)->label()->is_borrowed());
}

// The relation has a direction: the left tag is the pattern. A plain label accepts plain and
// strided tags whose parts begin with its own, while a strided tag accepts only strided ones and
// ignores the numbers, so C with stride 1 matches C/i with stride 9. Untagged axes and merged
// labels match nothing here, not even themselves.
TEST(AxisTag, Matches) {
  struct Case {
    AxisTag a;
    AxisTag b;
    bool matches;
  };
  const Case cases[] = {
      {label("C"), label_stride("C/o", 2), true},
      {label("C"), label("C/o/i"), true},
      {label("C"), label("C"), true},
      {label("C/o"), label("C"), false},
      {label("C"), label("Co"), false},
      {label_stride("C", 1), label("C"), false},
      {label_stride("C", 1), label_stride("C/i", 9), true},
      {label("C+D"), label("C+D"), false},
      {label("C"), label("C+D"), false},
      {AxisTag(), AxisTag(), false},
      {label("C"), AxisTag(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug(c.a) + " / " + debug(c.b));
    EXPECT_EQ(c.a.matches(c.b), c.matches);
  }
}

TEST(AxisTag, RandomLabelsAreTenAlphanumericsWithStrideOne) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const AxisTag tag = AxisTag::random();
    // A fatal assertion, because the checks after it read the stride and the text of this kind of
    // tag.
    ASSERT_TRUE(tag.is_label_stride());
    EXPECT_EQ(tag.stride(), 1u);
    const std::string_view text = tag.label_str();
    ASSERT_EQ(text.size(), 10u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << text;
    // The view points into tag, which dies at the end of this pass, so the set has to store its
    // own copy of the characters.
    seen.emplace(text);
  }
  // Ten characters out of 62 give about 8 * 10^17 texts, so with an even draw a repeat among 200
  // is practically impossible. A failure here means the generator repeats itself, not bad luck.
  EXPECT_EQ(seen.size(), 200u);
}

// Guards against a generator that starts from the same state in each thread, which would hand both
// threads the same first label. Each thread writes only its own string, and both joins come before
// the strings are read.
TEST(AxisTag, RandomLabelsDifferAcrossThreads) {
  std::string a, b;
  std::thread t1([&] { a = std::string(AxisTag::random().label_str()); });
  std::thread t2([&] { b = std::string(AxisTag::random().label_str()); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

TEST(AxisTextForms, DisplayAndDebug) {
  struct Case {
    std::string got;
    const char* want;
  };
  // The debug form must escape quotes, backslashes and newlines in the label, as the third row
  // shows. A strided tag joins its stride with an underscore, so a sized axis can read C_4=3:12,
  // where 4 belongs to the tag, 3 is the size and 12 the memory stride. AxisIndex 200 must print
  // as a number, neither as a character nor as -56.
  const Case cases[] = {
      {display(AxisTagLabel::from_static("C/o")), "C/o"},
      {debug(AxisTagLabel::from_static("C/o")), "AxisTagLabel { inner: \"C/o\" }"},
      {debug(AxisTagLabel::from_static("a\"b\\c\nd")), "AxisTagLabel { inner: \"a\\\"b\\\\c\\nd\" }"},
      {display(AxisTag()), "None"},
      {debug(AxisTag()), "None"},
      {display(label("C")), "C"},
      {debug(label("C")), "Label { inner: AxisTagLabel { inner: \"C\" } }"},
      {display(label_stride("C", 4)), "C_4"},
      {debug(label_stride("C", 4)), "LabelStride { label: AxisTagLabel { inner: \"C\" }, stride: 4 }"},
      {display(axis(label("W/i"), 8, -2)), "W/i=8:-2"},
      {display(axis(label_stride("C", 4), 3, 12)), "C_4=3:12"},
      {display(AxisTagSizeStride::broadcast(5)), "None=5:0"},
      {fmt::format("{}", axis(label("W/i"), 8, -2)), "W/i=8:-2"},
      {fmt::format("{}", label_stride("C", 4)), "C_4"},
      {display(AxisIndex{3}), "3"},
      {debug(AxisIndex{3}), "AxisIndex(3)"},
      {fmt::format("{}", AxisIndex{200}), "200"},
      {debug(TileAxisPos(TileAxisPos::WithInnerAxis{label("C")})),
       "WithInnerAxis { tag: Label { inner: AxisTagLabel { inner: \"C\" } } }"},
      {debug(TileAxisPos(TileAxisPos::InnerMostTail{})), "InnerMostTail"},
      {debug(TileAxisPos(TileAxisPos::InnerMostInSlice{})), "InnerMostInSlice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Slicing sets the size to end - begin and returns begin * stride, the distance to the first kept
// element. Tag and stride stay. For 1..=4 on size 5 and stride 3 that is size 4 and offset 3. An
// empty range such as 2..2 is legal and gives size 0 with offset 6.
TEST(AxisTagSizeStride, SliceNarrowsAndReturnsOffset) {
  struct Case {
    AxisRange range;
    std::uint64_t size;
    std::int64_t offset;
  };
  const Case cases[] = {
      {{1, 5, false}, 4, 3}, {{1, 4, true}, 4, 3}, {{0, 5, false}, 5, 0}, {{4, 4, true}, 1, 12}, {{2, 2, false}, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}{}", c.range.start, c.range.inclusive ? "=" : "", c.range.end));
    AxisTagSizeStride a = axis(label("W"), 5, 3);
    EXPECT_EQ(a.slice(c.range), c.offset);
    EXPECT_EQ(a, axis(label("W"), c.size, 3));
  }
  // The offset is signed: starting at 3 with stride -2 moves back by 6 elements.
  AxisTagSizeStride negative = axis(label("W"), 5, -2);
  EXPECT_EQ(negative.slice({3, 5, false}), -6);
}

TEST(AxisTagSizeStride, SliceOutsideTheAxisStops) {
  struct Case {
    AxisRange range;
    std::uint64_t size;
    const char* message;
  };
  // The range 5..6 on size 5 breaks both bounds and reports begin, so begin is checked first. An
  // inclusive end of 2^64 - 1 has no 64-bit successor and must still be refused. In the last row
  // the range itself fits the axis, and the stop comes from turning a begin of 2^63 into a signed
  // number.
  const Case cases[] = {
      {{0, 0, false}, 5, "assertion failed: end != 0 && end <= self.size()"},
      {{5, 6, false}, 5, "assertion failed: begin < self.size()"},
      {{0, 6, false}, 5, "assertion failed: end != 0 && end <= self.size()"},
      {{0, 5, true}, 5, "assertion failed: end != 0 && end <= self.size()"},
      {{0, UINT64_MAX, true}, 5, "assertion failed: end != 0 && end <= self.size()"},
      {{0, 1, false}, 0, "assertion failed: begin < self.size()"},
      {{3, 2, false}, 5, "assertion failed: begin <= end"},
      {{TWO_63, TWO_63 + 1, false}, UINT64_MAX, UNWRAP_TRY_FROM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    AxisTagSizeStride a = axis(label("W"), c.size, 1);
    EXPECT_PANIC(a.slice(c.range), c.message);
  }
}

// split(k) leaves the inner part in the axis, with size k and the old stride, and returns the
// outer part with size / k and stride * k. Size 12 split by 4 therefore gives an outer axis of 3
// with stride 4. A factor that leaves a remainder, such as 5, returns nothing and changes nothing.
TEST(AxisTagSizeStride, Split) {
  AxisTagSizeStride a = axis(label("C"), 12, 1);
  EXPECT_EQ(a.split(4), axis(label("C/o"), 3, 4));
  EXPECT_EQ(a, axis(label("C/i"), 4, 1));

  AxisTagSizeStride b = axis(label("C"), 12, 1);
  EXPECT_EQ(b.split(5), std::nullopt);
  EXPECT_EQ(b, axis(label("C"), 12, 1));

  AxisTagSizeStride c = axis(label_stride("C", 2), 12, 1);
  // Two strides grow independently here: the tag stride goes from 2 to 8 and the memory stride
  // from 1 to 4, each multiplied by the factor 4.
  EXPECT_EQ(c.split(4), axis(label_stride("C", 8), 3, 4));
  EXPECT_EQ(c, axis(label_stride("C", 2), 4, 1));

  AxisTagSizeStride d = axis(AxisTag(), 6, -3);
  EXPECT_EQ(d.split(2), axis(AxisTag(), 3, -6));
  EXPECT_EQ(d, axis(AxisTag(), 2, -3));

  // A factor that divides the size but is no signed value gives no axis.
  AxisTagSizeStride e = axis(label("C"), TWO_63, 1);
  EXPECT_EQ(e.split(TWO_63), std::nullopt);
  EXPECT_EQ(e, axis(label("C"), TWO_63, 1));
}

// split_ceil rounds the outer size up instead of refusing: 10 by 4 gives an outer size of 3, so
// the two parts span 12 positions, more than the axis had. coarsen computes the same outer size
// and stride but keeps only that part, in place and under the original tag.
TEST(AxisTagSizeStride, SplitCeilAndCoarsen) {
  AxisTagSizeStride a = axis(label("W"), 10, 3);
  EXPECT_EQ(a.split_ceil(4), axis(label("W/o"), 3, 12));
  EXPECT_EQ(a, axis(label("W/i"), 4, 3));

  AxisTagSizeStride exact = axis(label("W"), 8, 1);
  EXPECT_EQ(exact.split_ceil(4), axis(label("W/o"), 2, 4));

  // No wrap near 2^64 when rounding up.
  AxisTagSizeStride huge = axis(AxisTag(), UINT64_MAX, 1);
  // The common form (size + k - 1) / k would first wrap 2^64 - 1 + 1 to 0 and answer 0. The true
  // quotient rounded up is 2^63.
  EXPECT_EQ(huge.split_ceil(2).size, TWO_63);

  AxisTagSizeStride b = axis(label("W"), 10, 3);
  b.coarsen(4);
  EXPECT_EQ(b, axis(label("W"), 3, 12));
  AxisTagSizeStride c = axis(label("W"), UINT64_MAX, 1);
  c.coarsen(2);
  EXPECT_EQ(c.size, TWO_63);
}

TEST(AxisTagSizeStride, SplitFailuresStopInTheirOrder) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int64_t stride;
    std::uint64_t k;
    int op;  // 0 split, 1 split_ceil, 2 coarsen
    const char* message;
  };
  // The two zero size rows also pass a factor of 0 and still expect the size assertion, so the
  // size is checked before the factor. For a factor of 0, split reports a remainder error and the
  // rounding forms a division error, because split tests divisibility first. The overflow rows
  // double a stride already at the edge of the signed range.
  const Case cases[] = {
      {"split zero size", 0, 1, 0, 0, ZERO_SIZE_SPLIT},
      {"split zero factor", 4, 1, 0, 0, "attempt to calculate the remainder with a divisor of zero"},
      {"split stride overflow", 4, INT64_MAX, 2, 0, "attempt to multiply with overflow"},
      {"split_ceil zero size", 0, 1, 0, 1, ZERO_SIZE_SPLIT},
      {"split_ceil zero factor", 4, 1, 0, 1, "attempt to divide by zero"},
      {"split_ceil huge factor", 4, 1, TWO_63, 1, UNWRAP_TRY_FROM},
      {"coarsen huge factor", 4, 1, TWO_63, 2, UNWRAP_TRY_FROM},
      {"coarsen zero factor", 4, 1, 0, 2, "attempt to divide by zero"},
      {"coarsen stride overflow", 4, INT64_MIN, 2, 2, "attempt to multiply with overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AxisTagSizeStride a = axis(label("C"), c.size, c.stride);
    switch (c.op) {
      case 0: EXPECT_PANIC(a.split(c.k), c.message); break;
      case 1: EXPECT_PANIC(a.split_ceil(c.k), c.message); break;
      default: EXPECT_PANIC(a.coarsen(c.k), c.message); break;
    }
    // Nothing changed before the stop.
    EXPECT_EQ(a, axis(label("C"), c.size, c.stride));
  }
}

// slide turns the axis into window positions and returns the window itself, both with the old
// stride. The number of positions is size + 1 - window: 10 + 1 - 3 = 8, and a window as long as
// the axis leaves exactly 1.
TEST(AxisTagSizeStride, Slide) {
  AxisTagSizeStride a = axis(label("W"), 10, 1);
  const AxisTag tag = a.tag;
  EXPECT_EQ(a.slide(3, *tag.with_f_suffix(), *tag.with_w_suffix()), axis(label("W/w"), 3, 1));
  EXPECT_EQ(a, axis(label("W/f"), 8, 1));

  AxisTagSizeStride whole = axis(label("W"), 4, 2);
  EXPECT_EQ(whole.slide(4, label("P"), label("Q")), axis(label("Q"), 4, 2));
  EXPECT_EQ(whole, axis(label("P"), 1, 2));

  AxisTagSizeStride too_small = axis(label("W"), 4, 2);
  // The limit for size 4 is a window of 5, so 6 is the first value refused. Without the check,
  // size + 1 - window would drop below zero and wrap.
  EXPECT_PANIC(too_small.slide(6, label("P"), label("Q")), "assertion failed: window <= self.size() + 1");
}

// Two axes merge when their tags merge, the outer stride equals inner size * inner stride, and the
// combined size stays below 65536. merged_size only answers what the size would be, while
// try_merge applies it to the inner axis. Their arguments run in opposite order: merged_size takes
// the outer axis first, try_merge the inner one.
TEST(AxisTagSizeStride, Merge) {
  struct Case {
    const char* name;
    AxisTagSizeStride outer;
    AxisTagSizeStride inner;
    std::optional<std::uint64_t> size;
    AxisTag merged_tag;
  };
  // In the gap row the inner axis spans 4 * 1 = 4 but the outer stride is 5. 256 * 256 = 65536 is
  // refused and 255 * 257 = 65535 accepted, which fixes the limit as exclusive. In the wrapping
  // rows 4 * 2^62 and 2^33 * 2^31 both equal 2^64, so unchecked arithmetic would see 0 and wrongly
  // accept them.
  const Case cases[] = {
      {"split halves", axis(label("C/o"), 3, 4), axis(label("C/i"), 4, 1), 12, label("C/o+C/i")},
      {"untagged", axis(AxisTag(), 3, 8), axis(AxisTag(), 4, 2), 12, AxisTag()},
      {"strided tags", axis(label_stride("C", 8), 3, 4), axis(label_stride("C", 2), 4, 1), 12, label_stride("C", 2)},
      {"different bases", axis(label("C/o"), 3, 4), axis(label("D/i"), 4, 1), std::nullopt, {}},
      {"already merged", axis(label("C/o+C/i"), 3, 12), axis(label("C/x"), 12, 1), std::nullopt, {}},
      {"mixed kinds", axis(label("C"), 3, 4), axis(label_stride("C", 1), 4, 1), std::nullopt, {}},
      {"stride text differs", axis(label_stride("C/o", 1), 3, 4), axis(label_stride("C", 1), 4, 1), std::nullopt, {}},
      {"gap between", axis(label("C/o"), 3, 5), axis(label("C/i"), 4, 1), std::nullopt, {}},
      {"limit reached", axis(AxisTag(), 256, 256), axis(AxisTag(), 256, 1), std::nullopt, {}},
      {"below limit", axis(AxisTag(), 255, 257), axis(AxisTag(), 257, 1), 65535, AxisTag()},
      {"inner size not signed", axis(AxisTag(), 0, 0), axis(AxisTag(), TWO_63, 0), std::nullopt, {}},
      // These products wrap to values that would line up or fit the limit.
      {"wrapping span", axis(AxisTag(), 2, 0), axis(AxisTag(), 4, std::int64_t{1} << 62), std::nullopt, {}},
      {"wrapping size",
       axis(AxisTag(), std::uint64_t{1} << 33, std::int64_t{1} << 31),
       axis(AxisTag(), std::uint64_t{1} << 31, 1),
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AxisTagSizeStride::merged_size(c.outer, c.inner), c.size);
    // try_merge writes to its first argument, so it gets a copy. The untouched case value is
    // needed below to show that a refused merge changed nothing.
    AxisTagSizeStride inner = c.inner;
    const bool merged = AxisTagSizeStride::try_merge(inner, c.outer);
    EXPECT_EQ(merged, c.size.has_value());
    if (merged) {
      EXPECT_EQ(inner, axis(c.merged_tag, *c.size, c.inner.stride));
    } else {
      EXPECT_EQ(inner, c.inner);
    }
  }
}

// Strides line up in both refused calls, since 12 * 1 equals the outer stride 12, and 24 is far
// below the size limit. The plus sign in the merged label is the only thing that stops them.
TEST(AxisTagSizeStride, MergedAxisNeverMergesAgain) {
  AxisTagSizeStride inner = axis(label("C/i"), 4, 1);
  ASSERT_TRUE(AxisTagSizeStride::try_merge(inner, axis(label("C/o"), 3, 4)));
  EXPECT_EQ(inner, axis(label("C/o+C/i"), 12, 1));
  EXPECT_FALSE(AxisTagSizeStride::try_merge(inner, axis(label("C/o+C/i"), 2, 12)));
  EXPECT_FALSE(AxisTagSizeStride::try_merge(inner, axis(label("C"), 2, 12)));
}

// Converting from a tag and size takes the memory stride from the tag, 4 for C_4, and falls back
// to 0 when the tag carries none.
TEST(AxisTagSizeStride, TagSizeConversionAndVolume) {
  EXPECT_EQ(AxisTagSizeStride(AxisTagSize{label_stride("C", 4), 3}), axis(label_stride("C", 4), 3, 4));
  EXPECT_EQ(AxisTagSizeStride(AxisTagSize{label("C"), 3}), axis(label("C"), 3, 0));
  EXPECT_EQ(AxisTagSizeStride(AxisTagSize{AxisTag(), 3}), axis(AxisTag(), 3, 0));

  // The empty product is 1, the element count of a scalar.
  EXPECT_EQ(axes_volume({}), 1u);
  const std::vector<AxisTagSizeStride> axes = {axis(label("H"), 3, 20), axis(label("W"), 4, 5), axis(label("C"), 5, 1)};
  EXPECT_EQ(axes_volume(axes), 60u);
  const std::vector<AxisTagSizeStride> huge = {axis(AxisTag(), std::uint64_t{1} << 32, 0),
                                               axis(AxisTag(), std::uint64_t{1} << 32, 0)};
  EXPECT_PANIC(axes_volume(huge), "attempt to multiply with overflow");
}

TEST(AxisIndex, ConvertsUnsigned) {
  EXPECT_EQ(AxisIndex{200}.to_usize(), 200u);
  EXPECT_TRUE(AxisIndex{200}.eq_usize(200));
  // 456 has the low byte 200, so the index must be widened for the comparison. Narrowing the
  // argument to 8 bits would call them equal.
  EXPECT_FALSE(AxisIndex{200}.eq_usize(200 + 256));
  EXPECT_EQ(AxisIndex{3}.cmp_usize(300), std::strong_ordering::less);
  EXPECT_EQ(AxisIndex{3}.cmp_usize(3), std::strong_ordering::equal);
  EXPECT_EQ(AxisIndex{255}.cmp_usize(3), std::strong_ordering::greater);
  // The conversion from a larger number keeps only the low 8 bits: 300 - 256 = 44. It does not
  // panic, so callers must stay below 256 to get their number back.
  EXPECT_EQ(AxisIndex::from_usize(300), AxisIndex{44});
}

// Indices 0 to 9 view static text and need no string of their own, while 10 is the first that
// builds one. The largest 64-bit index must still print in full.
TEST(AxisTagLabel, FromIndexBorrowsSingleDigits) {
  const AxisTagLabel nine = AxisTagLabel::from_index(9);
  EXPECT_EQ(nine.str(), "9");
  EXPECT_TRUE(nine.is_borrowed());
  const AxisTagLabel ten = AxisTagLabel::from_index(10);
  EXPECT_EQ(ten.str(), "10");
  EXPECT_FALSE(ten.is_borrowed());
  EXPECT_EQ(AxisTagLabel::from_index(0).str(), "0");
  EXPECT_EQ(AxisTagLabel::from_index(18446744073709551615u).str(), "18446744073709551615");
}

TEST(AxisTagSize, TextFormIsTagEqualsSize) {
  EXPECT_EQ(display(AxisTagSize{label("C"), 6}), "C=6");
  EXPECT_EQ(display(AxisTagSize{label("C/o"), 3}), "C/o=3");
  EXPECT_EQ(display(AxisTagSize{AxisTag(), 4}), "None=4");
  EXPECT_EQ(fmt::format("{}", AxisTagSize{label_stride("0", 1), 2}), "0_1=2");
}

TEST(AxisTagSize, SplitExactAndRoundingUp) {
  struct Case {
    AxisTagSize axis;
    std::uint64_t k;
    bool ceil;
    std::optional<AxisTagSize> outer;
    AxisTagSize after;
  };
  // Size 0 is allowed here, unlike in the split of the type with a stride: 0 divides by 4, giving
  // an outer size of 0 and an inner size of 4. Rounding up 3 by 4 gives 1 and 4, so the inner part
  // can be larger than the axis it came from.
  const Case cases[] = {
      {{label("C"), 6}, 2, false, AxisTagSize{label("C/o"), 3}, {label("C/i"), 2}},
      {{label("C"), 6}, 4, false, std::nullopt, {label("C"), 6}},
      {{label("C"), 0}, 4, false, AxisTagSize{label("C/o"), 0}, {label("C/i"), 4}},
      {{label_stride("0", 1), 6}, 2, false, AxisTagSize{label_stride("0", 2), 3}, {label_stride("0", 1), 2}},
      {{AxisTag(), 6}, 3, false, AxisTagSize{AxisTag(), 2}, {AxisTag(), 3}},
      {{label("W"), 5}, 2, true, AxisTagSize{label("W/o"), 3}, {label("W/i"), 2}},
      {{label("W"), 3}, 4, true, AxisTagSize{label("W/o"), 1}, {label("W/i"), 4}},
      {{label("W"), 8}, 4, true, AxisTagSize{label("W/o"), 2}, {label("W/i"), 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} by {}{}", display(c.axis), c.k, c.ceil ? " rounding up" : ""));
    AxisTagSize a = c.axis;
    // split_ceil returns a bare value and split an optional. Wrapping the first gives both
    // branches of the conditional one type.
    const std::optional<AxisTagSize> outer = c.ceil ? std::optional(a.split_ceil(c.k)) : a.split(c.k);
    EXPECT_EQ(outer, c.outer);
    EXPECT_EQ(a, c.after);
  }
  AxisTagSize a{label("C"), 6};
  EXPECT_PANIC(a.split(0), "attempt to calculate the remainder with a divisor of zero");
  EXPECT_PANIC(a.split_ceil(0), "attempt to divide by zero");
  EXPECT_EQ(a, (AxisTagSize{label("C"), 6}));
}

// The result pairs a found flag with a position, and the position is meaningful even on failure. A
// failed index or tag lookup reports the list length, 4 here. Tags are compared by full equality,
// so plain C skips the strided C at 1 and takes the first plain one at 2.
TEST(AxisSelector, ResolvesAgainstAList) {
  const std::vector<AxisTagSizeStride> axes = {axis(label("N"), 1, 60), axis(label_stride("C", 2), 3, 20),
                                               axis(label("C"), 4, 5), axis(label("C"), 5, 1)};
  const std::span<const AxisTagSizeStride> none;
  struct Case {
    const char* name;
    AxisSelector selector;
    std::span<const AxisTagSizeStride> list;
    AxisPosition want;
  };
  // Counting from the end computes size - 1 - n with wrapping. On four axes n = 4 gives 2^64 - 1,
  // and the largest n wraps all the way round to 4, which still fails because 4 is not below the
  // length. End is the position after the last axis, so it succeeds even on an empty list, where
  // Last does not.
  const Case cases[] = {
      {"index", AxisSelector(2), axes, {true, 2}},
      {"index past end", AxisSelector(4), axes, {false, 4}},
      {"tag first match", AxisSelector(label("C")), axes, {true, 2}},
      {"tag with stride", AxisSelector(label_stride("C", 2)), axes, {true, 1}},
      {"tag other stride", AxisSelector(label_stride("C", 3)), axes, {false, 4}},
      {"tag absent", AxisSelector(label("W")), axes, {false, 4}},
      {"last", AxisSelector(AxisSelector::Last{}), axes, {true, 3}},
      {"last of none", AxisSelector(AxisSelector::Last{}), none, {false, UINT64_MAX}},
      {"nth from last 0", AxisSelector(AxisSelector::NthFromLast{0}), axes, {true, 3}},
      {"nth from last 3", AxisSelector(AxisSelector::NthFromLast{3}), axes, {true, 0}},
      {"nth from last 4", AxisSelector(AxisSelector::NthFromLast{4}), axes, {false, UINT64_MAX}},
      {"nth from last max", AxisSelector(AxisSelector::NthFromLast{UINT64_MAX}), axes, {false, 4}},
      {"end", AxisSelector(AxisSelector::End{}), axes, {true, 4}},
      {"end of none", AxisSelector(AxisSelector::End{}), none, {true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_axis_position(c.selector, c.list), c.want);
  }
  EXPECT_EQ(*AxisSelector(label("C")).as_tag(), label("C"));
  EXPECT_EQ(AxisSelector(2).as_tag(), nullptr);
  EXPECT_EQ(AxisSelector(AxisSelector::End{}).as_tag(), nullptr);
}

}  // namespace
}  // namespace halcyte
