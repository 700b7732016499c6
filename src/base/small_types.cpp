/*
 * Widens 8-bit and 16-bit floats to double or float. The 8-bit formats look their byte up in
 * 256-entry tables filled by minifloat_value, while the 16-bit ones rearrange bits directly into a
 * 32-bit float's layout. Each widening keeps the sign, including that of zero.
 */
#include "base/small_types.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace halcyte {
namespace {

// Value of a minifloat with `E` exponent and `M` mantissa bits; `ieee_special`
// says whether the all-ones exponent means infinity/NaN (e5m2) or whether only
// the all-ones pattern is NaN (e4m3, which has no infinities).
template <int E, int M, bool ieee_special>
constexpr double minifloat_value(std::uint8_t byte) {
  constexpr int bias = (1 << (E - 1)) - 1;
  constexpr int exp_max = (1 << E) - 1;
  const bool negative = (byte & 0x80) != 0;
  const int exponent = (byte >> M) & exp_max;
  const int mantissa = byte & ((1 << M) - 1);
  double magnitude;
  if (ieee_special && exponent == exp_max) {
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else if (!ieee_special && exponent == exp_max && mantissa == (1 << M) - 1) {
    // Without infinities, the other mantissas of the top exponent are ordinary numbers: in e4m3,
    // 0x7F is NaN but 0x7E is 1.75 * 2^8 = 448.
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    const double fraction = static_cast<double>(mantissa) / (1 << M);
    // Exponent field 0 shares the scale of field 1 but has no implicit leading 1: e4m3's 0x01 is
    // 1/8 * 2^-6 = 2^-9.
    const int e = exponent == 0 ? 1 - bias : exponent - bias;
    double scale = 1.0;
    for (int i = 0; i < (e < 0 ? -e : e); ++i) scale *= 2.0;
    if (e < 0) scale = 1.0 / scale;
    magnitude = (exponent == 0 ? fraction : 1.0 + fraction) * scale;
  }
  return negative ? -magnitude : magnitude;
}

template <int E, int M, bool ieee_special>
constexpr std::array<double, 256> minifloat_table() {
  std::array<double, 256> table{};
  for (int i = 0; i < 256; ++i)
    table[static_cast<std::size_t>(i)] = minifloat_value<E, M, ieee_special>(static_cast<std::uint8_t>(i));
  return table;
}

const std::array<double, 256> F8_E4_TABLE = minifloat_table<4, 3, false>();
const std::array<double, 256> F8_E5_TABLE = minifloat_table<5, 2, true>();

}  // namespace

double f8_e4::widen_to_f64() const { return F8_E4_TABLE[bits]; }
double f8_e5::widen_to_f64() const { return F8_E5_TABLE[bits]; }

float bf16::widen_to_f32() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float f16::widen_to_f32() const {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1F;
  std::uint32_t mantissa = bits & 0x3FF;
  std::uint32_t out;
  if (exponent == 0x1F) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference of the biases, 127 - 15: 0x3C00 has exponent 15, which becomes 127,
    // giving 1.0.
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal half: normalise into a float.
    std::uint32_t e = 113;
    // Ends because the mantissa is nonzero here. For 0x0001 it shifts ten times, taking e from 113
    // to 103, which gives 2^(103 - 127) = 2^-24.
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      --e;
    }
    out = sign | (e << 23) | ((mantissa & 0x3FF) << 13);
  }
  return std::bit_cast<float>(out);
}

}  // namespace halcyte
