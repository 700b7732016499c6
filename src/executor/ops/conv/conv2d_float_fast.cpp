/*
 * Computes f32 and bf16 convolutions through the shared contraction engine, falling back to the
 * plain model kernel for the shapes and values the engine's path does not take. A call uses
 * weights prepared ahead when they serve its geometry and otherwise derives them from the filter
 * on the spot. Facts scanned from the weights, and sometimes from the input, then decide whether
 * f32 taps may all be multiplied and summed or whether zero operands must be skipped one by one. A
 * second entry point handles 1x1 products without a bias, packing the kernels once per call when
 * there are many rows.
 */
#include "executor/ops/conv/conv_fast.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_float_terms.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "nd/memory.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {

namespace {

using namespace conv_fast_detail;

// `owned`: the kernels in memory of their own, as weights made ahead need
// (the filter they come from may be a view of a temporary).
template <typename T>
FloatWeights<T> float_weights(const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias, const KernelGeometry& g,
                              bool owned) {
  FloatWeights<T> w{g,     first_entries(bias, g.out_channels()),
                    false, owned ? RowMajor<T>::owned(filter) : RowMajor<T>(filter),
                    false, false,
                    {},    {},
                    0};
  // For bf16 all three flags stay false, so a bf16 bias never sends the call to the plain kernel
  // by this route.
  if constexpr (std::is_same_v<T, float>) {
    w.signalling_bias = std::any_of(w.bias.begin(), w.bias.end(), is_signalling_nan);
    const std::span<const float> kernels(w.kernels.data(), w.kernels.len());
    // The model skips taps with a zero operand. Adding such a tap's zero product instead is
    // invisible unless the sum is -0.0, since -0.0 + +0.0 gives +0.0; hence a bias holding -0.0
    // rules out both shortcuts.
    const bool starts = none_negative_zero(w.bias);
    // With nonzero finite weights, a zero product can only come from the input side and no weight
    // turns an infinite input into NaN by being zero, so the input needs no scan. Where weights
    // are merely finite, 0 x infinity would give NaN where the model skips the tap, so the input
    // must be finite too.
    w.vanish = starts && all_nonzero_finite(kernels);
    w.finite = starts && (w.vanish || all_finite(kernels));
  }
  return w;
}

// Rows from which a product's kernels are packed once per call.
constexpr std::uint64_t READY_ROWS = 64;

// `then` over the sums of `out` [.., O], in place.
nd::Array<float> finished(nd::Array<float> out, const ScaledAndAdded& then) {
  // The floor of 1 keeps an array with no channels from dividing by zero; it then has zero pixels
  // and the loop does nothing.
  const std::uint64_t channels = out.shape()[out.ndim() - 1], pixels = out.len() / std::max<std::uint64_t>(channels, 1);
  float* p = out.data_mut();
  try_parallel_for_chunks(pixels, PIXELS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i)
      for (std::uint64_t o = 0; o < channels; ++o)
        p[i * channels + o] = p[i * channels + o] * then.scale + then.added[o];
  });
  return out;
}

}  // namespace

template <typename T>
nd::Array<T> conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                               const nd::ArrayView<T>& bias, const Conv2dGeometry& geometry,
                               const ConvWeights<T>* weights, const ScaledAndAdded* then,
                               std::optional<bool> finite_input, bool planes) {
  if constexpr (!std::is_same_v<T, float>)
    if (then != nullptr) panic("a convolution's finish takes f32 sums");
  // The fallback applies the finish itself, so a caller passing `then` gets scaled sums on either
  // route. It does not see `planes`.
  const auto plain = [&] {
    nd::Array<T> out = conv2d_float<T>(input, filter, bias, geometry);
    if constexpr (std::is_same_v<T, float>)
      if (then != nullptr) return finished(std::move(out), *then);
    return out;
  };
  // The rank is tested first because the next statement reads the bias's first size.
  if (bias.ndim() != 1) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], geometry);
  // The engine takes a finish only for one group with at least two outputs; other shapes get
  // theirs from the fallback.
  if (!s || (then != nullptr && (s->groups != 1 || s->group_out < 2))) return plain();
  // Declared out here because `w` may point into it until the end of the call.
  std::optional<FloatWeights<T>> derived;
  const FloatWeights<T>* w = serving<FloatWeights<T>>(weights, kernel_geometry(*s));
  if (w == nullptr) w = &derived.emplace(float_weights(filter, bias, kernel_geometry(*s), false));
  if (w->signalling_bias) return plain();
  const RowMajor<T> x = RowMajor<T>::or_block(input);
  const std::span<const T> laid_out = w->adjacent;
  einsum_detail::ReadyColumns ready;
  // Panels are cut to a tile width, so they serve only if the width chosen now equals the one they
  // were packed with. Otherwise `ready` stays empty.
  if (!w->ready.empty() && w->ready_nr == einsum_detail::column_tile(s->group_out))
    ready = {w->ready.data(), w->ready_nr, s->group_out, s->kh * s->kw * s->group_depth};
  if constexpr (std::is_same_v<T, float>) {
    const std::span<const float> added = then != nullptr ? then->added : std::span<const float>{};
    const float scale = then != nullptr ? then->scale : 1.0f;
    // Runs at most once, and only for weights that are finite but not `vanish`; a caller that
    // already scanned the input while padding it passes the answer in.
    const auto input_finite = [&] {
      return finite_input ? *finite_input : all_finite(std::span<const float>(x.data(), x.len()));
    };
    if (w->vanish || (w->finite && input_finite()))
      return contract_conv(x, w->kernels, w->bias, *s, ProductSum<float>{}, laid_out, ready, added, scale, planes);
    return contract_conv(x, w->kernels, w->bias, *s, NonZeroProductSum{}, laid_out, ready, added, scale, planes);
  } else {
    return contract_conv(x, w->kernels, w->bias, *s, Bf16ConvStep{}, laid_out, ready, {}, {}, planes);
  }
}

template <typename T>
nd::Array<T> pointwise_conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& kernels) {
  const nd::Shape& is = input.shape();
  const std::uint64_t k = kernels.shape()[0], p = kernels.shape()[1];
  const ConvShape s{is[0], is[1], is[2], 1, p, 1, 1, k, 1, 1, 1, 1};
  const std::vector<T> bias(p, T{});
  const RowMajor<T> x(input);
  const RowMajor<T> w(kernels);
  const std::span<const T> laid_out(w.data(), w.len());
  // Where the rows are many, every block of them would pack the kernels
  // again: the engine's panels are made once here, on the pool, and the
  // f32 weights scanned there too; in equal shares by thread, as the engine
  // deals its units over large panels, so that a thread mostly reads the
  // tiles it packed. They go into the calling thread's scratch, the same
  // bytes on every call, where a thread finds the lines it packed last time.
  std::optional<nd::ScratchLease> panels;
  // Will point into the memory `panels` leases, which is why the lease is declared outside the
  // block that fills it.
  einsum_detail::ReadyColumns ready;
  std::atomic<bool> nonzero_finite = true;
  bool scanned = false;
  // An 8 x 8 input of batch 1 has 64 rows and is packed here; 7 x 9 gives 63 and is not.
  if (p > 1 && s.batch * s.out_h * s.out_w >= READY_ROWS) {
    // Rounded up: for example, 100 outputs in tiles of 16 make 7 tiles, room for 112 columns.
    const std::uint64_t nr = einsum_detail::column_tile(p), tiles = (p + nr - 1) / nr;
    T* dst = reinterpret_cast<T*>(panels.emplace(tiles * k * nr * sizeof(T)).data());
    const KernelIsa isa = kernel_isa();
    // Each tile has its own k * nr entries, so threads never write the same ones. The flag only
    // ever goes from true to false, so the order of the relaxed stores does not matter. The
    // strides are 1 between outputs and p between taps, as the kernels lie [k, p].
    try_parallel_for_shares(tiles, 1, [&](std::uint64_t t, std::uint64_t) {
      einsum_detail::pack_ready_tiles(dst, w.data(), p, k, 1, static_cast<std::int64_t>(p), nr, t, t + 1);
      if constexpr (std::is_same_v<T, float>)
        if (!all_nonzero_finite(std::span<const float>(dst + t * k * nr, k * nr), isa))
          nonzero_finite.store(false, std::memory_order_relaxed);
    });
    ready = {dst, nr, p, k};
    // `nonzero_finite` starts out true, so without this mark unscanned kernels would pass as
    // scanned ones.
    scanned = true;
  }
  if constexpr (std::is_same_v<T, float>) {
    // The bias is +0.0.
    if (scanned ? nonzero_finite.load() : all_nonzero_finite(laid_out))
      return contract_conv(x, w, bias, s, ProductSum<float>{}, laid_out, ready);
    // The weights are scanned first, so the input is read only when they are finite.
    if (all_finite(laid_out) && all_finite(std::span<const float>(x.data(), x.len())))
      return contract_conv(x, w, bias, s, ProductSum<float>{}, laid_out, ready);
    return contract_conv(x, w, bias, s, NonZeroProductSum{}, laid_out, ready);
  } else {
    return contract_conv(x, w, bias, s, Bf16ConvStep{}, laid_out, ready);
  }
}

// Null means the call gets no prepared weights. The kernels are copied, so the result does not
// depend on the filter's memory staying alive.
template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights(const nd::ArrayView<T>& filter,
                                                                 const nd::ArrayView<T>& bias, std::uint64_t groups) {
  if (bias.ndim() != 1) return nullptr;
  const std::optional<KernelGeometry> g = weights_geometry(filter.shape(), bias.shape()[0], groups);
  if (!g) return nullptr;
  FloatWeights<T> w = float_weights(filter, bias, *g, true);
  // With no kernel entries there is nothing to pack, but the flags and bias are still kept.
  if (w.kernels.len() == 0) return std::make_shared<const ConvWeights<T>>(std::move(w));
  // With one group the engine reads its column panels as they are made
  // here; more groups read the kernels with their channels adjacent.
  if (g->groups == 1 && g->group_out > 1) {
    const std::uint64_t taps = g->kh * g->kw * g->group_depth;
    w.ready_nr = einsum_detail::column_tile(g->group_out);
    // Here the kernels lie [outputs, taps], so the strides are the reverse of the 1x1 form's:
    // `taps` between outputs and 1 between taps. A 3 x 3 kernel over 32 channels has 288 taps.
    w.ready = einsum_detail::pack_ready_columns(w.kernels.data(), g->group_out, taps, static_cast<std::int64_t>(taps),
                                                1, w.ready_nr);
  } else {
    w.adjacent = channels_last_kernels(w.kernels, *g);
  }
  return std::make_shared<const ConvWeights<T>>(std::move(w));
}

// True just where conv2d_float_fast would consult the input's finiteness with these weights,
// letting the caller fold that scan into its padding copy. The condition must follow the choice
// made there: if it is too narrow the input is scanned separately, if too wide the scan is wasted.
bool scans_float_input(const ConvWeights<float>* weights, const nd::Shape& filter, std::uint64_t bias_len,
                       std::uint64_t groups) {
  const std::optional<KernelGeometry> g = weights_geometry(filter, bias_len, groups);
  const FloatWeights<float>* w = g ? serving<FloatWeights<float>>(weights, *g) : nullptr;
  return w != nullptr && !w->signalling_bias && !w->vanish && w->finite;
}

#define HALCYTE_CONV_FAST_FLOAT(T)                                                                                  \
  template nd::Array<T> conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,                      \
                                             const nd::ArrayView<T>&, const Conv2dGeometry&, const ConvWeights<T>*, \
                                             const ScaledAndAdded*, std::optional<bool>, bool);                     \
  template std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights<T>(                                     \
      const nd::ArrayView<T>&, const nd::ArrayView<T>&, std::uint64_t);                                             \
  template nd::Array<T> pointwise_conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&);
// The template bodies live in this source file, so other files can link only against the element
// types instantiated here.
HALCYTE_CONV_FAST_FLOAT(float)
HALCYTE_CONV_FAST_FLOAT(bf16)
#undef HALCYTE_CONV_FAST_FLOAT

}  // namespace halcyte
