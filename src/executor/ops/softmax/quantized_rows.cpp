/*
 * Rewrites 8-bit rows in place as their softmax shares, through an AVX-512 kernel, an AVX2 kernel
 * or the plain quantized_softmax_row. The constructor copies the first 256 table entries and
 * derives a term from each. A vector kernel finds the row maximum, sums the terms looked up by
 * distance from it, has the sum turned into a multiplier and exponent, and writes the shares in a
 * second walk. Both walks index by the original elements, so nothing is stored before the scale is
 * known. The two kernels must give equal integers, so a change of rounding or clamping belongs in
 * both.
 */
#include "executor/ops/softmax/quantized_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "base/isa_sections.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/softmax.hpp"

namespace halcyte {

namespace {

// The element's table index: its distance below the row maximum, mod 256.
template <typename T>
std::uint8_t index_of(T x, T m) {
  // Unsigned wrap gives both types one table order: the maximum itself maps to 0, and x = -3 under
  // m = 5 gives 253 - 5 = 248.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(x) - static_cast<std::uint8_t>(m));
}

// Elements one item of the pool takes at least, in whole rows.
constexpr std::uint64_t ROW_ITEM_ELEMENTS = 16384;

// Vectors of terms summed in 32-bit lanes before they go to the 64-bit
// total: each lane then holds at most 2048 terms of at most 2^19.
constexpr std::uint64_t TERM_VECTORS = 2048;

// The shares of a row whose multiplier is -2^31, one at a time: the
// doubling high product's one saturating case lies there.
template <typename T>
void shares_one_by_one(T* x, std::uint64_t from, std::uint64_t n, T m, const std::int32_t* entries,
                       const SoftmaxRowScale& scale) {
  // Each element is read for its index before its share overwrites it, so m must be the maximum
  // taken before any store, and elements before `from` may already be shares.
  for (std::uint64_t i = from; i < n; ++i) x[i] = softmax_share<T>(entries[index_of(x[i], m)], scale);
}

// In the lanes below, the doubling high product is floor((a b + 2^30) /
// 2^31) (its rounding, ties up, in one formula for both signs), whose low
// 32 bits the 64-bit lanes' logical shifts give; the rounding right shift
// adds one where the remainder passes half (half and a bit for negative
// values); the saturation to T is a clamp to [0, 255] before Int8's offset
// of -128, which flips the top bit.

HALCYTE_ISA_AVX512_BEGIN
// The byte shifts and gathers take immediates, which only an optimising
// compile folds through the intrinsics' inline functions: the builds that
// compile the library unoptimised still compile these kernels so.
#pragma GCC optimize("O1")
#pragma GCC diagnostic ignored "-Wuninitialized"

// (No lambdas here: they would not take the target options.)
template <typename T>
inline __m128i max_avx512(__m128i a, __m128i b) {
  return std::is_signed_v<T> ? _mm_max_epi8(a, b) : _mm_max_epu8(a, b);
}

// Mask of the elements left from i, at most 16; callers keep i < n. With 5 left it is 0x1f, so the
// masked loads, gathers and stores never touch memory past the row.
inline __mmask16 lanes_avx512(std::uint64_t i, std::uint64_t n) {
  const std::uint64_t k = std::min<std::uint64_t>(16, n - i);
  return static_cast<__mmask16>(k == 16 ? 0xffffu : (1u << k) - 1);
}

// The table indices of the elements at x in `lanes`.
inline __m512i indices_avx512(const void* x, __mmask16 lanes, __m128i m) {
  // Bytes outside `lanes` load as zero and yield a meaningless index, which is why the gathers
  // must take the same mask.
  return _mm512_cvtepu8_epi32(_mm_sub_epi8(_mm_maskz_loadu_epi8(lanes, x), m));
}

// Folds the row into one 64-byte vector of running maxima, then halves that vector until one byte
// is left.
template <typename T>
T row_max_avx512(const T* x, std::uint64_t n) {
  const auto lowest = static_cast<char>(std::numeric_limits<T>::min());
  __m512i most = _mm512_set1_epi8(lowest);
  for (std::uint64_t i = 0; i < n; i += 64) {
    const std::uint64_t k = std::min<std::uint64_t>(64, n - i);
    // A full block is a case of its own because shifting a 64-bit one by 64 is undefined.
    const __mmask64 lanes = k == 64 ? ~__mmask64{0} : (__mmask64{1} << k) - 1;
    // Lanes past the end hold T's lowest value, so they can't win; zeros there would beat a row of
    // negative Int8 elements.
    const __m512i v = _mm512_mask_loadu_epi8(_mm512_set1_epi8(lowest), lanes, x + i);
    most = std::is_signed_v<T> ? _mm512_max_epi8(most, v) : _mm512_max_epu8(most, v);
  }
  const __m256i half = std::is_signed_v<T>
                           ? _mm256_max_epi8(_mm512_castsi512_si256(most), _mm512_extracti64x4_epi64(most, 1))
                           : _mm256_max_epu8(_mm512_castsi512_si256(most), _mm512_extracti64x4_epi64(most, 1));
  __m128i m = max_avx512<T>(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  m = max_avx512<T>(m, _mm_srli_si128(m, 8));
  m = max_avx512<T>(m, _mm_srli_si128(m, 4));
  m = max_avx512<T>(m, _mm_srli_si128(m, 2));
  m = max_avx512<T>(m, _mm_srli_si128(m, 1));
  // The upper bytes still hold partial maxima of the folds, so only the lowest one is kept.
  return static_cast<T>(_mm_cvtsi128_si32(m) & 0xff);
}

// Widens before adding across: sixteen lanes of up to 2^30 can reach 2^34, which 32 bits would not
// hold.
std::int64_t lanes_total_avx512(__m512i acc) {
  return _mm512_reduce_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(acc))) +
         _mm512_reduce_add_epi64(_mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(acc, 1)));
}

// Requires n >= 1 and 256 readable values behind both `entries` and `terms`, since an index can be
// any byte.
template <typename T>
void softmax_row_avx512(T* x, std::uint64_t n, const std::int32_t* entries, const std::int32_t* terms,
                        std::uint64_t bits, std::int32_t num_dummy, ArchitectureKind kind) {
  const T m = row_max_avx512(x, n);
  const __m128i mb = _mm_set1_epi8(static_cast<char>(m));
  std::int64_t total = 0;
  __m512i acc = _mm512_setzero_si512();
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < n; i += 16) {
    const __mmask16 lanes = lanes_avx512(i, n);
    acc = _mm512_add_epi32(
        acc, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, indices_avx512(x + i, lanes, mb), terms, 4));
    // 2048 terms of at most 2^19 make 2^30, still inside a signed 32-bit lane, so the lanes are
    // emptied here before they can overflow.
    if (++held == TERM_VECTORS) {
      total += lanes_total_avx512(acc);
      acc = _mm512_setzero_si512();
      held = 0;
    }
  }
  total += lanes_total_avx512(acc);
  // The last element's own term goes in beside the total, and must be looked up while x[n - 1] is
  // still the input code.
  const SoftmaxRowScale scale = quantized_softmax_row_scale(total, terms[index_of(x[n - 1], m)], num_dummy, bits, kind);
  // No element has been stored yet, so the one-by-one path can start from 0 with the original
  // codes.
  if (scale.multiplier == I32_MIN) return shares_one_by_one(x, 0, n, m, entries, scale);
  const __m512i a = _mm512_set1_epi32(scale.multiplier);
  const __m512i nudge = _mm512_set1_epi64(std::int64_t{1} << 30);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(scale.exponent));
  // The exponent must be below 32 for this shift to be defined. At 0 the mask is empty, no
  // remainder passes the threshold and y goes through unrounded.
  const auto low_bits = static_cast<std::int32_t>((std::uint32_t{1} << scale.exponent) - 1);
  const __m512i mask = _mm512_set1_epi32(low_bits);
  const __m512i half = _mm512_set1_epi32(low_bits >> 1);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i top = _mm512_set1_epi32(255);
  const __m512i flip = _mm512_set1_epi32(std::is_signed_v<T> ? 0x80 : 0);
  for (std::uint64_t i = 0; i < n; i += 16) {
    const __mmask16 lanes = lanes_avx512(i, n);
    const __m512i e =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, indices_avx512(x + i, lanes, mb), entries, 4);
    // The multiply reads only even 32-bit lanes. With e = 5 and a = 2^30 the sum is 6 x 2^30, and
    // shifting by 31 gives 3, the tie 2.5 rounded up.
    const __m512i even = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(e, a), nudge), 31);
    // Odd lanes are moved down to be multiplied; shifting left by 1 instead of right by 31 leaves
    // the same result bits in the upper half, where the blend picks them.
    const __m512i odd = _mm512_slli_epi64(_mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(e, 32), a), nudge), 1);
    const __m512i y = _mm512_mask_blend_epi32(0xaaaa, even, odd);
    // The arithmetic shift is -1 for negative y, raising the threshold by one, so ties go away
    // from zero. With exponent 4, half is 7: y = 24 leaves 8 and becomes 2, while y = -24 leaves 8
    // against 8 and stays at -2.
    const __m512i threshold = _mm512_sub_epi32(half, _mm512_srai_epi32(y, 31));
    const __mmask16 up = _mm512_cmpgt_epi32_mask(_mm512_and_si512(y, mask), threshold);
    __m512i r = _mm512_sra_epi32(y, shift);
    r = _mm512_mask_add_epi32(r, up, r, one);
    r = _mm512_min_epi32(_mm512_max_epi32(r, _mm512_setzero_si512()), top);
    // For Int8 a clamped 200 (0xc8) becomes 0x48, which is 72 = 200 - 128. The mask keeps the
    // bytes after the row untouched.
    _mm512_mask_cvtepi32_storeu_epi8(x + i, lanes, _mm512_xor_si512(r, flip));
  }
}

HALCYTE_ISA_AVX512_END

HALCYTE_ISA_AVX2_BEGIN
#pragma GCC optimize("O1")

template <typename T>
inline __m128i max_avx2(__m128i a, __m128i b) {
  return std::is_signed_v<T> ? _mm_max_epi8(a, b) : _mm_max_epu8(a, b);
}

// Loads exactly 8 bytes with no mask, so callers must have 8 elements left at x.
inline __m256i indices_avx2(const void* x, __m128i m) {
  return _mm256_cvtepu8_epi32(_mm_sub_epi8(_mm_loadl_epi64(static_cast<const __m128i*>(x)), m));
}

// Whole 32-byte blocks go through vectors and the rest one by one: for n = 70 the loop stops at i
// = 64 and six elements follow. Reading x[0] first requires a non-empty row.
template <typename T>
T row_max_avx2(const T* x, std::uint64_t n) {
  T m = x[0];
  std::uint64_t i = 0;
  if (n >= 32) {
    __m256i most = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    for (i = 32; i + 32 <= n; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
      most = std::is_signed_v<T> ? _mm256_max_epi8(most, v) : _mm256_max_epu8(most, v);
    }
    __m128i v = max_avx2<T>(_mm256_castsi256_si128(most), _mm256_extracti128_si256(most, 1));
    v = max_avx2<T>(v, _mm_srli_si128(v, 8));
    v = max_avx2<T>(v, _mm_srli_si128(v, 4));
    v = max_avx2<T>(v, _mm_srli_si128(v, 2));
    v = max_avx2<T>(v, _mm_srli_si128(v, 1));
    m = static_cast<T>(_mm_cvtsi128_si32(v) & 0xff);
  }
  for (; i < n; ++i) m = std::max(m, x[i]);
  return m;
}

std::int64_t lanes_total_avx2(__m256i acc) {
  const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(acc)),
                                        _mm256_cvtepi32_epi64(_mm256_extracti128_si256(acc, 1)));
  alignas(32) std::int64_t parts[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), wide);
  return parts[0] + parts[1] + parts[2] + parts[3];
}

template <typename T>
void softmax_row_avx2(T* x, std::uint64_t n, const std::int32_t* entries, const std::int32_t* terms, std::uint64_t bits,
                      std::int32_t num_dummy, ArchitectureKind kind) {
  const T m = row_max_avx2(x, n);
  const __m128i mb = _mm_set1_epi8(static_cast<char>(m));
  // The vector walks cover full groups of 8 only; for n = 21 that is 16, and the last five
  // elements take scalar steps in both walks.
  const std::uint64_t whole = n - n % 8;
  std::int64_t total = 0;
  __m256i acc = _mm256_setzero_si256();
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < whole; i += 8) {
    acc = _mm256_add_epi32(acc, _mm256_i32gather_epi32(terms, indices_avx2(x + i, mb), 4));
    if (++held == TERM_VECTORS) {
      total += lanes_total_avx2(acc);
      acc = _mm256_setzero_si256();
      held = 0;
    }
  }
  total += lanes_total_avx2(acc);
  for (std::uint64_t i = whole; i < n; ++i) total += terms[index_of(x[i], m)];
  const SoftmaxRowScale scale = quantized_softmax_row_scale(total, terms[index_of(x[n - 1], m)], num_dummy, bits, kind);
  if (scale.multiplier == I32_MIN) return shares_one_by_one(x, 0, n, m, entries, scale);
  const __m256i a = _mm256_set1_epi32(scale.multiplier);
  const __m256i nudge = _mm256_set1_epi64x(std::int64_t{1} << 30);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(scale.exponent));
  const auto low_bits = static_cast<std::int32_t>((std::uint32_t{1} << scale.exponent) - 1);
  const __m256i mask = _mm256_set1_epi32(low_bits);
  const __m256i half = _mm256_set1_epi32(low_bits >> 1);
  const __m256i top = _mm256_set1_epi32(255);
  const __m256i flip = _mm256_set1_epi32(std::is_signed_v<T> ? 0x80 : 0);
  const __m256i firsts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  for (std::uint64_t i = 0; i < whole; i += 8) {
    const __m256i e = _mm256_i32gather_epi32(entries, indices_avx2(x + i, mb), 4);
    const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(e, a), nudge), 31);
    const __m256i odd = _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(e, 32), a), nudge), 1);
    const __m256i y = _mm256_blend_epi32(even, odd, 0xaa);
    const __m256i threshold = _mm256_sub_epi32(half, _mm256_srai_epi32(y, 31));
    const __m256i up = _mm256_cmpgt_epi32(_mm256_and_si256(y, mask), threshold);
    // A true comparison is -1 in its lane, so subtracting `up` adds the rounding one.
    __m256i r = _mm256_sub_epi32(_mm256_sra_epi32(y, shift), up);
    r = _mm256_xor_si256(_mm256_min_epi32(_mm256_max_epi32(r, _mm256_setzero_si256()), top), flip);
    // The values are still 0 to 255 after the flip, so neither pack saturates. Packing works
    // within each 128-bit half, leaving elements 0-3 in dword 0 and 4-7 in dword 4, which `firsts`
    // brings together.
    const __m256i words = _mm256_packus_epi32(r, r);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), firsts);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(x + i), _mm256_castsi256_si128(bytes));
  }
  // The tail still holds input codes, and m and scale date from before the stores, so its shares
  // match the vector ones.
  shares_one_by_one(x, whole, n, m, entries, scale);
}

HALCYTE_ISA_AVX2_END

}  // namespace

template <typename T>
QuantizedSoftmaxRows<T>::QuantizedSoftmaxRows(const nd::ArrayView<std::int32_t>& table,
                                              std::uint64_t output_fraction_bits, ArchitectureKind kind)
    : table_(table), fraction_bits_(output_fraction_bits), kind_(kind), isa_(kernel_isa()) {
  // The axis count is tested first, as shape()[0] needs an axis. A table that fails leaves both
  // arrays zero, and they are then never read.
  whole_ = table.ndim() == 1 && table.shape()[0] >= entries_.size();
  if (!whole_) return;
  for (std::uint64_t d = 0; d < entries_.size(); ++d) {
    // Stepping by the stride packs a table that is not contiguous into the dense form the gathers
    // need.
    entries_[d] = table.data()[static_cast<std::int64_t>(d) * table.strides()[0]];
    terms_[d] = softmax_term(entries_[d]);
  }
}

template <typename T>
void QuantizedSoftmaxRows<T>::operator()(std::span<T> row, std::int32_t num_dummy) const {
  // The instruction set was fixed at construction, so rows run on other threads use the same
  // kernel.
  if (whole_ && isa_ == KernelIsa::Avx512)
    return softmax_row_avx512(row.data(), row.size(), entries_.data(), terms_.data(), fraction_bits_, num_dummy, kind_);
  if (whole_ && isa_ == KernelIsa::Avx2)
    return softmax_row_avx2(row.data(), row.size(), entries_.data(), terms_.data(), fraction_bits_, num_dummy, kind_);
  quantized_softmax_row<T>(row, table_, fraction_bits_, num_dummy, kind_);
}

template <typename T>
void quantized_softmax_rows_in_parallel(std::span<T> data, std::uint64_t row_len, const QuantizedSoftmaxRows<T>& rows,
                                        std::int32_t num_dummy) {
  // Division drops an incomplete last row, whose elements stay as they are.
  const std::uint64_t count = data.size() / row_len;
  // Rows of 1000 elements go 16 to an item; rows longer than 16384 would give 0, hence the floor
  // of 1.
  const std::uint64_t per_item = std::max<std::uint64_t>(1, ROW_ITEM_ELEMENTS / row_len);
  parallel_rows_first_stop(count, per_item,
                           [&](std::uint64_t r) { rows(data.subspan(r * row_len, row_len), num_dummy); });
}

template class QuantizedSoftmaxRows<std::uint8_t>;
template class QuantizedSoftmaxRows<std::int8_t>;
template void quantized_softmax_rows_in_parallel(std::span<std::uint8_t>, std::uint64_t,
                                                 const QuantizedSoftmaxRows<std::uint8_t>&, std::int32_t);
template void quantized_softmax_rows_in_parallel(std::span<std::int8_t>, std::uint64_t,
                                                 const QuantizedSoftmaxRows<std::int8_t>&, std::int32_t);

}  // namespace halcyte
