#pragma once
// A grouped 2-D convolution as the einsum engine's contraction, and the
// geometry of the convolutions the fast paths take. For the fast paths' own
// files.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "nd/array.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {
namespace conv_fast_detail {

// The operands of one grouped 2-D convolution as an einsum: the padded input
// seen in place as [N, OH, OW, G, KH, KW, Cg] (no window is copied), the
// kernels as [G, Og, KH, KW, Cg], the result [N, OH, OW, G, Og]; kernel
// row, column and channel are contracted in that order.
struct ConvShape {
  std::uint64_t batch, out_h, out_w, groups, group_out, kh, kw, group_depth;
  std::uint64_t sh, sw, dh, dw;
  std::uint64_t out_channels() const { return groups * group_out; }
};

// One of several convolutions of stride 1 that an 8-bit kernel runs in one
// loop over windows of one input, their output pixels spread over one
// output of the same channels (a transposed convolution's phases): its
// shape, its first window's first pixel within an image of the input (over
// the input's H and W), and where its output pixel (n, y, x) lies among the
// output's pixels: first + n * image + y * row + x * column.
struct ConvPart {
  ConvShape shape;
  std::uint64_t origin = 0;
  std::uint64_t first = 0, image = 0, row = 0, column = 1;
  // The output pixel of pixel `x` of output row `r` (over N and OH).
  std::uint64_t pixel(std::uint64_t r, std::uint64_t x) const {
    return first + r / shape.out_h * image + r % shape.out_h * row + x * column;
  }
};

// Output positions from which the kernels are laid out anew (see
// contract_conv).
constexpr std::uint64_t MANY_ROWS = 1024;

// Pixels of an element loop (start values, zero-centred input) that one
// item of the pool takes.
constexpr std::uint64_t PIXELS_PER_ITEM = 64;

enum : std::uint64_t { L_N, L_OH, L_OW, L_G, L_O, L_KH, L_KW, L_C };

inline KernelGeometry kernel_geometry(const ConvShape& s) { return {s.groups, s.group_out, s.kh, s.kw, s.group_depth}; }

// The kernels [G * Og, KH, KW, Cg] (row-major) laid out as [G, KH, KW, Cg,
// Og]: the output channels, along which the engine's columns run, adjacent.

template <typename W, typename E = std::remove_cvref_t<decltype(*std::declval<const W&>().data())>>
std::vector<E> channels_last_kernels(const W& w, const KernelGeometry& s) {
  std::vector<E> out(w.len());
  const std::uint64_t taps = s.kh * s.kw * s.group_depth;
  const E* src = w.data();
  // In tiles, so that neither side strides through memory element by
  // element; a tile of taps of one group per item.
  constexpr std::uint64_t TILE = 32;
  const std::uint64_t tiles = (taps + TILE - 1) / TILE;
  try_parallel_for(s.groups * tiles, [&](std::uint64_t item) {
    const std::uint64_t g = item / tiles, t0 = item % tiles * TILE;
    for (std::uint64_t o0 = 0; o0 < s.group_out; o0 += TILE)
      for (std::uint64_t o = o0; o < std::min(o0 + TILE, s.group_out); ++o)
        for (std::uint64_t t = t0; t < std::min(t0 + TILE, taps); ++t)
          out[(g * taps + t) * s.group_out + o] = src[(g * s.group_out + o) * taps + t];
  });
  return out;
}

template <typename X, typename E>
Einsum<E> conv_einsum(const X& x, const nd::ArrayView<E>& kernels, const ConvShape& s) {
  const auto& xs = x.strides();
  const auto stride = [](std::uint64_t step, std::int64_t unit) { return static_cast<std::int64_t>(step) * unit; };
  const nd::Shape window_shape{s.batch, s.out_h, s.out_w, s.groups, s.kh, s.kw, s.group_depth};
  const nd::Strides window_strides{xs[0],
                                   stride(s.sh, xs[1]),
                                   stride(s.sw, xs[2]),
                                   stride(s.group_depth, xs[3]),
                                   stride(s.dh, xs[1]),
                                   stride(s.dw, xs[2]),
                                   xs[3]};
  const auto windows = nd::ArrayView<E>::from_data(std::span(x.data(), x.len()), window_shape, window_strides);
  return Einsum<E>(EinsumOperand<E>(windows, {L_N, L_OH, L_OW, L_G, L_KH, L_KW, L_C}),
                   EinsumOperand<E>(kernels, {L_G, L_O, L_KH, L_KW, L_C}), {L_N, L_OH, L_OW, L_G, L_O})
      .with_contraction_order({L_KH, L_KW, L_C});
}

// pixels_into_planes as the engine's RowsDone: the rows of a convolution's
// contraction are its pixels.
template <typename T>
struct PixelsToPlanes {
  const T* pixels;
  T* planes;
  std::uint64_t plane, channels;
  static void run(const void* context, std::uint64_t first, std::uint64_t count) {
    const auto& to = *static_cast<const PixelsToPlanes*>(context);
    pixels_into_planes(to.pixels, to.planes, to.plane, to.channels, first, count);
  }
};

// The convolution from the bias of each output channel. `laid_out`, when
// not empty, is channels_last_kernels of `w` (made ahead, or where the
// kernels lie so); `ready`, when given, the engine's panels of `w`;
// `added` (f32, one group of several output channels), when not empty,
// the finish of every sum s of output channel o, s * scale + added[o]
// (einsum_detail::ColumnEnds). With `planes` the result [N, OH, OW, O] of
// one group of several channels lies as channel planes N, O, OH, OW, else
// row-major.
template <typename X, typename W, typename Step>
nd::Array<typename Step::result_type> contract_conv(
    const X& x, const W& w, const std::vector<typename Step::result_type>& bias, const ConvShape& s, const Step& step,
    std::span<const std::remove_cvref_t<decltype(*std::declval<const X&>().data())>> laid_out = {},
    const einsum_detail::ReadyColumns& ready = {}, std::span<const typename Step::result_type> added = {},
    typename Step::result_type scale = {}, bool planes = false) {
  using C = typename Step::result_type;
  using E = std::remove_cvref_t<decltype(*x.data())>;
  // The engine packs the kernels for every block of output rows it runs:
  // with many rows, one copy with the output channels adjacent (its columns)
  // costs less than gathering them each time; with few, the copy costs
  // more, unless it was made ahead.
  const nd::Shape shape{s.groups, s.group_out, s.kh, s.kw, s.group_depth};
  std::vector<E> adjacent;
  nd::ArrayView<E> kernels = nd::ArrayView<E>::from_data(std::span(w.data(), w.len()), shape);
  if (ready.panels == nullptr && laid_out.empty() && s.batch * s.out_h * s.out_w >= MANY_ROWS) {
    adjacent = channels_last_kernels(w, kernel_geometry(s));
    laid_out = adjacent;
  }
  if (!laid_out.empty()) {
    const auto og = static_cast<std::int64_t>(s.group_out);
    const auto per_tap = static_cast<std::int64_t>(s.group_depth) * og;
    const auto per_row = static_cast<std::int64_t>(s.kw) * per_tap;
    kernels = nd::ArrayView<E>::from_data(
        laid_out, shape, nd::Strides{static_cast<std::int64_t>(s.kh) * per_row, 1, per_row, per_tap, og});
  }
  const einsum_detail::Prepared<E, E> prepared = einsum_detail::prepare(conv_einsum(x, kernels, s));
  const nd::Shape out_shape{s.batch, s.out_h, s.out_w, s.out_channels()};
  const std::uint64_t channels = s.out_channels();
  // With one group of several channels, the output channels are the
  // engine's columns, which start from their bias in its registers ([N, OH,
  // OW, G, Og] and [N, OH, OW, G * Og] are the same row-major elements); a
  // bias of one value is every fold's start. Otherwise the pool lays the
  // bias out as the start values first, touching the fresh pages where they
  // are used.
  const bool uniform =
      std::all_of(bias.begin(), bias.end(), [&](C b) { return std::memcmp(&b, bias.data(), sizeof(C)) == 0; });
  einsum_detail::ColumnEnds<C> ends{nullptr, added.empty() ? nullptr : added.data(), scale};
  if (!added.empty() && !(s.groups == 1 && s.group_out > 1 && added.size() >= channels))
    panic("a convolution's finish takes one group of several channels");
  nd::Array<C> out = nd::Array<C>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out_shape, sizeof(C))), out_shape);
  C* dst = out.data_mut();
  if (uniform || (s.groups == 1 && s.group_out > 1)) {
    if (!uniform) ends.starts = bias.data();
    // The contraction's rows are the pixels where its columns are one
    // group's output channels.
    if (!planes || s.groups != 1 || s.group_out < 2) {
      einsum_detail::contract_into(prepared, step, bias[0], false, dst, ready, ends);
      return out;
    }
    // Channel planes: each work unit's pixels, once its thread has stored
    // them, go into the planes from its caches.
    std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out_shape, sizeof(C)));
    const PixelsToPlanes<C> into{dst, reinterpret_cast<C*>(memory->data_mut()), s.out_h * s.out_w, channels};
    einsum_detail::contract_into(prepared, step, bias[0], false, dst, ready, ends, {&PixelsToPlanes<C>::run, &into});
    const auto plane = static_cast<std::int64_t>(s.out_h * s.out_w);
    return nd::Array<C>::from_storage(
        std::move(memory), 0, out_shape,
        nd::Strides{static_cast<std::int64_t>(channels) * plane, static_cast<std::int64_t>(s.out_w), 1, plane});
  }
  try_parallel_for_chunks(s.batch * s.out_h * s.out_w, PIXELS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t p = first; p < last; ++p) std::copy_n(bias.data(), channels, dst + p * channels);
  });
  einsum_detail::contract_into(prepared, step, C{}, true, dst, ready, ends);
  return out;
}

// The geometry of a convolution the fast paths take, or nothing for one the
// plain kernel is to report on.
std::optional<ConvShape> conv_shape(const nd::Shape& is, const nd::Shape& fs, std::uint64_t bias_len,
                                    const Conv2dGeometry& geometry);

// The kernel geometry of a filter [O, KH, KW, Cg] in `groups` groups with
// a bias of `bias_len`, or nothing where conv_shape would refuse it whatever
// the input.
std::optional<KernelGeometry> weights_geometry(const nd::Shape& fs, std::uint64_t bias_len, std::uint64_t groups);

}  // namespace conv_fast_detail
}  // namespace halcyte
