// The general path of requantize for 8-bit codes and single-precision
// floats, many elements at a time and in parallel: the same real arithmetic
// as the path through arrays of 64-bit reals, element by element, without
// those arrays.
//
// Quantizing multiplies by the reciprocal of the (positive) scale instead of
// dividing. The product lies within 2^-52 of the quotient, relatively, and
// the input is first limited to a range that saturates alike on both sides
// and keeps the product within 2^30, so the product rounds as the quotient
// does unless it lies within 2^-20 of a halfway point; a group of elements
// with such a value, or a NaN, takes the scalar quantization.
//
// With AVX2 and no bounds, products below 2^21 are formed in single
// precision, within 2^-23 of the quotient, and checked against a distance
// from the halfway points widened to match.
//
// Dequantizing runs in single precision where that was checked to give the
// value of every one of the 256 codes, and in double precision otherwise.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/isa_sections.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/quantization.hpp"

namespace halcyte {

namespace {

constexpr double LIMIT = 0x1p30;
// Adding and taking off this rounds a real below 2^51 to an integer.
constexpr double SHIFTER = 0x1.8p52;
// A rounded product at least this far from its integer may be near a
// halfway point.
constexpr double FAR = 0.5 - 0x1p-20;

// What every element's conversion shares: the quantized side's zero point
// and scale, the bounds, the scale's reciprocal, and the floats beyond which
// every input quantizes to the type's least or greatest code.
struct LaneParameters {
  std::int32_t zero_point = 0;
  double scale = 1.0, reciprocal = 1.0, min = 0.0, max = 0.0;
  float saturated_low = 0.0f, saturated_high = 0.0f;
  // The scale to the nearest float, for dequantizing in single precision
  // where that gives every code's value.
  float single_scale = 1.0f;
  // For quantizing in single precision: the reciprocal to the nearest float
  // and the least distance from a halfway point at which the product rounds
  // as the quotient does (0 where the products are too large).
  float single_reciprocal = 1.0f, single_far = 0.0f;
};

double limited(double v, const LaneParameters& p) {
  if (v < p.min) v = p.min;
  if (v > p.max) v = p.max;
  return v;
}

template <typename Q>
float dequantized_scalar(Q q, const LaneParameters& p) {
  return static_cast<float>(limited(dequantize<Q>(q, p.zero_point, p.scale), p));
}

template <typename Q, bool BOUNDED>
void quantize_scalars(const float* in, Q* out, std::uint64_t count, const LaneParameters& p) {
  for (std::uint64_t k = 0; k < count; ++k)
    out[k] = quantize<Q>(BOUNDED ? limited(in[k], p) : in[k], p.zero_point, p.scale);
}

template <typename Q, bool BOUNDED>
void dequantize_scalars(const Q* in, float* out, std::uint64_t count, const LaneParameters& p) {
  for (std::uint64_t k = 0; k < count; ++k) out[k] = dequantized_scalar(in[k], p);
}

// SSE2 lanes: two reals at a time.
template <typename Q, bool BOUNDED>
void quantize_sse2(const float* in, Q* out, std::uint64_t count, const LaneParameters& p) {
  const __m128d recip = _mm_set1_pd(p.reciprocal), shifter = _mm_set1_pd(SHIFTER), far = _mm_set1_pd(FAR);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d low = _mm_set1_pd(p.min), high = _mm_set1_pd(p.max);
  const __m128 saturated_low = _mm_set1_ps(p.saturated_low), saturated_high = _mm_set1_ps(p.saturated_high);
  const __m128i zero_point = _mm_set1_epi32(p.zero_point);
  std::uint64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    // NaN passes the limits as the second operand of min and max.
    const __m128 f = _mm_min_ps(saturated_high, _mm_max_ps(saturated_low, _mm_loadu_ps(in + k)));
    __m128d v[2] = {_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f))};
    __m128d ok = _mm_castsi128_pd(_mm_set1_epi32(-1));
    __m128i words[2];
    for (int h = 0; h < 2; ++h) {
      if constexpr (BOUNDED) v[h] = _mm_min_pd(high, _mm_max_pd(low, v[h]));
      const __m128d r = _mm_mul_pd(v[h], recip);
      const __m128d t = _mm_sub_pd(_mm_add_pd(r, shifter), shifter);
      ok = _mm_and_pd(ok, _mm_cmplt_pd(_mm_and_pd(_mm_sub_pd(r, t), magnitude), far));
      words[h] = _mm_cvttpd_epi32(t);
    }
    if (_mm_movemask_pd(ok) != 3) {
      quantize_scalars<Q, BOUNDED>(in + k, out + k, 4, p);
      continue;
    }
    const __m128i q = _mm_add_epi32(_mm_unpacklo_epi64(words[0], words[1]), zero_point);
    const __m128i halves = _mm_packs_epi32(q, q);
    const __m128i bytes =
        std::is_same_v<Q, std::int8_t> ? _mm_packs_epi16(halves, halves) : _mm_packus_epi16(halves, halves);
    const int four = _mm_cvtsi128_si32(bytes);
    std::memcpy(out + k, &four, 4);
  }
  quantize_scalars<Q, BOUNDED>(in + k, out + k, count - k, p);
}

template <typename Q, bool BOUNDED>
void dequantize_sse2(const Q* in, float* out, std::uint64_t count, const LaneParameters& p) {
  const __m128d scale = _mm_set1_pd(p.scale), low = _mm_set1_pd(p.min), high = _mm_set1_pd(p.max);
  std::uint64_t k = 0;
  for (; k + 2 <= count; k += 2) {
    const __m128i d = _mm_set_epi32(0, 0, static_cast<std::int32_t>(in[k + 1]) - p.zero_point,
                                    static_cast<std::int32_t>(in[k]) - p.zero_point);
    __m128d v = _mm_mul_pd(_mm_cvtepi32_pd(d), scale);
    if constexpr (BOUNDED) v = _mm_min_pd(high, _mm_max_pd(low, v));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + k), _mm_cvtpd_ps(v));
  }
  dequantize_scalars<Q, BOUNDED>(in + k, out + k, count - k, p);
}

// Dequantization in single precision, where it was found to give every
// code's value: (q - zero point) is exact as a float.
template <typename Q>
void dequantize_single_sse2(const Q* in, float* out, std::uint64_t count, const LaneParameters& p) {
  const __m128 scale = _mm_set1_ps(p.single_scale);
  std::uint64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128i d = _mm_set_epi32(
        static_cast<std::int32_t>(in[k + 3]) - p.zero_point, static_cast<std::int32_t>(in[k + 2]) - p.zero_point,
        static_cast<std::int32_t>(in[k + 1]) - p.zero_point, static_cast<std::int32_t>(in[k]) - p.zero_point);
    _mm_storeu_ps(out + k, _mm_mul_ps(_mm_cvtepi32_ps(d), scale));
  }
  for (; k < count; ++k) out[k] = static_cast<float>(static_cast<std::int32_t>(in[k]) - p.zero_point) * p.single_scale;
}

HALCYTE_ISA_AVX2_BEGIN

template <typename Q>
void dequantize_single_avx2(const Q* in, float* out, std::uint64_t count, const LaneParameters& p) {
  const __m256 scale = _mm256_set1_ps(p.single_scale);
  const __m256i zero_point = _mm256_set1_epi32(p.zero_point);
  std::uint64_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    const __m128i upper = _mm_unpackhi_epi64(codes, codes);
    const __m256i lo = std::is_same_v<Q, std::int8_t> ? _mm256_cvtepi8_epi32(codes) : _mm256_cvtepu8_epi32(codes);
    const __m256i hi = std::is_same_v<Q, std::int8_t> ? _mm256_cvtepi8_epi32(upper) : _mm256_cvtepu8_epi32(upper);
    _mm256_storeu_ps(out + k, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(lo, zero_point)), scale));
    _mm256_storeu_ps(out + k + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(hi, zero_point)), scale));
  }
  for (; k < count; ++k) out[k] = static_cast<float>(static_cast<std::int32_t>(in[k]) - p.zero_point) * p.single_scale;
}

// AVX2 lanes: sixteen elements a step, four reals at a time. The rounded
// product plus the shifter holds its integer in the low word of its bits.
template <bool BOUNDED>
inline __m256d rounded_avx2(__m256 f, int half, __m256d& ok, const LaneParameters& p) {
  const __m256d shifter = _mm256_set1_pd(SHIFTER);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d v = _mm256_cvtps_pd(half == 0 ? _mm256_castps256_ps128(f) : _mm256_extractf128_ps(f, 1));
  if constexpr (BOUNDED) v = _mm256_min_pd(_mm256_set1_pd(p.max), _mm256_max_pd(_mm256_set1_pd(p.min), v));
  const __m256d r = _mm256_mul_pd(v, _mm256_set1_pd(p.reciprocal));
  const __m256d shifted = _mm256_add_pd(r, shifter);
  const __m256d e = _mm256_and_pd(_mm256_sub_pd(r, _mm256_sub_pd(shifted, shifter)), magnitude);
  ok = _mm256_and_pd(ok, _mm256_cmp_pd(e, _mm256_set1_pd(FAR), _CMP_LT_OQ));
  return shifted;
}

// The low words of the eight shifted reals a (first) and b, in order.
inline __m256i low_words_avx2(__m256d a, __m256d b) {
  const __m256 picked = _mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), 0x88);
  return _mm256_permute4x64_epi64(_mm256_castps_si256(picked), 0xd8);
}

template <typename Q, bool BOUNDED>
void quantize_avx2(const float* in, Q* out, std::uint64_t count, const LaneParameters& p) {
  const __m256 saturated_low = _mm256_set1_ps(p.saturated_low), saturated_high = _mm256_set1_ps(p.saturated_high);
  const __m256i zero_point = _mm256_set1_epi32(p.zero_point);
  std::uint64_t k = 0;
  for (; k + 16 <= count; k += 16) {
    // NaN passes the limits as the second operand of min and max.
    const __m256 f0 = _mm256_min_ps(saturated_high, _mm256_max_ps(saturated_low, _mm256_loadu_ps(in + k)));
    const __m256 f1 = _mm256_min_ps(saturated_high, _mm256_max_ps(saturated_low, _mm256_loadu_ps(in + k + 8)));
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
    const __m256d r0 = rounded_avx2<BOUNDED>(f0, 0, ok, p), r1 = rounded_avx2<BOUNDED>(f0, 1, ok, p);
    const __m256d r2 = rounded_avx2<BOUNDED>(f1, 0, ok, p), r3 = rounded_avx2<BOUNDED>(f1, 1, ok, p);
    if (_mm256_movemask_pd(ok) != 15) [[unlikely]] {
      quantize_scalars<Q, BOUNDED>(in + k, out + k, 16, p);
      continue;
    }
    const __m256i w0 = _mm256_add_epi32(low_words_avx2(r0, r1), zero_point);
    const __m256i w1 = _mm256_add_epi32(low_words_avx2(r2, r3), zero_point);
    const __m128i h0 = _mm_packs_epi32(_mm256_castsi256_si128(w0), _mm256_extracti128_si256(w0, 1));
    const __m128i h1 = _mm_packs_epi32(_mm256_castsi256_si128(w1), _mm256_extracti128_si256(w1, 1));
    const __m128i bytes = std::is_same_v<Q, std::int8_t> ? _mm_packs_epi16(h0, h1) : _mm_packus_epi16(h0, h1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
  }
  quantize_scalars<Q, BOUNDED>(in + k, out + k, count - k, p);
}

// Quantizing in single precision: the product with the float reciprocal
// lies within 2^-23 of the quotient, relatively, so within single_far of
// it; a group with a product nearer a halfway point, or a NaN, takes the
// scalar quantization. The rounded product plus 1.5 * 2^23 holds its integer
// in its low bits.
template <typename Q>
void quantize_single_avx2(const float* in, Q* out, std::uint64_t count, const LaneParameters& p) {
  const __m256 saturated_low = _mm256_set1_ps(p.saturated_low), saturated_high = _mm256_set1_ps(p.saturated_high);
  const __m256 recip = _mm256_set1_ps(p.single_reciprocal), shifter = _mm256_set1_ps(0x1.8p23f);
  const __m256 far = _mm256_set1_ps(p.single_far);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i offset = _mm256_set1_epi32(static_cast<std::int32_t>(0x4b400000) - p.zero_point);
  std::uint64_t k = 0;
  for (; k + 16 <= count; k += 16) {
    // NaN passes the limits as the second operand of min and max.
    const __m256 f0 = _mm256_min_ps(saturated_high, _mm256_max_ps(saturated_low, _mm256_loadu_ps(in + k)));
    const __m256 f1 = _mm256_min_ps(saturated_high, _mm256_max_ps(saturated_low, _mm256_loadu_ps(in + k + 8)));
    const __m256 r0 = _mm256_mul_ps(f0, recip), r1 = _mm256_mul_ps(f1, recip);
    const __m256 s0 = _mm256_add_ps(r0, shifter), s1 = _mm256_add_ps(r1, shifter);
    const __m256 e0 = _mm256_and_ps(_mm256_sub_ps(r0, _mm256_sub_ps(s0, shifter)), magnitude);
    const __m256 e1 = _mm256_and_ps(_mm256_sub_ps(r1, _mm256_sub_ps(s1, shifter)), magnitude);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(e0, far, _CMP_LT_OQ), _mm256_cmp_ps(e1, far, _CMP_LT_OQ));
    if (_mm256_movemask_ps(ok) != 0xff) [[unlikely]] {
      quantize_scalars<Q, false>(in + k, out + k, 16, p);
      continue;
    }
    // The integers plus the zero point, saturated into Q by the packs.
    const __m256i q0 = _mm256_sub_epi32(_mm256_castps_si256(s0), offset);
    const __m256i q1 = _mm256_sub_epi32(_mm256_castps_si256(s1), offset);
    const __m128i h0 = _mm_packs_epi32(_mm256_castsi256_si128(q0), _mm256_extracti128_si256(q0, 1));
    const __m128i h1 = _mm_packs_epi32(_mm256_castsi256_si128(q1), _mm256_extracti128_si256(q1, 1));
    const __m128i bytes = std::is_same_v<Q, std::int8_t> ? _mm_packs_epi16(h0, h1) : _mm_packus_epi16(h0, h1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
  }
  quantize_scalars<Q, false>(in + k, out + k, count - k, p);
}

template <typename Q, bool BOUNDED>
void dequantize_avx2(const Q* in, float* out, std::uint64_t count, const LaneParameters& p) {
  const __m256d scale = _mm256_set1_pd(p.scale), low = _mm256_set1_pd(p.min), high = _mm256_set1_pd(p.max);
  const __m256i zero_point = _mm256_set1_epi32(p.zero_point);
  std::uint64_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k));
    const __m256i wide = std::is_same_v<Q, std::int8_t> ? _mm256_cvtepi8_epi32(codes) : _mm256_cvtepu8_epi32(codes);
    const __m256i d = _mm256_sub_epi32(wide, zero_point);
    __m256d v[2] = {_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(d)), scale),
                    _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(d, 1)), scale)};
    if constexpr (BOUNDED)
      for (__m256d& x : v) x = _mm256_min_pd(high, _mm256_max_pd(low, x));
    _mm256_storeu_ps(out + k, _mm256_set_m128(_mm256_cvtpd_ps(v[1]), _mm256_cvtpd_ps(v[0])));
  }
  dequantize_scalars<Q, BOUNDED>(in + k, out + k, count - k, p);
}

HALCYTE_ISA_AVX2_END

HALCYTE_ISA_AVX512_BEGIN

// Floats the 512-bit quantization fetches ahead of its step. On the
// processor it was measured on, the step alone over a million floats in L3
// took 51 us with it against 64 without, about the rate of 64 Ki floats in
// L2 (3.2 us); half the distance did worse, two and four times no better.
constexpr std::uint64_t QUANTIZE_FETCH_AHEAD = 512;

// quantize_single_avx2 in 512-bit lanes: thirty-two elements a step, the
// same products, the same test for halfway points and NaN, and the same
// saturation (straight from the 32-bit integers, which the two packs of the
// narrower lanes give too). The hardware's own fetching falls behind the
// step, so the lines ahead are asked for.
template <typename Q>
void quantize_single_avx512(const float* in, Q* out, std::uint64_t count, const LaneParameters& p) {
  const __m512 saturated_low = _mm512_set1_ps(p.saturated_low), saturated_high = _mm512_set1_ps(p.saturated_high);
  const __m512 recip = _mm512_set1_ps(p.single_reciprocal), shifter = _mm512_set1_ps(0x1.8p23f);
  const __m512 far = _mm512_set1_ps(p.single_far);
  const __m512i offset = _mm512_set1_epi32(static_cast<std::int32_t>(0x4b400000) - p.zero_point);
  std::uint64_t k = 0;
  for (; k + 32 <= count; k += 32) {
    // Within the input, the last steps asking for their own lines again.
    const float* ahead = in + std::min(k + QUANTIZE_FETCH_AHEAD, count - 32);
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 16), _MM_HINT_T0);
    // NaN passes the limits as the second operand of min and max.
    const __m512 f0 = _mm512_min_ps(saturated_high, _mm512_max_ps(saturated_low, _mm512_loadu_ps(in + k)));
    const __m512 f1 = _mm512_min_ps(saturated_high, _mm512_max_ps(saturated_low, _mm512_loadu_ps(in + k + 16)));
    const __m512 r0 = _mm512_mul_ps(f0, recip), r1 = _mm512_mul_ps(f1, recip);
    const __m512 s0 = _mm512_add_ps(r0, shifter), s1 = _mm512_add_ps(r1, shifter);
    const __m512 e0 = _mm512_abs_ps(_mm512_sub_ps(r0, _mm512_sub_ps(s0, shifter)));
    const __m512 e1 = _mm512_abs_ps(_mm512_sub_ps(r1, _mm512_sub_ps(s1, shifter)));
    const __mmask16 ok = _mm512_cmp_ps_mask(e0, far, _CMP_LT_OQ) & _mm512_cmp_ps_mask(e1, far, _CMP_LT_OQ);
    if (ok != 0xffff) [[unlikely]] {
      quantize_scalars<Q, false>(in + k, out + k, 32, p);
      continue;
    }
    const __m512i q0 = _mm512_sub_epi32(_mm512_castps_si512(s0), offset);
    const __m512i q1 = _mm512_sub_epi32(_mm512_castps_si512(s1), offset);
    __m128i b0, b1;
    if constexpr (std::is_same_v<Q, std::int8_t>) {
      b0 = _mm512_cvtsepi32_epi8(q0);
      b1 = _mm512_cvtsepi32_epi8(q1);
    } else {
      const __m512i zero = _mm512_setzero_si512();
      b0 = _mm512_cvtusepi32_epi8(_mm512_max_epi32(q0, zero));
      b1 = _mm512_cvtusepi32_epi8(_mm512_max_epi32(q1, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), b0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 16), b1);
  }
  quantize_single_avx2<Q>(in + k, out + k, count - k, p);
}

HALCYTE_ISA_AVX512_END

// Elements per task at the least: a few hundred kilobytes.
constexpr std::uint64_t CHUNK = std::uint64_t{1} << 16;
// Dequantizing is quick enough per element that, below this many, the other
// threads win less than their start costs: binary_ops_bench's
// DequantizeSplit, four threads against one.
constexpr std::uint64_t DEQUANTIZE_SPLIT_ELEMENTS = std::uint64_t{320} << 10;

// The single parameter of a per-tensor 8-bit type, as quantize and
// dequantize derive it, when the lanes reproduce their arithmetic: a zero
// point far inside 32 bits, a positive scale whose reciprocal is a normal
// number, and saturating limits whose products stay within 2^30.
template <typename Q>
std::optional<LaneParameters> lane_parameters(const ElementType& type, double min, double max) {
  if (!type.is_per_tensor_quantized() || type.quantization_info()->num_parameters() != 1) return std::nullopt;
  const QuantizationParameter& q = type.quantization_info()->quantization_parameters[0];
  LaneParameters p;
  p.zero_point = q.zero_point_over(QuantizedRange<Q>::MIN, QuantizedRange<Q>::MAX);
  p.scale = q.scale_over(QuantizedRange<Q>::MIN, QuantizedRange<Q>::MAX);
  if (!(p.scale >= 0x1p-900 && p.scale <= 0x1p900)) return std::nullopt;
  if (p.zero_point < -(1 << 29) || p.zero_point > (1 << 29)) return std::nullopt;
  p.reciprocal = 1.0 / p.scale;
  p.min = min;
  p.max = max;
  // Two codes past either end: every input beyond quantizes to that end, and
  // so does the limit itself.
  const double high = (static_cast<double>(QuantizedRange<Q>::MAX) - p.zero_point + 2) * p.scale;
  const double low = (static_cast<double>(QuantizedRange<Q>::MIN) - p.zero_point - 2) * p.scale;
  p.saturated_high = static_cast<float>(high);
  if (static_cast<double>(p.saturated_high) < high)
    p.saturated_high = std::nextafter(p.saturated_high, std::numeric_limits<float>::infinity());
  p.saturated_low = static_cast<float>(low);
  if (static_cast<double>(p.saturated_low) > low)
    p.saturated_low = std::nextafter(p.saturated_low, -std::numeric_limits<float>::infinity());
  const double largest =
      std::max(std::fabs(p.saturated_high * p.reciprocal), std::fabs(p.saturated_low * p.reciprocal));
  if (!(largest <= LIMIT)) return std::nullopt;
  // Four times the product's error bound, for products below 2^21.
  p.single_reciprocal = static_cast<float>(p.reciprocal);
  const double single_error = (largest + 1.0) * 0x1p-21;
  if (largest < 0x1p21 && single_error < 0.25 && std::isnormal(p.single_reciprocal))
    p.single_far = static_cast<float>(0.5 - single_error);
  return p;
}

// Plain row-major data on both sides, so that element k of the input's
// logical view is element k of the output's buffer.
bool plain_layout(const TensorShape& shape) {
  return shape.get_if<LabeledShape>() != nullptr || shape.get_if<UnlabeledShape>() != nullptr;
}

// From `split_from` elements on in chunks over the threads, below on the
// caller's thread.
template <typename From, typename To, typename Run>
std::optional<Buffer> convert_elements(const Tensor& input, const Tensor& output, std::uint64_t split_from, Run run) {
  if (!plain_layout(input.shape) || !plain_layout(output.shape)) return std::nullopt;
  const nd::ArrayView<From> in = input.array_view<From>();
  if (!in.is_standard_layout() || in.len() == 0) return std::nullopt;
  const ArrayLayout layout = output.shape.array_layout();
  if (layout.offset != 0 || layout.sizes != in.shape() || output.shape.storage_volume() != in.len())
    return std::nullopt;
  nd::Array<To> result = nd::Array<To>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(in.shape(), sizeof(To))), in.shape());
  const From* from = in.data();
  To* to = result.data_mut();
  if (in.len() < split_from)
    run(from, to, in.len());
  else {
    // A share a thread, each the same elements on every call: a thread finds
    // what it read last time in its own caches.
    const auto workers = static_cast<std::uint64_t>(std::max(parallel_workers(), 1));
    const std::uint64_t share = std::max(CHUNK, (in.len() + workers - 1) / workers);
    try_parallel_for_shares(
        in.len(), share, [&](std::uint64_t first, std::uint64_t last) { run(from + first, to + first, last - first); });
  }
  return Buffer::from_array(std::move(result));
}

bool is_bounded(double min, double max) {
  return min != -std::numeric_limits<double>::infinity() || max != std::numeric_limits<double>::infinity();
}

// Whether the single-precision product gives every code's value.
template <typename Q>
bool single_precision_suffices(LaneParameters& p) {
  p.single_scale = static_cast<float>(p.scale);
  for (std::int32_t q = QuantizedRange<Q>::MIN; q <= QuantizedRange<Q>::MAX; ++q) {
    const float exact = dequantized_scalar(static_cast<Q>(q), p);
    const float single = static_cast<float>(q - p.zero_point) * p.single_scale;
    if (std::memcmp(&exact, &single, sizeof exact) != 0) return false;
  }
  return true;
}

template <typename Q>
std::optional<Buffer> dequantize_in_lanes(const Tensor& input, const Tensor& output, double min, double max) {
  std::optional<LaneParameters> p = lane_parameters<Q>(input.element_type, min, max);
  if (!p) return std::nullopt;
  const bool sse2 = kernel_isa() == KernelIsa::Sse2, bounded = is_bounded(min, max);
  if (!bounded && single_precision_suffices<Q>(*p))
    return convert_elements<Q, float>(input, output, DEQUANTIZE_SPLIT_ELEMENTS,
                                      [&](const Q* in, float* out, std::uint64_t n) {
                                        (sse2 ? dequantize_single_sse2<Q> : dequantize_single_avx2<Q>)(in, out, n, *p);
                                      });
  return convert_elements<Q, float>(
      input, output, DEQUANTIZE_SPLIT_ELEMENTS, [&](const Q* in, float* out, std::uint64_t n) {
        if (sse2)
          (bounded ? dequantize_sse2<Q, true> : dequantize_sse2<Q, false>)(in, out, n, *p);
        else
          (bounded ? dequantize_avx2<Q, true> : dequantize_avx2<Q, false>)(in, out, n, *p);
      });
}

template <typename Q>
std::optional<Buffer> quantize_in_lanes(const Tensor& input, const Tensor& output, double min, double max) {
  const std::optional<LaneParameters> p = lane_parameters<Q>(output.element_type, min, max);
  if (!p) return std::nullopt;
  const bool sse2 = kernel_isa() == KernelIsa::Sse2, bounded = is_bounded(min, max);
  if (!sse2 && !bounded && p->single_far > 0.0f) {
    const auto single = kernel_isa() == KernelIsa::Avx512 ? quantize_single_avx512<Q> : quantize_single_avx2<Q>;
    return convert_elements<float, Q>(input, output, 0,
                                      [&](const float* in, Q* out, std::uint64_t n) { single(in, out, n, *p); });
  }
  return convert_elements<float, Q>(input, output, 0, [&](const float* in, Q* out, std::uint64_t n) {
    if (sse2)
      (bounded ? quantize_sse2<Q, true> : quantize_sse2<Q, false>)(in, out, n, *p);
    else
      (bounded ? quantize_avx2<Q, true> : quantize_avx2<Q, false>)(in, out, n, *p);
  });
}

}  // namespace

bool converts_in_lanes(const Tensor& input, const Tensor& output, double min, double max) {
  using K = ElementKind;
  const K from = input.element_type.kind(), to = output.element_type.kind();
  bool parameters = false;
  if (to == K::Float32 && from == K::Int8)
    parameters = lane_parameters<std::int8_t>(input.element_type, min, max).has_value();
  if (to == K::Float32 && from == K::Uint8)
    parameters = lane_parameters<std::uint8_t>(input.element_type, min, max).has_value();
  if (from == K::Float32 && to == K::Int8)
    parameters = lane_parameters<std::int8_t>(output.element_type, min, max).has_value();
  if (from == K::Float32 && to == K::Uint8)
    parameters = lane_parameters<std::uint8_t>(output.element_type, min, max).has_value();
  if (!parameters || !plain_layout(input.shape) || !plain_layout(output.shape)) return false;
  // convert_elements' checks, from the shapes: a plain layout is dense from
  // its start, so the sizes decide.
  const nd::Shape sizes = input.shape.sizes();
  return volume_of(sizes) != 0 && output.shape.array_layout().sizes == sizes;
}

std::optional<Buffer> requantize_in_lanes(const Tensor& input, const Tensor& output, double min, double max) {
  using K = ElementKind;
  const K from = input.element_type.kind(), to = output.element_type.kind();
  if (to == K::Float32 && from == K::Int8) return dequantize_in_lanes<std::int8_t>(input, output, min, max);
  if (to == K::Float32 && from == K::Uint8) return dequantize_in_lanes<std::uint8_t>(input, output, min, max);
  if (from == K::Float32 && to == K::Int8) return quantize_in_lanes<std::int8_t>(input, output, min, max);
  if (from == K::Float32 && to == K::Uint8) return quantize_in_lanes<std::uint8_t>(input, output, min, max);
  return std::nullopt;
}

}  // namespace halcyte
