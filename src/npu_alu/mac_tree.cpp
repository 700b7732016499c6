/*
 * Multiplies two packed vectors lane by lane and reduces neighbouring lanes to f32 bit patterns,
 * as sums or as masked maxima. fp_mac_tree validates the shape, packs the lanes into 16-bit words
 * and calls mac_tree_impl, which tries the vector form first for bfloat16 sums. Otherwise two
 * paths run over the same words: SpecialValueMacTree reduces only the classes of the lanes, while
 * the numeric path computes integer sums or compares bfloat16 keys. The class pass must come
 * first, because its zero_products mask tells SharedMulArray::mul which lanes to drop. The final
 * loop lets a group's class override its number unless the class is finite.
 */
#include "npu_alu/mac_tree.hpp"

#include <bit>
#include <string>
#include <type_traits>

#include "base/panic.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/f32_bits.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/mac_tree_kernels.hpp"

namespace halcyte {
namespace {

// kind_of reads these back with a mask of 3, so a kind has to stay within two bits; bit 31 beside
// it is the sign.
constexpr std::uint32_t KIND_ZERO = 0;
constexpr std::uint32_t KIND_FINITE = 1;
constexpr std::uint32_t KIND_INFINITY = 2;
constexpr std::uint32_t KIND_NAN = 3;
using f32_bits::SIGN;

[[gnu::always_inline]] inline SpecialValue special(std::uint32_t kind, bool negative) {
  return {kind | (negative ? SIGN : 0)};
}
std::uint32_t kind_of(SpecialValue v) { return v.bits & 3; }
bool negative(SpecialValue v) { return (v.bits & SIGN) != 0; }

// The 8-bit kinds pack two lanes into each word, so 32 words carry 64 lanes there and 32 lanes for
// bfloat16.
constexpr bool is_eight_bit(int mac_type) { return mac_type == f8_e4::MAC_TYPE || mac_type == f8_e5::MAC_TYPE; }
constexpr std::size_t lanes_of(int mac_type, std::size_t words) { return is_eight_bit(mac_type) ? 2 * words : words; }

// The raw code of lane i: a byte of the word pair, or the word.
template <int MAC_TYPE>
std::uint16_t raw_lane(std::span<const std::uint16_t> words, std::size_t i) {
  // Even lanes sit in the low byte and odd lanes in the high byte: lane 5 is the high byte of word
  // 2. The packing loop in fp_mac_tree uses the same order.
  if constexpr (is_eight_bit(MAC_TYPE))
    return static_cast<std::uint16_t>((words[i / 2] >> (8 * (i % 2))) & 0xff);
  else
    return words[i];
}

// Sorts a raw code into its class. The bfloat16 branch calls subnormals zero, whereas the 8-bit
// branches keep them finite, since from_word can represent them without a hidden bit.
template <int MAC_TYPE>
[[gnu::always_inline]] inline SpecialValue classify(std::uint16_t code) {
  const bool sign = is_eight_bit(MAC_TYPE) ? (code & 0x80) != 0 : (code & 0x8000) != 0;
  if constexpr (MAC_TYPE == f8_e4::MAC_TYPE) {
    if ((code & 0x7f) == 0) return special(KIND_ZERO, sign);
    // E4M3 has no infinities: only the all-ones magnitude is NaN, so 0x78 to 0x7e remain ordinary
    // finite numbers.
    if ((code & 0x7f) == 0x7f) return special(KIND_NAN, sign);
  } else if constexpr (MAC_TYPE == f8_e5::MAC_TYPE) {
    if ((code & 0x7f) == 0) return special(KIND_ZERO, sign);
    if (((code >> 2) & 0x1f) == 0x1f) return special((code & 3) == 0 ? KIND_INFINITY : KIND_NAN, sign);
  } else {
    const unsigned exponent = (code >> 7) & 0xff;
    if (exponent == 0) return special(KIND_ZERO, sign);  // subnormals flushed
    if (exponent == 0xff) return special((code & 0x7f) == 0 ? KIND_INFINITY : KIND_NAN, sign);
  }
  return special(KIND_FINITE, sign);
}

// Differs from IEEE multiplication in that a zero operand beats everything: zero times NaN is +0,
// and zero times infinity is a zero with the product's sign. Lanes multiplied by zero therefore
// never poison a group.
[[gnu::always_inline]] inline SpecialValue product_class(SpecialValue a, SpecialValue b) {
  const bool sign = negative(a) != negative(b);
  const std::uint32_t ka = kind_of(a), kb = kind_of(b);
  if (ka == KIND_NAN || kb == KIND_NAN) {
    if (ka == KIND_ZERO || kb == KIND_ZERO) return special(KIND_ZERO, false);
    return special(KIND_NAN, false);
  }
  if (ka == KIND_ZERO || kb == KIND_ZERO) return special(KIND_ZERO, sign);
  if (ka == KIND_INFINITY || kb == KIND_INFINITY) return special(KIND_INFINITY, sign);
  return special(KIND_FINITE, sign);
}

// Class of a partial sum. Opposite infinities make NaN, and a zero stays negative only if both
// sides are negative zeros. A finite result carries sign 0 because the real sign comes from the
// integer sum.
[[gnu::always_inline]] inline SpecialValue combine_sum(SpecialValue a, SpecialValue b) {
  const std::uint32_t ka = kind_of(a), kb = kind_of(b);
  if (ka == KIND_NAN || kb == KIND_NAN) return special(KIND_NAN, false);
  if (ka == KIND_INFINITY && kb == KIND_INFINITY && negative(a) != negative(b)) return special(KIND_NAN, false);
  if (ka == KIND_INFINITY || kb == KIND_INFINITY)
    return special(KIND_INFINITY, (ka == KIND_INFINITY && negative(a)) || (kb == KIND_INFINITY && negative(b)));
  if (ka == KIND_ZERO && kb == KIND_ZERO) return special(KIND_ZERO, negative(a) && negative(b));
  return special(KIND_FINITE, false);
}

// Only NaN needs tracking for maxima. Infinities and zeros are reported as finite so that the
// output is taken from the compared keys, which already hold them exactly.
[[gnu::always_inline]] inline SpecialValue combine_max(SpecialValue a, SpecialValue b) {
  if (kind_of(a) == KIND_NAN || kind_of(b) == KIND_NAN) return special(KIND_NAN, false);
  return special(KIND_FINITE, negative(a) && negative(b));
}

// Sign-magnitude order of bfloat16 patterns: is `b` larger than `a`?
bool larger(std::uint16_t a, std::uint16_t b) {
  const bool na = (a & 0x8000) != 0, nb = (b & 0x8000) != 0;
  // Of two different signs the non-negative one is larger, so +0 beats -0. Among negatives the
  // smaller pattern wins: 0xbf80 (-1) is larger than 0xc000 (-2).
  if (na != nb) return na;
  return na ? b < a : b > a;
}

// The lowest key in the order of larger(), so a masked lane loses to any number, and a group with
// every lane masked yields 0xff800000.
constexpr std::uint16_t MASKED_OFF = 0xff80;  // -infinity

// Brings a lane to a bfloat16 pattern so that larger() can order all three formats. E4M3 and E5M2
// have at most three fraction bits, so the upper half of the f32 pattern holds the value exactly.
template <int MAC_TYPE>
std::uint16_t max_key(std::uint16_t code, bool on) {
  if (!on) return MASKED_OFF;
  if constexpr (MAC_TYPE == f8_e4::MAC_TYPE) {
    return static_cast<std::uint16_t>(
        std::bit_cast<std::uint32_t>(f8_e4_to_f32(f8_e4{static_cast<std::uint8_t>(code)})) >> 16);
  } else if constexpr (MAC_TYPE == f8_e5::MAC_TYPE) {
    return static_cast<std::uint16_t>(
        std::bit_cast<std::uint32_t>(f8_e5_to_f32(f8_e5{static_cast<std::uint8_t>(code)})) >> 16);
  } else {
    // Subnormals flush to a zero of their sign, in step with classify.
    if ((code & 0x7f80) == 0) return code & 0x8000;
    return code;
  }
}

// Rebias used by round_group_sum, which adds it to e_max and subtracts the leading zero count. For
// 1.0 * 1.0 the product is 2^14, or 2^28 with guard bits, giving 35 leading zeros. The exponent
// sums are 14, 30 and 254, and 14 + 148 - 35, 30 + 132 - 35 and 254 - 92 - 35 all give 127, the
// f32 exponent of 1.0.
template <int MAC_TYPE>
constexpr int exponent_offset() {
  if constexpr (MAC_TYPE == f8_e4::MAC_TYPE) return 148;
  if constexpr (MAC_TYPE == f8_e5::MAC_TYPE) return 132;
  return -92;
}

template <int MAC_TYPE>
std::uint32_t group_sum(const MulResult& m, std::size_t begin, std::size_t end) {
  // Dropped zero products hold exponent 0, so they cannot raise the maximum and push real products
  // out of the window.
  std::uint32_t e_max = 0;
  for (std::size_t i = begin; i < end; ++i) e_max = std::max(e_max, m.exponents[i]);
  std::int64_t s = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t d = e_max - m.exponents[i];
    // Loses nothing: a product with guard bits is below 2^30, so a shift of 31 or more leaves less
    // than one half, which rounds to zero. It also bounds the shift distance.
    if (d > MAC_TREE_ALIGN_WINDOW) continue;
    s += rounding_right_shift_wide(m.products[i] * (std::int64_t{1} << MAC_TREE_GUARD_BITS), d);
  }
  return mac_tree_detail::round_group_sum(exponent_offset<MAC_TYPE>(), e_max, s);
}

// Lanes index 64-entry arrays and the bits of a 64-bit mask, so this has to pass before any of
// them is filled.
void check_width(std::size_t lanes, bool eight_bit) {
  if (eight_bit)
    check(lanes <= FP8_ARRAY_WIDTH, "output_array_width <= fp8_array_width");
  else
    check(lanes <= BF16_ARRAY_WIDTH, "output_array_width <= bf16_array_width");
}

template <typename T>
constexpr std::uint8_t mac_type_of() {
  if constexpr (std::is_same_v<T, bf16>)
    return BF16_MAC_TYPE;
  else
    return T::MAC_TYPE;
}

}  // namespace

namespace mac_tree_detail {
// Normalises the sum, rounds once and packs the f32 pattern. Exact cancellation gives +0; results
// below the normal range become signed zeros instead of subnormals.
std::uint32_t round_group_sum(int exponent_offset, std::uint32_t e_max, std::int64_t s) {
  if (s == 0) return 0;
  const std::uint32_t sign = s < 0 ? SIGN : 0;
  std::uint64_t magnitude = static_cast<std::uint64_t>(s < 0 ? -s : s);
  const int z = std::countl_zero(magnitude);
  // Puts the leading one at bit 36, so bits 13 to 36 are the 24-bit significand and the 13 bits
  // below decide the rounding. A z under 27 would make the shift count negative.
  magnitude <<= (z - 27);  // at most 64 products below 2^30 each: z >= 27
  std::uint64_t significand = (magnitude >> 13) & 0xffffff;
  // Rounding code from high to low: last kept bit, half bit, next bit, and one bit telling whether
  // anything lower is set.
  const auto code = static_cast<unsigned>(((magnitude >> 13) & 1) * 8 + ((magnitude >> 12) & 1) * 4 +
                                          ((magnitude >> 11) & 1) * 2 + ((magnitude & 0x7ff) != 0 ? 1 : 0));
  int exponent = static_cast<int>(e_max) + exponent_offset - z;
  if (round_nearest_even_increment(code)) ++significand;
  // Rounding up 0xffffff carries to 2^24. The mask at the end then leaves a zero fraction, so only
  // the exponent has to move.
  if (significand == (std::uint64_t{1} << 24)) ++exponent;
  if (exponent <= 0) return sign;
  if (exponent > 254) return sign | 0x7f800000u;
  return sign | (static_cast<std::uint32_t>(exponent) << 23) | static_cast<std::uint32_t>(significand & 0x7fffff);
}
}  // namespace mac_tree_detail

template <std::uint8_t MAC_TYPE>
MultiSizeFloat MultiSizeFloat::from_word(std::uint16_t word) {
  if constexpr (MAC_TYPE == BF16_MAC_TYPE) {
    // The hidden bit is set even for exponent field 0. That is harmless only because classify
    // marks such lanes as zero and mul skips them.
    const std::uint32_t exponent = (word >> 7) & 0xff;
    return {(0x80u | (word & 0x7fu)) | (exponent << 20) | (((word >> 15) & 1u) << 30)};
  } else {
    std::uint32_t bits = 0;
    for (unsigned lane = 0; lane < 2; ++lane) {
      const std::uint32_t byte = (word >> (8 * lane)) & 0xffu;
      std::uint32_t field, significand;
      if constexpr (MAC_TYPE == f8_e4::MAC_TYPE) {
        field = (byte >> 3) & 0xf;
        significand = (field != 0 ? 8u : 0u) | (byte & 7u);
      } else {
        field = (byte >> 2) & 0x1f;
        // The two E5M2 fraction bits move up by one, so both 8-bit formats share a significand
        // with three fraction bits: 1.5 is 12 in either.
        significand = (field != 0 ? 8u : 0u) | ((byte & 3u) << 1);
      }
      // Subnormals have the scale of field 1 and merely lack the hidden bit.
      const std::uint32_t exponent = field == 0 ? 1 : field;
      bits |= (significand << (4 * lane)) | (exponent << (20 + 5 * lane)) | (((byte >> 7) & 1u) << (30 + lane));
    }
    return {bits};
  }
}

// Runs the class reduction: per-lane classes first, then `shift` levels of pairwise combination,
// each halving the count. Sum mode (0) also records zero products; in the other mode rhs is only a
// mask.
template <int MAC_TYPE>
SpecialValueResult SpecialValueMacTree::mac_tree(int mode, std::span<const std::uint16_t> lhs,
                                                 std::span<const std::uint16_t> rhs, int shift) {
  SpecialValueResult out;
  const std::size_t lanes = lanes_of(MAC_TYPE, lhs.size());
  check_width(lanes, is_eight_bit(MAC_TYPE));
  for (std::size_t i = 0; i < lanes; ++i) {
    const SpecialValue a = classify<MAC_TYPE>(raw_lane<MAC_TYPE>(lhs, i));
    if (mode == 0) {
      const SpecialValue p = product_class(a, classify<MAC_TYPE>(raw_lane<MAC_TYPE>(rhs, i)));
      if (kind_of(p) == KIND_ZERO) out.zero_products |= std::uint64_t{1} << i;
      out.values[i] = p;
    } else {
      // Only the all-zero code masks a lane off, so a negative zero in rhs keeps it on. A masked
      // lane counts as finite, which hides a NaN in lhs and lets its -infinity key through.
      out.values[i] = raw_lane<MAC_TYPE>(rhs, i) != 0 ? a : special(KIND_FINITE, false);
    }
  }
  std::size_t size = lanes;
  // Sums of finite non-zero products only (the common case): every
  // combination is finite with sign 0, as the reduction would make it.
  if (mode == 0 && shift > 0) {
    bool all_finite = true;
    for (std::size_t i = 0; i < lanes; ++i) all_finite &= kind_of(out.values[i]) == KIND_FINITE;
    if (all_finite) {
      out.size = lanes >> shift;
      for (std::size_t j = 0; j < out.size; ++j) out.values[j] = special(KIND_FINITE, false);
      return out;
    }
  }
  for (int level = 0; level < shift; ++level) {
    // Works in place: entry j is written after 2j and 2j + 1 are read, and later steps read only
    // higher entries.
    for (std::size_t j = 0; 2 * j + 1 < size; ++j)
      out.values[j] = mode == 0 ? combine_sum(out.values[2 * j], out.values[2 * j + 1])
                                : combine_max(out.values[2 * j], out.values[2 * j + 1]);
    size /= 2;
  }
  out.size = size;
  return out;
}

// Forms signed integer products and biased exponent sums, leaving alignment to group_sum.
// zero_products must come from the class pass over the same words.
template <bool EIGHT_BIT>
void SharedMulArray::mul(std::span<const MultiSizeFloat> fetch, std::span<const MultiSizeFloat> reg,
                         std::uint64_t zero_products, MulResult& out) {
  check(fetch.size() == reg.size(), "fetch.size() == reg.size()");
  check_width(EIGHT_BIT ? 2 * fetch.size() : fetch.size(), EIGHT_BIT);
  constexpr unsigned LANES_PER_RECORD = EIGHT_BIT ? 2 : 1;
  for (std::size_t w = 0; w < fetch.size(); ++w) {
    for (unsigned lane = 0; lane < LANES_PER_RECORD; ++lane) {
      const std::size_t i = w * LANES_PER_RECORD + lane;
      if (((zero_products >> i) & 1) != 0) {
        out.products[i] = 0;
        out.exponents[i] = 0;
        continue;
      }
      std::int64_t p = std::int64_t{fetch[w].significand<EIGHT_BIT>(lane)} * reg[w].significand<EIGHT_BIT>(lane);
      // Two 4-bit significands give 6 fraction bits; the factor 256 makes it 14, as with 7 + 7 for
      // bfloat16, so one rounding routine serves all formats.
      if (EIGHT_BIT) p *= 256;  // where a bfloat16 product's 16 bits lie
      out.products[i] = fetch[w].sign(lane) != reg[w].sign(lane) ? -p : p;
      out.exponents[i] = fetch[w].exponent<EIGHT_BIT>(lane) + reg[w].exponent<EIGHT_BIT>(lane);
    }
  }
}

template <int MAC_TYPE>
void FloatingPointMacTree::mac_tree_impl(int mode, std::span<const std::uint16_t> lhs,
                                         std::span<const std::uint16_t> rhs, int shift, mac_tree_output_t& output) {
  const std::size_t lanes = lanes_of(MAC_TYPE, lhs.size());
  const std::size_t output_size = lanes >> shift;
  if constexpr (MAC_TYPE == BF16_MAC_TYPE) {
    // Sums without infinities and NaNs: the vector form.
    if (mode == 0 && alu_isa() == AluIsa::Avx2 &&
        alu_avx2::bf16_sum_tree(lhs.data(), rhs.data(), lanes, shift, output.data()))
      return;
  }
  // Also reached when the vector form declines, which leaves the output untouched.
  const SpecialValueResult specials = SpecialValueMacTree::mac_tree<MAC_TYPE>(mode, lhs, rhs, shift);
  check(specials.size == output_size, "special_value_result.size() == output_size");
  const std::size_t group = std::size_t{1} << shift;
  std::array<std::uint32_t, FP8_ARRAY_WIDTH> computed;
  if (mode == 0) {
    std::array<MultiSizeFloat, FP_ACC_WIDTH> fetch, reg;
    for (std::size_t w = 0; w < lhs.size(); ++w) {
      fetch[w] = MultiSizeFloat::from_word<MAC_TYPE>(lhs[w]);
      reg[w] = MultiSizeFloat::from_word<MAC_TYPE>(rhs[w]);
    }
    MulResult products;
    SharedMulArray::mul<is_eight_bit(MAC_TYPE)>(std::span(fetch).first(lhs.size()), std::span(reg).first(rhs.size()),
                                                specials.zero_products, products);
    // Groups with infinities or NaNs get a meaningless number here, since their exponent fields
    // are treated as ordinary. The class override below discards it.
    for (std::size_t g = 0; g < output_size && g < FP_ACC_WIDTH; ++g)
      computed[g] = group_sum<MAC_TYPE>(products, g * group, (g + 1) * group);
  } else {
    std::array<std::uint16_t, FP8_ARRAY_WIDTH> keys{};
    for (std::size_t i = 0; i < lanes; ++i)
      keys[i] = max_key<MAC_TYPE>(raw_lane<MAC_TYPE>(lhs, i), raw_lane<MAC_TYPE>(rhs, i) != 0);
    std::size_t count = lanes;
    std::size_t width = group;
    // One pairwise level halves the keys and the group width together: with shift 2, groups of
    // four lanes become groups of two keys. The maxima are the same as from a scan of the whole
    // group.
    if (is_eight_bit(MAC_TYPE) && shift >= 1) {
      for (std::size_t j = 0; j < count / 2; ++j)
        keys[j] = larger(keys[2 * j], keys[2 * j + 1]) ? keys[2 * j + 1] : keys[2 * j];
      count /= 2;
      width /= 2;
    }
    for (std::size_t g = 0; g < output_size; ++g) {
      std::uint16_t best = keys[g * width];
      for (std::size_t i = g * width + 1; i < (g + 1) * width; ++i)
        if (larger(best, keys[i])) best = keys[i];
      // A bfloat16 pattern is the upper half of the f32 pattern of the same value.
      computed[g] = std::uint32_t{best} << 16;
    }
  }
  // Both bounds matter: a direct call with 64 lanes and shift 0 has 64 groups but only 32 output
  // slots.
  for (std::size_t j = 0; j < FP_ACC_WIDTH && j < output_size; ++j) {
    const SpecialValue v = specials.values[j];
    switch (kind_of(v)) {
      case KIND_NAN: output[j] = 0x7fc00000u; break;
      case KIND_INFINITY: output[j] = 0x7f800000u | (v.bits & SIGN); break;
      // The integer sum knows only +0, so a group made up of negative zeros gets its sign from the
      // class.
      case KIND_ZERO: output[j] = v.bits & SIGN; break;
      default: output[j] = computed[j]; break;
    }
  }
}

// Turns the requested output count into a shift: 64 lanes to 16 outputs is a ratio of 4, hence
// shift 2. The zero check on output_len has to precede the remainder.
template <typename T>
mac_tree_output_t fp_mac_tree(std::span<const T> lhs, std::span<const T> rhs, std::size_t output_len, bool mode) {
  check_eq(lhs.size(), rhs.size());
  check_ne(output_len, std::size_t{0});
  check(output_len <= FP_ACC_WIDTH, "output_len <= FP_ACC_WIDTH");
  const std::size_t len = lhs.size();
  if (len % output_len != 0) panic(std::string(UNWRAP_NONE));
  const std::size_t ratio = len / output_len;
  // An empty input passes the divisibility test with ratio 0 and stops here.
  check(ratio != 0 && (ratio & (ratio - 1)) == 0, "ratio.is_power_of_two()");
  const int shift = std::countr_zero(ratio);
  constexpr std::uint8_t MAC_TYPE = mac_type_of<T>();
  constexpr bool EIGHT_BIT = is_eight_bit(MAC_TYPE);
  // An odd 8-bit length rounds up to a whole word. Its spare high byte stays 0 from the
  // initialisation, which acts as a zero factor or a masked lane.
  const std::size_t words = EIGHT_BIT ? (len + 1) / 2 : len;
  // More words than the tree holds stop at its width check; gather only
  // what fits.
  check_width(lanes_of(MAC_TYPE, words), EIGHT_BIT);
  std::array<std::uint16_t, FP_ACC_WIDTH> lw{}, rw{};
  for (std::size_t i = 0; i < len; ++i) {
    if constexpr (EIGHT_BIT) {
      lw[i / 2] = static_cast<std::uint16_t>(lw[i / 2] | (lhs[i].bits << (8 * (i % 2))));
      rw[i / 2] = static_cast<std::uint16_t>(rw[i / 2] | (rhs[i].bits << (8 * (i % 2))));
    } else {
      lw[i] = lhs[i].bits;
      rw[i] = rhs[i].bits;
    }
  }
  mac_tree_output_t output{};
  FloatingPointMacTree::mac_tree_impl<MAC_TYPE>(mode ? 1 : 0, std::span(lw).first(words), std::span(rw).first(words),
                                                shift, output);
  return output;
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations listed here; a further format needs its own line for each template. Type 4 is
// BF16_MAC_TYPE.
template SpecialValueResult SpecialValueMacTree::mac_tree<2>(int, std::span<const std::uint16_t>,
                                                             std::span<const std::uint16_t>, int);
template SpecialValueResult SpecialValueMacTree::mac_tree<3>(int, std::span<const std::uint16_t>,
                                                             std::span<const std::uint16_t>, int);
template SpecialValueResult SpecialValueMacTree::mac_tree<4>(int, std::span<const std::uint16_t>,
                                                             std::span<const std::uint16_t>, int);
template MultiSizeFloat MultiSizeFloat::from_word<2>(std::uint16_t);
template MultiSizeFloat MultiSizeFloat::from_word<3>(std::uint16_t);
template MultiSizeFloat MultiSizeFloat::from_word<4>(std::uint16_t);
template void SharedMulArray::mul<true>(std::span<const MultiSizeFloat>, std::span<const MultiSizeFloat>, std::uint64_t,
                                        MulResult&);
template void SharedMulArray::mul<false>(std::span<const MultiSizeFloat>, std::span<const MultiSizeFloat>,
                                         std::uint64_t, MulResult&);
template void FloatingPointMacTree::mac_tree_impl<2>(int, std::span<const std::uint16_t>,
                                                     std::span<const std::uint16_t>, int, mac_tree_output_t&);
template void FloatingPointMacTree::mac_tree_impl<3>(int, std::span<const std::uint16_t>,
                                                     std::span<const std::uint16_t>, int, mac_tree_output_t&);
template void FloatingPointMacTree::mac_tree_impl<4>(int, std::span<const std::uint16_t>,
                                                     std::span<const std::uint16_t>, int, mac_tree_output_t&);
template mac_tree_output_t fp_mac_tree<f8_e4>(std::span<const f8_e4>, std::span<const f8_e4>, std::size_t, bool);
template mac_tree_output_t fp_mac_tree<f8_e5>(std::span<const f8_e5>, std::span<const f8_e5>, std::size_t, bool);
template mac_tree_output_t fp_mac_tree<bf16>(std::span<const bf16>, std::span<const bf16>, std::size_t, bool);

}  // namespace halcyte
