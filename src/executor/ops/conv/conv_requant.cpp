/*
 * Scales 32-bit convolution sums down to 8-bit outputs, with one multiplier and shift per channel
 * or one pair for all channels. The entry points check the factors' lengths and shifts first, then
 * choose AVX-512, AVX2 or scalar code by the given KernelIsa. The vector loops take whole blocks
 * of lanes and leave the remainder to the scalar routine, so both must give the same value for the
 * same sum. The factors can also be laid out as plain integer vectors for code elsewhere, and the
 * multiply step can be run on its own without zero point or saturation.
 */
#include "executor/ops/conv/conv_requant.hpp"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "base/checked.hpp"
#include "base/isa_sections.hpp"
#include "base/panic.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_requant_avx2.hpp"
#include "executor/ops/conv/conv_requant_avx512.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {

namespace {

// The zero point is added with 32-bit wrapping and the clamp to T comes after: a scaled value of
// 200 with zero point 100 gives 300, stored as 255 for u8 and 127 for i8. The vector loops use
// this for their tails.
template <typename T>
T requantize_one(std::int32_t sum, std::int32_t multiplier, std::int8_t shift, std::int32_t zero_point) {
  const std::int32_t q = multiply_by_quantized_multiplier(sum, multiplier, shift);
  return saturating_cast<T>(wrapping_add(q, zero_point));
}

}  // namespace

// The scalar routine's own stop, for a shift it cannot take.
void check_requant_shifts(std::span<const std::int8_t> shifts) {
  // Shifts from -31 up pass. The call is made for its stop alone, and its result is dropped.
  for (const std::int8_t s : shifts)
    if (s <= -32) multiply_by_quantized_multiplier(0, 0, s);
}

// Functions between this mark and its END may hold AVX2 instructions, so they are to be reached
// just through a test of the KernelIsa.
HALCYTE_ISA_AVX2_BEGIN
namespace {
namespace requant_avx2 {

using halcyte::avx2_requant::apply;
using halcyte::avx2_requant::Lanes;
using halcyte::avx2_requant::lanes;
using halcyte::avx2_requant::store_saturated;
using halcyte::avx2_requant::widen_shifts;

// Unaligned, because callers pass row starts and offsets that need not fall on 32 bytes.
inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The shifts are not scanned for positive ones here, so the left-shift form of apply is used
// throughout. With n = 19, two vectors cover 0 to 15 and the scalar loop does 16 to 18.
void multiply(const std::int32_t* x, const std::int32_t* m, const std::int8_t* s, std::int32_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = apply<true>(load(x + i), lanes(load(m + i), widen_shifts(s + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  for (; i < n; ++i) out[i] = multiply_by_quantized_multiplier(x[i], m[i], s[i]);
}

// LEFT = false is for factors without a positive shift; the caller finds this out. `sums` and
// `out` point at row 0, not at row `first`, so separate row ranges can be given the same pointers.
template <bool LEFT, typename T>
void requantize(const std::int32_t* sums, T* out, std::uint64_t channels, std::uint64_t first, std::uint64_t last,
                const ChannelFactors& f) {
  const __m256i zero_point = _mm256_set1_epi32(f.output_zero_point);
  if (!f.per_channel) {
    // One factor for all: the rows are one run of lanes.
    const Lanes one = lanes(_mm256_set1_epi32(f.multipliers[0]), _mm256_set1_epi32(f.shifts[0]));
    // Vectors may cross row borders here. With 3 channels and rows 2 to 5, the run is 6 to 17: one
    // vector takes 6 to 13 and the scalar loop 14 to 17.
    const std::uint64_t end = last * channels;
    std::uint64_t i = first * channels;
    for (; i + 8 <= end; i += 8) store_saturated(out + i, apply<LEFT>(load(sums + i), one), zero_point);
    for (; i < end; ++i) out[i] = requantize_one<T>(sums[i], f.multipliers[0], f.shifts[0], f.output_zero_point);
    return;
  }
  // With 20 channels there are 2 blocks, and channels 16 to 19 go to the scalar loop. Below 8
  // channels there are no blocks and the whole row is scalar.
  const std::uint64_t blocks = channels / 8;
  // Not a std::vector: under this file's target pragma g++ 12 allocates
  // its storage with the plain operator new, 16-byte aligned, and the
  // aligned stores into it fault.
  const std::unique_ptr<Lanes[]> block_lanes = std::make_unique<Lanes[]>(blocks);
  // The lanes depend on the channel and not on the row, so they are built once and reused for the
  // whole range.
  for (std::uint64_t b = 0; b < blocks; ++b)
    block_lanes[b] = lanes(load(f.multipliers.data() + 8 * b), widen_shifts(f.shifts.data() + 8 * b));
  for (std::uint64_t row = first; row < last; ++row) {
    const std::int32_t* from = sums + row * channels;
    T* to = out + row * channels;
    for (std::uint64_t b = 0; b < blocks; ++b)
      store_saturated(to + 8 * b, apply<LEFT>(load(from + 8 * b), block_lanes[b]), zero_point);
    for (std::uint64_t c = 8 * blocks; c < channels; ++c)
      to[c] = requantize_one<T>(from[c], f.multipliers[c], f.shifts[c], f.output_zero_point);
  }
}

}  // namespace requant_avx2
}  // namespace
HALCYTE_ISA_AVX2_END

HALCYTE_ISA_AVX512_BEGIN
namespace {
namespace requant_avx512 {

using halcyte::avx512_requant::apply;
using halcyte::avx512_requant::Lanes;
using halcyte::avx512_requant::lanes;
using halcyte::avx512_requant::store_saturated;
using halcyte::avx512_requant::widen_shifts;

inline __m512i load(const std::int32_t* p) { return _mm512_loadu_si512(p); }

// The same scheme as the AVX2 form with 16 lanes, so a row's scalar tail can be up to 15 channels
// long.
template <bool LEFT, typename T>
void requantize(const std::int32_t* sums, T* out, std::uint64_t channels, std::uint64_t first, std::uint64_t last,
                const ChannelFactors& f) {
  const __m512i zero_point = _mm512_set1_epi32(f.output_zero_point);
  if (!f.per_channel) {
    const Lanes one = lanes(_mm512_set1_epi32(f.multipliers[0]), _mm512_set1_epi32(f.shifts[0]));
    const std::uint64_t end = last * channels;
    std::uint64_t i = first * channels;
    for (; i + 16 <= end; i += 16) store_saturated(out + i, apply<LEFT>(load(sums + i), one), zero_point);
    for (; i < end; ++i) out[i] = requantize_one<T>(sums[i], f.multipliers[0], f.shifts[0], f.output_zero_point);
    return;
  }
  // 40 channels make 2 blocks, with channels 32 to 39 left over.
  const std::uint64_t blocks = channels / 16;
  // Not a std::vector, as in requant_avx2.
  const std::unique_ptr<Lanes[]> block_lanes = std::make_unique<Lanes[]>(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b)
    block_lanes[b] = lanes(load(f.multipliers.data() + 16 * b), widen_shifts(f.shifts.data() + 16 * b));
  for (std::uint64_t row = first; row < last; ++row) {
    const std::int32_t* from = sums + row * channels;
    T* to = out + row * channels;
    for (std::uint64_t b = 0; b < blocks; ++b)
      store_saturated(to + 16 * b, apply<LEFT>(load(from + 16 * b), block_lanes[b]), zero_point);
    for (std::uint64_t c = 16 * blocks; c < channels; ++c)
      to[c] = requantize_one<T>(from[c], f.multipliers[c], f.shifts[c], f.output_zero_point);
  }
}

}  // namespace requant_avx512
}  // namespace

HALCYTE_ISA_AVX512_END

// Plain integers, so that both instruction sets' tiles take them: each lane
// as avx2_requant::lanes and avx512_requant::lanes make it.
ChannelVectors channel_vectors(const ChannelFactors& f, std::uint64_t channels, std::uint64_t vectors) {
  const std::uint64_t used = f.per_channel ? channels : 1;
  // Longer lists pass; the surplus is not read.
  check(f.multipliers.size() >= used && f.shifts.size() >= used, "a multiplier and a shift per channel");
  check(channels <= vectors * 16, "a lane per channel");
  // Limited to the factors in use, so a shift beyond them neither stops the call nor sets the
  // left-shift flag.
  const auto shifts = f.shifts.first(used);
  check_requant_shifts(shifts);
  ChannelVectors out{std::make_unique<RequantVector[]>(vectors),
                     std::any_of(shifts.begin(), shifts.end(), [](std::int8_t s) { return s > 0; })};
  // A shift by 32 or more clears every bit, as the lanes' shifts do.
  const auto shifted = [](std::uint32_t x, std::int32_t by) { return by >= 32 ? 0u : x >> by; };
  for (std::uint64_t v = 0; v < vectors; ++v)
    for (std::uint64_t l = 0; l < 16; ++l) {
      // With one factor for all, k stays 0 and the same pair fills the lanes of the real channels.
      const std::uint64_t c = v * 16 + l, k = f.per_channel ? c : 0;
      // Lanes past the last channel take shift 0 and multiplier 0 instead of reading beyond the
      // lists. Their threshold is then I32_MAX, and their mask and half are 0.
      const std::int32_t shift = c < channels ? f.shifts[k] : 0;
      // One signed shift becomes two amounts, of which at least one is 0: 3 gives left 3 and right
      // 0, -5 gives left 0 and right 5.
      const std::int32_t left = std::clamp(shift, 0, 32), right = std::max(-shift, 0);
      // The low bits that a right shift drops: right 5 gives 31, whose half is 15, and right 0
      // gives 0. The test for 32 avoids an undefined shift.
      const std::uint32_t mask = (right >= 32 ? 0u : 1u << right) - 1u;
      RequantVector& r = out.vectors[v];
      r.multiplier[l] = c < channels ? f.multipliers[k] : 0;
      r.left[l] = left;
      // The largest value that survives the left shift without overflow: for left 3 it is
      // 268435455, and eight times that is 2147483640, still within 32 bits.
      r.threshold[l] = static_cast<std::int32_t>(shifted(static_cast<std::uint32_t>(I32_MAX), left));
      r.right[l] = right;
      r.mask[l] = static_cast<std::int32_t>(mask);
      r.half[l] = static_cast<std::int32_t>(mask >> 1);
    }
  return out;
}

void multiply_by_quantized_multipliers(std::span<const std::int32_t> x, std::span<const std::int32_t> multipliers,
                                       std::span<const std::int8_t> shifts, std::span<std::int32_t> out,
                                       KernelIsa isa) {
  check(multipliers.size() == x.size() && shifts.size() == x.size() && out.size() == x.size(),
        "one multiplier, shift and output per value");
  check_requant_shifts(shifts);
  // Avx512 takes the AVX2 routine as well; this step has no 16-lane form here.
  if (isa != KernelIsa::Sse2) {
    requant_avx2::multiply(x.data(), multipliers.data(), shifts.data(), out.data(), x.size());
    return;
  }
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = multiply_by_quantized_multiplier(x[i], multipliers[i], shifts[i]);
}

template <typename T>
void requantize_channels(const std::int32_t* sums, T* out, std::uint64_t channels, std::uint64_t first,
                         std::uint64_t last, const ChannelFactors& factors, KernelIsa isa) {
  const std::uint64_t used = factors.per_channel ? channels : 1;
  // Comes before the early return, so lists that are too short stop the call even for an empty
  // range of rows.
  check(factors.multipliers.size() >= used && factors.shifts.size() >= used, "a multiplier and a shift per channel");
  // An empty range writes nothing, and its shifts are not checked either.
  if (first >= last || channels == 0) return;
  const auto shifts = factors.shifts.first(used);
  check_requant_shifts(shifts);
  // A single positive shift sends the whole call through the left-shift form, including channels
  // that shift right.
  const bool left = std::any_of(shifts.begin(), shifts.end(), [](std::int8_t s) { return s > 0; });
  if (isa == KernelIsa::Avx512) {
    if (left)
      requant_avx512::requantize<true>(sums, out, channels, first, last, factors);
    else
      requant_avx512::requantize<false>(sums, out, channels, first, last, factors);
    return;
  }
  if (isa == KernelIsa::Avx2) {
    if (left)
      requant_avx2::requantize<true>(sums, out, channels, first, last, factors);
    else
      requant_avx2::requantize<false>(sums, out, channels, first, last, factors);
    return;
  }
  // A step of 0 keeps k on the one shared factor while c walks the channels.
  const std::uint64_t step = factors.per_channel ? 1 : 0;
  for (std::uint64_t row = first; row < last; ++row) {
    const std::int32_t* from = sums + row * channels;
    T* to = out + row * channels;
    for (std::uint64_t c = 0, k = 0; c < channels; ++c, k += step)
      to[c] = requantize_one<T>(from[c], factors.multipliers[k], factors.shifts[k], factors.output_zero_point);
  }
}

// The template body is in this file, so these two output types are the ones other files can link
// against.
template void requantize_channels<std::uint8_t>(const std::int32_t*, std::uint8_t*, std::uint64_t, std::uint64_t,
                                                std::uint64_t, const ChannelFactors&, KernelIsa);
template void requantize_channels<std::int8_t>(const std::int32_t*, std::int8_t*, std::uint64_t, std::uint64_t,
                                               std::uint64_t, const ChannelFactors&, KernelIsa);

}  // namespace halcyte
