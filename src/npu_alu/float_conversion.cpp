#include "npu_alu/float_conversion.hpp"

#include <array>
#include <bit>
#include <cmath>

namespace halcyte {
namespace {

constexpr std::uint32_t F32_CANONICAL_NAN = 0x7fc00000;
constexpr std::uint16_t BF16_CANONICAL_NAN = 0x7fc0;
constexpr std::uint16_t F16_CANONICAL_NAN = 0x7e00;
constexpr std::uint16_t F16_INFINITY = 0x7c00;
constexpr std::uint8_t F8_E4_NAN = 0x7f;
constexpr std::uint8_t F8_E4_MAX = 0x7e;
constexpr std::uint8_t F8_E5_NAN = 0x7e;
constexpr std::uint8_t F8_E5_INFINITY = 0x7c;

// Source formats of the narrowing below.
template <typename UInt, int MAN, int BIAS>
struct Binary {
  using Bits = UInt;
  static constexpr int MANTISSA = MAN;
  static constexpr int EXPONENT_BIAS = BIAS;
  static constexpr int WIDTH = static_cast<int>(sizeof(UInt) * 8);
  static constexpr UInt SIGN = UInt{1} << (WIDTH - 1);
  static constexpr UInt MANTISSA_MASK = (UInt{1} << MAN) - 1;
};
using F32 = Binary<std::uint32_t, 23, 127>;
using F64 = Binary<std::uint64_t, 52, 1023>;

// Rounds a finite, non-negative source magnitude to the nearest value of a
// target format with `MAN` fraction bits and exponent bias `BIAS`, ties to the
// even code, subnormals included. The exponent is unbounded above: the code
// returned may lie past the target's largest finite code, and the caller
// decides between infinity and saturation.
//
// Example, f32 -> f16 (MAN 10, BIAS 15) for 65520 = 1.1111111111_1 x 2^15:
// kept code (30 << 10) | 0x3ff = 0x7bff, the dropped bits are exactly half
// and the code is odd, so it rounds up to 0x7c00.
template <typename Src, int MAN, int BIAS>
std::uint64_t round_magnitude(typename Src::Bits magnitude) {
  using Bits = typename Src::Bits;
  const int biased = static_cast<int>(magnitude >> Src::MANTISSA);
  // Source subnormals lie far below the smallest subnormal of every target.
  if (biased == 0) return 0;
  const Bits fraction = magnitude & Src::MANTISSA_MASK;
  const Bits full = fraction | (Bits{1} << Src::MANTISSA);
  const int exponent = biased - Src::EXPONENT_BIAS;
  constexpr int MIN_NORMAL_EXPONENT = 1 - BIAS;

  Bits kept;
  Bits dropped;
  int shift;
  if (exponent >= MIN_NORMAL_EXPONENT) {
    shift = Src::MANTISSA - MAN;
    kept = (static_cast<Bits>(exponent + BIAS) << MAN) | (fraction >> shift);
    dropped = fraction & ((Bits{1} << shift) - 1);
  } else {
    // Counted in units of the target's smallest subnormal 2^(MIN_NORMAL_EXPONENT - MAN).
    shift = Src::MANTISSA + (MIN_NORMAL_EXPONENT - MAN) - exponent;
    // full < 2^(MANTISSA + 1): past this shift the value is below half a unit.
    if (shift > Src::MANTISSA + 1) return 0;
    kept = full >> shift;
    dropped = full & ((Bits{1} << shift) - 1);
  }
  const Bits half = Bits{1} << (shift - 1);
  if (dropped > half || (dropped == half && (kept & 1) != 0)) ++kept;
  return kept;
}

template <typename Src>
std::uint16_t to_f16_bits(typename Src::Bits bits) {
  using Bits = typename Src::Bits;
  const std::uint16_t sign = (bits & Src::SIGN) != 0 ? 0x8000 : 0;
  const Bits magnitude = bits & ~Src::SIGN;
  const Bits infinity = ~Src::SIGN & ~Src::MANTISSA_MASK;
  if (magnitude > infinity) return F16_CANONICAL_NAN;
  if (magnitude == infinity) return sign | F16_INFINITY;
  const std::uint64_t code = round_magnitude<Src, 10, 15>(magnitude);
  return static_cast<std::uint16_t>(sign | (code >= F16_INFINITY ? F16_INFINITY : code));
}

std::array<float, 256> f8_table(double (*decode)(std::uint8_t), bool (*is_nan)(std::uint8_t)) {
  std::array<float, 256> table{};
  for (unsigned code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    table[code] = is_nan(byte) ? std::bit_cast<float>(F32_CANONICAL_NAN) : static_cast<float>(decode(byte));
  }
  return table;
}

const std::array<float, 256> F8_E4_TO_F32 = f8_table([](std::uint8_t c) { return f8_e4{c}.widen_to_f64(); },
                                                     [](std::uint8_t c) { return (c & 0x7f) == F8_E4_NAN; });
const std::array<float, 256> F8_E5_TO_F32 = f8_table([](std::uint8_t c) { return f8_e5{c}.widen_to_f64(); },
                                                     [](std::uint8_t c) { return (c & 0x7f) > F8_E5_INFINITY; });

}  // namespace

float bf16_to_f32(bf16 x) {
  if ((x.bits & 0x7fff) > 0x7f80) return std::bit_cast<float>(F32_CANONICAL_NAN);
  if ((x.bits & 0x7f80) == 0) return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits & 0x8000) << 16);
  return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16);
}

bf16 f32_to_bf16(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if (std::isnan(x)) return bf16{BF16_CANONICAL_NAN};
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  if ((bits & 0x7f800000) == 0 && (bits & 0x007fffff) != 0) return bf16{sign};
  auto upper = static_cast<std::uint16_t>(bits >> 16);
  const bool round_bit = (bits & 0x8000) != 0;
  const bool sticky_or_odd = (bits & 0x7fff) != 0 || (bits & 0x10000) != 0;
  if (round_bit && sticky_or_odd) ++upper;  // a carry may reach the exponent
  return bf16{upper};
}

bf16 f32_to_bf16_saturating(float x) {
  const bf16 rounded = f32_to_bf16(x);
  if ((rounded.bits & 0x7fff) == 0x7f80 && std::isfinite(x))
    return bf16{static_cast<std::uint16_t>(std::signbit(x) ? 0xff7f : 0x7f7f)};
  return rounded;
}

float f16_to_f32(f16 x) {
  if ((x.bits & 0x7fff) > F16_INFINITY) return std::bit_cast<float>(F32_CANONICAL_NAN);
  return x.widen_to_f32();
}

f16 f32_to_f16(float x) { return f16{to_f16_bits<F32>(std::bit_cast<std::uint32_t>(x))}; }

f16 f64_to_f16(const double& x) { return f16{to_f16_bits<F64>(std::bit_cast<std::uint64_t>(x))}; }

float f8_e4_to_f32(f8_e4 x) { return F8_E4_TO_F32[x.bits]; }
float f8_e5_to_f32(f8_e5 x) { return F8_E5_TO_F32[x.bits]; }

f8_e4 f8_e4_from_f32(float x) {
  if (std::isnan(x)) return f8_e4{F8_E4_NAN};
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const std::uint8_t sign = (bits & F32::SIGN) != 0 ? 0x80 : 0;
  const std::uint32_t magnitude = bits & ~F32::SIGN;
  // No infinities in this format: everything from 448 up saturates.
  const std::uint64_t code = std::isinf(x) ? F8_E4_MAX : round_magnitude<F32, 3, 7>(magnitude);
  return f8_e4{static_cast<std::uint8_t>(sign | (code >= F8_E4_MAX ? F8_E4_MAX : code))};
}

f8_e5 f8_e5_from_f32(float x) {
  if (std::isnan(x)) return f8_e5{F8_E5_NAN};
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const std::uint8_t sign = (bits & F32::SIGN) != 0 ? 0x80 : 0;
  const std::uint32_t magnitude = bits & ~F32::SIGN;
  const std::uint64_t code = std::isinf(x) ? F8_E5_INFINITY : round_magnitude<F32, 2, 15>(magnitude);
  return f8_e5{static_cast<std::uint8_t>(sign | (code >= F8_E5_INFINITY ? F8_E5_INFINITY : code))};
}

}  // namespace halcyte
