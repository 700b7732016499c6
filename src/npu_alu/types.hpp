#pragma once
// Operations of the one-byte scalar types of the arithmetic model that need
// the NPU's conversions: the values as f64 through the decode tables, the
// rounding from f64, display forms, and the bits of 4-bit codes.
//
// Stops: nibble_bit with an index of 4 or more ("invalid bit index").

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/small_types.hpp"

namespace halcyte {

// The decode-table values: exact, -0 for 0x80, the canonical positive NaN
// for every NaN code.
double to_f64(f8_e4 x);
double to_f64(f8_e5 x);

// x rounded to f32 first, then to nearest even: f8_e4 saturates at +-448
// (infinities included), f8_e5 overflows to infinity; NaN gives 0x7f / 0x7e.
// The two roundings may differ from one direct rounding near a boundary.
f8_e4 f8_e4_from_f64(const double& x);
f8_e5 f8_e5_from_f64(const double& x);

// Bit i (0 to 3) of a 4-bit code held in a byte.
bool nibble_bit(std::uint8_t code, unsigned i);

// Display forms: "-3"; "-1/-7" (low value first); the decoded f32 value.
std::string display(i4 x);
std::string display(di4 x);
std::string display(f8_e4 x);
std::string display(f8_e5 x);

}  // namespace halcyte

#define HALCYTE_ALU_DISPLAY_FORMATTER(T)                          \
  template <>                                                     \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {   \
    template <typename Context>                                   \
    auto format(const T& x, Context& ctx) const {                 \
      const std::string text = ::halcyte::display(x);             \
      return fmt::formatter<std::string_view>::format(text, ctx); \
    }                                                             \
  };
HALCYTE_ALU_DISPLAY_FORMATTER(::halcyte::i4)
HALCYTE_ALU_DISPLAY_FORMATTER(::halcyte::di4)
HALCYTE_ALU_DISPLAY_FORMATTER(::halcyte::f8_e4)
HALCYTE_ALU_DISPLAY_FORMATTER(::halcyte::f8_e5)
#undef HALCYTE_ALU_DISPLAY_FORMATTER
