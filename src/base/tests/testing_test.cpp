/*
 * Tests the comparison helpers that other tests rely on. One table drives the scalar overloads and
 * the span overloads, in float and in double, so the four cannot drift apart on these rows. A
 * second test covers what belongs to spans alone: empty input, unequal lengths and the text of a
 * failure.
 */
#include "base/testing.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace halcyte {
namespace {

// The rule the paths and instruction sets are held to: the same bits, but
// for a NaN's sign and payload; each row for float and for double.
TEST(ResultsAgree, EqualBitsOrTwoNaNs) {
  const struct {
    const char* name;
    std::uint32_t a, b;    // float bits
    std::uint64_t da, db;  // double bits
    bool agree;
  } cases[] = {
      {"equal numbers", 0x3fc00000u, 0x3fc00000u, 0x3ff8000000000000u, 0x3ff8000000000000u, true},
      {"equal infinities", 0xff800000u, 0xff800000u, 0xfff0000000000000u, 0xfff0000000000000u, true},
      {"equal subnormals", 0x00000001u, 0x00000001u, 0x0000000000000001u, 0x0000000000000001u, true},
      {"+0.0 and -0.0", 0x00000000u, 0x80000000u, 0x0000000000000000u, 0x8000000000000000u, false},
      {"neighbours", 0x3f800000u, 0x3f800001u, 0x3ff0000000000000u, 0x3ff0000000000001u, false},
      {"opposite infinities", 0x7f800000u, 0xff800000u, 0x7ff0000000000000u, 0xfff0000000000000u, false},
      {"a quiet NaN of each sign", 0x7fc00000u, 0xffc00000u, 0x7ff8000000000000u, 0xfff8000000000000u, true},
      {"NaNs of other payloads", 0x7fc12345u, 0x7fa00001u, 0x7ff8000000000abcu, 0x7ff0000000000001u, true},
      {"a signalling and a quiet NaN", 0xff800001u, 0x7fc00000u, 0xfff0000000000001u, 0x7ff8000000000000u, true},
      {"a NaN and a number", 0x7fc00000u, 0x3f800000u, 0x7ff8000000000000u, 0x3ff0000000000000u, false},
      {"a NaN and an infinity", 0x7fc00000u, 0x7f800000u, 0x7ff8000000000000u, 0x7ff0000000000000u, false},
      {"a NaN and zero", 0xffc00000u, 0x80000000u, 0xfff8000000000000u, 0x8000000000000000u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are made from bits because literals cannot spell NaN payloads or signalling NaNs.
    const float a = std::bit_cast<float>(c.a), b = std::bit_cast<float>(c.b);
    const double da = std::bit_cast<double>(c.da), db = std::bit_cast<double>(c.db);
    EXPECT_EQ(results_agree(a, b), c.agree);
    // Swapped arguments must give the same answer, as the rule is symmetric.
    EXPECT_EQ(results_agree(b, a), c.agree);
    EXPECT_EQ(results_agree(da, db), c.agree);
    EXPECT_EQ(results_agree(db, da), c.agree);
    // In a vector among agreeing elements.
    EXPECT_EQ(static_cast<bool>(results_agree(std::vector<float>{1.0f, a, -2.0f}, std::vector<float>{1.0f, b, -2.0f})),
              c.agree);
    // The span overloads return an AssertionResult, which is reduced to a bool to match the table.
    // Here the tested element comes first; in the float vectors it sits in the middle, so the loop
    // has to get past an agreeing element.
    EXPECT_EQ(static_cast<bool>(results_agree(std::vector<double>{da, 3.0}, std::vector<double>{db, 3.0})), c.agree);
  }
}

TEST(ResultsAgree, SpansOfOtherLengthsDifferAndAFailureNamesTheElement) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(results_agree(std::vector<float>{}, std::vector<float>{}));
  // Negating a NaN flips its sign bit, so the first elements differ in bits and agree through the
  // NaN rule.
  EXPECT_TRUE(results_agree(std::vector<float>{nan, 0.0f}, std::vector<float>{-nan, 0.0f}));
  // A common prefix is not enough: lengths are compared before any element is read.
  EXPECT_FALSE(results_agree(std::vector<float>{1.0f}, std::vector<float>{1.0f, 1.0f}));
  // 0.0f == -0.0f is true, so a comparison by value would miss this difference; the bits are 0x0
  // and 0x80000000.
  const std::vector<float> a{1.0f, 0.0f}, b{1.0f, -0.0f};
  const ::testing::AssertionResult differ = results_agree(std::span<const float>(a), std::span<const float>(b));
  EXPECT_FALSE(differ);
  // The index counts from zero, and the hex is printed without padding, so +0.0 shows as 0x0.
  EXPECT_EQ(std::string(differ.message()), "element 1 of 2: 0 (0x0) and -0 (0x80000000)");
}

}  // namespace
}  // namespace halcyte
