#include "executor/ops/conv/conv_fast.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_float_terms.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {

namespace {

using namespace conv_fast_detail;

// Where no kernel weight is zero, infinite or NaN and no bias is -0.0, a
// skipped term is a zero product: its addition leaves a sum that is never
// -0.0 as it was, so the plain product sum gives the same bits.
// Whether every weight is neither zero nor infinite nor NaN: its magnitude's
// bits lie in [1, 0x7f7fffff]. Without branches, so that it runs in lanes.
bool all_nonzero_finite(std::span<const float> weights) {
  typedef std::uint32_t U4 __attribute__((vector_size(16)));
  const auto in_range = [](U4 bits) { return (U4)((bits & 0x7fffffffu) - 1u < 0x7f7fffffu); };
  U4 all = ~U4{};
  std::size_t i = 0;
  for (; i + 4 <= weights.size(); i += 4) {
    U4 bits;
    std::memcpy(&bits, weights.data() + i, sizeof bits);
    all &= in_range(bits);
  }
  for (; i < weights.size(); ++i) all &= in_range(U4{} + std::bit_cast<std::uint32_t>(weights[i]));
  return (all[0] & all[1] & all[2] & all[3]) != 0;
}

bool zero_terms_vanish(const RowMajor<float>& w, const std::vector<float>& bias) {
  for (const float b : bias)
    if (std::bit_cast<std::uint32_t>(b) == 0x80000000u) return false;
  return all_nonzero_finite(std::span<const float>(w.data(), w.len()));
}

// `owned`: the kernels in memory of their own, as weights made ahead need
// (the filter they come from may be a view of a temporary).
template <typename T>
FloatWeights<T> float_weights(const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias, const KernelGeometry& g,
                              bool owned) {
  FloatWeights<T> w{g,     first_entries(bias, g.out_channels()),
                    false, owned ? RowMajor<T>::owned(filter) : RowMajor<T>(filter),
                    false, {},
                    {},    0};
  if constexpr (std::is_same_v<T, float>) {
    w.signalling_bias = std::any_of(w.bias.begin(), w.bias.end(), is_signalling_nan);
    w.vanish = zero_terms_vanish(w.kernels, w.bias);
  }
  return w;
}

}  // namespace

template <typename T>
nd::Array<T> conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                               const nd::ArrayView<T>& bias, const Conv2dGeometry& geometry,
                               const ConvWeights<T>* weights) {
  const auto plain = [&] { return conv2d_float<T>(input, filter, bias, geometry); };
  if (bias.ndim() != 1) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], geometry);
  if (!s) return plain();
  std::optional<FloatWeights<T>> derived;
  const FloatWeights<T>* w = serving<FloatWeights<T>>(weights, kernel_geometry(*s));
  if (w == nullptr) w = &derived.emplace(float_weights(filter, bias, kernel_geometry(*s), false));
  if (w->signalling_bias) return plain();
  const RowMajor<T> x(input);
  const std::span<const T> laid_out = w->adjacent;
  einsum_detail::ReadyColumns ready;
  if (!w->ready.empty() && w->ready_nr == einsum_detail::column_tile())
    ready = {w->ready.data(), w->ready_nr, s->group_out, s->kh * s->kw * s->group_depth};
  if constexpr (std::is_same_v<T, float>) {
    if (w->vanish) return contract_conv(x, w->kernels, w->bias, *s, ProductSum<float>{}, laid_out, ready);
    return contract_conv(x, w->kernels, w->bias, *s, NonZeroProductSum{}, laid_out, ready);
  } else {
    return contract_conv(x, w->kernels, w->bias, *s, Bf16ConvStep{}, laid_out, ready);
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
  if constexpr (std::is_same_v<T, float>) {
    // zero_terms_vanish, the bias being +0.
    if (all_nonzero_finite(laid_out)) return contract_conv(x, w, bias, s, ProductSum<float>{}, laid_out);
    return contract_conv(x, w, bias, s, NonZeroProductSum{}, laid_out);
  } else {
    return contract_conv(x, w, bias, s, Bf16ConvStep{}, laid_out);
  }
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights(const nd::ArrayView<T>& filter,
                                                                 const nd::ArrayView<T>& bias, std::uint64_t groups) {
  if (bias.ndim() != 1) return nullptr;
  const std::optional<KernelGeometry> g = weights_geometry(filter.shape(), bias.shape()[0], groups);
  if (!g) return nullptr;
  FloatWeights<T> w = float_weights(filter, bias, *g, true);
  if (w.kernels.len() == 0) return std::make_shared<const ConvWeights<T>>(std::move(w));
  // With one group the engine reads its column panels as they are made
  // here; more groups read the kernels with their channels adjacent.
  if (g->groups == 1 && g->group_out > 1) {
    const std::uint64_t taps = g->kh * g->kw * g->group_depth;
    w.ready_nr = einsum_detail::column_tile();
    w.ready = einsum_detail::pack_ready_columns(w.kernels.data(), g->group_out, taps, static_cast<std::int64_t>(taps),
                                                1, w.ready_nr);
  } else {
    w.adjacent = channels_last_kernels(w.kernels, *g);
  }
  return std::make_shared<const ConvWeights<T>>(std::move(w));
}

#define HALCYTE_CONV_FAST_FLOAT(T)                                                                                   \
  template nd::Array<T> conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,                       \
                                             const nd::ArrayView<T>&, const Conv2dGeometry&, const ConvWeights<T>*); \
  template std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights<T>(                                      \
      const nd::ArrayView<T>&, const nd::ArrayView<T>&, std::uint64_t);                                              \
  template nd::Array<T> pointwise_conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&);
HALCYTE_CONV_FAST_FLOAT(float)
HALCYTE_CONV_FAST_FLOAT(bf16)
#undef HALCYTE_CONV_FAST_FLOAT

}  // namespace halcyte
