#pragma once
// The layouts the fast convolution paths make of a filter and its bias
// (ConvWeights), ahead of their calls or at each, and the kernel geometry
// they are made for. For the fast paths' own files.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "nd/array.hpp"
#include "npu_utils/line_aligned.hpp"

namespace halcyte {

// The layouts that ConvWeights holds, named so that it may hold them.
namespace conv_fast_detail {

// The part of a convolution's geometry that its kernels' layouts depend on.
struct KernelGeometry {
  std::uint64_t groups, group_out, kh, kw, group_depth;
  std::uint64_t out_channels() const { return groups * group_out; }
  bool operator==(const KernelGeometry&) const = default;
};

// A view in row-major order: the argument itself when it is, else a copy.
// Moves, never copies: the view may point into `copy`.
template <typename E>
struct RowMajor {
  nd::Array<E> copy;
  nd::ArrayView<E> view;
  explicit RowMajor(const nd::ArrayView<E>& v) : view(v) {
    if (!v.is_standard_layout()) {
      copy = v.as_standard_layout();
      view = copy.view();
    }
  }
  // `v` itself also where its elements fill one block from its first in
  // another order of the axes (padded channel planes seen as pixels), for
  // a reader that takes any strides.
  static RowMajor or_block(const nd::ArrayView<E>& v) {
    const bool forward = std::all_of(v.strides().begin(), v.strides().end(), [](std::int64_t s) { return s >= 0; });
    if (v.is_standard_layout() || !forward || !v.is_contiguous()) return RowMajor(v);
    RowMajor r(nd::ArrayView<E>{});
    r.view = v;
    return r;
  }
  // A row-major copy of its own, for weights that outlive `v`'s memory.
  static RowMajor owned(const nd::ArrayView<E>& v) {
    RowMajor r(v);
    if (r.copy.len() == 0 && v.len() != 0) {
      r.copy = v.as_standard_layout();
      r.view = r.copy.view();
    }
    return r;
  }
  RowMajor(RowMajor&&) noexcept = default;
  RowMajor& operator=(RowMajor&&) noexcept = default;
  const E* data() const { return view.data(); }
  std::uint64_t len() const { return view.len(); }
  const nd::Shape& shape() const { return view.shape(); }
  const nd::Strides& strides() const { return view.strides(); }
};

// What the float path derives from the filter and bias alone.
template <typename T>
struct FloatWeights {
  KernelGeometry geometry;
  std::vector<T> bias;  // the first entry of each output channel
  // f32: a signalling NaN bias, which adding -0.0 for a skipped term would
  // quieten: the plain loop's case.
  bool signalling_bias = false;
  RowMajor<T> kernels;
  // f32, no bias -0.0: no weight is zero, infinite or NaN (vanish), or none
  // is infinite or NaN (finite), see conv_float_terms.hpp.
  bool vanish = false;
  bool finite = false;
  std::vector<T> adjacent;  // channels_last_kernels; made ahead only
  // One group: the kernels as the engine's column panels of `ready_nr`
  // columns (einsum_detail::pack_ready_columns); made ahead only.
  LineAlignedVector<T> ready;
  std::uint64_t ready_nr = 0;
};

// The unchecked 16-bit path's operands that come from the weights.
struct NarrowWeights {
  nd::Array<std::int16_t> kernels;  // see NarrowJob::w
  std::vector<std::int32_t> bias;   // [blocks * NARROW_OUTPUTS]
};

// The unchecked 8-bit dot-product path's operands that come from the
// weights, in blocks of DOT_LANES * vectors output channels.
struct DotWeights {
  std::uint64_t vectors = 0;       // vectors of 16 output channels in a block, 1 to 4
  nd::Array<std::int8_t> kernels;  // see DotJob::w
  std::vector<std::int32_t> bias;  // [blocks * 16 * vectors]
  std::vector<std::int32_t> sums;  // the sum of each output channel's weights, wrapping
  // Where the centred weights do not fit 8 bits, the weights are the codes
  // as signed bytes and these their zero points on the same scale; else
  // empty, the weights centred.
  std::vector<std::int32_t> zeros;
};

// What the quantized path derives from the filter, its zero points and the
// bias alone.
struct QuantizedWeights {
  KernelGeometry geometry{};
  std::vector<std::int32_t> zero_points;  // the filter's, one per output channel
  // Whether every weight minus its zero point fits 32 bits; else the
  // checked loop's case, and nothing below is made.
  bool centred_fit = false;
  nd::Array<std::int32_t> centred;  // [O, KH, KW, Cg]
  std::vector<std::int32_t> bias;   // the first entry of each output channel
  std::uint64_t max_weight = 0, max_bias = 0;
  std::vector<std::int32_t> adjacent;        // channels_last_kernels of centred; made ahead only
  std::optional<NarrowWeights> narrow;       // made ahead only, where the weights allow the path
  bool bytes_fit = false;                    // every centred weight fits 8 signed bits
  bool pairs_fit = false;                    // byte_pairs_fit, where dot_weights_fit
  std::optional<DotWeights> dot;             // made ahead only, where the weights and the CPU allow the path
  std::optional<NarrowWeights> pixel_lanes;  // pixel_lanes_weights; made ahead only, as `dot`
};

// What the quantized path derives from `filter` [O, KH, KW, Cg] (any
// strides) with the zero points `zero_points` (one per output channel) and
// `bias` for the geometry `g`: the centred kernels and their bounds, not
// the layouts made ahead only. Instances: u8, i8.
template <typename T>
QuantizedWeights quantized_weights(const nd::ArrayView<T>& filter, std::vector<std::int32_t> zero_points,
                                   const nd::ArrayView<std::int32_t>& bias, const KernelGeometry& g);

// Prepared weights that serve this geometry, or null.
template <typename W>
const W* serving(const W* prepared, const KernelGeometry& g) {
  return prepared != nullptr && prepared->geometry == g ? prepared : nullptr;
}

template <typename T>
std::vector<T> first_entries(const nd::ArrayView<T>& v, std::uint64_t count) {
  std::vector<T> out(count);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = v.data()[static_cast<std::int64_t>(i) * v.strides()[0]];
  return out;
}

}  // namespace conv_fast_detail

template <typename T>
struct ConvWeights : std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, bf16>,
                                        conv_fast_detail::FloatWeights<T>, conv_fast_detail::QuantizedWeights> {
  using Base = std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, bf16>,
                                  conv_fast_detail::FloatWeights<T>, conv_fast_detail::QuantizedWeights>;
  explicit ConvWeights(Base base) : Base(std::move(base)) {}
};

}  // namespace halcyte
