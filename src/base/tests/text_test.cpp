/*
 * Pins the exact output of the text formatters and the verdicts of the UTF-8 checker by comparing
 * against literal strings. The float, string and UTF-8 cases sit in tables run by a loop, with
 * SCOPED_TRACE naming the row that failed; the list, map, tuple and record tests call the
 * formatters directly. Nested cases hand the finished text of an inner value to an outer formatter
 * as a field or item, so they also pin how that text is indented again.
 */
#include "base/text.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

struct FloatCase {
  double value;
  const char* display;
  const char* debug;
};

TEST(FloatText, DisplayAndDebugForms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of the switch to an exponent in the debug form. 1e16 has decimal
  // exponent 16 and switches, while 9999999999999998.0 has 15 and does not; 0.0001 has -4 and
  // stays positional, while 0.00009 has -5 and becomes 9e-5.
  const FloatCase cases[] = {
      {1.0, "1", "1.0"},
      {0.5, "0.5", "0.5"},
      {-2.25, "-2.25", "-2.25"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {0.0001, "0.0001", "0.0001"},
      {0.00009, "0.00009", "9e-5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(display_f64(c.value), c.display);
    EXPECT_EQ(debug_f64(c.value), c.debug);
  }
}

TEST(FloatText, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(display_f32(0.1f), "0.1");
  EXPECT_EQ(debug_f32(3.0f), "3.0");
  EXPECT_EQ(debug_f32(1e-10f), "1e-10");
  EXPECT_EQ(display_f32(16777216.0f), "16777216");
}

TEST(ListText, DebugList) {
  EXPECT_EQ(debug_list(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<int>{1, -2, 3}), "[1, -2, 3]");
  // The item writer decides the float form: debug_f64 keeps the ".0" that display_f64 would drop.
  EXPECT_EQ(debug_list(std::vector<double>{1.0, 0.5}, debug_f64), "[1.0, 0.5]");
}

TEST(StrText, DebugStrQuotesAndEscapes) {
  const struct {
    // A string_view, so that the row with an embedded NUL can carry its explicit length 3; made
    // from the bare literal, it would end after "x".
    std::string_view text;
    const char* debug;
  } cases[] = {
      {"", R"("")"},
      {"C/o", R"("C/o")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("x\0y", 3), R"("x\0y")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\x1f ~", R"("\u{1f} ~")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_str(c.text), c.debug);
  }
}

TEST(RecordText, OneLineAndPrettyForms) {
  EXPECT_EQ(DebugRecord("Unit").finish(), "Unit");
  EXPECT_EQ(DebugRecord("Unit").finish_pretty(), "Unit");
  // field() returns a reference to the temporary record, and plain auto copies the record before
  // the temporary dies. A reference here would dangle.
  const auto inner = DebugRecord("HeightWidth").field("height", "3").field("width", "3");
  EXPECT_EQ(inner.finish(), "HeightWidth { height: 3, width: 3 }");
  // The inner record is already pretty text with its fields indented by four blanks. The outer
  // record shifts each of its lines by four more, so height ends up at eight.
  EXPECT_EQ(DebugRecord("Outer").field("hw", inner.finish_pretty()).field("ok", "true").finish_pretty(),
            "Outer {\n    hw: HeightWidth {\n        height: 3,\n        width: 3,\n    },\n    ok: true,\n}");
}

TEST(RecordText, MapsAndTuples) {
  const std::vector<std::pair<std::string, int>> entries{{"Batch", 1}, {"Width", 224}};
  EXPECT_EQ(debug_map(
                entries, [](const auto& e) { return e.first; }, [](const auto& e) { return std::to_string(e.second); }),
            "{Batch: 1, Width: 224}");
  EXPECT_EQ(debug_tuple("Some", {"3"}), "Some(3)");
  EXPECT_EQ(debug_tuple("None", {}), "None");
}

TEST(RecordText, PrettyListsMapsAndTuplesNestInRecords) {
  const std::vector<int> numbers{1, 2};
  const auto number = [](int x) { return std::to_string(x); };
  EXPECT_EQ(debug_list(numbers, number, DebugForm::Pretty), "[\n    1,\n    2,\n]");
  // An empty list takes no line break even in the pretty form.
  EXPECT_EQ(debug_list(std::vector<int>{}, number, DebugForm::Pretty), "[]");
  const std::vector<std::pair<std::string, int>> entries{{"Batch", 1}};
  const auto key = [](const auto& e) { return e.first; };
  const auto value = [](const auto& e) { return std::to_string(e.second); };
  EXPECT_EQ(debug_map(entries, key, value, DebugForm::Pretty), "{\n    Batch: 1,\n}");
  EXPECT_EQ(debug_map(std::vector<std::pair<std::string, int>>{}, key, value, DebugForm::Pretty), "{}");
  EXPECT_EQ(debug_tuple("TaggedShape", {debug_list(numbers, number, DebugForm::Pretty)}, DebugForm::Pretty),
            "TaggedShape(\n    [\n        1,\n        2,\n    ],\n)");
  EXPECT_EQ(DebugRecord("R").field("xs", debug_list(numbers, number, DebugForm::Pretty)).finish(DebugForm::Pretty),
            "R {\n    xs: [\n        1,\n        2,\n    ],\n}");
  EXPECT_EQ(DebugRecord("R").field("xs", debug_list(numbers, number)).finish(DebugForm::Plain), "R { xs: [1, 2] }");
}

TEST(Utf8, StrictChecks) {
  // The refused rows each hit another check: C0 is no lead byte at all, E0 needs a second byte
  // from A0 up, ED one up to 9F, and F4 one up to 8F.
  const struct {
    const char* label;
    std::string_view text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "abc", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"truncated at the end", "a\xE2\x82", false},
      {"lone continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
  // The maximal invalid subpart: a truncated three-byte sequence counts two.
  std::size_t bad = 0;
  // E2 accepts 82 as its second byte, then "x" falls outside 80..BF, so the count stays at the two
  // bytes accepted so far.
  EXPECT_EQ(utf8_sequence_length("\xE2\x82x", 0, bad), 0u);
  EXPECT_EQ(bad, 2u);
}

}  // namespace
}  // namespace halcyte
