#pragma once
// Integer lanes once per instruction set: the vector layer of the 8-bit
// convolutions' kernels (ops/conv: the dense, depthwise, transposed and
// narrow kernels). Each set's namespace, int_lanes_avx2, int_lanes_avx512
// or int_lanes_sse2, holds the set's integer vector V, madd (pairs of 16-bit
// products added into 32-bit lanes) and widen (8-bit codes into 16-bit lanes
// by their own sign), and int_lane_ops.hpp: the vectors Words, Sums and
// Lanes of V's width, LANES, load, add, broadcast_pair and madd of Words.
//
// A family's kernels for a set go into a namespace of the family's own that
// takes the set's (using namespace int_lanes_<set>), between the set's
// section macros (base/isa_sections.hpp), so that these helpers inline into
// them. Their linkage is internal, each source with its own copy: as inline
// functions of external linkage they change what the compiler inlines
// elsewhere in the depthwise kernels' source.

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/isa_sections.hpp"

namespace halcyte {
namespace {

HALCYTE_ISA_AVX2_BEGIN
namespace int_lanes_avx2 {
using V = __m256i;
inline V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
#include "executor/ops/common/int_lane_ops.hpp"
template <typename T, typename Codes>
inline Words widen(Codes c) {
  return (Words)(std::is_signed_v<T> ? _mm256_cvtepi8_epi16((__m128i)c) : _mm256_cvtepu8_epi16((__m128i)c));
}
}  // namespace int_lanes_avx2
HALCYTE_ISA_AVX2_END

HALCYTE_ISA_AVX512_BEGIN
namespace int_lanes_avx512 {
using V = __m512i;
inline V madd(V a, V b) { return _mm512_madd_epi16(a, b); }
#include "executor/ops/common/int_lane_ops.hpp"
template <typename T, typename Codes>
inline Words widen(Codes c) {
  return (Words)(std::is_signed_v<T> ? _mm512_cvtepi8_epi16((__m256i)c) : _mm512_cvtepu8_epi16((__m256i)c));
}
}  // namespace int_lanes_avx512
HALCYTE_ISA_AVX512_END

namespace int_lanes_sse2 {
using V = __m128i;
inline V madd(V a, V b) { return _mm_madd_epi16(a, b); }
#include "executor/ops/common/int_lane_ops.hpp"
// Without SSE4.1's widening, as the compiler makes it of the codes' sign.
template <typename T, typename Codes>
inline Words widen(Codes c) {
  typedef std::conditional_t<std::is_signed_v<T>, std::int16_t, std::uint16_t> Wide;
  typedef Wide WideWords __attribute__((vector_size(sizeof(Words))));
  return (Words) __builtin_convertvector(c, WideWords);
}
}  // namespace int_lanes_sse2

}  // namespace
}  // namespace halcyte
