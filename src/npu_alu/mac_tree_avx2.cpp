// The bfloat16 sum mode of the float MAC tree on 8 lanes at a time, for
// operands without infinities or NaNs: products, exponents and the aligned,
// rounded values in vectors; the group sums and their one rounding as in the
// scalar form.
#include <immintrin.h>

#include <algorithm>

#include "base/isa_sections.hpp"
#include "npu_alu/mac_tree_kernels.hpp"

HALCYTE_ISA_AVX2_BEGIN

namespace halcyte::alu_avx2 {

bool bf16_sum_tree(const std::uint16_t* lhs, const std::uint16_t* rhs, std::size_t lanes, int shift,
                   std::uint32_t* out) {
  if (lanes == 0 || lanes % 8 != 0 || lanes > 32) return false;
  alignas(32) std::int32_t products[32];
  alignas(32) std::int32_t exponents[32];
  alignas(32) std::int32_t zero_signs[32];  // -1: a zero product, 1: a negative zero
  const __m256i exponent_mask = _mm256_set1_epi32(0xff);
  const __m256i zero = _mm256_setzero_si256();
  __m256i special = zero;
  for (std::size_t i = 0; i < lanes; i += 8) {
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lhs + i)));
    const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rhs + i)));
    const __m256i ea = _mm256_and_si256(_mm256_srli_epi32(a, 7), exponent_mask);
    const __m256i eb = _mm256_and_si256(_mm256_srli_epi32(b, 7), exponent_mask);
    special = _mm256_or_si256(
        special, _mm256_or_si256(_mm256_cmpeq_epi32(ea, exponent_mask), _mm256_cmpeq_epi32(eb, exponent_mask)));
    // Zeros and (flushed) subnormals make zero products, exponent 0.
    const __m256i is_zero = _mm256_or_si256(_mm256_cmpeq_epi32(ea, zero), _mm256_cmpeq_epi32(eb, zero));
    const __m256i hidden = _mm256_set1_epi32(0x80);
    const __m256i sa = _mm256_or_si256(_mm256_and_si256(a, _mm256_set1_epi32(0x7f)), hidden);
    const __m256i sb = _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(0x7f)), hidden);
    const __m256i p = _mm256_mullo_epi32(sa, sb);
    const __m256i negative = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_xor_si256(a, b), 16), 31);
    // (p ^ -1) - (-1) = -p where negative.
    const __m256i signed_p = _mm256_sub_epi32(_mm256_xor_si256(p, negative), negative);
    _mm256_store_si256(reinterpret_cast<__m256i*>(products + i), _mm256_andnot_si256(is_zero, signed_p));
    _mm256_store_si256(reinterpret_cast<__m256i*>(exponents + i),
                       _mm256_andnot_si256(is_zero, _mm256_add_epi32(ea, eb)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(zero_signs + i),
                       _mm256_and_si256(is_zero, _mm256_or_si256(_mm256_and_si256(negative, _mm256_set1_epi32(2)),
                                                                 _mm256_set1_epi32(1))));
  }
  if (!_mm256_testz_si256(special, special)) return false;

  const std::size_t group = std::size_t{1} << shift;
  alignas(32) std::int32_t largest[32];
  for (std::size_t g = 0; g < lanes; g += group) {
    const std::int32_t e_max = *std::max_element(exponents + g, exponents + g + group);
    std::fill(largest + g, largest + g + group, e_max);
  }
  // Aligned values: products with 14 guard bits shifted right by the
  // distance to the group's largest exponent, ties away from zero; nothing
  // from beyond the window. |product| < 2^16, so everything fits 32 bits.
  alignas(32) std::int32_t aligned[32];
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i window = _mm256_set1_epi32(static_cast<std::int32_t>(MAC_TREE_ALIGN_WINDOW));
  for (std::size_t i = 0; i < lanes; i += 8) {
    const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(products + i));
    const __m256i e = _mm256_load_si256(reinterpret_cast<const __m256i*>(exponents + i));
    const __m256i d = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(largest + i)), e);
    const __m256i k = _mm256_slli_epi32(p, MAC_TREE_GUARD_BITS);
    const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, d), one);
    const __m256i remainder = _mm256_and_si256(k, mask);
    const __m256i threshold = _mm256_sub_epi32(_mm256_srli_epi32(mask, 1), _mm256_srai_epi32(k, 31));
    __m256i v = _mm256_sub_epi32(_mm256_srav_epi32(k, d), _mm256_cmpgt_epi32(remainder, threshold));
    v = _mm256_andnot_si256(_mm256_cmpgt_epi32(d, window), v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(aligned + i), v);
  }
  constexpr int BF16_EXPONENT_OFFSET = -92;
  for (std::size_t g = 0, j = 0; g < lanes; g += group, ++j) {
    std::int64_t s = 0;
    bool all_zero = true;
    bool all_negative = true;
    for (std::size_t i = g; i < g + group; ++i) {
      s += aligned[i];
      all_zero &= zero_signs[i] != 0;
      all_negative &= zero_signs[i] == 3;
    }
    // A group of zero products is a zero, negative when all of them are.
    out[j] = all_zero
                 ? (all_negative ? 0x80000000u : 0u)
                 : mac_tree_detail::round_group_sum(BF16_EXPONENT_OFFSET, static_cast<std::uint32_t>(largest[g]), s);
  }
  return true;
}

}  // namespace halcyte::alu_avx2

HALCYTE_ISA_AVX2_END
