#pragma once
// Test helpers shared by every component's tests.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/panic.hpp"

namespace halcyte {

// How a call ends: "ok", "panic: <text>" or "error: <text>" (the outermost
// error's own text).
template <typename F>
std::string call_outcome(F&& f) {
  try {
    f();
    return "ok";
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Whether two float results agree as the paths and the vector instruction
// sets promise they do: every bit the same, but for a NaN's sign and payload
// (a NaN agrees with any other NaN, and with nothing else). +0.0 and -0.0
// differ. For results that one computation gives on two paths; a test that
// pins a value's exact bits compares the bits.
inline bool results_agree(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}
inline bool results_agree(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

namespace testing_detail {
inline std::string hex(std::uint64_t bits) { return (::testing::Message() << "0x" << std::hex << bits).GetString(); }

template <typename T, typename Bits>
::testing::AssertionResult elements_agree(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "lengths differ: " << a.size() << " and " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!results_agree(a[i], b[i]))
      return ::testing::AssertionFailure()
             << "element " << i << " of " << a.size() << ": " << a[i] << " (" << hex(std::bit_cast<Bits>(a[i]))
             << ") and " << b[i] << " (" << hex(std::bit_cast<Bits>(b[i])) << ")";
  return ::testing::AssertionSuccess();
}
}  // namespace testing_detail

// The same for every element of two results (vectors too) of one length; a
// failure names the first element that differs, with both bit patterns.
inline ::testing::AssertionResult results_agree(std::span<const float> a, std::span<const float> b) {
  return testing_detail::elements_agree<float, std::uint32_t>(a, b);
}
inline ::testing::AssertionResult results_agree(std::span<const double> a, std::span<const double> b) {
  return testing_detail::elements_agree<double, std::uint64_t>(a, b);
}

}  // namespace halcyte

// Expects `statement` to panic with exactly `text`.
#define EXPECT_PANIC(statement, text)                                 \
  do {                                                                \
    bool halcyte_panicked_ = false;                                   \
    try {                                                             \
      statement;                                                      \
    } catch (const ::halcyte::Panic& halcyte_panic_) {                \
      halcyte_panicked_ = true;                                       \
      EXPECT_EQ(halcyte_panic_.message(), (text));                    \
    }                                                                 \
    EXPECT_TRUE(halcyte_panicked_) << "expected a panic: " << (text); \
  } while (false)

// Expects `statement` to throw an error whose whole chain prints as `text`.
#define EXPECT_ERROR_CHAIN(statement, text)                          \
  do {                                                               \
    bool halcyte_thrown_ = false;                                    \
    try {                                                            \
      statement;                                                     \
    } catch (const ::halcyte::Error& halcyte_error_) {               \
      halcyte_thrown_ = true;                                        \
      EXPECT_EQ(::halcyte::error_chain(halcyte_error_), (text));     \
    }                                                                \
    EXPECT_TRUE(halcyte_thrown_) << "expected an error: " << (text); \
  } while (false)
