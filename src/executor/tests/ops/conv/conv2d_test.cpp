#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/small_types.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// ---- Plain references, each in the order the convolution fixes: the bias,
// then kernel row, column and the group's channels; zero terms skipped in
// float.

bool conv_is_zero(float x) { return x == 0.0f; }
bool conv_is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }
float conv_mac(float acc, float x, float w) {
  const float p = x * w;
  return acc + p;
}
bf16 conv_mac(bf16 acc, bf16 x, bf16 w) {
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
constexpr std::uint64_t BIG_STEP = INT64_MAX;
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

const ConvGeometryCase CONV_GEOMETRIES[] = {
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
OO conv2d_op(const ConvGeometryCase& g) {
  return OO::Conv2d{ti(1), ti(2), ti(3), ti(4), g.padding, {g.sh, g.sw}, {g.dh, g.dw}, {}, g.groups};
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
void expect_float_geometry(const ConvGeometryCase& g, ElementType type) {
  const FloatOperands<T> operands(g, 1, false);
  const std::vector<T>& in = operands.in;
  const std::vector<T>& filter = operands.filter;
  const std::vector<T>& bias = operands.bias;
  const TensorMap map = conv2d_map(g, in, filter, bias, type, type, type, type);
  const std::vector<T> got = elements<T>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map)));
  std::vector<T> want = reference_float_conv(g, in, filter, bias);
  if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.o);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(T)));
  // Prepared over its constant filter and bias, the same bits.
  const std::vector<T> prepared = elements<T>(prepared_result(conv2d_op(g), map));
  ASSERT_EQ(prepared.size(), want.size());
  EXPECT_EQ(0, std::memcmp(prepared.data(), want.data(), prepared.size() * sizeof(T)));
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

TEST(Conv2dArm, EveryGeometryMatchesThePlainLoopBitForBit) {
  for_each_kernel_run([] {
    for (const ConvGeometryCase& g : CONV_GEOMETRIES) {
      SCOPED_TRACE(g.name);
      {
        SCOPED_TRACE("f32");
        expect_float_geometry<float>(g, ElementType(ElementKind::Float32));
      }
      {
        SCOPED_TRACE("bf16");
        expect_float_geometry<bf16>(g, ElementType(ElementKind::Bfloat16));
      }
      {
        SCOPED_TRACE("i8 per tensor");
        expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(-3, 0.05), ElementType::new_i8(2, 0.02),
                                               ElementType::new_i8(5, 0.4));
      }
      {
        SCOPED_TRACE("u8 per channel");
        expect_quantized_geometry<std::uint8_t>(
            g, ElementType::new_u8(128, 0.05), conv_per_channel<std::uint8_t>(g.o, 120), ElementType::new_u8(100, 0.6));
      }
    }
  });
}

// Geometries of the 8-bit dot products of four channels: partial quads of
// channels, blocks of 8 to 64 outputs and several blocks, pixel tails (a
// short one shared with the tile before), strides and dilations, both
// layouts.
const ConvGeometryCase EIGHT_BIT_GEOMETRIES[] = {
    {"64 channels to 64, 3x3 pad 1", 1, 7, 15, 64, 64, 3, 3, 1, Padding::uniform(1)},
    {"14 columns: the last two tiles share theirs", 1, 3, 14, 64, 64, 3, 3, 1, Padding::uniform(1)},
    {"5 channels to 70 outputs in two blocks", 1, 6, 9, 5, 70, 3, 3, 1, {1, 0, 1, 2}},
    {"8 outputs, 13 columns", 2, 5, 14, 7, 8, 2, 2, 1, {}},
    {"40 outputs, stride 2, dilation 2", 1, 11, 17, 12, 40, 3, 3, 1, Padding::uniform(2), 2, 2, 2, 2},
    {"stored N, C, H, W", 1, 6, 8, 8, 20, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
};

// 8-bit weights meet the input in those dot products, centred where that
// fits 8 signed bits (full-range Int8 codes at zero point 0, Uint8 codes at
// 128), else as codes with their zero points; input zero points at the ends
// of the codes, and output scales that shift the sums right or left (where
// most codes saturate).
TEST(Conv2dArm, EightBitDotProductsMatchThePlainLoop) {
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : EIGHT_BIT_GEOMETRIES) {
      SCOPED_TRACE(g.name);
      for (const double out_scale : {0.4, 0.0004})
        for (const std::int32_t z : {-128, 0, 127})
          for (const std::int32_t zw : {0, -5}) {
            SCOPED_TRACE(testing::Message() << z << ", weights at " << zw << ", out scale " << out_scale);
            expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(z, 0.05), ElementType::new_i8(zw, 0.02),
                                                   ElementType::new_i8(5, out_scale));
          }
      for (const double out_scale : {0.6, 0.0006})
        for (const std::int32_t z : {0, 255})
          for (const std::int32_t zw : {128, 3}) {
            SCOPED_TRACE(testing::Message() << z << ", weights at " << zw << ", out scale " << out_scale);
            expect_quantized_geometry<std::uint8_t>(g, ElementType::new_u8(z, 0.05),
                                                    conv_per_channel<std::uint8_t>(g.o, zw),
                                                    ElementType::new_u8(100, out_scale));
          }
    }
  });
}

// Without VNNI the dot products add each pair of byte products in 16 bits
// with saturation, exact where every pair of adjacent channels' weights has
// |w0| + |w1| <= 128: weights of 7 bits, centred or as codes about 128 with
// a zero point elsewhere, under output scales that shift the sums right or
// left.
TEST(Conv2dArm, EightBitWeightPairsWithinSixteenBitsMatchThePlainLoop) {
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : EIGHT_BIT_GEOMETRIES) {
      SCOPED_TRACE(g.name);
      for (const double out_scale : {0.4, 0.0004})
        for (const std::int32_t z : {-128, 0, 127}) {
          SCOPED_TRACE(testing::Message() << z << ", out scale " << out_scale);
          expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(z, 0.05), ElementType::new_i8(0, 0.02),
                                                 ElementType::new_i8(5, out_scale), -64, 63);
        }
      SCOPED_TRACE("Uint8 weights about 128 at zero point 3");
      expect_quantized_geometry<std::uint8_t>(g, ElementType::new_u8(255, 0.05), conv_per_channel<std::uint8_t>(g.o, 3),
                                              ElementType::new_u8(100, 0.6), 64, 192);
    }
  });
}

// Under input codes at their top, pairs of weights at the bound of 16 bits
// (255 * 128 fits) against one pair past it (255 * 129 would saturate),
// summing to about zero so that an error shows through the output scale.
TEST(Conv2dArm, OneWeightPairPastSixteenBitsTakesAnExactPath) {
  const ConvGeometryCase g{"1x1, 8 channels to 16", 1, 2, 7, 8, 16, 1, 1, 1, {}};
  const std::vector<std::int8_t> in(g.n * g.h * g.w * g.c, 127);
  const std::vector<std::int32_t> bias(g.o, 7);
  const std::int8_t at_bound[] = {64, 64, -64, -64, -128, 0, 100, 28};
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "one pair past the bound" : "every pair at it");
    std::vector<std::int8_t> filter;
    for (std::uint64_t o = 0; o < g.o; ++o) filter.insert(filter.end(), std::begin(at_bound), std::end(at_bound));
    if (past) {
      filter[5 * g.c + 6] = 101;
      filter[5 * g.c + 4] = -127;
    }
    for_each_kernel_run([&] {
      expect_quantized_values<std::int8_t>(g, in, filter, bias, ElementType::new_i8(0, 0.05),
                                           ElementType::new_i8(0, 0.02), ElementType::new_i8(0, 0.016));
    });
  }
}

// A Conv2d prepared over one filter and bias and computed over tensors that
// hold others, or the same values in memory of their own, or other types:
// each request gets what the arm gives for its own tensors.
TEST(Conv2dArm, APreparedConv2dComputesWithTheConstantsEachRequestBrings) {
  for_each_kernel_run([] {
    const ConvGeometryCase& g = CONV_GEOMETRIES[7];
    const ElementType f32(ElementKind::Float32), i8_in = ElementType::new_i8(-3, 0.05),
                                                 i8_w = ElementType::new_i8(2, 0.02),
                                                 i8_out = ElementType::new_i8(5, 0.4);
    const std::uint64_t inputs = g.n * g.h * g.w * g.c, weights = g.o * g.kh * g.kw * g.c;
    const TensorMap f32_declared =
        conv2d_map(g, conv_values<float>(inputs, 1, -3, 3), conv_values<float>(weights, 2, -2, 2),
                   conv_values<float>(g.o, 3, -4, 4), f32, f32, f32, f32);
    const TensorMap i8_declared =
        conv2d_map(g, conv_values<std::int8_t>(inputs, 4, -128, 127), conv_values<std::int8_t>(weights, 5, -128, 127),
                   conv_values<std::int32_t>(g.o, 6, -3000, 3000), i8_in, i8_w, ElementType::unit_scale_i32(), i8_out);
    // The same values in new memory; another filter; another bias; the
    // filter's zero point moved.
    const auto copied = [](TensorMap m, std::uint64_t index) {
      Tensor& t = m.inner.at(ti(index));
      t.buffer = Buffer::from_slice<std::uint8_t>(t.buffer.as_slice<std::uint8_t>());
      return m;
    };
    const auto changed = [](TensorMap m, std::uint64_t index) {
      Tensor& t = m.inner.at(ti(index));
      std::span<std::uint8_t> bytes = t.buffer.as_mut_slice<std::uint8_t>();
      for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ 0x21);
      return m;
    };
    const auto retyped = [&](TensorMap m) {
      m.inner.at(ti(2)).element_type = ElementType::new_i8(-7, 0.02);
      return m;
    };
    struct Case {
      const char* label;
      const TensorMap& declared;
      TensorMap request;
    };
    const Case cases[] = {
        {"f32, the declared tensors", f32_declared, f32_declared},
        {"f32, the constants copied", f32_declared, copied(copied(f32_declared, 2), 3)},
        {"f32, another filter", f32_declared, changed(f32_declared, 2)},
        {"f32, another bias", f32_declared, changed(f32_declared, 3)},
        {"f32 prepared, i8 computed", f32_declared, i8_declared},
        {"i8, the constants copied", i8_declared, copied(copied(i8_declared, 2), 3)},
        {"i8, another filter", i8_declared, changed(i8_declared, 2)},
        {"i8, another filter zero point", i8_declared, retyped(i8_declared)},
    };
    const OperatorOption op = conv2d_op(g);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(op, c.declared);
      EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(c.request)); }),
                outcome(op, TensorMapLookup(c.request)));
    }
  });
}

// One pixel of C channels against one 1x1 kernel: the float specials.
template <typename T>
std::vector<T> conv_pixel(const std::vector<T>& x, const std::vector<T>& w, T bias, ElementType type) {
  const std::uint64_t c = x.size();
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 1, 1, c)), type, Buffer::from_vec(x)));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 1, 1, c)), type, Buffer::from_vec(w)));
  map.inner.emplace(ti(3), plain<T>({1}, type, {bias}));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 1, 1)), type));
  return elements<T>(calculate_operator_option(OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, {}, 1},
                                               TensorMapLookup(map)));
}

TEST(Conv2dArm, ZeroTermsAreSkippedAndBf16RoundsEveryStep) {
  for_each_kernel_run([] {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const ElementType f32(ElementKind::Float32);
    // Infinities and NaN under zero weights of either sign leave the sum finite.
    EXPECT_EQ(conv_pixel<float>({inf, nan, -inf, 2.0f}, {0.0f, -0.0f, 0.0f, 3.0f}, 0.5f, f32),
              std::vector<float>{6.5f});
    EXPECT_TRUE(std::isnan(conv_pixel<float>({nan, 1.0f}, {1.0f, 1.0f}, 0.0f, f32)[0]));
    // Every term skipped: a -0.0 bias comes back with its sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(conv_pixel<float>({0.0f, 5.0f}, {7.0f, -0.0f}, -0.0f, f32)[0]), 0x80000000u);
    // 300 terms of 1.0 in bfloat16 stop at 256: 256 + 1 rounds back to 256.
    const ElementType b16(ElementKind::Bfloat16);
    const std::vector<bf16> ones(300, narrow_bf16(1.0f));
    EXPECT_EQ(conv_pixel<bf16>(ones, ones, narrow_bf16(0.0f), b16)[0].bits, narrow_bf16(256.0f).bits);
    // A tie between two bfloat16 neighbours rounds to the even one: 1 + 2^-8.
    const std::vector<bf16> tie = conv_pixel<bf16>({narrow_bf16(1.0f)}, {narrow_bf16(0x1p-8f)}, narrow_bf16(1.0f), b16);
    EXPECT_EQ(tie[0].bits, narrow_bf16(1.0f).bits);
  });
}

TEST(Conv2dArm, AGroupAxisFoldsIntoTheChannelsOfTheQuantizedPath) {
  for_each_kernel_run([] {
    // Input N, H, W, G, C with G = 2, C = 3: six channels g * 3 + c.
    const ConvGeometryCase g{"folded", 1, 2, 2, 6, 4, 1, 1, 1, {}};
    const ElementType in_type = ElementType::new_i8(1, 0.1), w_type = ElementType::new_i8(-2, 0.05),
                      out_type = ElementType::new_i8(3, 0.2);
    const auto in = conv_values<std::int8_t>(24, 7, -90, 90);
    const auto filter = conv_values<std::int8_t>(24, 8, -90, 90);
    const std::vector<std::int32_t> bias{10, -20, 30, -40};
    TensorMap map = conv2d_map(g, in, filter, bias, in_type, w_type, ElementType::unit_scale_i32(), out_type);
    const std::array<AxisSizeEntry, 5> in_axes{
        AxisSizeEntry{AxisLabel::N, 1}, {AxisLabel::H, 2}, {AxisLabel::W, 2}, {AxisLabel::G, 2}, {AxisLabel::C, 3}};
    map.inner.at(ti(1)).shape = TensorShape(LabeledShape::from_pairs(in_axes));
    const std::array<AxisSizeEntry, 5> out_axes{
        AxisSizeEntry{AxisLabel::N, 1}, {AxisLabel::H, 2}, {AxisLabel::W, 2}, {AxisLabel::G, 2}, {AxisLabel::C, 2}};
    map.inner.at(ti(4)).shape = TensorShape(LabeledShape::from_pairs(out_axes));
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map))),
              reference_quantized_conv(g, in, filter, bias, in_type, w_type, out_type));
    // The float path folds nothing: the G axis is a label it does not take.
    const TensorMap f = [&] {
      TensorMap m = conv2d_map(g, conv_values<float>(24, 1, -2, 2), conv_values<float>(24, 2, -2, 2),
                               conv_values<float>(4, 3, -2, 2), ElementType(ElementKind::Float32),
                               ElementType(ElementKind::Float32), ElementType(ElementKind::Float32),
                               ElementType(ElementKind::Float32));
      m.inner.at(ti(1)).shape = TensorShape(LabeledShape::from_pairs(in_axes));
      return m;
    }();
    EXPECT_EQ(outcome(conv2d_op(g), f), "error: target axis_map([N,H,W,G,C]) is not compatible with [N,H,W,C].");
  });
}

TEST(Conv2dArm, BothTensorContainersGiveTheSameBufferAndTheirOwnLookupText) {
  const ConvGeometryCase& g = CONV_GEOMETRIES[1];
  const ElementType f32(ElementKind::Float32);
  const TensorMap map = conv2d_map(g, conv_values<float>(g.n * g.h * g.w * g.c, 1, -3, 3),
                                   conv_values<float>(g.o * g.kh * g.kw * g.c, 2, -3, 3),
                                   conv_values<float>(g.o, 3, -3, 3), f32, f32, f32, f32);
  TensorHashMap hash;
  for (const auto& [index, tensor] : map.inner) hash.emplace(index, tensor);
  EXPECT_EQ(elements<std::uint32_t>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map))),
            elements<std::uint32_t>(calculate_operator_option(conv2d_op(g), TensorHashMapLookup(hash))));
  hash.erase(ti(3));
  TensorMap missing = map;
  missing.inner.erase(ti(3));
  EXPECT_EQ(outcome(conv2d_op(g), TensorHashMapLookup(hash)), "error: no element exists for TensorIndex(3)");
  EXPECT_EQ(outcome(conv2d_op(g), missing), "error: no tensor exists for 3");
}

// A float or quantized Conv2d case that fails before or in the kernel.
struct ConvFailureCase {
  const char* name;
  ConvGeometryCase g;
  bool quantized;
  std::uint64_t filter_c = 0;  // the filter's C when not C / groups
  std::uint64_t bias_len = 0;  // the bias length when not O
  const char* want;
};

TEST(Conv2dArm, BadGeometryIsAnErrorNamingTheValues) {
  const ConvFailureCase cases[] = {
      {"float depth",
       {"", 1, 3, 3, 4, 2, 1, 1, 1, {}},
       false,
       8,
       0,
       "error: input depth(4) should be equal to filter depth(8) * groups(1)"},
      {"quantized depth",
       {"", 1, 3, 3, 4, 2, 1, 1, 2, {}},
       true,
       4,
       0,
       "error: filter depth(4) should be equal to input group depth(4 / 2)"},
      {"kernel 0",
       {"", 1, 3, 3, 2, 2, 0, 1, 1, {}},
       false,
       0,
       0,
       "error: height: kernel(0), stride(1) and dilation(1) should be at least 1"},
      {"stride 0",
       {"", 1, 3, 3, 2, 2, 1, 1, 1, {}, 1, 0},
       true,
       0,
       0,
       "error: width: kernel(1), stride(0) and dilation(1) should be at least 1"},
      {"dilation 0",
       {"", 1, 3, 3, 2, 2, 2, 1, 1, {}, 1, 1, 0, 1},
       false,
       0,
       0,
       "error: height: kernel(2), stride(1) and dilation(0) should be at least 1"},
      {"groups 0",
       {"", 1, 3, 3, 0, 2, 1, 1, 0, {}},
       false,
       1,
       0,
       "error: output channels(2) should be a positive multiple of groups(0)"},
      {"channels not a multiple of groups",
       {"", 1, 3, 3, 4, 3, 1, 1, 2, {}},
       true,
       2,
       0,
       "error: output channels(3) should be a positive multiple of groups(2)"},
      {"dilated kernel past the padded input",
       {"", 1, 4, 5, 1, 1, 3, 3, 1, {}, 1, 1, 2, 2},
       false,
       0,
       0,
       "error: height: padded input(4) is smaller than the dilated kernel(3 with dilation 2)"},
      {"short bias", {"", 1, 3, 3, 2, 4, 1, 1, 1, {}}, true, 0, 3, "error: bias length(3) is below output channels(4)"},
      {"huge padding",
       {"", 1, 3, 3, 2, 2, 1, 1, 1, {std::uint64_t{1} << 31, 0, std::uint64_t{1} << 31, 0}},
       false,
       0,
       0,
       "error: padding (top 2147483648, left 0, bottom 2147483648, right 0) of input [1, 3, 3, 2] exceeds 4294967296 "
       "cells"},
  };
  for (const ConvFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConvGeometryCase& g = c.g;
    const std::uint64_t cf = c.filter_c ? c.filter_c : (g.groups ? g.c / g.groups : 1);
    const std::uint64_t b = c.bias_len ? c.bias_len : g.o;
    TensorMap map;
    const auto add = [&]<typename T, typename B>(ElementType t, ElementType bt) {
      map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.n, g.h, g.w, g.c)), t,
                                                   Buffer::from_vec(std::vector<T>(g.n * g.h * g.w * g.c))));
      map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.o, g.kh, g.kw, cf)), t,
                                                   Buffer::from_vec(std::vector<T>(g.o * g.kh * g.kw * cf))));
      map.inner.emplace(ti(3), plain<B>({b}, bt, std::vector<B>(b)));
      map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 1, g.o)), t));
    };
    if (c.quantized)
      add.template operator()<std::int8_t, std::int32_t>(ElementType::new_i8(0, 0.1), ElementType::unit_scale_i32());
    else
      add.template operator()<float, float>(ElementType(ElementKind::Float32), ElementType(ElementKind::Float32));
    EXPECT_EQ(outcome(conv2d_op(g), map), c.want);
  }
}

TEST(Conv2dArm, QuantizedFailuresOfZeroPointsAndSums) {
  for_each_kernel_run([] {
    const ConvGeometryCase g{"", 1, 1, 1, 2, 1, 1, 1, 1, {}};
    const auto run = [&g](ElementType in_type, std::int32_t bias, std::vector<std::int8_t> x) {
      const TensorMap map =
          conv2d_map<std::int8_t, std::int32_t>(g, x, {127, 127}, {bias}, in_type, ElementType::new_i8(-128, 1.0),
                                                ElementType::unit_scale_i32(), ElementType::new_i8(0, 1.0));
      try {
        return std::to_string(elements<std::int8_t>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map)))[0]);
      } catch (const Error& e) {
        return std::string("error: ") + e.what();
      }
    };
    EXPECT_EQ(run(ElementType::new_i8(128, 1.0), 0, {0, 0}), "error: out of range integral type conversion attempted");
    // (127 + 128) * 255 * 2 = 130050 under a bias that leaves 2^31 by one.
    const std::int32_t edge = std::numeric_limits<std::int32_t>::max() - 130050;
    EXPECT_EQ(run(ElementType::new_i8(-128, 1.0), edge, {127, 127}), "127");
    EXPECT_EQ(run(ElementType::new_i8(-128, 1.0), edge + 1, {127, 127}),
              "error: overflow occurred during accumulation, bias: " + std::to_string(edge + 1));
    // The bound no longer proves the sums safe, but none leaves 32 bits: the
    // checked loop gives the same result.
    EXPECT_EQ(run(ElementType::new_i8(-128, 1.0), edge + 1, {127, -128}), "127");
  });
}

TEST(Conv2dArm, TheFirstOverflowInRowMajorOrderIsReported) {
  // Three pixels of two channels, all weights 255 after their zero point:
  // pixel 0 adds nothing, pixel 1 adds 2 * 128 * 255, pixel 2 adds
  // 2 * 255 * 255. Channel 1 leaves 32 bits at pixel 1 and channel 0 only at
  // pixel 2, so a walk by channel would name the other bias.
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::int32_t b0 = max - 130050 + 1, b1 = max - 65280 + 1;
  const ConvGeometryCase g{"", 1, 1, 3, 2, 2, 1, 1, 1, {}};
  const ElementType i8_in = ElementType::new_i8(-128, 1.0);
  const TensorMap map = conv2d_map<std::int8_t, std::int32_t>(
      g, {-128, -128, 0, 0, 127, 127}, {127, 127, 127, 127}, {b0, b1}, i8_in, ElementType::new_i8(-128, 1.0),
      ElementType::unit_scale_i32(), ElementType::new_i8(0, 1.0));
  for_each_kernel_run([&] {
    EXPECT_EQ(outcome(conv2d_op(g), map), "error: overflow occurred during accumulation, bias: " + std::to_string(b1));
  });
}

TEST(Conv2dArm, TheClippingFollowsTheArmAndRefusesCrossedBounds) {
  const ElementType f32(ElementKind::Float32);
  const ConvGeometryCase g{"", 1, 1, 3, 1, 1, 1, 1, 1, {}};
  const TensorMap map = conv2d_map<float, float>(g, {-2.0f, 3.0f, 9.0f}, {1.0f}, {0.0f}, f32, f32, f32, f32);
  const auto with_clipping = [](Clipping c) {
    return OO(OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, c, 1});
  };
  // The arm returns the values unclipped; the entry clips them.
  EXPECT_EQ(elements<float>(calculate_operator_option(with_clipping({0, 6}), TensorMapLookup(map))),
            (std::vector<float>{-2.0f, 3.0f, 9.0f}));
  EXPECT_EQ(elements<float>(calculate(with_clipping({0, 6}), map)[0].buffer), (std::vector<float>{0.0f, 3.0f, 6.0f}));
  for (const Clipping bad : {Clipping{6, 0}, Clipping{std::nan(""), 1}}) {
    try {
      (void)calculate(with_clipping(bad), map);
      ADD_FAILURE() << "no error for min " << bad.min;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, 13), "clipping min(");
    }
  }
}

TEST(Conv2dArm, UnsupportedTypeCombinationsStop) {
  const ConvGeometryCase g{"", 1, 1, 1, 1, 1, 1, 1, 1, {}};
  const ElementType f32(ElementKind::Float32), i32 = ElementType::unit_scale_i32(), u8 = ElementType::new_u8(0, 1.0),
                                               i8 = ElementType::new_i8(0, 1.0);
  EXPECT_EQ(outcome(conv2d_op(g), conv2d_map<float, std::int32_t>(g, {1}, {1}, {0}, f32, f32, i32, f32)),
            "panic: not implemented: Conv2d");
  EXPECT_EQ(outcome(conv2d_op(g), conv2d_map<std::uint8_t, std::int32_t>(g, {1}, {1}, {0}, u8, u8, i32, i8)),
            "panic: not implemented: Conv2d");
}

// FullyConnected over tensors 1..4 of the given sizes.
template <typename T, typename B>
TensorMap fc_map(std::initializer_list<std::uint64_t> in, std::initializer_list<std::uint64_t> filter,
                 std::initializer_list<std::uint64_t> out, std::vector<T> x, std::vector<T> w, std::vector<B> b,
                 ElementType t, ElementType bt) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<T>(in, t, std::move(x)));
  map.inner.emplace(ti(2), plain<T>(filter, t, std::move(w)));
  map.inner.emplace(ti(3), plain<B>({b.size()}, bt, b));
  map.inner.emplace(ti(4), declared(out, t));
  return map;
}

const OO FC_OP = OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), {}};

TEST(FullyConnectedArm, RowsOfEveryLeadingAxisMeetTheFilterAsOneByOneConvolution) {
  for_each_kernel_run([] {
    // Input [2, 3, 4]: six rows of four features; filter [5, 4]; output [6, 5].
    const ElementType f32(ElementKind::Float32);
    const auto x = conv_values<float>(24, 11, -3, 3), w = conv_values<float>(20, 12, -3, 3),
               b = conv_values<float>(5, 13, -3, 3);
    const ConvGeometryCase g{"rows", 6, 1, 1, 4, 5, 1, 1, 1, {}};
    const std::vector<float> want = reference_float_conv(g, x, w, b);
    EXPECT_EQ(elements<float>(calculate_operator_option(
                  FC_OP, TensorMapLookup(fc_map<float, float>({2, 3, 4}, {5, 4}, {6, 5}, x, w, b, f32, f32)))),
              want);
    // Quantized: the Conv2d of the same data laid out as [6, 1, 1, 4].
    // One type serves input, filter and output.
    const ElementType u8_in = ElementType::new_u8(120, 0.02);
    const auto qx = conv_values<std::uint8_t>(24, 14, 0, 255), qw = conv_values<std::uint8_t>(20, 15, 0, 255);
    const std::vector<std::int32_t> qb{100, -200, 300, -400, 500};
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(
                  FC_OP, TensorMapLookup(fc_map<std::uint8_t, std::int32_t>({2, 3, 4}, {5, 4}, {6, 5}, qx, qw, qb,
                                                                            u8_in, ElementType::unit_scale_i32())))),
              reference_quantized_conv(g, qx, qw, qb, u8_in, u8_in, u8_in));
  });
}

TEST(FullyConnectedArm, ReshapesFailBeforeTheTypeIsLookedAt) {
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  const auto f = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  const auto h = [](std::size_t n) { return std::vector<bf16>(n, narrow_bf16(1.0f)); };
  EXPECT_EQ(outcome(FC_OP, fc_map<bf16, bf16>({2, 4}, {5, 4, 2}, {2, 5}, h(8), h(40), h(5), b16, b16)),
            "error: invalid new shape([5x1x1x4] NxHxWxC) for [5, 4, 2]");
  EXPECT_EQ(outcome(FC_OP, fc_map<float, float>({2, 3, 8}, {4, 8}, {2, 3, 4}, f(48), f(32), f(4), f32, f32)),
            "error: invalid new shape([2x1x1x3] NxHxWxC) for [2, 3, 4]");
  EXPECT_EQ(outcome(FC_OP, fc_map<bf16, bf16>({2, 4}, {5, 4}, {2, 5}, h(8), h(20), h(5), b16, b16)),
            "panic: not implemented: FullyConnected");
  EXPECT_EQ(outcome(FC_OP, fc_map<float, float>({2, 0}, {5, 0}, {2, 5}, f(0), f(0), f(5), f32, f32)),
            "error: FullyConnected input [2, 0] has no features");
  EXPECT_EQ(outcome(FC_OP, fc_map<float, float>({2, 4}, {4}, {2, 5}, f(8), f(4), f(5), f32, f32)),
            "error: FullyConnected filter [4] should have at least two axes");
}

TEST(ConvLabeledShapes, FourSizesTakeTheirLabelsInOrder) {
  const LabeledShape a = labeled_shape_4d(2, 1, 1, 8);
  EXPECT_EQ(display(a), "[2x1x1x8] NxHxWxC");
  const LabeledShape b = labeled_shape_4d_chwn(8, 1, 1, 4);
  EXPECT_EQ(display(b), "[8x1x1x4] CxHxWxN");
  EXPECT_FALSE(b.filter_hw_broadcasted || b.filter_diag_broadcasted);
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

OO depthwise_op(const ConvGeometryCase& g) {
  return OO::DepthwiseConv2d{ti(1), ti(2), ti(3), ti(4), g.padding, {g.sh, g.sw}, {g.dh, g.dw}, {}};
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

// The float and quantized forms of one geometry against the grouped
// reference.
void expect_depthwise_geometry(ConvGeometryCase g) {
  SCOPED_TRACE(g.name);
  g.o = g.c;
  g.groups = g.c;  // one channel per group in the shared index walk
  const std::uint64_t in_len = g.n * g.h * g.w * g.c, k_len = g.kh * g.kw * g.c;
  const auto run_float = [&]<typename T>(ElementType type) {
    const FloatOperands<T> operands(g, 21, true);
    const std::vector<T>&in = operands.in, &k = operands.filter, &b = operands.bias;
    const TensorMap map = depthwise_map<T, T>(g, in, k, b, type, type, type, type);
    std::vector<T> want = reference_float_conv(g, in, depthwise_as_grouped(g, k), b);
    if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.c);
    const std::vector<T> got = elements<T>(calculate_operator_option(depthwise_op(g), TensorMapLookup(map)));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(T)));
  };
  const auto run_quantized = [&]<typename T>(ElementType it, ElementType ft, ElementType ot) {
    const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const auto in = conv_values<T>(in_len, 24, lo, hi), k = conv_values<T>(k_len, 25, lo, hi);
    const auto b = conv_values<std::int32_t>(g.c, 26, -5000, 5000);
    const TensorMap map = depthwise_map<T, std::int32_t>(g, in, k, b, it, ft, ElementType::unit_scale_i32(), ot);
    std::vector<T> want = reference_quantized_conv(g, in, depthwise_as_grouped(g, k), b, it, ft, ot);
    if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.c);
    EXPECT_EQ(elements<T>(calculate_operator_option(depthwise_op(g), TensorMapLookup(map))), want);
  };
  run_float.template operator()<float>(ElementType(ElementKind::Float32));
  run_float.template operator()<bf16>(ElementType(ElementKind::Bfloat16));
  run_quantized.template operator()<std::int8_t>(ElementType::new_i8(4, 0.03), ElementType::new_i8(-1, 0.02),
                                                 ElementType::new_i8(-6, 0.3));
  run_quantized.template operator()<std::uint8_t>(
      ElementType::new_u8(128, 0.04), conv_per_channel<std::uint8_t>(g.c, 125), ElementType::new_u8(90, 0.5));
}

TEST(DepthwiseConv2dArm, EveryGeometryMatchesThePlainLoopBitForBit) {
  for_each_kernel_run([] {
    for (const ConvGeometryCase& g : CONV_GEOMETRIES) expect_depthwise_geometry(g);
  });
}

// The depthwise fast path reads the input where it lies, skipping the taps
// in the padding, in runs of output pixels whose windows lie inside and
// in blocks of channels with the last one partly filled.
TEST(DepthwiseConv2dArm, PaddingEdgesPixelRunsAndChannelTailsMatchThePlainLoop) {
  const ConvGeometryCase geometries[] = {
      {"33 channels, 21 columns, padding 1", 1, 5, 21, 33, 33, 3, 3, 1, Padding::uniform(1)},
      {"17 channels, stride 2, uneven padding", 2, 9, 19, 17, 17, 3, 3, 1, {2, 1, 1, 2}, 2, 2},
      {"dilation 3: taps past both edges", 1, 6, 12, 20, 20, 3, 3, 1, Padding::uniform(3), 1, 1, 3, 3},
      {"a kernel wider than the input", 1, 3, 4, 16, 16, 2, 7, 1, {0, 3, 0, 3}},
      {"no padding, 24 columns", 1, 4, 24, 8, 8, 3, 3, 1, {}},
      {"stride 2, dilation 2, 40 columns: several whole runs", 1, 7, 40, 16, 16, 3, 3, 1, Padding::uniform(2), 2, 2, 2,
       2},
      {"±0, ±inf, NaN, -0.0 bias over 19 channels", 1, 6, 18, 19, 19, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, false,
       ConvValues::Specials},
  };
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : geometries) expect_depthwise_geometry(g);
  });
}

// Where no weight and no activation is infinite or NaN and no bias is
// -0.0, the fast paths add every product, zero ones too; elsewhere they
// blend the skipped terms away. Either way, on every instruction set and
// split of the work, the plain loops' bits: the dense convolution (NHWC and
// NCHW, with its weights made ahead and without), MatMul as a 1x1
// convolution (its right operand packed per call) and the depthwise one.
TEST(Conv2dArm, ZeroWeightsTakeThePlainSumOnlyWhereItGivesTheSkippingSumsBits) {
  struct Row {
    const char* label;
    ConvValues values;
  };
  const Row rows[] = {
      {"zero weights, finite activations", ConvValues::Mixed},
      {"zero weights, zero activations of both signs", ConvValues::SignedZeroInputs},
      {"products that round to +-0.0", ConvValues::UnderflowingProducts},
      {"zero weights, an infinite activation", ConvValues::InfiniteInput},
      {"zero weights, a NaN activation", ConvValues::NanInput},
      {"an infinite weight, zero activations", ConvValues::InfiniteWeight},
      {"a NaN weight, zero activations", ConvValues::NanWeight},
      {"all zero weights over a -0.0 bias", ConvValues::NegativeZeroBias},
      {"no zero weight, infinite activations", ConvValues::NonZeroWeights},
  };
  const ElementType f32(ElementKind::Float32);
  // Infinities of both signs, whose sums may be NaN, but never two NaNs
  // meeting, whose order in the sum decides which one stays.
  const auto infinities = [](std::vector<float>& in, std::uint64_t channels) {
    for (std::uint64_t i = 1; i < in.size(); i += channels * 7 + 1)
      in[i] = (i % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const bool nchw : {false, true}) {
      SCOPED_TRACE(nchw ? "dense, N, C, H, W" : "dense, N, H, W, C");
      ConvGeometryCase g{"", 1, 13, 9, 6, 40, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, nchw, row.values};
      FloatOperands<float> operands(g, 31, false);
      if (row.values == ConvValues::NonZeroWeights) infinities(operands.in, g.c);
      const TensorMap map = conv2d_map(g, operands.in, operands.filter, operands.bias, f32, f32, f32, f32);
      const std::vector<std::byte> plain = expect_every_set_and_split_as_plain(
          [&] { return calculate_operator_option(conv2d_op(g), TensorMapLookup(map)); });
      EXPECT_EQ(expect_every_set_and_split_as_plain([&] { return prepared_result(conv2d_op(g), map); }), plain);
    }
    {
      SCOPED_TRACE("MatMul");
      // [64 rows, 30] x [30, 37]: rows past a tile, columns past one.
      ConvGeometryCase g{"", 1, 64, 1, 30, 37, 1, 1, 1, {}, 1, 1, 1, 1, false, row.values};
      FloatOperands<float> operands(g, 32, false);
      if (row.values == ConvValues::NonZeroWeights) infinities(operands.in, g.c);
      std::vector<float> rhs(g.c * g.o);
      for (std::uint64_t k = 0; k < g.c; ++k)
        for (std::uint64_t o = 0; o < g.o; ++o) rhs[k * g.o + o] = operands.filter[o * g.c + k];
      TensorMap map;
      map.inner.emplace(ti(1), plain<float>({g.h, g.c}, f32, operands.in));
      map.inner.emplace(ti(2), plain<float>({g.c, g.o}, f32, rhs));
      map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{nd::Shape{g.h, g.o}}), f32));
      const OO matmul = OO::MatMul{ti(1), ti(2), ti(3)};
      expect_every_set_and_split_as_plain([&] { return calculate_operator_option(matmul, TensorMapLookup(map)); });
    }
    {
      SCOPED_TRACE("depthwise");
      ConvGeometryCase g{"", 1, 7, 18, 19, 19, 3, 3, 19, Padding::uniform(1), 1, 1, 1, 1, false, row.values};
      FloatOperands<float> operands(g, 33, true);
      if (row.values == ConvValues::NonZeroWeights) infinities(operands.in, g.c);
      const TensorMap map =
          depthwise_map<float, float>(g, operands.in, operands.filter, operands.bias, f32, f32, f32, f32);
      expect_every_set_and_split_as_plain(
          [&] { return calculate_operator_option(depthwise_op(g), TensorMapLookup(map)); });
    }
  }
}

TEST(DepthwiseConv2dArm, FailuresAreErrorsAndOtherTypesStop) {
  const ConvGeometryCase g{"", 1, 3, 3, 4, 4, 2, 2, 4, {}};
  const ElementType f32(ElementKind::Float32), i8 = ElementType::new_i8(0, 0.1), i32 = ElementType::unit_scale_i32();
  const auto f = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  const auto q = [](std::size_t n) { return std::vector<std::int8_t>(n, 1); };
  // Kernels for two channels against four.
  TensorMap map = depthwise_map<float, float>(g, f(36), f(16), f(4), f32, f32, f32, f32);
  map.inner.at(ti(2)) =
      Tensor::with_buffer(TensorShape(labeled_shape_4d_chwn(1, 2, 2, 2)), f32, Buffer::from_vec(f(8)));
  EXPECT_EQ(outcome(depthwise_op(g), map), "error: filter depth(2) is not equal to input depth(4).");
  TensorMap qmap =
      depthwise_map<std::int8_t, std::int32_t>(g, q(36), q(16), std::vector<std::int32_t>(4), i8, i8, i32, i8);
  qmap.inner.at(ti(2)) =
      Tensor::with_buffer(TensorShape(labeled_shape_4d_chwn(1, 2, 2, 2)), i8, Buffer::from_vec(q(8)));
  EXPECT_EQ(outcome(depthwise_op(g), qmap), "error: depthwise filter has 2 kernels for 4 channels");
  // A short bias and a kernel past the padded input.
  EXPECT_EQ(outcome(depthwise_op(g), depthwise_map<float, float>(g, f(36), f(16), f(3), f32, f32, f32, f32)),
            "error: bias length(3) is below channels(4)");
  ConvGeometryCase wide = g;
  wide.dw = 3;
  EXPECT_EQ(outcome(depthwise_op(wide), depthwise_map<float, float>(wide, f(36), f(16), f(4), f32, f32, f32, f32)),
            "error: width: padded input(3) is smaller than the dilated kernel(2 with dilation 3)");
  ConvGeometryCase still = g;
  still.sh = 0;
  EXPECT_EQ(outcome(depthwise_op(still), depthwise_map<std::int8_t, std::int32_t>(
                                             still, q(36), q(16), std::vector<std::int32_t>(4), i8, i8, i32, i8)),
            "error: height: kernel(2), stride(0) and dilation(1) should be at least 1");
  EXPECT_EQ(outcome(depthwise_op(g), depthwise_map<float, std::int32_t>(g, f(36), f(16), std::vector<std::int32_t>(4),
                                                                        f32, f32, i32, f32)),
            "panic: not implemented: DepthwiseConv2d");
}

// ---- N-dimensional, channels first: every tap is added (no skipping).

struct ConvNdCase {
  const char* name;
  std::uint64_t n, c, o, groups;
  std::vector<std::uint64_t> spatial, kernel, strides, dilations;
  std::vector<std::pair<std::int64_t, std::int64_t>> padding;
  std::uint64_t padded(std::size_t i) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(spatial[i]) + padding[i].first + padding[i].second);
  }
  std::vector<std::uint64_t> out() const {
    std::vector<std::uint64_t> o_sizes;
    for (std::size_t i = 0; i < spatial.size(); ++i)
      o_sizes.push_back((padded(i) - dilations[i] * (kernel[i] - 1) - 1) / strides[i] + 1);
    return o_sizes;
  }
};

std::uint64_t nd_count(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t v = 1;
  for (const std::uint64_t s : sizes) v *= s;
  return v;
}

// The row-major index of `flat` over `sizes`.
std::vector<std::uint64_t> nd_unflatten(std::uint64_t flat, const std::vector<std::uint64_t>& sizes) {
  std::vector<std::uint64_t> index(sizes.size());
  for (std::size_t d = sizes.size(); d-- > 0;) {
    index[d] = flat % sizes[d];
    flat /= sizes[d];
  }
  return index;
}

// `quantized`: int64 sums finished like the NPU; otherwise the float MAC.
template <typename T, typename B>
std::vector<T> reference_conv_nd(const ConvNdCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                                 const std::vector<B>& bias, [[maybe_unused]] const ConvRequantParams* q) {
  const std::vector<std::uint64_t> out = g.out();
  const std::uint64_t cg = g.c / g.groups, og = g.o / g.groups;
  const std::uint64_t in_cells = nd_count(g.spatial), k_cells = nd_count(g.kernel), o_cells = nd_count(out);
  std::vector<T> result;
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t co = 0; co < g.o; ++co)
      for (std::uint64_t op = 0; op < o_cells; ++op) {
        const std::vector<std::uint64_t> oi = nd_unflatten(op, out);
        [[maybe_unused]] T acc_f{};
        [[maybe_unused]] std::int64_t acc_q = 0;
        if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bf16>)
          acc_f = bias[co];
        else
          acc_q = bias[co];
        for (std::uint64_t kp = 0; kp < k_cells; ++kp) {
          const std::vector<std::uint64_t> ki = nd_unflatten(kp, g.kernel);
          bool inside = true;
          std::uint64_t cell = 0;
          for (std::size_t d = 0; d < ki.size(); ++d) {
            const std::int64_t at =
                static_cast<std::int64_t>(oi[d] * g.strides[d] + ki[d] * g.dilations[d]) - g.padding[d].first;
            inside = inside && at >= 0 && at < static_cast<std::int64_t>(g.spatial[d]);
            cell = cell * g.spatial[d] + (inside ? static_cast<std::uint64_t>(at) : 0);
          }
          for (std::uint64_t k = 0; k < cg; ++k) {
            const std::uint64_t ci = (co / og) * cg + k;
            const T w = filter[(co * cg + k) * k_cells + kp];
            if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bf16>) {
              const T x = inside ? in[(n * g.c + ci) * in_cells + cell] : T{};
              if constexpr (std::is_same_v<T, bf16>)
                acc_f = narrow_bf16(widen_bf16(acc_f) + widen_bf16(narrow_bf16(widen_bf16(x) * widen_bf16(w))));
              else
                acc_f = conv_mac(acc_f, x, w);
            } else {
              const std::int64_t x = inside ? in[(n * g.c + ci) * in_cells + cell] : q->input_zero_point;
              acc_q += (x - q->input_zero_point) * (std::int64_t{w} - q->filter_zero_points[0]);
            }
          }
        }
        if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bf16>) {
          result.push_back(acc_f);
        } else {
          const std::int64_t v = std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc_q),
                                                                               q->multipliers[0], q->shifts[0])} +
                                 q->output_zero_point;
          result.push_back(static_cast<T>(
              std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
        }
      }
  return result;
}

OO conv_nd_op(const ConvNdCase& g) {
  std::vector<GeneralPadding> padding;
  for (const auto& [b, e] : g.padding)
    padding.push_back({static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(e)});
  return OO::Conv{ti(1), ti(2), ti(3), ti(4), padding, g.strides, g.dilations, {}, g.groups};
}

template <typename T, typename B>
TensorMap conv_nd_map(const ConvNdCase& g, std::vector<T> in, std::vector<T> filter, std::vector<B> bias,
                      const ElementType& t, const ElementType& bt, std::vector<std::uint64_t> out_sizes = {}) {
  const auto with = [](std::vector<std::uint64_t> head, const std::vector<std::uint64_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return nd::Shape(head);
  };
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{with({g.n, g.c}, g.spatial)}), t,
                                               Buffer::from_vec(std::move(in))));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{with({g.o, g.c / g.groups}, g.kernel)}), t,
                                               Buffer::from_vec(std::move(filter))));
  const std::uint64_t bias_len = bias.size();
  map.inner.emplace(ti(3), plain<B>({bias_len}, bt, std::move(bias)));
  const nd::Shape out = out_sizes.empty() ? with({g.n, g.o}, g.out()) : nd::Shape(out_sizes);
  map.inner.emplace(ti(4), Tensor(TensorShape(UnlabeledShape{out}), t));
  return map;
}

const ConvNdCase CONV_ND_GEOMETRIES[] = {
    {"1-D, asymmetric padding, stride 2", 1, 2, 3, 1, {4}, {2}, {2}, {1}, {{0, 1}}},
    {"1-D, dilation 2", 2, 3, 3, 3, {7}, {3}, {1}, {2}, {{1, 0}}},
    {"2-D, padding keeps the sizes", 1, 3, 4, 1, {5, 5}, {3, 3}, {1, 1}, {1, 1}, {{1, 1}, {1, 1}}},
    {"2-D, groups 2, stride and negative padding", 2, 4, 4, 2, {6, 5}, {2, 3}, {2, 1}, {1, 1}, {{-1, 0}, {1, 2}}},
    {"3-D", 1, 2, 2, 1, {3, 4, 3}, {2, 2, 2}, {1, 2, 1}, {1, 1, 2}, {{0, 0}, {1, 0}, {1, 1}}},
};

TEST(ConvArm, EveryRankMatchesThePlainLoopBitForBit) {
  for (const ConvNdCase& g : CONV_ND_GEOMETRIES) {
    SCOPED_TRACE(g.name);
    const std::uint64_t in_len = g.n * g.c * nd_count(g.spatial), w_len = g.o * (g.c / g.groups) * nd_count(g.kernel);
    const auto run_float = [&]<typename T>(ElementType t) {
      const auto in = conv_values<T>(in_len, 31, -3, 3), w = conv_values<T>(w_len, 32, -3, 3),
                 b = conv_values<T>(g.o, 33, -3, 3);
      const std::vector<T> got =
          elements<T>(calculate_operator_option(conv_nd_op(g), TensorMapLookup(conv_nd_map<T, T>(g, in, w, b, t, t))));
      const std::vector<T> want = reference_conv_nd<T, T>(g, in, w, b, nullptr);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(T)));
    };
    run_float.template operator()<float>(ElementType(ElementKind::Float32));
    run_float.template operator()<bf16>(ElementType(ElementKind::Bfloat16));
    const ElementType it = ElementType::new_u8(120, 0.04), wt = ElementType::new_u8(131, 0.03),
                      ot = ElementType::new_u8(100, 0.2);
    const auto in = conv_values<std::uint8_t>(in_len, 34, 0, 255), w = conv_values<std::uint8_t>(w_len, 35, 0, 255);
    const auto b = conv_values<std::int32_t>(g.o, 36, -4000, 4000);
    TensorMap map = conv_nd_map<std::uint8_t, std::int32_t>(g, in, w, b, it, ElementType::unit_scale_i32());
    map.inner.at(ti(2)).element_type = wt;
    map.inner.at(ti(4)).element_type = ot;
    const std::vector<double> scales = wt.scales();
    const ConvRequantParams q =
        ConvRequantParams::create(scales, it.zero_point(), wt.zero_points(), ot.zero_point(), it.scale(), ot.scale());
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(conv_nd_op(g), TensorMapLookup(map))),
              (reference_conv_nd<std::uint8_t, std::int32_t>(g, in, w, b, &q)));
  }
}

TEST(ConvArm, TheFloatResultMustHaveTheOutputsSizes) {
  const ConvNdCase g{"", 1, 1, 8, 1, {5, 5}, {1, 1}, {1, 1}, {1, 1}, {{0, 0}, {0, 0}}};
  const ElementType f32(ElementKind::Float32), i8 = ElementType::new_i8(0, 1.0), i32 = ElementType::unit_scale_i32();
  EXPECT_EQ(outcome(conv_nd_op(g), conv_nd_map<float, float>(g, std::vector<float>(25), std::vector<float>(8),
                                                             std::vector<float>(8), f32, f32, {1, 8, 6, 6})),
            "error: output shape([1, 8, 5, 5]) is not equal to expected shape([1, 8, 6, 6])");
  // The quantized path does not compare.
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(
                                      conv_nd_op(g), TensorMapLookup(conv_nd_map<std::int8_t, std::int32_t>(
                                                         g, std::vector<std::int8_t>(25), std::vector<std::int8_t>(8),
                                                         std::vector<std::int32_t>(8), i8, i32, {1, 8, 6, 6}))))
                .size(),
            200u);
  ConvNdCase stride0 = g;
  stride0.strides = {1, 0};
  EXPECT_EQ(
      outcome(conv_nd_op(stride0), conv_nd_map<float, float>(stride0, std::vector<float>(25), std::vector<float>(8),
                                                             std::vector<float>(8), f32, f32, {1, 8, 5, 5})),
      "error: spatial axis 1: kernel(1), stride(0) and dilation(1) should be at least 1");
  ConvNdCase bad_groups = g;
  bad_groups.groups = 3;
  bad_groups.c = 3;
  EXPECT_EQ(outcome(conv_nd_op(bad_groups),
                    conv_nd_map<float, float>(bad_groups, std::vector<float>(75), std::vector<float>(8),
                                              std::vector<float>(8), f32, f32, {1, 8, 5, 5})),
            "error: output channels(8) should be a positive multiple of groups(3)");
  ConvNdCase short_pad = g;
  short_pad.padding = {{0, 0}};
  EXPECT_EQ(outcome(conv_nd_op(short_pad), conv_nd_map<float, float>(g, std::vector<float>(25), std::vector<float>(8),
                                                                     std::vector<float>(8), f32, f32))
                .substr(0, 38),
            "error: the length of padding should be");
  EXPECT_EQ(outcome(conv_nd_op(g), conv_nd_map<float, std::int32_t>(g, std::vector<float>(25), std::vector<float>(8),
                                                                    std::vector<std::int32_t>(8), f32, i32)),
            "panic: not implemented: (Float32, Float32, Int32 { quantization_info: QuantizationInfo { "
            "quantization_parameters: [QuantizationParameter { min: -2147483648.0, max: 2147483647.0 }], axes: [] } }, "
            "Float32)");
}

}  // namespace
}  // namespace halcyte
