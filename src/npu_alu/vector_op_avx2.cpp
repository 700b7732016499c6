// The contiguous loops of vector_op on 8 lanes of 32 bits, with the same
// roundings as the scalar element operations, step for step.
#include <immintrin.h>

#include <limits>
#include <type_traits>

#include "base/isa_sections.hpp"
#include "npu_alu/vector_op_elements.hpp"
#include "npu_alu/vector_op_kernels.hpp"

HALCYTE_ISA_AVX2_BEGIN

namespace halcyte::alu_avx2 {
namespace {

using alu_elements::add_element;
using alu_elements::clamp_to;
using alu_elements::requantize_element;

// A quantized multiplier prepared for 8 lanes.
struct Multiplier {
  __m256i multiplier;
  __m256i left_threshold;  // |x| above it saturates the left shift
  __m128i left;            // left-shift count (0 when none)
  __m128i right;           // right-shift count, below 32
  __m256i right_mask;      // 2^right - 1
  __m256i right_half;      // (2^right - 1) >> 1
  bool multiplier_is_min;
  bool shifts_left;
  bool shifts_right;

  // The sign of `shift` picks one direction, so at most one of l and r is nonzero and apply runs
  // at most one of its two shift branches. Shifts must lie above -32: the mask and half built here
  // describe right counts of 0 to 31.
  Multiplier(std::int32_t m, std::int8_t shift) {
    const int l = shift > 0 ? shift : 0;
    const int r = shift < 0 ? -shift : 0;
    multiplier = _mm256_set1_epi32(m);
    // This is the largest x whose left shift still fits. For l = 3 it is 2^28 - 1, since 2^28 << 3
    // would already be 2^31. From l = 31 on it is 0, so nonzero lanes saturate by their sign and
    // zero stays zero.
    left_threshold = _mm256_set1_epi32(l >= 31 ? 0 : static_cast<std::int32_t>((1u << (31 - l)) - 1));
    left = _mm_cvtsi32_si128(l >= 32 ? 32 : l);
    right = _mm_cvtsi32_si128(r);
    // Even r = 31 gives 2^31 - 1, still positive as a signed lane, which the signed compare in
    // apply relies on.
    const auto mask = static_cast<std::int32_t>((std::uint64_t{1} << r) - 1);
    right_mask = _mm256_set1_epi32(mask);
    right_half = _mm256_set1_epi32(mask >> 1);
    multiplier_is_min = m == I32_MIN;
    shifts_left = l > 0;
    shifts_right = r > 0;
  }
};

// floor((a * b + 2^30) / 2^31) on the even 32-bit lanes, in the low halves
// of the 64-bit lanes: bits 31 to 62 of the biased product.
inline __m256i high_mul_even(__m256i a, __m256i b) {
  // The added 2^30 turns the floor into rounding to nearest with ties upward: 3 * 2^30 (1.5) gives
  // 2, and -3 * 2^30 (-1.5) gives -1.
  const __m256i p = _mm256_add_epi64(_mm256_mul_epi32(a, b), _mm256_set1_epi64x(std::int64_t{1} << 30));
  // AVX2 has no arithmetic right shift on 64-bit lanes. The logical one differs only in the upper
  // 32 bits, which apply discards when it merges the halves.
  return _mm256_srli_epi64(p, 31);
}

// Runs a saturating left shift, a rounded high product and a rounding right shift, in that order,
// each on the result of the one before. The flags hold for the whole vector, so a branch skips a
// step for all 8 lanes at once.
inline __m256i apply(__m256i x, const Multiplier& q) {
  if (q.shifts_left) {
    const __m256i max = _mm256_set1_epi32(I32_MAX);
    const __m256i min = _mm256_set1_epi32(I32_MIN);
    const __m256i above = _mm256_cmpgt_epi32(x, q.left_threshold);
    // With l = 3, x = -2^28 counts as below and becomes I32_MIN, the same value its shift would
    // give, so the symmetric bound changes no result.
    const __m256i below = _mm256_cmpgt_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), q.left_threshold), x);
    __m256i shifted = _mm256_sll_epi32(x, q.left);
    shifted = _mm256_blendv_epi8(shifted, max, above);
    x = _mm256_blendv_epi8(shifted, min, below);
  }
  const __m256i even = high_mul_even(x, q.multiplier);
  // The multiply reads only the low half of each 64-bit lane, so the odd lanes are moved down
  // first and their results moved back up for the blend.
  const __m256i odd = high_mul_even(_mm256_srli_epi64(x, 32), q.multiplier);
  __m256i v = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  if (q.multiplier_is_min) {
    // -2^31 * -2^31 is the one product whose high half does not fit.
    const __m256i min = _mm256_set1_epi32(I32_MIN);
    // x is tested after the left shift, as that is the value multiplied. The product comes out as
    // 2^31, which a lane would read as I32_MIN.
    v = _mm256_blendv_epi8(v, _mm256_set1_epi32(I32_MAX), _mm256_cmpeq_epi32(x, min));
  }
  if (q.shifts_right) {
    const __m256i remainder = _mm256_and_si256(v, q.right_mask);
    // Negative lanes get a threshold one higher, so ties round away from zero. With a right shift
    // of 2, half is 1: v = 6 has remainder 2 > 1 and gives 1 + 1 = 2, while v = -6 has remainder
    // 2, not above 2, and stays at -2.
    const __m256i threshold = _mm256_sub_epi32(q.right_half, _mm256_srai_epi32(v, 31));
    v = _mm256_sub_epi32(_mm256_sra_epi32(v, q.right), _mm256_cmpgt_epi32(remainder, threshold));
  }
  return v;
}

// 32 clamped values (four vectors) to 32 bytes, in order.
template <typename Out>
inline void store_bytes(Out* out, __m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packs_epi32(a, b);
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i bytes = std::is_signed_v<Out> ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
  // The packs work within 128-bit halves and leave the 4-byte groups as a, b, c, d low, then a, b,
  // c, d high. The permutation puts each low group next to its high one.
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ordered);
}

template <typename Out>
inline __m256i clamp(__m256i v) {
  const __m256i lo = _mm256_set1_epi32(std::numeric_limits<Out>::min());
  const __m256i hi = _mm256_set1_epi32(std::numeric_limits<Out>::max());
  return _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
}

template <typename Out>
void requantize_impl(const std::int32_t* in, Out* out, std::size_t n, const UnaryRequantParams& p) {
  const Multiplier q(p.multiplier, p.shift);
  const __m256i input_zero = _mm256_set1_epi32(p.input_zero_point);
  const __m256i output_zero = _mm256_set1_epi32(p.output_zero_point);
  const auto one = [&](const std::int32_t* src) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    return clamp<Out>(_mm256_add_epi32(apply(_mm256_sub_epi32(x, input_zero), q), output_zero));
  };
  std::size_t i = 0;
  // For n = 70 two blocks cover 64 elements and the scalar loop the last 6; below 32 everything is
  // scalar.
  for (; i + 32 <= n; i += 32) store_bytes(out + i, one(in + i), one(in + i + 8), one(in + i + 16), one(in + i + 24));
  for (; i < n; ++i) out[i] = clamp_to<Out>(requantize_element(in[i], p));
}

template <typename In>
inline __m256i widen8(const In* src) {
  // Loads exactly 8 bytes, so the last vector of a block ends at its 32nd element and never reads
  // past n.
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
  return std::is_signed_v<In> ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
}

template <typename T>
void add_impl(const T* a, const T* b, T* out, std::size_t n, const AddRequantParams& p) {
  const Multiplier rhs_q(p.rhs_multiplier, p.rhs_shift);
  const Multiplier out_q(p.output_multiplier, p.output_shift);
  const __m256i lhs_zero = _mm256_set1_epi32(p.lhs_zero_point);
  const __m256i rhs_zero = _mm256_set1_epi32(p.rhs_zero_point);
  const __m256i output_zero = _mm256_set1_epi32(p.output_zero_point);
  const __m128i rhs_left = _mm_cvtsi32_si128(p.left_shift & 31);
  // A left_shift of 0 wraps to 255 and is masked to 31. Unmasked, the lane shift would clear the
  // lanes for counts above 31.
  const __m128i lhs_left = _mm_cvtsi32_si128(static_cast<std::uint8_t>(p.left_shift - 1) & 31);
  const auto one = [&](std::size_t k) {
    const __m256i r0 = _mm256_sll_epi32(_mm256_sub_epi32(widen8(b + k), rhs_zero), rhs_left);
    const __m256i l = _mm256_sll_epi32(_mm256_sub_epi32(widen8(a + k), lhs_zero), lhs_left);
    const __m256i s = _mm256_add_epi32(l, apply(r0, rhs_q));
    return clamp<T>(_mm256_add_epi32(apply(s, out_q), output_zero));
  };
  std::size_t i = 0;
  // All four vectors are computed before the store, so `out` may be the same array as `a` or `b`.
  for (; i + 32 <= n; i += 32) store_bytes(out + i, one(i), one(i + 8), one(i + 16), one(i + 24));
  for (; i < n; ++i) out[i] = clamp_to<T>(add_element(a[i], b[i], p));
}

}  // namespace

void requantize(const std::int32_t* in, std::int8_t* out, std::size_t n, const UnaryRequantParams& p) {
  requantize_impl(in, out, n, p);
}
void requantize(const std::int32_t* in, std::uint8_t* out, std::size_t n, const UnaryRequantParams& p) {
  requantize_impl(in, out, n, p);
}
void add(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, const AddRequantParams& p) {
  add_impl(a, b, out, n, p);
}
void add(const std::int8_t* a, const std::int8_t* b, std::int8_t* out, std::size_t n, const AddRequantParams& p) {
  add_impl(a, b, out, n, p);
}

}  // namespace halcyte::alu_avx2

HALCYTE_ISA_AVX2_END
