// The quantized depthwise convolution's fast path: one 32-bit lane per
// output channel, and the taps of each kernel row in pairs, so that one
// 16-bit multiply-add adds two taps' products of as many channels as the
// vector has 32-bit lanes.
//
// Each chunk of output rows pairs every padded input row it reads once: pair
// m of a row holds, per channel, the codes of padded columns m * g and
// m * g + dw (z_in in the padding), and the weights hold taps (i, 2k) and
// (i, 2k + 1) side by side, an odd row's last tap beside a zero. Output
// column ow meets its taps (i, 2k) and (i, 2k + 1) in pair
// (ow * sw + 2k * dw) / g of row oh * sh + i * dh; g is the largest step
// those starts all share, gcd(sw, 2 dw). A 3x3 kernel of stride 1: column
// ow takes pairs ow and ow + 2 of each of its three rows, g = 1. Of stride
// 2: g = 2, pair m holds columns 2m and 2m + 1, and column ow takes pairs ow
// and ow + 1.
//
// Each sum starts from bias - z_in * (the sum of the channel's weights), so
// that the codes need no centring: it adds up in wrapping 32-bit lanes to
// the model's sum, exactly, wherever the bound proves that sum to fit 32
// bits (sum_bound.hpp), as every partial sum of the model's then does. The
// sums are requantized in their registers by the dense convolution's lanes
// (conv_requant_avx2.hpp, conv_requant_avx512.hpp), or on SSE2 one by one
// as requantize_channels does there.

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/isa_sections.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/int_lanes.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "executor/ops/conv/conv_requant_avx2.hpp"
#include "executor/ops/conv/conv_requant_avx512.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "nd/memory.hpp"
#include "npu_alu/conv_trace.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/sum_bound.hpp"

namespace halcyte {

struct QuantizedDepthwiseWeights {
  std::uint64_t kh = 0, kw = 0, filter_channels = 0, out_channels = 0;
  std::vector<std::int32_t> zero_points;  // the filter's, one per output channel
  // Whether every weight less its zero point fits 16 bits; else the model's
  // loop's case, and nothing below is made.
  bool fit = false;
  std::uint64_t padded_channels = 0;  // the output channels rounded up to CHANNEL_BLOCK
  std::vector<std::int16_t> pairs;    // [KH, (KW + 1) / 2, padded_channels, 2], 0 past the taps and channels
  std::vector<std::int32_t> bias;     // [padded_channels]
  // Per output channel: the sum of w - z_w over its taps, wrapping, and the
  // sums of |w - z_w| and of |bias|.
  std::vector<std::int32_t> weight_sums;
  std::vector<std::uint64_t> weight_magnitudes, bias_magnitudes;
};

namespace {

using namespace conv_fast_detail;

// The weights' channels come in blocks of the widest set's 32-bit lanes, so
// that every set reads whole vectors of them.
constexpr std::uint64_t CHANNEL_BLOCK = 16;

// Output rows per item of the parallel loop, at least: an item pairs the
// rows its first output row reads afresh. Items split the output channels
// first, in groups of whole steps of the set's pairing (`step` channels): a
// group pairs its own channels only, where a shorter chunk of rows pairs
// rows again.
constexpr std::uint64_t ROWS_PER_ITEM = 4;
// Pixels of rows that an item lays out between channel planes and pixels
// at once, at the least, in whole rows: a few blocks (conv_layout.hpp).
constexpr std::uint64_t SLAB_PIXELS = 256;
// Items per thread of the pool, where the output has as many: on a shared
// machine, one a thread measured faster than two or four (in every
// MobileNetV2 row, against the float kernel timed beside it), the chunks of
// rows longer and the items fewer.
constexpr std::uint64_t ITEMS_PER_WORKER = 1;

// The paired rows an item holds, at the most, where it pairs them straight
// from channel planes into channel planes (a stride of 2): half the first
// level's cache. Past it the channels go into more groups, which measured
// faster (576 channels at 14 x 14 on AVX2: 0.77 of the NHWC rate against
// 0.71), where a group holds two steps or more and the groups come to a
// whole multiple of the items wanted. Groups of one step (96 channels at
// 112 x 112 on AVX-512), groups that left threads idle in a last round
// (the same on four threads) and smaller groups of rows paired through
// pixels measured slower.
constexpr std::uint64_t PLANE_PAIRS_BYTES = 24 << 10;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The items' output rows and channels for `rows` output rows of
// `channels` channels on `workers` threads; with `channel_bytes` above 0
// (a channel's paired rows), groups of PLANE_PAIRS_BYTES of them at the
// most where that holds two steps.
struct ItemSplit {
  std::uint64_t chunk_rows, group_channels, groups, items;
};

// `channels` in `groups` groups of whole `unit`s (fewer where the last
// ones would be empty), each group's `rows` in chunks(groups made) chunks.
template <typename Chunks>
ItemSplit grouped_split(std::uint64_t rows, std::uint64_t channels, std::uint64_t unit, std::uint64_t groups,
                        const Chunks& chunks) {
  ItemSplit split;
  split.group_channels = ceil_div(ceil_div(channels, unit), groups) * unit;
  split.groups = ceil_div(channels, split.group_channels);
  split.chunk_rows = std::max(ROWS_PER_ITEM, ceil_div(rows, chunks(split.groups)));
  split.items = ceil_div(rows, split.chunk_rows) * split.groups;
  return split;
}

ItemSplit item_split(std::uint64_t rows, std::uint64_t channels, std::uint64_t step, std::uint64_t workers,
                     std::uint64_t channel_bytes) {
  const std::uint64_t wanted = ITEMS_PER_WORKER * workers, steps = ceil_div(channels, step);
  std::uint64_t groups = std::clamp<std::uint64_t>(ceil_div(wanted, ceil_div(rows, ROWS_PER_ITEM)), 1, steps);
  const std::uint64_t fit = channel_bytes != 0 ? PLANE_PAIRS_BYTES / channel_bytes / step : 0;
  if (fit >= 2 && ceil_div(steps, fit) > groups) {
    const std::uint64_t held = std::min(steps, ceil_div(ceil_div(steps, fit), wanted) * wanted);
    if (ceil_div(channels, ceil_div(steps, held) * step) % wanted == 0) groups = held;
  }
  return grouped_split(rows, channels, step, groups, [&](std::uint64_t made) { return ceil_div(wanted, made); });
}

// As item_split where the input and the result lie as channel planes, but
// for rows paired straight from the planes: groups of whole `unit`s of
// channels first, one a thread, and chunks of rows only where the groups
// are fewer than the threads. A chunk of rows writes a piece of every
// plane, its ends in cache lines of the next chunk's pieces, and widens or
// pairs the rows about it again: on four threads, 144 channels at 56 x 56
// ran at 0.32 of the NHWC rate in chunks of rows, 0.95 in groups of channels.
ItemSplit plane_split(std::uint64_t rows, std::uint64_t channels, std::uint64_t unit, std::uint64_t workers) {
  const std::uint64_t wanted = ITEMS_PER_WORKER * workers, units = ceil_div(channels, unit);
  return grouped_split(rows, channels, unit, std::min(wanted, units),
                       [&](std::uint64_t made) { return ceil_div(wanted, made); });
}

// As plane_split for rows paired straight from the planes, where
// item_split leaves fewer groups than threads: the most groups of whole
// `unit`s that go evenly into the threads, each in as many chunks of rows.
// Chunks alone share cache lines of every plane at their ends, and groups
// that leave a thread two items wait on a last round: on four threads, 192
// channels at 28 x 28 took 17.5 us in chunks of rows, 12.6 in four groups,
// and 144 at 56 x 56 on AVX-512 29.6 in chunks, 23.0 in two groups of two
// chunks, 24.3 in three groups (six items).
ItemSplit plane_pairs_split(std::uint64_t rows, std::uint64_t channels, std::uint64_t unit, std::uint64_t workers) {
  const std::uint64_t wanted = ITEMS_PER_WORKER * workers, units = ceil_div(channels, unit);
  std::uint64_t groups = std::min(wanted, units);
  while (groups > 1 && (wanted % groups != 0 || ceil_div(units, ceil_div(units, groups)) != groups)) --groups;
  return grouped_split(rows, channels, unit, groups, [&](std::uint64_t made) { return wanted / made; });
}

// What the items hold at once, at the most, past which they are fewer:
// what the model's loop holds of the input (its widened copy, four bytes a
// padded cell), or SCRATCH_FLOOR where that is less.
constexpr std::uint64_t SCRATCH_FLOOR = std::uint64_t{16} << 20;

// An item's scratch lease, `bytes` in all, laid out for the widest group of
// channels: its paired rows from the start; from offset `staged` two
// pixels' codes staged for a depth multiplier above 1; from `slab` a slab
// of `slab_rows` input rows laid out from channel planes; from `staging` a
// staging area of `out_rows` output rows bound for channel planes.
struct ItemLease {
  std::uint64_t bytes, staged, slab, staging, slab_rows, out_rows;
};

// Where the items take a channel's outputs as the lanes
// (quantized_depthwise_kernels.hpp), `band_rows` above 0: their lease
// holds from the start two halves of a band's input rows widened,
// `class_codes` codes to a class of rows, rows of `lane_pitch` codes; from
// `inside` to `bytes_end` whether each padded column is the input's.
struct ColumnLease {
  std::uint64_t band_rows = 0, lane_pitch = 0, class_codes = 0, inside = 0, bytes_end = 0;
};

// The classes of a band's rows by their remainder over the stride down the
// rows, at the most, where a channel's outputs are the lanes.
constexpr std::uint64_t MAX_ROW_CLASSES = 4;
// The widened rows of a band, about, where a channel's outputs are the
// lanes: in the first level's cache beside the outputs.
constexpr std::uint64_t BAND_BYTES = 16 << 10;
// Output rows at least as wide, where a channel's outputs are the lanes:
// narrower ones measured slower than through rows of pixels (28 columns at
// 0.5 of the NHWC rate, against 0.7), each row's own work outweighing its
// outputs'.
constexpr std::uint64_t COLUMN_WIDTH = 48;

// Whether output rows of `width` columns fill their vectors of `lanes` sums
// enough to be read straight from channel planes at a stride of 2, against
// pairing them through pixels: on AVX-512, rows that leave a quarter of the
// vectors' lanes empty or less (at 1 thread, 144 channels at 28 columns
// 0.97 of the NHWC rate against 0.76, 24 columns 0.82 against 0.72, 20
// columns 0.68 against 0.72); on the sets of fewer sums a vector, whole
// vectors alone (on AVX2, 28 columns 0.81 against 0.85, 24 columns 0.90
// against 0.82).
bool plane_rows_fill(std::uint64_t width, std::uint64_t lanes) {
  if (width < lanes) return false;
  const std::uint64_t held = ceil_div(width, lanes) * lanes;
  return lanes == 16 ? 4 * width >= 3 * held : width == held;
}

// What one call computes from; see the header comment for the pairs.
template <typename T>
struct DepthwiseJob {
  const T* x;       // the input [N, H, W, C], row-major, or
  const T* planes;  // its channel planes [N, C, H, W] (one output channel an input one)
  const T* fill;    // the output channels' codes of a padded pixel: the input zero point
  std::uint64_t batch, in_h, in_w, channels, multiplier;
  std::uint64_t top, left, padded_h, padded_w;
  std::uint64_t out_h, out_w, out_channels;
  std::uint64_t kh, pairs, sh, dh, dw;
  // Pairs start every `pair_columns` padded columns, `positions` to a row;
  // an output column's first pair is `position_step` after the one before,
  // a pair of taps `pair_step` after the one before it.
  std::uint64_t pair_columns, positions, position_step, pair_step;
  std::uint64_t ring;  // slots of paired rows by padded row, or 0: by kernel row
  // The parallel loop's items: `chunk_rows` output rows times
  // `group_channels` output channels, `groups` groups to a chunk.
  std::uint64_t chunk_rows, group_channels, groups;
  ItemLease lease;
  const std::int16_t* w;
  const std::int32_t* starts;  // each sum's start [weight_channels]
  std::uint64_t weight_channels;
  T zero_code;
  // Each output channel's multiplier and shift [weight_channels], whether
  // some shift is positive, and the output zero point.
  const std::int32_t* multipliers;
  const std::int8_t* shifts;
  bool left_shift;
  std::int32_t output_zero_point;
  T* out;         // [N, OH, OW, O], or
  T* out_planes;  // its channel planes [N, O, OH, OW]
  // Last, so that the other fields lie where the other items measured them.
  ColumnLease column;
  // Whether an output row of a channel is read as vectors of sums straight
  // from its plane (a 3x3 or 3x4 kernel at a stride of 2), and the kernel's
  // columns.
  bool plane_rows;
  std::uint64_t kw;
};

}  // namespace

namespace {
// Lanes [lo, hi) of `codes`, lane l in byte l, to at[0, hi - lo), lane lo
// at `at`: as many bytes as `codes` holds, the last ones into what is
// stored after them, where they stay before `end`.
template <typename T, typename C>
inline void store_lanes(T* at, C codes, std::uint64_t lo, std::uint64_t hi, const T* end) {
  codes >>= 8 * lo;
  if (end - at >= static_cast<std::ptrdiff_t>(sizeof codes)) return std::memcpy(at, &codes, sizeof codes), void();
  for (std::uint64_t l = lo; l < hi; ++l, codes >>= 8) *at++ = static_cast<T>(codes);
}

// Lanes [0, count) of `codes` (fewer than 8), lane l in byte l, to
// at[0, count): four, two and one at a time, nothing past them.
template <typename T>
inline void store_lanes_part(T* at, std::uint64_t codes, std::uint64_t count) {
  if (count & 4) {
    const auto four = static_cast<std::uint32_t>(codes);
    std::memcpy(at, &four, 4);
    at += 4;
    codes >>= 32;
  }
  if (count & 2) {
    const auto two = static_cast<std::uint16_t>(codes);
    std::memcpy(at, &two, 2);
    at += 2;
    codes >>= 16;
  }
  if (count & 1) *at = static_cast<T>(codes);
}

}  // namespace

// The kernels once per instruction set (quantized_depthwise_kernels.hpp),
// each on the set's integer lanes, with its requantization and register
// tile.
HALCYTE_ISA_AVX2_BEGIN
namespace {
namespace depthwise_avx2 {
using namespace int_lanes_avx2;
using Requant = avx2_requant::Lanes;
inline Requant requant_lanes(const std::int32_t* multipliers, const std::int8_t* shifts) {
  return avx2_requant::lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers)),
                             avx2_requant::widen_shifts(shifts));
}
// One channel's in every lane; `multipliers` and `shifts` hold them for a
// set that reads them from memory.
inline Requant requant_lane(std::int32_t multiplier, std::int8_t shift, std::int32_t*, std::int8_t*) {
  return avx2_requant::lanes(_mm256_set1_epi32(multiplier), _mm256_set1_epi32(shift));
}
template <bool LEFT, typename T>
inline void store_requantized(T* out, Sums sums, const Requant& f, Sums zero_point, std::uint64_t kept) {
  const __m256i q = avx2_requant::apply<LEFT>((__m256i)sums, f);
  if (kept == 8) return avx2_requant::store_saturated(out, q, (__m256i)zero_point);
  T codes[8];
  avx2_requant::store_saturated(codes, q, (__m256i)zero_point);
  std::memcpy(out, codes, kept * sizeof(T));
}
// A vector's codes requantized and saturated as store_saturated does,
// lane l in byte l.
template <bool LEFT, typename T>
inline __m128i requantized_codes(Sums sums, const Requant& f, Sums zero_point) {
  const __m256i v = _mm256_add_epi32(avx2_requant::apply<LEFT>((__m256i)sums, f), (__m256i)zero_point);
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return std::is_signed_v<T> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
}
// The first `count` codes of a row at `at`, in stores of whole codes.
template <typename T>
inline void store_row(T* at, __m128i codes, std::uint64_t count, const T*) {
  if (count == 8) return _mm_storel_epi64(reinterpret_cast<__m128i*>(at), codes);
  store_lanes_part(at, static_cast<std::uint64_t>(_mm_cvtsi128_si64(codes)), count);
}
// Two vectors' codes as one run, lane l in byte l, theirs alternating.
using RunCodes = __m128i;
inline RunCodes run_codes(__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); }
// As the integer store_lanes: a run from lane 0 whose bytes stay before
// `end` in one store.
template <typename T>
inline void store_lanes(T* at, RunCodes codes, std::uint64_t lo, std::uint64_t hi, const T* end) {
  if (lo == 0 && end - at >= static_cast<std::ptrdiff_t>(sizeof codes))
    return _mm_storeu_si128(reinterpret_cast<__m128i*>(at), codes);
  unsigned __int128 c;
  std::memcpy(&c, &codes, sizeof c);
  halcyte::store_lanes(at, c, lo, hi, end);
}
constexpr int PIXELS = 8;
#include "executor/ops/conv/quantized_depthwise_kernels.hpp"
}  // namespace depthwise_avx2
}  // namespace
HALCYTE_ISA_AVX2_END

HALCYTE_ISA_AVX512_BEGIN
namespace {
namespace depthwise_avx512 {
using namespace int_lanes_avx512;
using Requant = avx512_requant::Lanes;
inline Requant requant_lanes(const std::int32_t* multipliers, const std::int8_t* shifts) {
  return avx512_requant::lanes(_mm512_loadu_si512(multipliers), avx512_requant::widen_shifts(shifts));
}
inline Requant requant_lane(std::int32_t multiplier, std::int8_t shift, std::int32_t*, std::int8_t*) {
  return avx512_requant::lanes(_mm512_set1_epi32(multiplier), _mm512_set1_epi32(shift));
}
template <bool LEFT, typename T>
inline void store_requantized(T* out, Sums sums, const Requant& f, Sums zero_point, std::uint64_t kept) {
  const auto keep = static_cast<__mmask16>(kept == 16 ? 0xffffu : (1u << kept) - 1);
  avx512_requant::store_saturated(out, avx512_requant::apply<LEFT>((__m512i)sums, f), (__m512i)zero_point, keep);
}
// A vector's codes requantized, as store_saturated saturates them.
template <bool LEFT, typename T>
inline __m128i requantized_codes(Sums sums, const Requant& f, Sums zero_point) {
  const __m512i v = _mm512_add_epi32(avx512_requant::apply<LEFT>((__m512i)sums, f), (__m512i)zero_point);
  if constexpr (std::is_signed_v<T>) return _mm512_cvtsepi32_epi8(v);
  return _mm512_cvtusepi32_epi8(_mm512_max_epi32(v, _mm512_setzero_si512()));
}
using RunCodes = __m256i;
inline RunCodes run_codes(__m128i a, __m128i b) {
  return _mm256_set_m128i(_mm_unpackhi_epi8(a, b), _mm_unpacklo_epi8(a, b));
}
// Lanes [lo, hi) of `codes` to at[0, hi - lo), lane lo at `at`.
template <typename T>
inline void store_lanes(T* at, RunCodes codes, std::uint64_t lo, std::uint64_t hi, const T*) {
  if (hi - lo == 32) return _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), codes);
  const auto keep = static_cast<__mmask32>((std::uint64_t{1} << hi) - (std::uint64_t{1} << lo));
  _mm256_mask_storeu_epi8(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) - lo * sizeof(T)), keep, codes);
}
// The first `count` codes of a row at `at`, masked: whole vectors past
// the row, which the next row's then overwrite, measured slower.
template <typename T>
inline void store_row(T* at, __m128i codes, std::uint64_t count, const T*) {
  _mm_mask_storeu_epi8(at, static_cast<__mmask16>((1u << count) - 1), codes);
}
constexpr int PIXELS = 8;
#include "executor/ops/conv/quantized_depthwise_kernels.hpp"
}  // namespace depthwise_avx512
}  // namespace
HALCYTE_ISA_AVX512_END

namespace {
namespace depthwise_sse2 {
using namespace int_lanes_sse2;
// Lane by lane, as the scalar requantization of requantize_channels.
struct Requant {
  const std::int32_t* multipliers;
  const std::int8_t* shifts;
};
inline Requant requant_lanes(const std::int32_t* multipliers, const std::int8_t* shifts) {
  return {multipliers, shifts};
}
inline Requant requant_lane(std::int32_t multiplier, std::int8_t shift, std::int32_t* multipliers,
                            std::int8_t* shifts) {
  std::fill_n(multipliers, 4, multiplier);
  std::fill_n(shifts, 4, shift);
  return {multipliers, shifts};
}
template <bool LEFT, typename T>
inline void store_requantized(T* out, Sums sums, const Requant& f, Sums zero_point, std::uint64_t kept) {
  for (std::uint64_t l = 0; l < kept; ++l)
    out[l] = saturating_cast<T>(
        wrapping_add(multiply_by_quantized_multiplier(sums[l], f.multipliers[l], f.shifts[l]), zero_point[l]));
}
template <bool LEFT, typename T>
inline __m128i requantized_codes(Sums sums, const Requant& f, Sums zero_point) {
  T codes[16] = {};
  store_requantized<LEFT>(codes, sums, f, zero_point, 4);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
}
using RunCodes = std::uint64_t;
inline RunCodes run_codes(__m128i a, __m128i b) {
  return static_cast<RunCodes>(_mm_cvtsi128_si64(_mm_unpacklo_epi8(a, b)));
}
template <typename T>
inline void store_row(T* at, __m128i codes, std::uint64_t count, const T*) {
  store_lanes_part(at, static_cast<std::uint64_t>(_mm_cvtsi128_si64(codes)), count);
}
constexpr int PIXELS = 4;
#include "executor/ops/conv/quantized_depthwise_kernels.hpp"
}  // namespace depthwise_sse2
}  // namespace

namespace {

// The items of one set.
template <typename T>
using ItemsRun = void (*)(const DepthwiseJob<T>&, std::uint64_t, std::uint64_t);

template <typename T>
ItemsRun<T> items_run(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512: return depthwise_avx512::depthwise_items<T>;
    case KernelIsa::Avx2: return depthwise_avx2::depthwise_items<T>;
    case KernelIsa::Sse2: break;
  }
  return depthwise_sse2::depthwise_items<T>;
}

// What the sets' items differ in: the 32-bit lanes of a vector of sums,
// and the bytes of one channel block's requantization.
struct SetSizes {
  std::uint64_t lanes, requant_bytes;
};

SetSizes set_sizes(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512: return {depthwise_avx512::LANES, sizeof(depthwise_avx512::Requant)};
    case KernelIsa::Avx2: return {depthwise_avx2::LANES, sizeof(depthwise_avx2::Requant)};
    case KernelIsa::Sse2: break;
  }
  return {depthwise_sse2::LANES, sizeof(depthwise_sse2::Requant)};
}

// The sizes of one call the kernel takes.
struct DepthwiseShape {
  std::uint64_t batch = 0, in_h = 0, in_w = 0, channels = 0, out_channels = 0;
  std::uint64_t kh = 0, kw = 0, filter_channels = 0;
  std::uint64_t padded_h = 0, padded_w = 0, out_h = 0, out_w = 0;
};

// The output extent of one axis where the model's loop would give one
// without stopping: a kernel, stride and dilation above 0, and the dilated
// kernel within the padded input.
std::optional<std::uint64_t> output_extent(std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride,
                                           std::uint64_t dilation) {
  std::uint64_t span = 0;
  if (kernel == 0 || stride == 0 || dilation == 0 || __builtin_mul_overflow(kernel - 1, dilation, &span) ||
      span >= padded)
    return std::nullopt;
  return (padded - 1 - span) / stride + 1;
}

std::optional<DepthwiseShape> depthwise_shape(const nd::Shape& input, const nd::Shape& filter, const Padding& p,
                                              const ConvWindow& window, std::uint64_t multiplier) {
  DepthwiseShape s{input[0], input[1], input[2], input[3], 0, filter[0], filter[1], filter[2]};
  if (__builtin_mul_overflow(s.channels, multiplier, &s.out_channels) ||
      __builtin_add_overflow(s.in_h, p.top, &s.padded_h) || __builtin_add_overflow(s.padded_h, p.bottom, &s.padded_h) ||
      __builtin_add_overflow(s.in_w, p.left, &s.padded_w) || __builtin_add_overflow(s.padded_w, p.right, &s.padded_w))
    return std::nullopt;
  const std::optional<std::uint64_t> oh = output_extent(s.padded_h, s.kh, window.stride_h, window.dilation_h);
  const std::optional<std::uint64_t> ow = output_extent(s.padded_w, s.kw, window.stride_w, window.dilation_w);
  if (!oh || !ow) return std::nullopt;
  s.out_h = *oh;
  s.out_w = *ow;
  return s;
}

// The threads whose items' pairs, each item `slots` rows of `positions`
// pairs of every output channel at the most, the items may hold at once;
// at least 1.
std::uint64_t scratch_workers(const DepthwiseShape& s, std::uint64_t slots, std::uint64_t positions,
                              std::uint64_t workers) {
  const std::uint64_t item =
      multiply_amounts({slots, positions, add_amounts({s.out_channels, CHANNEL_BLOCK}), 2 * sizeof(std::int16_t)});
  const std::uint64_t model = multiply_amounts({s.batch, s.padded_h, s.padded_w, s.channels, sizeof(std::int32_t)});
  return std::clamp<std::uint64_t>(std::max(SCRATCH_FLOOR, model) / item, 1, workers);
}

// The rows of `width` pixels that hold SLAB_PIXELS, in whole rows, of at
// most `rows` rows.
std::uint64_t slab_rows(std::uint64_t width, std::uint64_t rows) {
  return rows == 0 ? 0 : std::clamp<std::uint64_t>(ceil_div(SLAB_PIXELS, std::max<std::uint64_t>(width, 1)), 1, rows);
}

// The output channels the weights lay out, in whole blocks.
std::uint64_t padded_channels(std::uint64_t out_channels) {
  return multiply_amounts({ceil_div(out_channels, CHANNEL_BLOCK), CHANNEL_BLOCK});
}

// What depthwise_weights holds at most: the pairs and the bias over the
// padded channels, and for each output channel its zero point, its
// weights' sum as it is added up and as kept, and the magnitudes of its
// weights and bias.
std::uint64_t weights_bytes(std::uint64_t kh, std::uint64_t kw, std::uint64_t out_channels) {
  const std::uint64_t padded = padded_channels(out_channels);
  return add_amounts({multiply_amounts({kh, ceil_div(kw, 2), padded, 2 * sizeof(std::int16_t)}),
                      multiply_amounts({padded, sizeof(std::int32_t)}),
                      multiply_amounts({out_channels, 3 * sizeof(std::int32_t) + 2 * sizeof(std::uint64_t)})});
}

// What one call of the kernel loops and allocates from: made alike for the
// call and for its operator's plan (quantized_depthwise_scratch), so that
// the two cannot tell different sizes. Codes of one byte.
struct DepthwiseRecord {
  // The pairing and the items, as DepthwiseJob takes them.
  std::uint64_t pairs = 0, pair_columns = 0, positions = 0, position_step = 0, pair_step = 0, ring = 0;
  bool plane_rows = false;
  ItemSplit split{};
  ItemLease lease{};
  ColumnLease column{};
  // What an item holds: its lease, its channel blocks' requantization and
  // its rows' keys and places; and the items that hold it at once.
  std::uint64_t item_bytes = 0, items_at_once = 0;
  // The call's own besides: the weights it lays out, its row-major copy of
  // the input, and the channels' tables (fill codes, sums' starts,
  // multipliers, shifts).
  std::uint64_t weights_bytes = 0, input_bytes = 0, table_bytes = 0;
  std::uint64_t scratch = 0;  // all of it, besides the result
};

DepthwiseRecord depthwise_record(const DepthwiseShape& s, const ConvWindow& window, std::uint64_t multiplier,
                                 const QuantizedDepthwiseForm& form, KernelIsa isa, std::uint64_t workers) {
  DepthwiseRecord r;
  r.pairs = ceil_div(s.kw, 2);
  // Shared by every pair start; steps that are never taken count as 0.
  const std::uint64_t column_step = s.out_w > 1 ? window.stride_w : 0;
  const std::uint64_t tap_step = r.pairs > 1 ? 2 * window.dilation_w : 0;
  r.pair_columns = std::max<std::uint64_t>(1, std::gcd(column_step, tap_step));
  r.positions = ((s.out_w - 1) * column_step + (r.pairs - 1) * tap_step) / r.pair_columns + 1;
  r.position_step = column_step / r.pair_columns;
  r.pair_step = tap_step / r.pair_columns;
  const std::uint64_t span = (s.kh - 1) * window.dilation_h + 1;
  r.ring = span <= 2 * s.kh + 1 ? span : 0;
  const std::uint64_t slots = r.ring != 0 ? r.ring : s.kh;
  const SetSizes set = set_sizes(isa);
  // A step of the pairing takes two vectors of channels.
  const std::uint64_t rows = multiply_amounts({s.batch, s.out_h});
  // An output row of a channel as vectors of sums at a stride of 2, its
  // pairs of codes read straight from its plane (each code is in one pair),
  // where its vectors are full enough (plane_rows_fill).
  r.plane_rows = form.planes_in && form.planes_out && multiplier == 1 && window.stride_h == 2 && window.stride_w == 2 &&
                 window.dilation_h == 1 && window.dilation_w == 1 && s.kh == 3 && r.pairs == 2 &&
                 plane_rows_fill(s.out_w, set.lanes);
  const bool plane_pairs = form.planes_in && form.planes_out && multiplier == 1 && r.pair_columns == 2 &&
                           window.dilation_w == 1 && !r.plane_rows;
  // A channel's outputs as the lanes where taps and outputs are one column
  // apart, on wide rows.
  const std::uint64_t sh = window.stride_h, dh = window.dilation_h;
  const std::uint64_t classes = std::min(s.kh, sh / std::gcd(sh, dh));
  const bool column = form.planes_in && form.planes_out && multiplier == 1 && window.stride_w == 1 &&
                      window.dilation_w == 1 && s.out_w >= COLUMN_WIDTH && classes <= MAX_ROW_CLASSES;
  const std::uint64_t item_workers = scratch_workers(s, slots, r.positions, workers);
  // Groups of channels there are of any size, each channel on its own;
  // else of whole channel blocks, which every block's stores take.
  if (form.planes_in && form.planes_out && !plane_pairs)
    r.split = plane_split(rows, s.out_channels, column || r.plane_rows ? 1 : set.lanes, item_workers);
  else
    r.split = item_split(rows, s.out_channels, 2 * set.lanes, item_workers,
                         plane_pairs ? multiply_amounts({slots, r.positions, 2 * sizeof(std::int16_t)}) : 0);
  if (plane_pairs && r.split.groups < item_workers) {
    const ItemSplit by_channels = plane_pairs_split(rows, s.out_channels, set.lanes, item_workers);
    if (by_channels.groups > r.split.groups) r.split = by_channels;
  }
  const std::uint64_t channels = std::min(r.split.group_channels, s.out_channels);
  const std::uint64_t cp = multiply_amounts({ceil_div(channels, set.lanes), set.lanes});
  ItemLease& l = r.lease;
  l.staged = multiply_amounts({slots, r.positions, 2, cp, sizeof(std::int16_t)});
  l.slab = add_amounts({l.staged, multiplier > 1 ? multiply_amounts({2, channels}) : 0});
  l.slab_rows = form.planes_in ? slab_rows(s.in_w, s.in_h) : 0;
  l.staging = add_amounts({l.slab, multiply_amounts({l.slab_rows, s.in_w, channels})});
  // Into channel planes, a few output rows at a time through a staging
  // area in the caches: no row of pixels goes out to memory.
  l.out_rows = form.planes_out ? slab_rows(s.out_w, std::min(r.split.chunk_rows, rows)) : 0;
  l.bytes = add_amounts({l.staging, multiply_amounts({l.out_rows, s.out_w, channels})});
  std::uint64_t item_extra = add_amounts({multiply_amounts({cp / set.lanes, set.requant_bytes}),
                                          multiply_amounts({slots, sizeof(std::uint64_t)}),
                                          multiply_amounts({s.kh, sizeof(const std::int16_t*)})});
  if (column) {
    ColumnLease& c = r.column;
    const std::uint64_t lanes = set.lanes, extra = (s.kh - 1) * dh / sh;
    c.lane_pitch = s.out_w + s.kw - 1;
    const std::uint64_t row_codes = c.lane_pitch;
    const std::uint64_t budget = BAND_BYTES / multiply_amounts({row_codes, classes, sizeof(std::int16_t)});
    c.band_rows = std::min({budget > extra + 1 ? budget - extra : 1, r.split.chunk_rows, s.out_h});
    c.class_codes = add_amounts({multiply_amounts({add_amounts({c.band_rows, extra, 1}), row_codes}), 4 * lanes});
    c.inside = multiply_amounts({2, classes, c.class_codes, sizeof(std::int16_t)});
    c.bytes_end = add_amounts({c.inside, multiply_amounts({ceil_div(row_codes, 2 * lanes), 2 * lanes})});
    l.bytes = std::max(l.bytes, c.bytes_end);
    // Each kernel row's class and its rows in both halves, and each tap's
    // weights.
    item_extra = std::max(item_extra, add_amounts({multiply_amounts({s.kh, 4 * sizeof(std::uint64_t)}),
                                                   multiply_amounts({s.kh, r.pairs, 4 * lanes})}));
  }
  // Read straight from the planes, an output row holds nothing of its own.
  if (r.plane_rows) {
    l = ItemLease{};
    item_extra = 0;
  }
  r.item_bytes = add_amounts({l.bytes, item_extra});
  r.items_at_once = std::min(r.split.items, workers);
  r.weights_bytes = form.weights_made ? weights_bytes(s.kh, s.kw, s.out_channels) : 0;
  r.input_bytes = form.input_copied ? multiply_amounts({s.batch, s.in_h, s.in_w, s.channels}) : 0;
  r.table_bytes =
      add_amounts({s.out_channels, multiply_amounts({padded_channels(s.out_channels), 2 * sizeof(std::int32_t) + 1})});
  r.scratch =
      add_amounts({r.weights_bytes, r.input_bytes, r.table_bytes, multiply_amounts({r.items_at_once, r.item_bytes})});
  return r;
}

// The filter's zero point of each output channel, read as the model's loop
// reads its vectors (one per filter channel, or entry 0 for all); nothing
// where the loop would stop at them: vectors shorter than the output
// channels, or a shift that multiply_by_quantized_multiplier cannot take.
std::optional<std::vector<std::int32_t>> channel_zero_points(const ConvRequantParams& params, const DepthwiseShape& s) {
  const bool per_channel = params.multipliers.size() == s.filter_channels;
  const std::uint64_t needed = per_channel ? s.out_channels : 1;
  if (s.filter_channels < s.out_channels || params.multipliers.size() < needed || params.shifts.size() < needed ||
      params.filter_zero_points.size() < needed)
    return std::nullopt;
  if (std::any_of(params.shifts.begin(), params.shifts.begin() + static_cast<std::ptrdiff_t>(needed),
                  [](std::int8_t shift) { return shift <= -32; }))
    return std::nullopt;
  std::vector<std::int32_t> out(s.out_channels);
  for (std::uint64_t oc = 0; oc < s.out_channels; ++oc) out[oc] = params.filter_zero_points[per_channel ? oc : 0];
  return out;
}

template <typename T>
QuantizedDepthwiseWeights depthwise_weights(const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                            std::vector<std::int32_t> zero_points) {
  QuantizedDepthwiseWeights q;
  q.kh = filter.shape()[0];
  q.kw = filter.shape()[1];
  q.filter_channels = filter.shape()[2];
  q.out_channels = zero_points.size();
  q.zero_points = std::move(zero_points);
  const std::uint64_t pairs = (q.kw + 1) / 2, c = q.out_channels;
  q.padded_channels = padded_channels(c);
  std::vector<std::int16_t> laid(q.kh * pairs * q.padded_channels * 2, 0);
  q.weight_magnitudes.assign(c, 0);
  std::vector<std::uint32_t> sums(c, 0);
  const auto& fs = filter.strides();
  for (std::uint64_t i = 0; i < q.kh; ++i)
    for (std::uint64_t k = 0; k < q.kw; ++k)
      for (std::uint64_t oc = 0; oc < c; ++oc) {
        const T code = filter.data()[static_cast<std::int64_t>(i) * fs[0] + static_cast<std::int64_t>(k) * fs[1] +
                                     static_cast<std::int64_t>(oc) * fs[2]];
        // A zero point from the model may lie anywhere.
        const std::int64_t v = std::int64_t{code} - q.zero_points[oc];
        if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max()) return q;
        laid[((i * pairs + k / 2) * q.padded_channels + oc) * 2 + k % 2] = static_cast<std::int16_t>(v);
        q.weight_magnitudes[oc] += static_cast<std::uint64_t>(v < 0 ? -v : v);
        sums[oc] += static_cast<std::uint32_t>(v);
      }
  q.fit = true;
  q.weight_sums.assign(sums.begin(), sums.end());
  q.pairs = std::move(laid);
  q.bias.assign(q.padded_channels, 0);
  q.bias_magnitudes.resize(c);
  for (std::uint64_t oc = 0; oc < c; ++oc) {
    q.bias[oc] = bias.data()[static_cast<std::int64_t>(oc) * bias.strides()[0]];
    q.bias_magnitudes[oc] = int32_magnitude(q.bias[oc]);
  }
  return q;
}

// Whether no partial sum of any output channel can leave 32 bits with no
// zero-centred input further than `max_input` from zero.
bool sums_fit(const QuantizedDepthwiseWeights& w, std::uint64_t max_input) {
  for (std::uint64_t oc = 0; oc < w.out_channels; ++oc)
    if (!quantized_sums_fit(1, max_input, w.weight_magnitudes[oc], w.bias_magnitudes[oc])) return false;
  return true;
}

// A call's choice, and what the kernel computes from where it takes it.
template <typename T>
struct DepthwisePlan {
  T fill{};
  DepthwiseShape s;
  bool per_channel = false;
  const QuantizedDepthwiseWeights* weights = nullptr;
  std::optional<QuantizedDepthwiseWeights> derived;
  std::optional<RowMajor<T>> x;  // the input, row-major, where the choice read it
};

template <typename T>
std::string_view choose(const ConvRequantParams& params, const nd::ArrayView<T>& input, const Padding& padding,
                        const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                        const ConvWindow& window, std::uint64_t multiplier, const QuantizedDepthwiseWeights* prepared,
                        DepthwisePlan<T>& plan) {
  plan.fill = zero_point_as<T>(params.input_zero_point);
  if (conv_trace_may_be_wanted()) return "plain loops, for the per-element trace";
  if (input.ndim() != 4 || filter.ndim() != 3 || bias.ndim() != 1) return "plain loops, for operands of other ranks";
  const std::optional<DepthwiseShape> s = depthwise_shape(input.shape(), filter.shape(), padding, window, multiplier);
  if (!s) return "plain loops, for a window the model's loop stops at";
  plan.s = *s;
  if (s->batch == 0 || s->out_channels == 0) return "plain loops, for an empty output";
  if (bias.shape()[0] < s->out_channels) return "plain loops, for a bias the model's loop stops at";
  std::optional<std::vector<std::int32_t>> zero_points = channel_zero_points(params, *s);
  if (!zero_points) return "plain loops, for requantization vectors the model's loop stops at";
  plan.per_channel = params.multipliers.size() == s->filter_channels;
  const QuantizedDepthwiseWeights* w = prepared;
  if (w != nullptr &&
      (w->kh != s->kh || w->kw != s->kw || w->filter_channels != s->filter_channels || w->zero_points != *zero_points))
    w = nullptr;
  if (w == nullptr) w = &plan.derived.emplace(depthwise_weights(filter, bias, std::move(*zero_points)));
  plan.weights = w;
  if (!w->fit) return "plain loops, for weights that leave 16 bits about their zero points";
  // The ends of the input type bound |x - z_in| without a pass over the
  // input; only where they are too far apart are the values read.
  const T ends[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  if (!sums_fit(*w, max_distance(std::span<const T>(ends), params.input_zero_point))) {
    const RowMajor<T>& x = plan.x.emplace(input);
    if (!sums_fit(*w, max_distance(std::span<const T>(x.data(), x.len()), params.input_zero_point)))
      return "plain loops, for sums that may leave 32 bits";
  }
  return QUANTIZED_DEPTHWISE_KERNEL;
}

template <typename T>
nd::Array<T> model_loop(const ConvRequantParams& params, const nd::ArrayView<T>& input, const Padding& padding,
                        const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                        const ConvWindow& window, std::uint64_t multiplier, T fill) {
  if (padding == Padding{}) return quantized_depthwise_conv2d<T>(params, input, filter, bias, window, multiplier);
  const nd::Array<T> padded = pad_nhwc<T>(input, padding, fill);
  return quantized_depthwise_conv2d<T>(params, padded.view(), filter, bias, window, multiplier);
}

}  // namespace

template <typename T>
nd::Array<T> quantized_depthwise_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                             const Padding& padding, const nd::ArrayView<T>& filter,
                                             const nd::ArrayView<std::int32_t>& bias, const ConvWindow& window,
                                             std::uint64_t depth_multiplier, const QuantizedDepthwiseWeights* weights,
                                             bool planes) {
  DepthwisePlan<T> plan;
  if (choose(params, input, padding, filter, bias, window, depth_multiplier, weights, plan) !=
      QUANTIZED_DEPTHWISE_KERNEL)
    return model_loop(params, input, padding, filter, bias, window, depth_multiplier, plan.fill);
  const DepthwiseShape& s = plan.s;
  const QuantizedDepthwiseWeights& w = *plan.weights;
  // The channels of a pixel are read as one run: channel planes go into
  // pixels a row at a time as the items pair them, in their caches, where
  // each output channel reads its own plane (or, at a stride of 2, are
  // paired straight from the planes); else they are copied first.
  const bool from_planes = !plan.x && depth_multiplier == 1 && lies_as_planes(input);
  std::optional<nd::Array<T>> copy;
  if (!plan.x && !from_planes && !input.is_standard_layout()) copy = pad_nhwc<T>(input, Padding{}, plan.fill);
  const T* x = plan.x ? plan.x->data() : copy ? copy->data() : input.data();
  static_assert(sizeof(T) == 1, "the record counts a byte a code");
  const KernelIsa isa = kernel_isa();
  const DepthwiseRecord r = depthwise_record(s, window, depth_multiplier,
                                             {.planes_in = from_planes,
                                              .input_copied = copy.has_value() || (plan.x && plan.x->copy.len() != 0),
                                              .planes_out = planes,
                                              .weights_made = plan.derived.has_value()},
                                             isa, static_cast<std::uint64_t>(std::max(1, parallel_workers())));
  const std::vector<T> fill(s.out_channels, plan.fill);
  std::vector<std::int32_t> starts(w.padded_channels, 0);
  const auto z = static_cast<std::uint32_t>(params.input_zero_point);
  for (std::uint64_t oc = 0; oc < s.out_channels; ++oc)
    starts[oc] = static_cast<std::int32_t>(static_cast<std::uint32_t>(w.bias[oc]) -
                                           z * static_cast<std::uint32_t>(w.weight_sums[oc]));
  std::vector<std::int32_t> multipliers(w.padded_channels, 0);
  std::vector<std::int8_t> shifts(w.padded_channels, 0);
  for (std::uint64_t oc = 0; oc < s.out_channels; ++oc) {
    multipliers[oc] = params.multipliers[plan.per_channel ? oc : 0];
    shifts[oc] = params.shifts[plan.per_channel ? oc : 0];
  }
  const nd::Shape shape{s.batch, s.out_h, s.out_w, s.out_channels};
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T)));
  T* to = reinterpret_cast<T*>(memory->data_mut());
  const DepthwiseJob<T> job{
      .x = from_planes ? nullptr : x,
      .planes = from_planes ? input.data() : nullptr,
      .fill = fill.data(),
      .batch = s.batch,
      .in_h = s.in_h,
      .in_w = s.in_w,
      .channels = s.channels,
      .multiplier = depth_multiplier,
      .top = padding.top,
      .left = padding.left,
      .padded_h = s.padded_h,
      .padded_w = s.padded_w,
      .out_h = s.out_h,
      .out_w = s.out_w,
      .out_channels = s.out_channels,
      .kh = s.kh,
      .pairs = r.pairs,
      .sh = window.stride_h,
      .dh = window.dilation_h,
      .dw = window.dilation_w,
      .pair_columns = r.pair_columns,
      .positions = r.positions,
      .position_step = r.position_step,
      .pair_step = r.pair_step,
      .ring = r.ring,
      .chunk_rows = r.split.chunk_rows,
      .group_channels = r.split.group_channels,
      .groups = r.split.groups,
      .lease = r.lease,
      .w = w.pairs.data(),
      .starts = starts.data(),
      .weight_channels = w.padded_channels,
      .zero_code = plan.fill,
      .multipliers = multipliers.data(),
      .shifts = shifts.data(),
      .left_shift = std::any_of(shifts.begin(), shifts.end(), [](std::int8_t shift) { return shift > 0; }),
      .output_zero_point = params.output_zero_point,
      .out = planes ? nullptr : to,
      .out_planes = planes ? to : nullptr,
      .column = r.column,
      .plane_rows = r.plane_rows,
      .kw = s.kw,
  };
  const ItemsRun<T> run = items_run<T>(isa);
  try_parallel_for_chunks(r.split.items, 1, [&](std::uint64_t first, std::uint64_t last) { run(job, first, last); });
  if (!planes) return nd::Array<T>::from_storage(std::move(memory), shape);
  const auto plane = static_cast<std::int64_t>(s.out_h * s.out_w);
  return nd::Array<T>::from_storage(
      std::move(memory), 0, shape,
      nd::Strides{static_cast<std::int64_t>(s.out_channels) * plane, static_cast<std::int64_t>(s.out_w), 1, plane});
}

template <typename T>
std::string_view quantized_depthwise_conv2d_path(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                                 const Padding& padding, const nd::ArrayView<T>& filter,
                                                 const nd::ArrayView<std::int32_t>& bias, const ConvWindow& window,
                                                 std::uint64_t depth_multiplier,
                                                 const QuantizedDepthwiseWeights* weights) {
  DepthwisePlan<T> plan;
  return choose(params, input, padding, filter, bias, window, depth_multiplier, weights, plan);
}

std::optional<QuantizedDepthwiseScratch> quantized_depthwise_scratch(const nd::Shape& input, const nd::Shape& filter,
                                                                     const Padding& padding, const ConvWindow& window,
                                                                     std::uint64_t depth_multiplier,
                                                                     const QuantizedDepthwiseForm& form, KernelIsa isa,
                                                                     std::uint64_t workers) {
  if (input.size() != 4 || filter.size() != 3) return std::nullopt;
  const std::optional<DepthwiseShape> s = depthwise_shape(input, filter, padding, window, depth_multiplier);
  if (!s || s->batch == 0 || s->out_channels == 0) return std::nullopt;
  const DepthwiseRecord r =
      depthwise_record(*s, window, depth_multiplier, form, isa, std::max<std::uint64_t>(workers, 1));
  // The choice may have laid out the weights and copied the input before
  // it leaves a call to the model's loop, which then holds the padded
  // input, its codes widened to 32 bits and the filter's.
  const std::uint64_t model_loop =
      add_amounts({multiply_amounts({s->batch, s->padded_h, s->padded_w, s->channels, 1 + sizeof(std::int32_t)}),
                   multiply_amounts({s->kh, s->kw, s->filter_channels, sizeof(std::int32_t)})});
  return QuantizedDepthwiseScratch{r.scratch, add_amounts({r.weights_bytes, r.input_bytes, model_loop})};
}

template <typename T>
std::shared_ptr<const QuantizedDepthwiseWeights> prepare_quantized_depthwise_weights(
    const ConvRequantParams& params, const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
    std::uint64_t out_channels) {
  if (filter.ndim() != 3 || bias.ndim() != 1 || out_channels == 0 || bias.shape()[0] < out_channels) return nullptr;
  DepthwiseShape s;
  s.filter_channels = filter.shape()[2];
  s.out_channels = out_channels;
  std::optional<std::vector<std::int32_t>> zero_points = channel_zero_points(params, s);
  if (!zero_points) return nullptr;
  QuantizedDepthwiseWeights w = depthwise_weights(filter, bias, std::move(*zero_points));
  if (!w.fit) return nullptr;
  return std::make_shared<const QuantizedDepthwiseWeights>(std::move(w));
}

#define HALCYTE_DEPTHWISE_FAST(T)                                                                                    \
  template nd::Array<T> quantized_depthwise_conv2d_fast<T>(                                                          \
      const ConvRequantParams&, const nd::ArrayView<T>&, const Padding&, const nd::ArrayView<T>&,                    \
      const nd::ArrayView<std::int32_t>&, const ConvWindow&, std::uint64_t, const QuantizedDepthwiseWeights*, bool); \
  template std::string_view quantized_depthwise_conv2d_path<T>(                                                      \
      const ConvRequantParams&, const nd::ArrayView<T>&, const Padding&, const nd::ArrayView<T>&,                    \
      const nd::ArrayView<std::int32_t>&, const ConvWindow&, std::uint64_t, const QuantizedDepthwiseWeights*);       \
  template std::shared_ptr<const QuantizedDepthwiseWeights> prepare_quantized_depthwise_weights<T>(                  \
      const ConvRequantParams&, const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, std::uint64_t);
HALCYTE_DEPTHWISE_FAST(std::uint8_t)
HALCYTE_DEPTHWISE_FAST(std::int8_t)
#undef HALCYTE_DEPTHWISE_FAST

}  // namespace halcyte
