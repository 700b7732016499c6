#pragma once
// Test helpers shared by every component's tests.

#include <gtest/gtest.h>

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
