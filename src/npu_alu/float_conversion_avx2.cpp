// The conversion loops on 8 lanes: the same rounding as the scalar
// conversions, written with integer steps and, for the 8-bit subnormal
// range, the exact float sum that rounds to an integer.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "base/isa_sections.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_conversion_kernels.hpp"

HALCYTE_ISA_AVX2_BEGIN

namespace halcyte::alu_avx2 {
namespace {

constexpr std::int32_t F32_SIGN_MASK = 0x7fffffff;
constexpr std::int32_t F32_INFINITY = 0x7f800000;

inline __m256i load8(const float* p) { return _mm256_castps_si256(_mm256_loadu_ps(p)); }

// Round-to-nearest-even f32 -> bf16 pattern, subnormals to signed zeros, NaN
// canonical; 8 results in the low halves of the 32-bit lanes.
inline __m256i bf16_codes(__m256i b) {
  const __m256i magnitude = _mm256_and_si256(b, _mm256_set1_epi32(F32_SIGN_MASK));
  const __m256i is_nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(F32_INFINITY));
  const __m256i exponent_zero =
      _mm256_cmpeq_epi32(_mm256_and_si256(b, _mm256_set1_epi32(F32_INFINITY)), _mm256_setzero_si256());
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  __m256i r = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7fff)), lsb), 16);
  const __m256i sign = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(0x8000));
  r = _mm256_blendv_epi8(r, sign, exponent_zero);
  return _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7fc0), is_nan);
}

// The 8-bit code of |x| (sign, NaN and saturation applied by the caller):
// below the smallest normal, |x| * 2^unit_exponent rounded to an integer by
// adding and removing 2^23 (exact, round to nearest even); above it, integer
// rounding of the bits to `man` fraction bits with exponent bias `bias`.
template <int MAN, int BIAS, int UNIT_EXPONENT>
inline __m256i f8_magnitude_codes(__m256i magnitude) {
  constexpr int DROP = 23 - MAN;
  constexpr std::int32_t FIRST_NORMAL = (127 + 1 - BIAS) << 23;
  const __m256 scaled =
      _mm256_mul_ps(_mm256_castsi256_ps(magnitude), _mm256_set1_ps(static_cast<float>(1 << UNIT_EXPONENT)));
  const __m256 magic = _mm256_set1_ps(8388608.0f);
  const __m256i small = _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_add_ps(scaled, magic), magic));
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(magnitude, DROP), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_add_epi32(_mm256_add_epi32(magnitude, _mm256_set1_epi32((1 << (DROP - 1)) - 1)), lsb);
  const __m256i normal = _mm256_srli_epi32(_mm256_sub_epi32(rounded, _mm256_set1_epi32((127 - BIAS) << 23)), DROP);
  const __m256i is_small = _mm256_cmpgt_epi32(_mm256_set1_epi32(FIRST_NORMAL), magnitude);
  return _mm256_blendv_epi8(normal, small, is_small);
}

// saturate: codes from `limit` up become `limit`; NaN becomes `nan`.
template <int MAN, int BIAS, int UNIT_EXPONENT>
inline __m256i f8_codes(__m256i b, std::int32_t limit, std::int32_t nan) {
  const __m256i magnitude = _mm256_and_si256(b, _mm256_set1_epi32(F32_SIGN_MASK));
  // Infinity and every finite magnitude from the limit's value up saturate;
  // the normal path's integer for infinity is far above the limit already.
  __m256i code = _mm256_min_epu32(f8_magnitude_codes<MAN, BIAS, UNIT_EXPONENT>(magnitude), _mm256_set1_epi32(limit));
  const __m256i is_nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(F32_INFINITY));
  const __m256i sign = _mm256_and_si256(_mm256_srli_epi32(b, 24), _mm256_set1_epi32(0x80));
  code = _mm256_or_si256(code, sign);
  return _mm256_blendv_epi8(code, _mm256_set1_epi32(nan), is_nan);
}

// 32 codes below 256 (four vectors) to 32 bytes, in order.
inline void store_bytes(std::uint8_t* out, __m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packus_epi32(a, b);
  const __m256i cd = _mm256_packus_epi32(c, d);
  const __m256i bytes = _mm256_packus_epi16(ab, cd);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

template <int MAN, int BIAS, int UNIT_EXPONENT, std::int32_t LIMIT, std::int32_t NAN_CODE, typename T, typename Scalar>
void encode_f8(const float* in, T* out, std::size_t n, Scalar scalar) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(out);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    store_bytes(bytes + i, f8_codes<MAN, BIAS, UNIT_EXPONENT>(load8(in + i), LIMIT, NAN_CODE),
                f8_codes<MAN, BIAS, UNIT_EXPONENT>(load8(in + i + 8), LIMIT, NAN_CODE),
                f8_codes<MAN, BIAS, UNIT_EXPONENT>(load8(in + i + 16), LIMIT, NAN_CODE),
                f8_codes<MAN, BIAS, UNIT_EXPONENT>(load8(in + i + 24), LIMIT, NAN_CODE));
  for (; i < n; ++i) out[i] = scalar(in[i]);
}

template <typename T, typename Scalar>
void decode_f8(const T* in, float* out, std::size_t n, Scalar scalar) {
  static const std::array<float, 256> table = [&scalar] {
    std::array<float, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = scalar(T{static_cast<std::uint8_t>(c)});
    return t;
  }();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(in);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)));
    _mm256_storeu_ps(out + i, _mm256_i32gather_ps(table.data(), index, 4));
  }
  for (; i < n; ++i) out[i] = scalar(in[i]);
}

}  // namespace

void f32_to_bf16(const float* in, bf16* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i packed = _mm256_packus_epi32(bf16_codes(load8(in + i)), bf16_codes(load8(in + i + 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  for (; i < n; ++i) out[i] = halcyte::f32_to_bf16(in[i]);
}

void bf16_to_f32(const bf16* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i is_nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7fff)), _mm256_set1_epi32(0x7f80));
    const __m256i exponent_zero =
        _mm256_cmpeq_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7f80)), _mm256_setzero_si256());
    __m256i r = _mm256_slli_epi32(x, 16);
    r = _mm256_blendv_epi8(r, _mm256_and_si256(r, _mm256_set1_epi32(std::int32_t(0x80000000u))), exponent_zero);
    r = _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7fc00000), is_nan);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  for (; i < n; ++i) out[i] = halcyte::bf16_to_f32(in[i]);
}

void f8_e4_from_f32(const float* in, f8_e4* out, std::size_t n) {
  encode_f8<3, 7, 9, 0x7e, 0x7f>(in, out, n, [](float x) { return halcyte::f8_e4_from_f32(x); });
}

void f8_e5_from_f32(const float* in, f8_e5* out, std::size_t n) {
  encode_f8<2, 15, 16, 0x7c, 0x7e>(in, out, n, [](float x) { return halcyte::f8_e5_from_f32(x); });
}

void f8_e4_to_f32(const f8_e4* in, float* out, std::size_t n) {
  decode_f8(in, out, n, [](f8_e4 x) { return halcyte::f8_e4_to_f32(x); });
}

void f8_e5_to_f32(const f8_e5* in, float* out, std::size_t n) {
  decode_f8(in, out, n, [](f8_e5 x) { return halcyte::f8_e5_to_f32(x); });
}

}  // namespace halcyte::alu_avx2

HALCYTE_ISA_AVX2_END
