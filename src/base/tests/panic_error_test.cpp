/*
 * Pins the wording and the propagation of panics and errors, and the edge results of the integer
 * helpers. The panic cases compare whole messages, so even a changed space or line break in a text
 * fails here. The error cases build a chain by rethrowing from nested handlers and read it back as
 * one string. The arithmetic cases sit on or next to type limits, where the outcome is an empty
 * optional, a panic, a wrapped value or a clamped one, depending on the helper family.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <string>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"

namespace halcyte {
namespace {

TEST(Panic, StandardTexts) {
  EXPECT_PANIC(check(1 + 1 == 3, "1 + 1 == 3"), "assertion failed: 1 + 1 == 3");
  EXPECT_PANIC(check_eq(2u, 0u), "assertion failed: `(left == right)`\n  left: `2`,\n right: `0`");
  // The optional message goes last, after the right-hand value and a colon. Strings print in the
  // same backquotes as numbers, with no quotes of their own.
  EXPECT_PANIC(check_eq(std::string("2"), "1", "bad version"),
               "assertion failed: `(left == right)`\n  left: `2`,\n right: `1`: bad version");
  EXPECT_PANIC(check_ne(0u, 0u), "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");
  // An index equal to the length is already out of range: with length 5 the last valid index is 4.
  EXPECT_PANIC(check_index(5, 5), "index out of bounds: the len is 5 but the index is 5");
  EXPECT_PANIC(checked_div(1, 0), "attempt to divide by zero");
  EXPECT_PANIC(checked_rem(1u, 0u), "attempt to calculate the remainder with a divisor of zero");
  EXPECT_PANIC(not_implemented("concatenate for i4"), "not implemented: concatenate for i4");
  EXPECT_PANIC(panic_unwrap_err("boom"), "called `Result::unwrap()` on an `Err` value: boom");
}

// The inner handler must be passed over and the outer one reached, which holds while Panic does
// not derive from std::exception.
TEST(Panic, IsNotCaughtByErrorHandlers) {
  bool caught_as_exception = false;
  try {
    try {
      panic("x");
    } catch (const std::exception&) {
      caught_as_exception = true;
    }
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "x");
  }
  EXPECT_FALSE(caught_as_exception);
}

TEST(Error, ChainPrintsOutermostFirst) {
  try {
    try {
      try {
        throw Error("root cause");
      } catch (...) {
        // Called with no error argument, so it has to run inside a handler, where the exception to
        // wrap is still current. Each call adds one layer, which gives the three messages counted
        // below.
        rethrow_with_context("middle");
      }
    } catch (...) {
      rethrow_with_context("outer");
    }
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e), "outer: middle: root cause");
    EXPECT_EQ(error_messages(e).size(), 3u);
    EXPECT_EQ(e.message(), "outer");
    EXPECT_GT(e.where().line(), 0u);
    return;
  }
  FAIL() << "no error thrown";
}

// Only an exhausted allocator reads as memory: a fault that stops the text
// (an index past a table) says so, in its own kind, and neither escapes.
TEST(Error, AFailuresTextFallsBackByWhatStoppedIt) {
  struct Case {
    const char* label;
    std::function<std::string()> make;
    FailureText::Kind kind;
    const char* text;
  };
  // The third row's tail, `map::at`, is the what() text of the standard library in use, libstdc++
  // here.
  const Case cases[] = {
      {"made", [] { return std::string("calculating operator#1 (Exp): bad"); }, FailureText::Kind::Made,
       "calculating operator#1 (Exp): bad"},
      {"no memory", []() -> std::string { throw std::bad_alloc(); }, FailureText::Kind::NoMemory, "out of memory"},
      {"a key past a table", [] { return std::to_string(std::map<int, int>{}.at(3)); }, FailureText::Kind::Unmade,
       "the failure's report could not be made: map::at"},
      {"an error of ours", []() -> std::string { throw Error("no operator#9 among 2"); }, FailureText::Kind::Unmade,
       "the failure's report could not be made: no operator#9 among 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FailureText said = failure_text(c.make);
    EXPECT_EQ(said.kind, c.kind);
    EXPECT_EQ(said.text, c.text);
  }
}

TEST(Checked, OverflowIsDetected) {
  // 2^32 * 2^32 is 2^64, one past the largest 64-bit value, so the result is empty. The next line
  // shows that reaching the maximum exactly is still a value.
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(4294967295u, 0u), 4294967295u);
  EXPECT_EQ(checked_sub<std::uint32_t>(0u, 1u), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint32_t>(std::int64_t{-1})), std::nullopt);
  EXPECT_EQ((checked_cast<std::int32_t>(std::uint64_t{2147483647})), 2147483647);
  EXPECT_PANIC(mul_or_panic<std::uint64_t>(1ull << 63, 2), "attempt to multiply with overflow");
  // Division truncates toward zero: -3.5 becomes -3, not -4.
  EXPECT_EQ(div_or_panic<std::int64_t>(-7, 2), -3);
  EXPECT_EQ(div_or_panic<std::int64_t>(INT64_MIN, 1), INT64_MIN);
  // The quotient would be 2^63, one above INT64_MAX. This is the one signed division that
  // overflows; the same dividend over 1 is fine.
  EXPECT_PANIC(div_or_panic<std::int64_t>(INT64_MIN, -1), "attempt to divide with overflow");
  EXPECT_PANIC(div_or_panic<std::uint32_t>(5, 0), "attempt to divide by zero");
}

TEST(Checked, WrappingAndSaturating) {
  EXPECT_EQ(wrapping_add<std::int8_t>(127, 1), -128);
  // 2^31 does not fit, and wrapping brings it back to -2^31.
  EXPECT_EQ(wrapping_neg<std::int32_t>(INT32_MIN), INT32_MIN);
  // The product is 2^32, whose low 32 bits are all zero.
  EXPECT_EQ(wrapping_mul<std::int32_t>(65536, 65536), 0);
  EXPECT_EQ(saturating_add<std::int8_t>(100, 100), 127);
  EXPECT_EQ(saturating_add<std::int8_t>(-100, -100), -128);
  EXPECT_EQ(saturating_sub<std::uint8_t>(1, 2), 0);
  EXPECT_EQ(saturating_mul<std::int32_t>(-65536, 65536), INT32_MIN);
  EXPECT_EQ((saturating_cast<std::int8_t>(300)), 127);
  EXPECT_EQ((saturating_cast<std::uint8_t>(-3)), 0);
  EXPECT_TRUE(is_power_of_two(64u));
  // Zero needs its own exclusion, because the usual test `v & (v - 1)` gives 0 for it as well.
  EXPECT_FALSE(is_power_of_two(0u));
  EXPECT_FALSE(is_power_of_two(96u));
}

}  // namespace
}  // namespace halcyte
