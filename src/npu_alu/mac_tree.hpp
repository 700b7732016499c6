#pragma once
// The second generation's floating-point multiply-accumulate tree, bit-exact:
// two vectors of 8-bit floats (E4M3, E5M2) or bfloat16, multiplied lane by
// lane, and groups of 2^k neighbouring lanes reduced into at most 32 f32
// results, either as sums (products aligned to the group's largest exponent
// with 14 guard bits, ties away from zero, an exact integer sum, one rounding
// to nearest even) or, with the right operand as a lane mask, as maxima.
// Zeros, infinities and NaNs are tracked apart. Pure; no allocation.
//
// Stops: operands of different lengths (equality assertion), an output_len of
// 0 (inequality assertion) or above 32 ("assertion failed: output_len <=
// FP_ACC_WIDTH"), a length not divisible by output_len ("called
// `Option::unwrap()` on a `None` value"), a ratio that is no power of two
// ("assertion failed: ratio.is_power_of_two()"), more than 64 8-bit or 32
// bfloat16 lanes ("assertion failed: output_array_width <= fp8_array_width",
// "... <= bf16_array_width"), in both modes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/small_types.hpp"

namespace halcyte {

inline constexpr std::size_t FP_ACC_WIDTH = 32;
inline constexpr std::size_t FP8_ARRAY_WIDTH = 64;
inline constexpr std::size_t BF16_ARRAY_WIDTH = 32;
inline constexpr std::uint8_t BF16_MAC_TYPE = 4;

// 32 f32 bit patterns.
using mac_tree_output_t = std::array<std::uint32_t, FP_ACC_WIDTH>;

// The first output_len entries are the sums (mode false) or maxima (mode
// true) of len / output_len adjacent lanes each; the others are 0, except
// that with an odd 8-bit length the entry at output_len holds the padding
// lane's result. T: f8_e4, f8_e5, bf16.
template <typename T>
mac_tree_output_t fp_mac_tree(std::span<const T> lhs, std::span<const T> rhs, std::size_t output_len, bool mode);

// One operand word unpacked: two 8-bit lanes, or one bfloat16 lane, each a
// significand (4 bits with three after the point, or 8 with the hidden bit),
// an exponent field (subnormals at 1) and a sign.
struct MultiSizeFloat {
  std::uint32_t bits = 0;

  template <std::uint8_t MAC_TYPE>
  static MultiSizeFloat from_word(std::uint16_t word);
  // Lane 0 or 1 of an 8-bit pair (EIGHT_BIT), or the one bfloat16 lane.
  template <bool EIGHT_BIT>
  std::uint32_t significand(unsigned lane) const {
    return EIGHT_BIT ? (bits >> (4 * lane)) & 0xf : bits & 0xff;
  }
  template <bool EIGHT_BIT>
  std::uint32_t exponent(unsigned lane) const {
    return EIGHT_BIT ? (bits >> (20 + 5 * lane)) & 0x1f : (bits >> 20) & 0xff;
  }
  bool sign(unsigned lane) const { return ((bits >> (30 + lane)) & 1) != 0; }
};

// A lane's, product's or partial result's class: bits 0-1 the kind (0 zero,
// 1 finite, 2 infinity, 3 NaN), bit 31 the sign.
struct SpecialValue {
  std::uint32_t bits = 0;
};

struct SpecialValueResult {
  std::array<SpecialValue, FP8_ARRAY_WIDTH> values{};  // the first `size` used
  std::size_t size = 0;
  std::uint64_t zero_products = 0;  // bit i: product i is a zero
};

struct SpecialValueMacTree {
  template <int MAC_TYPE>
  static SpecialValueResult mac_tree(int mode, std::span<const std::uint16_t> lhs, std::span<const std::uint16_t> rhs,
                                     int shift);
};

// Products and exponent sums of the lanes the records hold; entries past
// them are left unset.
struct MulResult {
  std::array<std::int64_t, FP8_ARRAY_WIDTH> products;
  std::array<std::uint32_t, FP8_ARRAY_WIDTH> exponents;
};

struct SharedMulArray {
  // `eight_bit`: the 8-bit kinds (two lanes per record) rather than bfloat16.
  template <bool EIGHT_BIT>
  static void mul(std::span<const MultiSizeFloat> fetch, std::span<const MultiSizeFloat> reg,
                  std::uint64_t zero_products, MulResult& out);
};

struct FloatingPointMacTree {
  template <int MAC_TYPE>
  static void mac_tree_impl(int mode, std::span<const std::uint16_t> lhs, std::span<const std::uint16_t> rhs, int shift,
                            mac_tree_output_t& output);
};

}  // namespace halcyte
