#include "executor/ops/conv/conv_fast.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/matmul/matmul.hpp"
#include "npu_alu/conv_trace.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/shape.hpp"
#include "npu_alu/widening.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {

namespace {

thread_local std::optional<ConvPath> chosen_path;

// Output elements per item of the element loops.
constexpr std::uint64_t ROWS_PER_ITEM = 4;

float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }
bool is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }

// The bf16 convolution term: widened exactly, the product and the sum each
// rounded back; a zero factor's term leaves the sum as it was.
struct Bf16ConvStep {
  using lhs_type = bf16;
  using rhs_type = bf16;
  using result_type = bf16;
  bf16 operator()(bf16 acc, bf16 x, bf16 w) const {
    if (is_zero(x) || is_zero(w)) return acc;
    return bf16_keeping_subnormals(widen(acc) + widen(bf16_keeping_subnormals(widen(x) * widen(w))));
  }
};

bool is_signalling_nan(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x7fffffffu) > 0x7f800000u && (bits & 0x00400000u) == 0;
}

// The operands of one grouped 2-D convolution as an einsum: the padded input
// seen in place as [N, OH, OW, G, KH, KW, Cg] (no window is copied), the
// kernels as [G, Og, KH, KW, Cg], the result [N, OH, OW, G, Og]; kernel
// row, column and channel are contracted in that order.
struct ConvShape {
  std::uint64_t batch, out_h, out_w, groups, group_out, kh, kw, group_depth;
  std::uint64_t sh, sw, dh, dw;
  std::uint64_t out_channels() const { return groups * group_out; }
};

enum : std::uint64_t { L_N, L_OH, L_OW, L_G, L_O, L_KH, L_KW, L_C };

template <typename E>
Einsum<E> conv_einsum(const nd::Array<E>& x, const nd::Array<E>& w, const ConvShape& s) {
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
  const auto windows =
      nd::ArrayView<E>::from_data(std::span(x.data(), x.len()), window_shape, window_strides);
  const auto kernels = nd::ArrayView<E>::from_data(
      std::span(w.data(), w.len()), nd::Shape{s.groups, s.group_out, s.kh, s.kw, s.group_depth});
  return Einsum<E>(EinsumOperand<E>(windows, {L_N, L_OH, L_OW, L_G, L_KH, L_KW, L_C}),
                   EinsumOperand<E>(kernels, {L_G, L_O, L_KH, L_KW, L_C}), {L_N, L_OH, L_OW, L_G, L_O})
      .with_contraction_order({L_KH, L_KW, L_C});
}

// The convolution from the bias of each output channel.
template <typename E, typename Step>
nd::Array<typename Step::result_type> contract_conv(const nd::Array<E>& x, const nd::Array<E>& w,
                                                    const std::vector<typename Step::result_type>& bias,
                                                    const ConvShape& s, const Step& step) {
  using C = typename Step::result_type;
  const auto init = nd::ArrayView<C>::from_data(std::span(bias.data(), bias.size()), nd::Shape{s.groups, s.group_out});
  return einsum_contract_from(conv_einsum(x, w, s), step, init)
      .reshape(nd::Shape{s.batch, s.out_h, s.out_w, s.out_channels()});
}

// The geometry of a convolution the fast paths take, or nothing for one the
// plain kernel is to report on.
std::optional<ConvShape> conv_shape(const nd::Shape& is, const nd::Shape& fs, std::uint64_t bias_len,
                                    std::uint64_t sh, std::uint64_t sw, std::uint64_t dh, std::uint64_t dw,
                                    std::uint64_t groups) {
  if (is.size() != 4 || fs.size() != 4 || groups == 0) return std::nullopt;
  const std::uint64_t out_channels = fs[0];
  if (fs[3] == 0 || static_cast<unsigned __int128>(fs[3]) * groups != is[3] || out_channels % groups != 0 ||
      out_channels == 0 || bias_len < out_channels)
    return std::nullopt;
  const std::uint64_t out_h = conv_output_size(is[1], fs[1], sh, dh).first;
  const std::uint64_t out_w = conv_output_size(is[2], fs[2], sw, dw).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return std::nullopt;
  return ConvShape{is[0], out_h, out_w, groups, out_channels / groups, fs[1], fs[2], fs[3], sh, sw, dh, dw};
}

template <typename T>
std::vector<T> first_entries(const nd::ArrayView<T>& v, std::uint64_t count) {
  std::vector<T> out(count);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = v.data()[static_cast<std::int64_t>(i) * v.strides()[0]];
  return out;
}

// Where no kernel weight is zero, infinite or NaN and no bias is -0.0, a
// skipped term is a zero product: its addition leaves a sum that is never
// -0.0 as it was, so the plain product sum gives the same bits.
bool zero_terms_vanish(const nd::Array<float>& w, const std::vector<float>& bias) {
  for (const float b : bias)
    if (std::bit_cast<std::uint32_t>(b) == 0x80000000u) return false;
  const float* p = w.data();
  for (std::uint64_t i = 0; i < w.len(); ++i)
    if (p[i] == 0.0f || !std::isfinite(p[i])) return false;
  return true;
}

// ---- Depthwise: one lane per channel, each its own fold in tap order.

template <typename T>
struct DepthwiseJob {
  const T* x;
  std::int64_t xs[4];
  const T* kernels;  // [KH, KW, C]
  const T* bias;     // [C]
  T* out;            // [N, OH, OW, C]
  std::uint64_t out_h, out_w, channels, kh, kw, sh, sw, dh, dw;
};

[[gnu::always_inline]] inline void mac_row(float* __restrict acc, const float* __restrict x,
                                           const float* __restrict w, std::uint64_t count) {
  for (std::uint64_t c = 0; c < count; ++c) {
    const auto xb = std::bit_cast<std::uint32_t>(x[c]);
    const auto wb = std::bit_cast<std::uint32_t>(w[c]);
    // Integer masks keep the loop free of branches; the skipped term adds
    // -0.0, which changes no sum.
    const std::uint32_t skip =
        0u - static_cast<std::uint32_t>(((xb & 0x7fffffffu) == 0) | ((wb & 0x7fffffffu) == 0));
    const auto product = std::bit_cast<std::uint32_t>(x[c] * w[c]);
    acc[c] = acc[c] + std::bit_cast<float>((product & ~skip) | (0x80000000u & skip));
  }
}

[[gnu::always_inline]] inline void mac_row(bf16* __restrict acc, const bf16* __restrict x, const bf16* __restrict w,
                                           std::uint64_t count) {
  const Bf16ConvStep step;
  for (std::uint64_t c = 0; c < count; ++c) acc[c] = step(acc[c], x[c], w[c]);
}

template <typename T>
[[gnu::always_inline]] inline void depthwise_rows(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  const std::uint64_t c = j.channels;
  for (std::uint64_t row = first; row < last; ++row) {
    const std::uint64_t n = row / j.out_h, oh = row % j.out_h;
    for (std::uint64_t ow = 0; ow < j.out_w; ++ow) {
      T* acc = j.out + (row * j.out_w + ow) * c;
      std::copy(j.bias, j.bias + c, acc);
      for (std::uint64_t i = 0; i < j.kh; ++i) {
        const std::int64_t y = static_cast<std::int64_t>(oh * j.sh + i * j.dh);
        for (std::uint64_t k = 0; k < j.kw; ++k) {
          const std::int64_t x = static_cast<std::int64_t>(ow * j.sw + k * j.dw);
          mac_row(acc, j.x + static_cast<std::int64_t>(n) * j.xs[0] + y * j.xs[1] + x * j.xs[2],
                  j.kernels + (i * j.kw + k) * c, c);
        }
      }
    }
  }
}

// The row loop compiled once per vector instruction set; each lane's fold
// is the same on every one.
template <typename T>
[[gnu::target("avx512f,avx512vl,avx512bw,avx512dq")]] void depthwise_rows_avx512(const DepthwiseJob<T>& j,
                                                                                std::uint64_t first,
                                                                                std::uint64_t last) {
  depthwise_rows(j, first, last);
}
template <typename T>
[[gnu::target("avx2")]] void depthwise_rows_avx2(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  depthwise_rows(j, first, last);
}
template <typename T>
void depthwise_rows_sse2(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  depthwise_rows(j, first, last);
}

// ---- Quantized requantization, as the kernel finishes every sum.

template <typename T>
T saturate(std::int32_t q) {
  return static_cast<T>(std::clamp<std::int32_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

std::uint64_t magnitude(std::int32_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) : static_cast<std::uint64_t>(v);
}

std::uint64_t max_magnitude(std::span<const std::int32_t> values) {
  std::uint64_t most = 0;
  for (const std::int32_t v : values) most = std::max(most, magnitude(v));
  return most;
}

}  // namespace

ConvPath conv_path() { return chosen_path.value_or(ConvPath::Fast); }

ConvPathScope::ConvPathScope(ConvPath path) : previous_(chosen_path) { chosen_path = path; }

ConvPathScope::~ConvPathScope() { chosen_path = previous_; }

template <typename T>
nd::Array<T> conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                               const nd::ArrayView<T>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
                               std::uint64_t dilation_h, std::uint64_t dilation_w, std::uint64_t groups) {
  const auto plain = [&] {
    return conv2d_float<T>(input, filter, bias, stride_h, stride_w, dilation_h, dilation_w, groups);
  };
  if (bias.ndim() != 1) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], stride_h, stride_w,
                                                dilation_h, dilation_w, groups);
  if (!s) return plain();
  const std::vector<T> b = first_entries(bias, s->out_channels());
  const nd::Array<T> x = input.as_standard_layout();
  const nd::Array<T> w = filter.as_standard_layout();
  if constexpr (std::is_same_v<T, float>) {
    // Adding -0.0 for a skipped term would quieten a signalling NaN bias.
    if (std::any_of(b.begin(), b.end(), is_signalling_nan)) return plain();
    if (zero_terms_vanish(w, b)) return contract_conv(x, w, b, *s, ProductSum<float>{});
    return contract_conv(x, w, b, *s, NonZeroProductSum{});
  } else {
    return contract_conv(x, w, b, *s, Bf16ConvStep{});
  }
}

template <typename T>
nd::Array<T> depthwise_conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                                         const nd::ArrayView<T>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
                                         std::uint64_t dilation_h, std::uint64_t dilation_w) {
  const auto plain = [&] {
    return depthwise_conv2d_float<T>(input, filter, bias, stride_h, stride_w, dilation_h, dilation_w);
  };
  if (input.ndim() != 4 || filter.ndim() != 3 || bias.ndim() != 1) return plain();
  const auto& is = input.shape();
  const auto& fs = filter.shape();
  const std::uint64_t channels = is[3];
  if (fs[2] != channels || channels == 0 || bias.shape()[0] < channels) return plain();
  const std::uint64_t out_h = conv_output_size(is[1], fs[0], stride_h, dilation_h).first;
  const std::uint64_t out_w = conv_output_size(is[2], fs[1], stride_w, dilation_w).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return plain();
  const std::vector<T> b = first_entries(bias, channels);
  if constexpr (std::is_same_v<T, float>)
    if (std::any_of(b.begin(), b.end(), is_signalling_nan)) return plain();
  const auto& xs = input.strides();
  if (xs[3] != 1) return plain();
  const nd::Array<T> w = filter.as_standard_layout();
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{is[0], out_h, out_w, channels}, sizeof(T))),
      nd::Shape{is[0], out_h, out_w, channels});
  const DepthwiseJob<T> job{input.data(), {xs[0], xs[1], xs[2], xs[3]}, w.data(), b.data(), out.data_mut(),
                            out_h, out_w, channels, fs[0], fs[1], stride_h, stride_w, dilation_h, dilation_w};
  if (xs[3] != 1) return plain();
  const EinsumIsa isa = einsum_isa();
  try_parallel_for_chunks(is[0] * out_h, ROWS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    switch (isa) {
      case EinsumIsa::Avx512:
        depthwise_rows_avx512(job, first, last);
        break;
      case EinsumIsa::Avx2:
        depthwise_rows_avx2(job, first, last);
        break;
      case EinsumIsa::Sse2:
        depthwise_rows_sse2(job, first, last);
        break;
    }
  });
  return out;
}

template <typename T>
nd::Array<T> quantized_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                   const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                   std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t dilation_h,
                                   std::uint64_t dilation_w, std::uint64_t groups) {
  const auto plain = [&] {
    return quantized_conv2d<T>(params, input, filter, bias, stride_h, stride_w, dilation_h, dilation_w, groups);
  };
  if (bias.ndim() != 1 || conv_trace_may_be_wanted()) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], stride_h, stride_w,
                                                dilation_h, dilation_w, groups);
  if (!s) return plain();
  const std::uint64_t out_channels = s->out_channels();
  // The kernel reads its three vectors per channel when the multipliers are
  // one per channel, else their entry 0; shorter vectors are its stops.
  const bool per_channel = params.multipliers.size() == out_channels;
  const std::uint64_t needed = per_channel ? out_channels : 1;
  if (params.multipliers.size() < needed || params.shifts.size() < needed ||
      params.filter_zero_points.size() < needed)
    return plain();
  const auto channel = [per_channel](std::uint64_t oc) { return per_channel ? oc : 0; };

  const nd::Array<std::int32_t> x = subtract_zero_point_map(input, params).as_standard_layout();
  const nd::Array<std::int32_t> wide = widen_filter(filter).as_standard_layout();
  std::vector<std::int32_t> centred(wide.len());
  const std::uint64_t per_kernel = s->kh * s->kw * s->group_depth;
  for (std::uint64_t i = 0; i < centred.size(); ++i) {
    // A zero point from the model may lie anywhere: such a kernel takes the
    // checked loop.
    const std::int64_t d = std::int64_t{wide.data()[i]} - params.filter_zero_points[channel(i / per_kernel)];
    if (d < -std::numeric_limits<std::int32_t>::max() || d > std::numeric_limits<std::int32_t>::max()) return plain();
    centred[i] = static_cast<std::int32_t>(d);
  }
  const std::vector<std::int32_t> b = first_entries(bias, out_channels);
  const unsigned __int128 bound =
      static_cast<unsigned __int128>(per_kernel) * max_magnitude(std::span(x.data(), x.len())) *
          max_magnitude(centred) +
      max_magnitude(b);
  // Only a bound below 2^31 proves that no partial sum leaves 32 bits; the
  // checked loop finds the first one that does.
  if (bound >= static_cast<unsigned __int128>(1) << 31) return plain();

  const nd::Array<std::int32_t> w = nd::Array<std::int32_t>::from_vec(wide.shape(), centred);
  const nd::Array<std::int32_t> sums = contract_conv(x, w, b, *s, ProductSum<std::int32_t>{});
  const nd::Shape out_shape = sums.shape();
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out_shape, sizeof(T))), out_shape);
  const std::int32_t* acc = sums.data();
  T* dst = out.data_mut();
  const std::int32_t z_out = params.output_zero_point;
  const std::uint64_t pixels = s->batch * s->out_h * s->out_w;
  try_parallel_for_chunks(pixels, 256, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first * out_channels; i < last * out_channels; ++i) {
      const std::uint64_t oc = channel(i % out_channels);
      const std::int32_t q = multiply_by_quantized_multiplier(acc[i], params.multipliers[oc], params.shifts[oc]);
      dst[i] = saturate<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(q) + static_cast<std::uint32_t>(z_out)));
    }
  });
  return out;
}

#define HALCYTE_CONV_FAST_FLOAT(T)                                                                                  \
  template nd::Array<T> conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,                      \
                                             const nd::ArrayView<T>&, std::uint64_t, std::uint64_t, std::uint64_t,  \
                                             std::uint64_t, std::uint64_t);                                         \
  template nd::Array<T> depthwise_conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,            \
                                                       const nd::ArrayView<T>&, std::uint64_t, std::uint64_t,       \
                                                       std::uint64_t, std::uint64_t);
HALCYTE_CONV_FAST_FLOAT(float)
HALCYTE_CONV_FAST_FLOAT(bf16)
#undef HALCYTE_CONV_FAST_FLOAT

#define HALCYTE_CONV_FAST_QUANTIZED(T)                                                                                \
  template nd::Array<T> quantized_conv2d_fast<T>(                                                                     \
      const ConvRequantParams&, const nd::ArrayView<T>&, const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, \
      std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
HALCYTE_CONV_FAST_QUANTIZED(std::uint8_t)
HALCYTE_CONV_FAST_QUANTIZED(std::int8_t)
#undef HALCYTE_CONV_FAST_QUANTIZED

}  // namespace halcyte
