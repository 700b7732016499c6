#include "executor/ops/conv/conv_transpose_phases.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/isa_sections.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/int_lanes.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "executor/ops/conv/dot_conv.hpp"
#include "executor/ops/conv/narrow_conv.hpp"
#include "npu_alu/conv_error.hpp"
#include "npu_alu/sum_bound.hpp"

namespace halcyte {
namespace transpose_detail {

namespace {

using U = unsigned __int128;

constexpr std::uint64_t NO_SPAN = std::numeric_limits<std::uint64_t>::max();
// No kept output's sum has left 32 bits.
constexpr std::uint64_t NO_OVERFLOW = std::numeric_limits<std::uint64_t>::max();

// What a tile reads: one phase's kernel over the centred input.
struct PhaseJob {
  const std::int16_t* x;  // the centred, bordered input [N, Hb, Wb, G * 2 * pairs]
  std::uint64_t hb, wb, pixel;
  std::uint64_t taps_h, taps_w, pairs, spans;
  std::int32_t distance;  // the largest |x - z_in|, for the margins
};

// The tiles once per instruction set (conv_transpose_tiles.hpp), each on
// the set's integer lanes, with its lane test and register tile.
HALCYTE_ISA_AVX512_BEGIN
namespace tiles_avx512 {
using namespace int_lanes_avx512;
inline bool any_lane(V v) { return _mm512_test_epi32_mask(v, v) != 0; }
constexpr int PIXELS = 12;
#include "executor/ops/conv/conv_transpose_tiles.hpp"
}  // namespace tiles_avx512
HALCYTE_ISA_AVX512_END

HALCYTE_ISA_AVX2_BEGIN
namespace tiles_avx2 {
using namespace int_lanes_avx2;
inline bool any_lane(V v) { return _mm256_testz_si256(v, v) == 0; }
constexpr int PIXELS = 6;
#include "executor/ops/conv/conv_transpose_tiles.hpp"
}  // namespace tiles_avx2
HALCYTE_ISA_AVX2_END

namespace tiles_sse2 {
using namespace int_lanes_sse2;
inline bool any_lane(V v) { return _mm_movemask_epi8(v) != 0; }
constexpr int PIXELS = 2;
#include "executor/ops/conv/conv_transpose_tiles.hpp"
}  // namespace tiles_sse2

// The pixels of the widest tile of any set, for the buffer of a tile's sums.
constexpr std::uint64_t MOST_PIXELS = std::max({tiles_avx512::PIXELS, tiles_avx2::PIXELS, tiles_sse2::PIXELS});

struct Tiles {
  std::uint64_t pixels;
  std::uint64_t (*tile)(const PhaseJob&, const std::int16_t*, std::uint64_t, const std::int16_t*, const std::int32_t*,
                        const std::int32_t*, std::int32_t*, bool);
};

// The tiles of `isa`, a set the CPU runs.
Tiles tiles_for(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512: return {tiles_avx512::PIXELS, tiles_avx512::tile};
    case KernelIsa::Avx2: return {tiles_avx2::PIXELS, tiles_avx2::tile};
    case KernelIsa::Sse2: break;
  }
  return {tiles_sse2::PIXELS, tiles_sse2::tile};
}

// One output's sum from span `span` on (over taps, then spans), lane
// `lane` of the block whose weights are at `w`, its input at `x`: each
// addition checked, in the spread form's order. Whether it stays in 32 bits.
bool walk_from(const PhaseJob& j, const std::int16_t* x, const std::int16_t* w, std::uint64_t lane, std::uint64_t span,
               std::int32_t& acc) {
  for (; span < j.taps_h * j.taps_w * j.spans; ++span) {
    const std::uint64_t tap = span / j.spans, first = span % j.spans * CHECK_PAIRS;
    const std::int16_t* xp = x + (tap / j.taps_w * j.wb + tap % j.taps_w) * j.pixel;
    const std::int16_t* wp = w + (tap * j.pairs * BLOCK_OUTPUTS + lane) * 2;
    for (std::uint64_t c = first; c < std::min(first + CHECK_PAIRS, j.pairs); ++c)
      for (std::uint64_t e = 0; e < 2; ++e) {
        const std::int32_t product = std::int32_t{xp[2 * c + e]} * std::int32_t{wp[c * 2 * BLOCK_OUTPUTS + e]};
        if (__builtin_add_overflow(acc, product, &acc)) return false;
      }
  }
  return true;
}

// acc = min(acc, v).
void lower_to(std::atomic<std::uint64_t>& acc, std::uint64_t v) {
  std::uint64_t now = acc.load(std::memory_order_relaxed);
  while (v < now && !acc.compare_exchange_weak(now, v, std::memory_order_relaxed)) {
  }
}

// How the kept outputs are dealt to the pool: items of up to `rows` output
// rows of a phase times up to `piece` of its columns times up to `blocks`
// blocks of output channels, each item's sums held on its thread's stack
// (64 KiB: four blocks of an item's most pixels, so that an item reads its
// window of the input for a few blocks). Items of one run of blocks come
// together, so that a thread's items share their weights.
constexpr std::uint64_t ITEMS_PER_THREAD = 4;
constexpr std::uint64_t ITEM_PIXELS = 256;
constexpr std::uint64_t ITEM_SUMS = 4 * ITEM_PIXELS * BLOCK_OUTPUTS;
// An item's window of the input, beside one block's weights, stays within
// a second-level cache.
constexpr std::uint64_t WINDOW_BYTES = std::uint64_t{256} << 10;

struct ItemPlan {
  std::uint64_t rows = 1, piece = 1, blocks = 1;
  std::uint64_t row_groups = 0, pieces = 0, runs = 0;
  std::vector<std::uint64_t> row_starts, piece_starts;  // each phase's first group and piece
  std::uint64_t items() const { return runs * row_groups * pieces; }
};

ItemPlan item_plan(const std::vector<TransposePhase>& rows, const std::vector<TransposePhase>& columns,
                   const TransposeRecord& r, std::uint64_t pixel, std::uint64_t blocks) {
  ItemPlan plan;
  std::uint64_t widest = 1, most_rows = 1;
  for (const TransposePhase& c : columns) widest = std::max(widest, c.count);
  for (const TransposePhase& p : rows) most_rows = std::max(most_rows, r.batch * p.count);
  plan.piece = std::min(widest, ITEM_PIXELS);
  const U window_row = U{plan.piece + std::max<std::uint64_t>(r.columns.most_taps, 1) - 1} * pixel * 2;
  const U fit = WINDOW_BYTES / window_row, border = std::max<std::uint64_t>(r.rows.most_taps, 1) - 1;
  plan.rows = std::clamp<std::uint64_t>(fit > border ? static_cast<std::uint64_t>(fit - border) : 1, 1,
                                        std::min(most_rows, ITEM_PIXELS / plan.piece));
  for (const TransposePhase& p : rows) {
    plan.row_starts.push_back(plan.row_groups);
    plan.row_groups += (r.batch * p.count + plan.rows - 1) / plan.rows;
  }
  for (const TransposePhase& c : columns) {
    plan.piece_starts.push_back(plan.pieces);
    plan.pieces += (c.count + plan.piece - 1) / plan.piece;
  }
  const std::uint64_t wanted = ITEMS_PER_THREAD * static_cast<std::uint64_t>(std::max(1, parallel_workers()));
  const std::uint64_t base = plan.row_groups * plan.pieces;
  const std::uint64_t runs = std::clamp<std::uint64_t>((wanted + base - 1) / base, 1, blocks);
  plan.blocks = std::min((blocks + runs - 1) / runs, ITEM_SUMS / (plan.rows * plan.piece * BLOCK_OUTPUTS));
  plan.runs = (blocks + plan.blocks - 1) / plan.blocks;
  return plan;
}

// The phase and its part of `starts` holding `index`.
std::pair<std::uint64_t, std::uint64_t> locate(const std::vector<std::uint64_t>& starts, std::uint64_t index) {
  const auto at = std::upper_bound(starts.begin(), starts.end(), index) - starts.begin() - 1;
  return {static_cast<std::uint64_t>(at), index - starts[static_cast<std::size_t>(at)]};
}

// The input [N, H, W, C] less its zero point, each group's channels in
// `2 * pairs` entries, bordered by the record's borders of zeros: the
// spread form's zero-point cells.
template <typename T>
nd::Array<std::int16_t> centred_input(const nd::ArrayView<T>& in, std::int32_t zero_point, const TransposeRecord& r,
                                      std::uint64_t pairs) {
  const std::uint64_t h = r.rows.input, w = r.columns.input, hb = h + 2 * r.border_h, wb = w + 2 * r.border_w;
  const std::uint64_t group_entries = 2 * pairs, pixel = r.groups * group_entries;
  nd::Array<std::int16_t> x = nd::Array<std::int16_t>::zeros(nd::Shape{r.batch, hb, wb, pixel});
  std::int16_t* to = x.data_mut();
  const std::int64_t* s = in.strides().data();
  const auto z = static_cast<std::int16_t>(zero_point);
  try_parallel_for(r.batch * h, [&](std::uint64_t row) {
    const std::uint64_t n = row / h, y = row % h;
    for (std::uint64_t c = 0; c < w; ++c) {
      const T* from = in.data() + static_cast<std::int64_t>(n) * s[0] + static_cast<std::int64_t>(y) * s[1] +
                      static_cast<std::int64_t>(c) * s[2];
      std::int16_t* px = to + ((n * hb + y + r.border_h) * wb + c + r.border_w) * pixel;
      for (std::uint64_t g = 0; g < r.groups; ++g, px += group_entries) {
        const T* group = from + static_cast<std::int64_t>(g * r.group_depth) * s[3];
        if (s[3] == 1) {
          for (std::uint64_t k = 0; k < r.group_depth; ++k)
            px[k] = static_cast<std::int16_t>(static_cast<std::int16_t>(group[k]) - z);
        } else {
          for (std::uint64_t k = 0; k < r.group_depth; ++k)
            px[k] =
                static_cast<std::int16_t>(static_cast<std::int16_t>(group[static_cast<std::int64_t>(k) * s[3]]) - z);
        }
      }
    }
  });
  return x;
}

// The largest |x - z_in| of the values, or of the type where that bounds
// the sums already.
template <typename T>
std::uint64_t value_distance(const nd::ArrayView<T>& in, std::int32_t zero_point) {
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::min();
  nd::for_each(in, [&](T v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  const T seen[] = {lo, hi};
  return in.len() == 0 ? 0 : max_distance(std::span<const T>(seen), zero_point);
}

// The kept outputs that no kernel tap reaches (a phase past the kernel
// along either axis): each its bias, a sum of zero-point cells alone.
template <typename T>
void bias_outputs(const TransposeWeights& w, const TransposeRecord& r, const std::vector<TransposePhase>& rows,
                  const std::vector<TransposePhase>& columns, const ChannelFactors& factors, KernelIsa isa, T* dst) {
  const std::uint64_t outs = r.out_channels, oh = r.rows.kept, ow = r.columns.kept;
  std::vector<T> codes;
  for (const TransposePhase& ph : rows)
    for (const TransposePhase& pw : columns) {
      if (ph.taps != 0 && pw.taps != 0) continue;
      if (codes.empty()) {
        codes.resize(outs);
        requantize_channels(w.bias.data(), codes.data(), outs, 0, 1, factors, isa);
      }
      try_parallel_for(r.batch * ph.count, [&](std::uint64_t row) {
        const std::uint64_t n = row / ph.count;
        const std::uint64_t y = ph.phase + (ph.first + row % ph.count) * r.rows.stride - r.rows.crop;
        for (std::uint64_t u = 0; u < pw.count; ++u) {
          const std::uint64_t x = pw.phase + (pw.first + u) * r.columns.stride - r.columns.crop;
          std::copy_n(codes.begin(), outs, dst + ((n * oh + y) * ow + x) * outs);
        }
      });
    }
}

// The kept outputs of one group whose sums the bound keeps in 32 bits: each
// phase with taps a part of the dense 8-bit kernels, its input pixel (0, 0)
// the bordered input's where its first kept sub-output's window starts.
template <typename T>
void dense_phases(const ConvRequantParams& params, const nd::ArrayView<T>& in, const TransposeWeights& w,
                  const TransposeRecord& r, const std::vector<TransposePhase>& rows,
                  const std::vector<TransposePhase>& columns, const ChannelFactors& factors, KernelIsa isa, T* dst) {
  using namespace conv_fast_detail;
  const std::uint64_t outs = r.out_channels, oh = r.rows.kept, ow = r.columns.kept;
  const std::uint64_t hb = r.rows.input + 2 * r.border_h, wb = r.columns.input + 2 * r.border_w;
  std::vector<ConvPart> parts;
  std::vector<const PhaseKernel*> kernels;
  for (const TransposePhase& ph : rows)
    for (const TransposePhase& pw : columns) {
      if (ph.taps == 0 || pw.taps == 0) continue;
      ConvPart p;
      p.shape = ConvShape{r.batch, ph.count, pw.count, 1, outs, ph.taps, pw.taps, r.group_depth, 1, 1, 1, 1};
      p.origin = (ph.first + r.rows.most_taps - ph.taps) * wb + pw.first + r.columns.most_taps - pw.taps;
      p.first = (ph.phase + ph.first * r.rows.stride - r.rows.crop) * ow + pw.phase + pw.first * r.columns.stride -
                r.columns.crop;
      p.image = oh * ow;
      p.row = r.rows.stride * ow;
      p.column = r.columns.stride;
      parts.push_back(p);
      kernels.push_back(&w.phases[ph.phase * w.phases_w + pw.phase]);
    }
  bias_outputs(w, r, rows, columns, factors, isa, dst);
  if (parts.empty()) return;
  // The dense convolution's choice (takes_dot_tile), for every phase alike.
  const bool dots = std::all_of(kernels.begin(), kernels.end(), [&](const PhaseKernel* k) {
    return k->dot && (dot_products_on(isa) || (isa != KernelIsa::Sse2 && k->pairs_fit));
  });
  if (dots) {
    const DotInput x = dot_input(in, params.input_zero_point, r.border_h, r.border_w);
    std::vector<DotPart> dot;
    for (std::size_t i = 0; i < parts.size(); ++i) dot.push_back({parts[i], &*kernels[i]->dot});
    dot_parts(x, std::span<const DotPart>(dot), outs, factors, dst);
    return;
  }
  const nd::Array<std::int16_t> x = centred_input(in, params.input_zero_point, r, w.pairs);
  std::vector<NarrowPart> narrow;
  for (std::size_t i = 0; i < parts.size(); ++i)
    narrow.push_back({parts[i], kernels[i]->weights.data(), w.lane_bias.data()});
  narrow_parts(x.data(), hb, wb, 2 * w.pairs, std::span<const NarrowPart>(narrow), outs, factors, dst);
}

// Where an item of an ItemPlan lies: rows [r0, r1) of row phase `ph` (over
// N and the phase's rows), columns [u0, u0 + width) of column phase `pw`,
// and blocks [b0, b1), whose output channels are [c_first, c_first + span).
struct PhasedItem {
  const TransposePhase& ph;
  const TransposePhase& pw;
  std::uint64_t r0, r1, u0, width, b0, b1, c_first, span;

  // The output pixel of the item's row `row` and column u.
  std::uint64_t output_at(const TransposeRecord& r, std::uint64_t row, std::uint64_t u) const {
    const std::uint64_t n = row / ph.count;
    const std::uint64_t y = ph.phase + (ph.first + row % ph.count) * r.rows.stride - r.rows.crop;
    const std::uint64_t x_at = pw.phase + (pw.first + u0 + u) * r.columns.stride - r.columns.crop;
    return (n * r.rows.kept + y) * r.columns.kept + x_at;
  }
};

PhasedItem phased_item(const ItemPlan& plan, const std::vector<TransposePhase>& rows,
                       const std::vector<TransposePhase>& columns, const TransposeRecord& r, const TransposeWeights& w,
                       std::uint64_t item) {
  const std::uint64_t blocks = r.groups * w.group_blocks, group_out = r.out_channels / r.groups;
  const std::uint64_t run = item / (plan.row_groups * plan.pieces), rest = item % (plan.row_groups * plan.pieces);
  const auto [pi, group] = locate(plan.row_starts, rest / plan.pieces);
  const auto [pj, piece] = locate(plan.piece_starts, rest % plan.pieces);
  const TransposePhase& ph = rows[pi];
  const TransposePhase& pw = columns[pj];
  const std::uint64_t r0 = group * plan.rows, r1 = std::min(r0 + plan.rows, r.batch * ph.count);
  const std::uint64_t u0 = piece * plan.piece, width = std::min(plan.piece, pw.count - u0);
  const std::uint64_t b0 = run * plan.blocks, b1 = std::min(b0 + plan.blocks, blocks);
  const std::uint64_t c_first = b0 / w.group_blocks * group_out + b0 % w.group_blocks * BLOCK_OUTPUTS;
  const std::uint64_t c_last =
      (b1 - 1) / w.group_blocks * group_out + std::min(group_out, ((b1 - 1) % w.group_blocks + 1) * BLOCK_OUTPUTS);
  return {ph, pw, r0, r1, u0, width, b0, b1, c_first, c_last - c_first};
}

// The sums [rows, width, span] of an item whose phases meet kernel taps, by
// the tiles over the centred input `x`; an output whose sum leaves 32 bits
// lowers `lowest` to its index.
void tiled_sums(const PhasedItem& it, const nd::Array<std::int16_t>& x, const TransposeWeights& w,
                const TransposeRecord& r, const Tiles& tiles, std::int32_t distance, bool checked,
                std::atomic<std::uint64_t>& lowest, std::int32_t* sums) {
  const std::uint64_t hb = x.shape()[1], wb = x.shape()[2], pixel = x.shape()[3];
  const std::uint64_t outs = r.out_channels, group_out = outs / r.groups;
  const TransposePhase& ph = it.ph;
  const TransposePhase& pw = it.pw;
  const PhaseKernel& k = w.phases[ph.phase * w.phases_w + pw.phase];
  const PhaseJob job{x.data(), hb, wb, pixel, k.taps_h, k.taps_w, w.pairs, w.spans, distance};
  const std::uint64_t row0 = ph.first + (r.rows.most_taps - ph.taps);
  const std::uint64_t col0 = pw.first + it.u0 + (r.columns.most_taps - pw.taps);
  const std::uint64_t block_weights = k.taps_h * k.taps_w * w.pairs * 2 * BLOCK_OUTPUTS;
  const std::uint64_t block_reach = k.taps_h * k.taps_w * w.spans * BLOCK_OUTPUTS;
  alignas(64) std::int32_t at[MOST_PIXELS * BLOCK_OUTPUTS];
  for (std::uint64_t b = it.b0; b < it.b1; ++b) {
    const std::uint64_t g = b / w.group_blocks, first = b % w.group_blocks * BLOCK_OUTPUTS;
    const std::uint64_t kept = std::min(BLOCK_OUTPUTS, group_out - first), o0 = g * group_out + first;
    const std::int16_t* bw = k.weights.data() + b * block_weights;
    const std::int32_t* br = k.reach.data() + b * block_reach;
    const std::int32_t* bb = w.lane_bias.data() + b * BLOCK_OUTPUTS;
    for (std::uint64_t row = it.r0; row < it.r1; ++row) {
      const std::uint64_t n = row / ph.count, t = row % ph.count;
      const std::int16_t* xrow = x.data() + ((n * hb + row0 + t) * wb + col0) * pixel + g * 2 * w.pairs;
      for (std::uint64_t u = 0; u < it.width; u += tiles.pixels) {
        const std::uint64_t count = std::min(tiles.pixels, it.width - u);
        const std::uint64_t stopped = tiles.tile(job, xrow + u * pixel, count, bw, br, bb, at, checked);
        for (std::uint64_t p = 0; p < count; ++p) {
          std::int32_t* to = sums + ((row - it.r0) * it.width + u + p) * it.span + (o0 - it.c_first);
          for (std::uint64_t lane = 0; lane < kept; ++lane) {
            std::int32_t s = at[p * BLOCK_OUTPUTS + lane];
            if (stopped != NO_SPAN && !walk_from(job, xrow + (u + p) * pixel, bw, lane, stopped, s))
              lower_to(lowest, it.output_at(r, row, u + p) * outs + o0 + lane);
            to[lane] = s;
          }
        }
      }
    }
  }
}

}  // namespace

std::uint64_t phase_taps(std::uint64_t kernel, std::uint64_t stride, std::uint64_t ph) {
  return kernel > ph ? static_cast<std::uint64_t>((U{kernel} - ph + stride - 1) / stride) : 0;
}

std::vector<TransposePhase> transpose_phases(const TransposeAxis& a) {
  const std::uint64_t kernel = a.kernel, stride = a.stride, crop = a.crop, kept = a.kept;
  std::vector<TransposePhase> phases;
  if (kept < stride) {
    for (std::uint64_t k = 0; k < kept; ++k) {
      const U y = U{crop} + k;
      const auto ph = static_cast<std::uint64_t>(y % stride);
      phases.push_back({ph, phase_taps(kernel, stride, ph), static_cast<std::uint64_t>(y / stride), 1});
    }
    std::sort(phases.begin(), phases.end(),
              [](const TransposePhase& a, const TransposePhase& b) { return a.phase < b.phase; });
    return phases;
  }
  for (std::uint64_t ph = 0; ph < stride; ++ph) {
    TransposePhase p{ph, phase_taps(kernel, stride, ph), 0, 0};
    // Kept rows Y in [crop, crop + kept) with Y = ph + t * stride.
    const U lo = U{crop} > ph ? (U{crop} - ph + stride - 1) / stride : 0;
    const U end = U{crop} + kept;
    if (end > ph) {
      const U hi = (end - 1 - ph) / stride;
      if (hi >= lo) {
        p.first = static_cast<std::uint64_t>(lo);
        p.count = static_cast<std::uint64_t>(hi - lo + 1);
      }
    }
    if (p.count != 0) phases.push_back(p);
  }
  return phases;
}

std::uint64_t weights_bytes(std::uint64_t out_channels, std::uint64_t kh, std::uint64_t kw, std::uint64_t group_depth,
                            std::uint64_t groups, std::uint64_t sh, std::uint64_t sw) {
  if (groups == 0) return 0;
  const std::uint64_t blocks = multiply_amounts({groups, (out_channels / groups + BLOCK_OUTPUTS - 1) / BLOCK_OUTPUTS});
  const std::uint64_t pairs = group_depth / 2 + group_depth % 2, spans = (pairs + CHECK_PAIRS - 1) / CHECK_PAIRS;
  const std::uint64_t lanes = multiply_amounts({blocks, BLOCK_OUTPUTS, kh, kw});
  const std::uint64_t own = add_amounts({multiply_amounts({lanes, pairs, 2 * sizeof(std::int16_t)}),
                                         multiply_amounts({lanes, spans, sizeof(std::int32_t)}),
                                         multiply_amounts({blocks, BLOCK_OUTPUTS, sizeof(std::int32_t)}),
                                         multiply_amounts({out_channels, 2 * sizeof(std::int32_t)})});
  if (groups != 1 || sh == 0 || sw == 0) return own;
  // dot_weights of each phase (its kernels in channel quads, its bias, sums
  // and zero points per lane of its blocks), and the largest phase's taps
  // as bytes and centred while they are made.
  const std::uint64_t lane_count = conv_fast_detail::dot_block_lanes(out_channels);
  const std::uint64_t phases = multiply_amounts({std::min(sh, kh), std::min(sw, kw)});
  const std::uint64_t dot = add_amounts({multiply_amounts({lane_count, kh, kw, (group_depth + 3) / 4, 4}),
                                         multiply_amounts({phases, lane_count, 3 * sizeof(std::int32_t)})});
  const std::uint64_t taps =
      multiply_amounts({out_channels, phase_taps(kh, sh, 0), phase_taps(kw, sw, 0), group_depth});
  return add_amounts({own, dot, multiply_amounts({taps, 1 + sizeof(std::int32_t)}),
                      multiply_amounts({out_channels, 2 * sizeof(std::int32_t)})});
}

template <typename T>
TransposeWeights transposed_weights(const nd::ArrayView<T>& filter, std::vector<std::int32_t> zero_points,
                                    std::vector<std::int32_t> bias, std::uint64_t groups, std::uint64_t sh,
                                    std::uint64_t sw, KernelIsa isa) {
  const nd::Shape& s = filter.shape();
  const std::uint64_t outs = s[0], kh = s[1], kw = s[2], depth = s[3];
  TransposeWeights w;
  w.geometry = {outs, kh, kw, depth, groups, sh, sw};
  w.zero_points = std::move(zero_points);
  w.bias = std::move(bias);
  const std::uint64_t group_out = groups == 0 ? 0 : outs / groups;
  // Below half a block of outputs most lanes would idle.
  if (group_out < BLOCK_OUTPUTS / 2 || kh == 0 || kw == 0 || sh == 0 || sw == 0) return w;
  const std::uint64_t per_kernel = kh * kw * depth;
  for (std::uint64_t o = 0; o < outs; ++o) {
    const std::int64_t z = w.zero_points[o];
    const T* from = filter.data() + o * per_kernel;
    for (std::uint64_t k = 0; k < per_kernel; ++k) {
      const std::int64_t d = std::int64_t{from[k]} - z;
      const auto m = static_cast<std::uint64_t>(d < 0 ? -d : d);
      if (!factor_fits_16_bits(m)) return w;
      w.max_weight = std::max(w.max_weight, m);
    }
  }
  w.fit = true;
  for (const std::int32_t b : w.bias) w.max_bias = std::max(w.max_bias, int32_magnitude(b));
  w.group_blocks = (group_out + BLOCK_OUTPUTS - 1) / BLOCK_OUTPUTS;
  w.pairs = depth / 2 + depth % 2;
  w.spans = (w.pairs + CHECK_PAIRS - 1) / CHECK_PAIRS;
  const std::uint64_t blocks = groups * w.group_blocks;
  w.lane_bias.assign(blocks * BLOCK_OUTPUTS, 0);
  for (std::uint64_t o = 0; o < outs; ++o)
    w.lane_bias[(o / group_out * w.group_blocks) * BLOCK_OUTPUTS + o % group_out] = w.bias[o];
  w.phases_h = std::min(sh, kh);
  w.phases_w = std::min(sw, kw);
  for (std::uint64_t ph = 0; ph < w.phases_h; ++ph)
    for (std::uint64_t pw = 0; pw < w.phases_w; ++pw) {
      PhaseKernel k;
      k.taps_h = phase_taps(kh, sh, ph);
      k.taps_w = phase_taps(kw, sw, pw);
      k.weights = nd::Array<std::int16_t>::zeros(nd::Shape{blocks, k.taps_h, k.taps_w, w.pairs, BLOCK_OUTPUTS, 2});
      k.reach = nd::Array<std::int32_t>::zeros(nd::Shape{blocks, k.taps_h, k.taps_w, w.spans, BLOCK_OUTPUTS});
      w.phases.push_back(std::move(k));
    }
  // Each tap of a phase's kernel, its last tap first along either axis, as
  // the spread form's flipped kernel meets them.
  try_parallel_for(w.phases.size() * blocks, [&](std::uint64_t item) {
    const std::uint64_t phase = item / blocks, b = item % blocks;
    const std::uint64_t ph = phase / w.phases_w, pw = phase % w.phases_w;
    PhaseKernel& k = w.phases[phase];
    const std::uint64_t g = b / w.group_blocks, first = b % w.group_blocks * BLOCK_OUTPUTS;
    const std::uint64_t kept = std::min(BLOCK_OUTPUTS, group_out - first);
    std::int16_t* weights = k.weights.data_mut() + b * k.taps_h * k.taps_w * w.pairs * 2 * BLOCK_OUTPUTS;
    std::int32_t* reach = k.reach.data_mut() + b * k.taps_h * k.taps_w * w.spans * BLOCK_OUTPUTS;
    for (std::uint64_t lane = 0; lane < kept; ++lane) {
      const std::uint64_t o = g * group_out + first + lane;
      const std::int32_t z = w.zero_points[o];
      for (std::uint64_t u = 0; u < k.taps_h; ++u)
        for (std::uint64_t v = 0; v < k.taps_w; ++v) {
          const std::uint64_t i = ph + (k.taps_h - 1 - u) * sh, jj = pw + (k.taps_w - 1 - v) * sw;
          const T* from = filter.data() + ((o * kh + i) * kw + jj) * depth;
          const std::uint64_t tap = u * k.taps_w + v;
          std::int16_t* to = weights + tap * w.pairs * 2 * BLOCK_OUTPUTS + lane * 2;
          std::int32_t* sums = reach + tap * w.spans * BLOCK_OUTPUTS + lane;
          for (std::uint64_t c = 0; c < depth; ++c) {
            const std::int32_t d = std::int32_t{from[c]} - z;
            to[c / 2 * 2 * BLOCK_OUTPUTS + c % 2] = static_cast<std::int16_t>(d);
            sums[c / 2 / CHECK_PAIRS * BLOCK_OUTPUTS] += d < 0 ? -d : d;
          }
        }
    }
  });
  if (groups != 1) return w;
  // Each phase's taps, in the order above, as the dense kernels' weights.
  const nd::ArrayView<std::int32_t> biases =
      nd::ArrayView<std::int32_t>::from_data(std::span<const std::int32_t>(w.bias), nd::Shape{outs});
  for (std::uint64_t phase = 0; phase < w.phases.size(); ++phase) {
    PhaseKernel& k = w.phases[phase];
    const std::uint64_t ph = phase / w.phases_w, pw = phase % w.phases_w;
    nd::Array<T> taps = nd::Array<T>::zeros(nd::Shape{outs, k.taps_h, k.taps_w, depth});
    T* to = taps.data_mut();
    for (std::uint64_t o = 0; o < outs; ++o)
      for (std::uint64_t u = 0; u < k.taps_h; ++u)
        for (std::uint64_t v = 0; v < k.taps_w; ++v, to += depth)
          std::copy_n(
              filter.data() + ((o * kh + ph + (k.taps_h - 1 - u) * sh) * kw + pw + (k.taps_w - 1 - v) * sw) * depth,
              depth, to);
    const conv_fast_detail::QuantizedWeights q = conv_fast_detail::quantized_weights<T>(
        taps.view(), w.zero_points, biases, {1, outs, k.taps_h, k.taps_w, depth});
    k.pairs_fit = q.pairs_fit;
    if (q.centred_fit && conv_fast_detail::takes_dot_tile(q, isa)) k.dot = conv_fast_detail::dot_weights<T>(q);
  }
  return w;
}

std::uint64_t phased_input_bytes(const TransposeRecord& r) {
  const std::uint64_t pairs = r.group_depth / 2 + r.group_depth % 2;
  const std::uint64_t pixels = multiply_amounts({r.batch, add_amounts({r.rows.input, r.border_h, r.border_h}),
                                                 add_amounts({r.columns.input, r.border_w, r.border_w})});
  const std::uint64_t centred = multiply_amounts({pixels, r.groups, pairs, 2 * sizeof(std::int16_t)});
  if (r.groups != 1) return centred;
  // The dense kernels' codes, their sums under each pixel and each kept
  // output's window, and each phase's starting sums.
  const std::uint64_t phases =
      multiply_amounts({std::min(r.rows.stride, r.rows.kernel), std::min(r.columns.stride, r.columns.kernel)});
  const std::uint64_t codes = add_amounts(
      {multiply_amounts({pixels, (r.group_depth + 3) / 4 * 4 + sizeof(std::int32_t)}),
       multiply_amounts({r.batch, r.rows.kept, r.columns.kept, sizeof(std::int32_t)}),
       multiply_amounts({phases, conv_fast_detail::dot_block_lanes(r.out_channels), sizeof(std::int32_t)})});
  return std::max(centred, codes);
}

template <typename T>
std::optional<nd::Array<T>> phased_transpose(const ConvRequantParams& params, const nd::ArrayView<T>& in,
                                             const TransposeWeights& w, const TransposeRecord& r) {
  const std::uint64_t outs = r.out_channels;
  const bool per_channel = params.multipliers.size() == outs;
  const std::uint64_t used = per_channel ? outs : 1;
  if (params.multipliers.size() < used || params.shifts.size() < used ||
      std::any_of(params.shifts.begin(), params.shifts.begin() + static_cast<std::ptrdiff_t>(used),
                  [](std::int8_t shift) { return shift <= -32; }))
    return std::nullopt;

  // The type's ends bound |x - z_in| without a pass over the input; only
  // where that proves nothing are the values read, and where they prove
  // nothing either the margins are held.
  const T ends[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  SumOperandBounds bounds{max_distance(std::span<const T>(ends), params.input_zero_point), w.max_weight, w.max_bias};
  const std::uint64_t terms = multiply_amounts(
      {std::max<std::uint64_t>(r.rows.most_taps, 1), std::max<std::uint64_t>(r.columns.most_taps, 1), r.group_depth});
  if (!bounds.sums_fit(terms)) bounds.input = value_distance(in, params.input_zero_point);
  const bool checked = !bounds.sums_fit(terms);
  const ChannelFactors factors{params.multipliers, params.shifts, per_channel, params.output_zero_point};
  const KernelIsa isa = kernel_isa();
  const std::vector<TransposePhase> rows = transpose_phases(r.rows), columns = transpose_phases(r.columns);
  const nd::Shape result{r.batch, r.rows.kept, r.columns.kept, outs};
  if (!checked && r.groups == 1 && r.group_depth != 0) {
    // Every kept output is written: a part's or a bias.
    nd::Array<T> out =
        nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(result, sizeof(T))), result);
    dense_phases(params, in, w, r, rows, columns, factors, isa, out.data_mut());
    return out;
  }

  const nd::Array<std::int16_t> x = centred_input(in, params.input_zero_point, r, w.pairs);
  nd::Array<T> out = nd::Array<T>::zeros(result);
  T* dst = out.data_mut();
  const ItemPlan plan = item_plan(rows, columns, r, x.shape()[3], r.groups * w.group_blocks);
  const Tiles tiles = tiles_for(isa);
  std::atomic<std::uint64_t> lowest{NO_OVERFLOW};

  try_parallel_for(plan.items(), [&](std::uint64_t item) {
    const PhasedItem it = phased_item(plan, rows, columns, r, w, item);
    // The item's sums, [rows, width, span]; every one is written before it
    // is read.
    alignas(64) std::int32_t sums[ITEM_SUMS];
    if (it.ph.taps == 0 || it.pw.taps == 0) {
      // No kernel tap reaches these outputs: each is its bias, a sum of
      // zero-point cells alone.
      for (std::uint64_t p = 0; p < (it.r1 - it.r0) * it.width; ++p)
        std::copy_n(w.bias.begin() + static_cast<std::ptrdiff_t>(it.c_first), it.span, sums + p * it.span);
    } else {
      tiled_sums(it, x, w, r, tiles, static_cast<std::int32_t>(bounds.input), checked, lowest, sums);
    }
    const ChannelFactors part{per_channel ? factors.multipliers.subspan(it.c_first, it.span) : factors.multipliers,
                              per_channel ? factors.shifts.subspan(it.c_first, it.span) : factors.shifts, per_channel,
                              factors.output_zero_point};
    for (std::uint64_t row = it.r0; row < it.r1; ++row)
      for (std::uint64_t u = 0; u < it.width; ++u)
        requantize_channels(sums + ((row - it.r0) * it.width + u) * it.span,
                            dst + it.output_at(r, row, u) * outs + it.c_first, it.span, 0, 1, part, isa);
  });
  const std::uint64_t first_overflow = lowest.load();
  if (first_overflow != NO_OVERFLOW)
    throw ConvolutionError(
        fmt::format("overflow occurred during accumulation, bias: {}", w.bias[first_overflow % outs]));
  return out;
}

#define HALCYTE_TRANSPOSE_PHASES(T)                                                                           \
  template TransposeWeights transposed_weights<T>(const nd::ArrayView<T>&, std::vector<std::int32_t>,         \
                                                  std::vector<std::int32_t>, std::uint64_t, std::uint64_t,    \
                                                  std::uint64_t, KernelIsa);                                  \
  template std::optional<nd::Array<T>> phased_transpose<T>(const ConvRequantParams&, const nd::ArrayView<T>&, \
                                                           const TransposeWeights&, const TransposeRecord&);
HALCYTE_TRANSPOSE_PHASES(std::uint8_t)
HALCYTE_TRANSPOSE_PHASES(std::int8_t)
#undef HALCYTE_TRANSPOSE_PHASES

}  // namespace transpose_detail
}  // namespace halcyte
