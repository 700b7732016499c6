#pragma once
// The cases, operands and plain references that the convolution tests of
// this folder share: the Conv2d and DepthwiseConv2d operators over tensors
// 1..4 of a geometry, its float and quantized operands, and the loops each
// result is held to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "base/small_types.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte::executor_testing {

// ---- Plain references, each in the order the convolution fixes: the bias,
// then kernel row, column and the group's channels; zero terms skipped in
// float.

inline bool conv_is_zero(float x) { return x == 0.0f; }
inline bool conv_is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }
inline float conv_mac(float acc, float x, float w) {
  const float p = x * w;
  return acc + p;
}
inline bf16 conv_mac(bf16 acc, bf16 x, bf16 w) {
  const bf16 p = narrow_bf16(widen_bf16(x) * widen_bf16(w));
  return narrow_bf16(widen_bf16(acc) + widen_bf16(p));
}

// The float operands of a case: mixed values with zeros; kernels without a
// zero, infinity or NaN (the sum of plain products gives the same bits); or
// infinities, NaN and zeros of both signs in input channel 0 under zero
// weights, output channel 0 all zero weights over a -0.0 bias.
// The others put one kind of value into the mixed ones, for the rule of
// when the plain sum of products serves: zeros of both signs in the input;
// factors whose products round to +-0.0; an infinity or a NaN in the input
// (input channel 0 of some pixels); an infinity or a NaN among the weights;
// output channel 0 all zero weights over a -0.0 bias.
enum class ConvValues {
  Mixed,
  NonZeroWeights,
  Specials,
  SignedZeroInputs,
  UnderflowingProducts,
  InfiniteInput,
  NanInput,
  InfiniteWeight,
  NanWeight,
  NegativeZeroBias,
  OneBiasValue,  // every output channel's bias the same
};

// Sizes of one case, NHWC.
struct ConvGeometryCase {
  const char* name;
  std::uint64_t n, h, w, c, o, kh, kw, groups;
  Padding padding;
  std::uint64_t sh = 1, sw = 1, dh = 1, dw = 1;
  bool nchw = false;  // input and output stored N, C, H, W
  ConvValues values = ConvValues::Mixed;
  // 1 for a geometry the operator refuses, so a failure case still has an
  // output tensor.
  static std::uint64_t out_size(std::uint64_t padded, std::uint64_t k, std::uint64_t s, std::uint64_t d) {
    const std::uint64_t extent = d * (k == 0 ? 0 : k - 1) + 1;
    return s == 0 || extent > padded ? 1 : (padded - extent) / s + 1;
  }
  std::uint64_t out_h() const { return out_size(h + padding.top + padding.bottom, kh, sh, dh); }
  std::uint64_t out_w() const { return out_size(w + padding.left + padding.right, kw, sw, dw); }
};

// Input x at NHWC (n, y, x, c) seen through the padding; `pad` outside.
template <typename V>
struct PaddedInput {
  const std::vector<V>& data;
  const ConvGeometryCase& g;
  V pad;
  V at(std::uint64_t n, std::uint64_t y, std::uint64_t x, std::uint64_t c) const {
    if (y < g.padding.top || x < g.padding.left || y - g.padding.top >= g.h || x - g.padding.left >= g.w) return pad;
    return data[((n * g.h + (y - g.padding.top)) * g.w + (x - g.padding.left)) * g.c + c];
  }
};

// Visits every output cell (n, oy, ox, co) with its group's first input
// channel, in NHWC row-major order.
template <typename F>
void conv_for_each_output(const ConvGeometryCase& g, F&& f) {
  const std::uint64_t cg = g.c / g.groups, og = g.o / g.groups;
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t oy = 0; oy < g.out_h(); ++oy)
      for (std::uint64_t ox = 0; ox < g.out_w(); ++ox)
        for (std::uint64_t co = 0; co < g.o; ++co) f(n, oy, ox, co, (co / og) * cg, cg);
}

template <typename T>
std::vector<T> reference_float_conv(const ConvGeometryCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                                    const std::vector<T>& bias) {
  const PaddedInput<T> x{in, g, T{}};
  std::vector<T> out;
  conv_for_each_output(g, [&](auto n, auto oy, auto ox, auto co, auto c0, auto cg) {
    T acc = bias[co];
    for (std::uint64_t i = 0; i < g.kh; ++i)
      for (std::uint64_t j = 0; j < g.kw; ++j)
        for (std::uint64_t k = 0; k < cg; ++k) {
          const T v = x.at(n, oy * g.sh + i * g.dh, ox * g.sw + j * g.dw, c0 + k);
          const T w = filter[((co * g.kh + i) * g.kw + j) * cg + k];
          if (!conv_is_zero(v) && !conv_is_zero(w)) acc = conv_mac(acc, v, w);
        }
    out.push_back(acc);
  });
  return out;
}

// int64 sums finished with the channel's multiplier, as the NPU requantizes.
template <typename T>
std::vector<T> reference_quantized_conv(const ConvGeometryCase& g, const std::vector<T>& in,
                                        const std::vector<T>& filter, const std::vector<std::int32_t>& bias,
                                        const ElementType& in_type, const ElementType& filter_type,
                                        const ElementType& out_type) {
  const auto [z_in, s_in] = in_type.zero_point_and_scale();
  const auto [z_out, s_out] = out_type.zero_point_and_scale();
  const std::vector<double> scales = filter_type.scales();
  const std::vector<std::int32_t> zeros = filter_type.zero_points();
  const PaddedInput<T> x{in, g, static_cast<T>(z_in)};
  std::vector<T> out;
  conv_for_each_output(g, [&](auto n, auto oy, auto ox, auto co, auto c0, auto cg) {
    const std::size_t p = scales.size() == 1 ? 0 : co;
    std::int64_t acc = bias[co];
    for (std::uint64_t i = 0; i < g.kh; ++i)
      for (std::uint64_t j = 0; j < g.kw; ++j)
        for (std::uint64_t k = 0; k < cg; ++k)
          acc += (std::int64_t{x.at(n, oy * g.sh + i * g.dh, ox * g.sw + j * g.dw, c0 + k)} - z_in) *
                 (std::int64_t{filter[((co * g.kh + i) * g.kw + j) * cg + k]} - zeros[p]);
    const auto [m, s] = quantize_multiplier(scales[p] * s_in / s_out);
    const std::int64_t q = std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc), m, s)} + z_out;
    out.push_back(
        static_cast<T>(std::clamp<std::int64_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  });
  return out;
}

// NHWC data reordered to N, C, H, W.
template <typename V>
std::vector<V> conv_to_nchw(const std::vector<V>& v, std::uint64_t n, std::uint64_t h, std::uint64_t w,
                            std::uint64_t c) {
  std::vector<V> out;
  for (std::uint64_t a = 0; a < n; ++a)
    for (std::uint64_t k = 0; k < c; ++k)
      for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) out.push_back(v[((a * h + y) * w + x) * c + k]);
  return out;
}

// Values with zeros, signs and repeats: deterministic per seed.
template <typename V>
std::vector<V> conv_values(std::uint64_t count, std::uint32_t seed, int lo, int hi) {
  std::vector<V> out;
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    const int v = lo + static_cast<int>((s >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
    if constexpr (std::is_same_v<V, bf16>)
      out.push_back(narrow_bf16(static_cast<float>(v) * 0.37f));
    else if constexpr (std::is_same_v<V, float>)
      out.push_back(static_cast<float>(v) * 0.37f);
    else
      out.push_back(static_cast<V>(v));
  }
  return out;
}

// Steps past every signed 64-bit element stride.
inline constexpr std::uint64_t BIG_STEP = INT64_MAX;
inline constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

inline const ConvGeometryCase CONV_GEOMETRIES[] = {
    {"1x1 plain", 2, 3, 4, 5, 3, 1, 1, 1, {}},
    {"3x3 pad 1", 1, 5, 5, 4, 6, 3, 3, 1, Padding::uniform(1)},
    {"stride 2, asymmetric padding", 1, 6, 7, 3, 2, 3, 2, 1, {1, 0, 2, 1}, 2, 3},
    {"dilation 2", 1, 5, 6, 2, 2, 3, 3, 1, {0, 1, 0, 0}, 1, 1, 2, 2},
    {"groups 2", 2, 4, 4, 4, 6, 2, 2, 2, {1, 1, 0, 0}},
    {"groups = C_in", 1, 4, 3, 3, 6, 3, 1, 3, {1, 0, 1, 0}, 1, 1, 1, 1},
    {"stored N, C, H, W", 1, 4, 5, 3, 4, 2, 3, 1, {1, 1, 1, 1}, 2, 1, 1, 1, true},
    {"stored N, C, H, W, two images over threads", 2, 12, 10, 16, 24, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
    // Channel planes written from the kernels' pixels as their units end.
    {"stored N, C, H, W, one output channel", 1, 5, 6, 3, 1, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
    {"stored N, C, H, W, 150 outputs in column blocks, 288 taps in two blocks", 2, 5, 6, 32, 150, 3, 3, 1,
     Padding::uniform(1), 1, 1, 1, 1, true},
    {"stored N, C, H, W: ±0, ±inf, NaN under zero weights, -0.0 bias", 1, 4, 4, 3, 4, 2, 2, 1, Padding::uniform(1), 1,
     1, 1, 1, true, ConvValues::Specials},
    {"stored N, C, H, W, groups 2, one bias", 2, 4, 5, 4, 6, 2, 2, 2, Padding::uniform(1), 1, 1, 1, 1, true,
     ConvValues::OneBiasValue},
    {"many positions, split over threads", 2, 12, 10, 16, 24, 3, 3, 1, Padding::uniform(1)},
    {"odd channels, 9 outputs, stride and dilation", 1, 9, 13, 5, 9, 3, 2, 1, {1, 2, 0, 1}, 2, 1, 1, 2},
    {"1024 positions: kernels copied with the output channels adjacent", 1, 32, 32, 2, 5, 3, 3, 1, Padding::uniform(1)},
    {"no zero weight", 1, 6, 6, 5, 7, 3, 3, 1, {1, 1, 0, 0}, 1, 1, 1, 1, false, ConvValues::NonZeroWeights},
    {"±0, ±inf, NaN under zero weights, -0.0 bias", 1, 4, 4, 3, 4, 2, 2, 1, Padding::uniform(1), 1, 1, 1, 1, false,
     ConvValues::Specials},
    // Steps no window takes may be anything the model says.
    {"one output row, one kernel row: huge steps", 1, 3, 5, 4, 9, 1, 2, 1, {}, BIG_STEP, 1, BIG_STEP + 1, 1},
    {"one output column, one kernel column: huge steps", 2, 4, 3, 4, 9, 2, 1, 1, {}, 1, ALL_ONES, 1, ALL_ONES},
};

// Input channel 0 of every pixel cycles through the specials.
template <typename T>
void put_specials(std::vector<T>& in, std::uint64_t channels) {
  const float inf = std::numeric_limits<float>::infinity();
  const float cycle[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f, 1.5f};
  for (std::uint64_t i = 0; i < in.size(); i += channels) {
    const float v = cycle[(i / channels) % 6];
    if constexpr (std::is_same_v<T, bf16>)
      in[i] = narrow_bf16(v);
    else
      in[i] = v;
  }
}

template <typename T>
T signed_zero(std::uint64_t i) {
  if constexpr (std::is_same_v<T, bf16>)
    return narrow_bf16(i % 2 == 0 ? 0.0f : -0.0f);
  else
    return i % 2 == 0 ? 0.0f : -0.0f;
}

template <typename T>
T as_element(float x) {
  if constexpr (std::is_same_v<T, bf16>)
    return narrow_bf16(x);
  else
    return x;
}

template <typename T>
T negated(T x) {
  if constexpr (std::is_same_v<T, bf16>)
    return bf16{static_cast<std::uint16_t>(x.bits ^ 0x8000u)};
  else
    return -x;
}

// Float operands of a grouped case [O, KH, KW, Cg] (`depthwise`: kernels
// [KH, KW, C]) with the case's values.
template <typename T>
struct FloatOperands {
  std::vector<T> in, filter, bias;
  FloatOperands(const ConvGeometryCase& g, std::uint32_t seed, bool depthwise) {
    const std::uint64_t cg = depthwise ? g.c : g.c / g.groups, taps = g.kh * g.kw;
    const std::uint64_t outputs = depthwise ? 1 : g.o;
    in = conv_values<T>(g.n * g.h * g.w * g.c, seed, -3, 3);
    filter = conv_values<T>(outputs * taps * cg, seed + 1, -2, 2);
    bias = conv_values<T>(g.o, seed + 2, -4, 4);
    if (g.values == ConvValues::NonZeroWeights) {
      filter = conv_values<T>(filter.size(), seed + 1, 1, 4);
      for (std::uint64_t i = 1; i < filter.size(); i += 2) filter[i] = negated(filter[i]);
    }
    if (g.values == ConvValues::Specials) {
      put_specials(in, g.c);
      // Input channel 0 (of group 0) meets only zero weights, and so does
      // every tap of output channel 0.
      for (std::uint64_t i = 0; i < filter.size(); ++i)
        if (i % cg == 0 || (!depthwise && i < taps * cg)) filter[i] = signed_zero<T>(i);
      bias[0] = signed_zero<T>(1);
    }
    const auto put = [](std::vector<T>& v, std::uint64_t every, float x) {
      for (std::uint64_t i = 0; i < v.size(); i += every) v[i] = as_element<T>(x);
    };
    const float inf = std::numeric_limits<float>::infinity();
    switch (g.values) {
      case ConvValues::SignedZeroInputs:
        for (std::uint64_t i = 0; i < in.size(); i += 3) in[i] = signed_zero<T>(i / 3);
        break;
      case ConvValues::UnderflowingProducts:
        // 1e-30 * -1e-30 rounds to -0.0, so do a subnormal's products.
        put(in, 2, 1e-30f);
        put(filter, 3, -1e-30f);
        put(bias, 2, std::numeric_limits<float>::denorm_min());
        break;
      case ConvValues::InfiniteInput: put(in, g.c * 7 + 1, -inf); break;
      case ConvValues::NanInput: put(in, g.c * 5 + 1, std::numeric_limits<float>::quiet_NaN()); break;
      case ConvValues::InfiniteWeight: put(filter, 11, inf); break;
      case ConvValues::NanWeight: put(filter, 13, std::numeric_limits<float>::quiet_NaN()); break;
      case ConvValues::NegativeZeroBias:
        std::fill_n(filter.begin(), depthwise ? 0 : taps * cg, T{});
        for (std::uint64_t i = 0; depthwise && i < filter.size(); i += cg) filter[i] = T{};
        bias[0] = signed_zero<T>(1);
        break;
      case ConvValues::OneBiasValue: std::fill(bias.begin(), bias.end(), bias[0]); break;
      default: break;
    }
  }
};

// A Conv2d over tensors 1..4 with the case's geometry.
inline OperatorOption conv2d_op(const ConvGeometryCase& g) {
  return OperatorOption::Conv2d{ti(1), ti(2), ti(3), ti(4), g.padding, {g.sh, g.sw}, {g.dh, g.dw}, {}, g.groups};
}

template <typename T, typename B>
TensorMap conv2d_map(const ConvGeometryCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                     const std::vector<B>& bias, const ElementType& in_type, const ElementType& filter_type,
                     const ElementType& bias_type, const ElementType& out_type) {
  TensorMap map;
  const LabeledShape in_shape =
      g.nchw ? LabeledShape::nchw(g.n, g.c, g.h, g.w) : LabeledShape::nhwc(g.n, g.h, g.w, g.c);
  const std::vector<T> stored = g.nchw ? conv_to_nchw(in, g.n, g.h, g.w, g.c) : in;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(in_shape), in_type, Buffer::from_vec(stored)));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.o, g.kh, g.kw, g.c / g.groups)),
                                               filter_type, Buffer::from_vec(filter)));
  map.inner.emplace(ti(3), plain<B>({bias.size()}, bias_type, bias));
  const LabeledShape out_shape =
      g.nchw ? LabeledShape::nchw(g.n, g.o, g.out_h(), g.out_w()) : LabeledShape::nhwc(g.n, g.out_h(), g.out_w(), g.o);
  map.inner.emplace(ti(4), Tensor(TensorShape(out_shape), out_type));
  return map;
}

template <typename T>
void expect_quantized_values(const ConvGeometryCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                             const std::vector<std::int32_t>& bias, ElementType in_type, ElementType filter_type,
                             ElementType out_type) {
  const TensorMap map = conv2d_map(g, in, filter, bias, in_type, filter_type, ElementType::unit_scale_i32(), out_type);
  const std::vector<T> got = elements<T>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map)));
  std::vector<T> want = reference_quantized_conv(g, in, filter, bias, in_type, filter_type, out_type);
  if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.o);
  EXPECT_EQ(got, want);
  EXPECT_EQ(elements<T>(prepared_result(conv2d_op(g), map)), want);
}

template <typename T>
void expect_quantized_geometry(const ConvGeometryCase& g, ElementType in_type, ElementType filter_type,
                               ElementType out_type, int weights_lo = std::numeric_limits<T>::min(),
                               int weights_hi = std::numeric_limits<T>::max()) {
  const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  expect_quantized_values<T>(g, conv_values<T>(g.n * g.h * g.w * g.c, 4, lo, hi),
                             conv_values<T>(g.o * g.kh * g.kw * (g.c / g.groups), 5, weights_lo, weights_hi),
                             conv_values<std::int32_t>(g.o, 6, -3000, 3000), in_type, filter_type, out_type);
}

// A per-channel filter type of `count` channels along axis 0.
template <typename T>
ElementType conv_per_channel(std::uint64_t count, std::int32_t zero_point) {
  QuantizationInfo info;
  for (std::uint64_t i = 0; i < count; ++i)
    info.quantization_parameters.push_back(
        QuantizationParameter::from_zero_point_and_scale<T>(zero_point, 0.01 + 0.003 * static_cast<double>(i)));
  info.axes.push_back(AxisIndex{0});
  return ElementType(std::is_same_v<T, std::int8_t> ? ElementKind::Int8 : ElementKind::Uint8, std::move(info));
}

// ---- Requests beside the tensors an operator was prepared over.

// Tensor `index`'s bytes in memory of their own.
inline TensorMap with_tensor_copied(TensorMap m, std::uint64_t index) {
  Tensor& t = m.inner.at(ti(index));
  t.buffer = Buffer::from_slice<std::uint8_t>(t.buffer.as_slice<std::uint8_t>());
  return m;
}

// Tensor `index` with every third byte changed.
inline TensorMap with_tensor_changed(TensorMap m, std::uint64_t index) {
  Tensor& t = m.inner.at(ti(index));
  std::span<std::uint8_t> bytes = t.buffer.as_mut_slice<std::uint8_t>();
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ 0x21);
  return m;
}

// Tensor `index` declared as `type`.
inline TensorMap with_element_type(TensorMap m, std::uint64_t index, const ElementType& type) {
  m.inner.at(ti(index)).element_type = type;
  return m;
}

// ---- Depthwise: channel c meets kernel [.., .., c] only.

// Kernels [KH, KW, C] as the grouped filter [C, KH, KW, 1]: with groups = C
// the grouped reference computes the depthwise form in the same order.
template <typename T>
std::vector<T> depthwise_as_grouped(const ConvGeometryCase& g, const std::vector<T>& kernels) {
  std::vector<T> out;
  for (std::uint64_t c = 0; c < g.c; ++c)
    for (std::uint64_t i = 0; i < g.kh * g.kw; ++i) out.push_back(kernels[i * g.c + c]);
  return out;
}

inline OperatorOption depthwise_op(const ConvGeometryCase& g) {
  return OperatorOption::DepthwiseConv2d{ti(1), ti(2), ti(3), ti(4), g.padding, {g.sh, g.sw}, {g.dh, g.dw}, {}};
}

// The kernels [KH, KW, C] stored C, H, W, N (C of size 1), or N, H, W, C
// when the case is stored N, C, H, W: the labels pick the layout.
template <typename T, typename B>
TensorMap depthwise_map(const ConvGeometryCase& g, const std::vector<T>& in, const std::vector<T>& kernels,
                        const std::vector<B>& bias, const ElementType& t, const ElementType& ft, const ElementType& bt,
                        const ElementType& ot) {
  ConvGeometryCase grouped = g;
  grouped.o = g.c;
  grouped.groups = 1;
  TensorMap map = conv2d_map<T, B>(grouped, in, std::vector<T>(g.c * g.kh * g.kw * g.c), bias, t, ft, bt, ot);
  if (g.nchw) {
    map.inner.at(ti(2)) = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.c, g.kh, g.kw, 1)), ft,
                                              Buffer::from_vec(depthwise_as_grouped(g, kernels)));
  } else {
    map.inner.at(ti(2)) =
        Tensor::with_buffer(TensorShape(labeled_shape_4d_chwn(1, g.kh, g.kw, g.c)), ft, Buffer::from_vec(kernels));
  }
  return map;
}

}  // namespace halcyte::executor_testing
