// The operators on lowered activations against their plain counterparts
// run band by band on the unlowered data; the layouts are made with the
// tensor's own lowering routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "executor/ops/band/band_arms.hpp"
#include "executor/ops/band/band_assembly.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/depthwise.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/band/band_conv_op.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using L = AxisLabel;

// N, Ho, Co = 1, H, W, C with the last axis aligned to `align`.
LoweredActivationShape band_layout(std::uint64_t n, std::uint64_t bands, std::uint64_t h, std::uint64_t w,
                                   std::uint64_t c, std::uint64_t align) {
  return LoweredActivationShape{AxisSizeMap{{L::N, n}, {L::Ho, bands}, {L::Co, 1}, {L::H, h}, {L::W, w}, {L::C, c}}, 3,
                                align};
}

// An NHWC f32 tensor of these values, lowered to `layout`.
Tensor lowered_f32(const std::vector<float>& values, const LoweredActivationShape& layout) {
  Tensor t = Tensor::with_buffer(
      TensorShape(LabeledShape::nhwc(layout.batch(), layout.heights(), layout.width(), layout.channels())),
      ElementKind::Float32, Buffer::from_vec(values));
  t.lower_activation(layout);
  return t;
}

// Rows [band * h, (band + 1) * h) of batch n of an NHWC array of `rows` rows
// and `row` elements to a row.
template <typename T>
std::vector<T> rows_of(const std::vector<T>& nhwc, std::uint64_t rows, std::uint64_t row, std::uint64_t n,
                       std::uint64_t band, std::uint64_t h) {
  const auto begin = nhwc.begin() + static_cast<std::ptrdiff_t>((n * rows + band * h) * row);
  return {begin, begin + static_cast<std::ptrdiff_t>(h * row)};
}

std::vector<float> ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 23) - static_cast<float>(i % 7);
  return v;
}

TEST(BandAssembly, JoinsBandsInOrder) {
  // Bands of 3, 0 and 2 rows, width 4, 2 channels.
  std::vector<nd::Array<float>> bands;
  float next = 0;
  for (std::uint64_t rows : {3, 0, 2}) {
    std::vector<float> values(rows * 8);
    for (float& v : values) v = next++;
    bands.push_back(nd::Array<float>::from_vec(nd::Shape{rows, 4, 2}, values));
  }
  const nd::Array<float> joined = concatenate_row_bands(std::move(bands));
  EXPECT_EQ(joined.shape(), (nd::Shape{1, 5, 4, 2}));
  std::vector<float> expected(40);
  std::iota(expected.begin(), expected.end(), 0.0f);
  EXPECT_EQ(joined.to_vec(), expected);

  EXPECT_ERROR_CHAIN(concatenate_row_bands(std::vector<nd::Array<float>>{}), "band join: nothing to join");
  std::vector<nd::Array<float>> unfilled;
  unfilled.push_back(nd::Array<float>::zeros(nd::Shape{2, 4, 2}));
  unfilled.push_back(nd::Array<float>::zeros(nd::Shape{0, 0, 0}));
  EXPECT_ERROR_CHAIN(concatenate_row_bands(std::move(unfilled)),
                     "band join: part 1 of sizes [0, 0, 0] does not join parts of sizes [2, 4, 2]");
  EXPECT_ERROR_CHAIN(assemble_band_results(WindowSlots<float>{}, ElementKind::Float32, band_layout(1, 1, 1, 1, 1, 4)),
                     "batch stacking: nothing to join");
  WindowSlots<float> uneven(2);
  uneven[0].push_back(nd::Array<float>::zeros(nd::Shape{2, 4, 2}));
  uneven[1].push_back(nd::Array<float>::zeros(nd::Shape{1, 4, 2}));
  EXPECT_ERROR_CHAIN(assemble_band_results(std::move(uneven), ElementKind::Float32, band_layout(2, 1, 2, 4, 2, 4)),
                     "batch stacking: part 1 of sizes [1, 1, 4, 2] does not join parts of sizes [1, 2, 4, 2]");
}

TEST(LowLevelMaxPool2dArm, PoolsEveryBandOnItsOwn) {
  // Two batch elements of two bands of 3 rows; width 4; 2 channels aligned to
  // 4. Kernel 2 x 2, stride 1, padding (1, 1): each band gives 2 rows of 5.
  const std::uint64_t N = 2, B = 2, H = 3, W = 4, C = 2;
  const std::vector<float> values = ramp(N * B * H * W * C, -90.0f, 1.5f);  // all negative
  const LoweredActivationShape in = band_layout(N, B, H, W, C, 4);
  const LoweredActivationShape out = band_layout(N, B, 2, 5, C, 4);
  // Reference: each band padded with zeros, then pooled.
  std::vector<float> reference;
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t b = 0; b < B; ++b) {
      const std::vector<float> band = rows_of(values, B * H, W * C, n, b, H);
      const auto at = [&](std::uint64_t y, std::uint64_t x, std::uint64_t c) {
        return x == 0 || x == W + 1 ? 0.0f : band[(y * W + x - 1) * C + c];
      };
      for (std::uint64_t y = 0; y < 2; ++y)
        for (std::uint64_t x = 0; x < 5; ++x)
          for (std::uint64_t c = 0; c < C; ++c)
            reference.push_back(std::max({at(y, x, c), at(y, x + 1, c), at(y + 1, x, c), at(y + 1, x + 1, c)}));
    }
  TensorMap map;
  map.inner.emplace(ti(1), lowered_f32(values, in));
  map.inner.emplace(ti(2), Tensor(TensorShape(out), ElementKind::Float32));
  OO::LowLevelMaxPool2d op;
  op.input = ti(1);
  op.output = ti(2);
  op.original_filter_shape = LabeledShape::nhwc(1, 2, 2, 1);
  op.horizontal_padding = {1, 1};
  op.stride = HeightWidth::ones();
  op.dilation = HeightWidth::ones();
  const Buffer got = calculate_operator_option(op, TensorMapLookup(map));
  EXPECT_EQ(elements<float>(got), elements<float>(lowered_f32(reference, out).buffer));

  map.inner.emplace(ti(3), Tensor(TensorShape(out), ElementType::new_i8(0, 1.0)));
  op.output = ti(3);
  EXPECT_EQ(outcome(op, map), "panic: not implemented: LowLevelMaxPool2d");
  op.output = ti(2);
  op.original_filter_shape = LabeledShape{AxisSizeMap{{L::H, 2}}};
  EXPECT_EQ(outcome(op, map), "error: axis W does not exist.");
}

TEST(LowLevelMaxPool2dArm, QuantizedPadsWithTheZeroPointAndKeepsCodes) {
  // One band, one row, 2 columns of codes below the zero point 10; padding
  // (1, 0) and a 1 x 2 kernel: the first output sees the padding.
  const LoweredActivationShape in = band_layout(1, 1, 1, 2, 1, 4);
  const LoweredActivationShape out = band_layout(1, 1, 1, 2, 1, 4);
  Tensor input = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 1, 2, 1)), ElementType::new_u8(10, 0.5),
                                     Buffer::from_vec(std::vector<std::uint8_t>{3, 7}));
  input.lower_activation(in);
  // The output's other parameters do not rescale the codes.
  const Tensor output(TensorShape(out), ElementType::new_u8(200, 4.0));
  const Buffer got =
      calculate_low_level_max_pool2d<std::uint8_t>(10, input, output, 1, 0, window_2d({1, 2}, {1, 1}, {1, 1}));
  // The lowering fills the alignment cells with the output's zero point.
  EXPECT_EQ(elements<std::uint8_t>(got), (std::vector<std::uint8_t>{10, 200, 200, 200, 7, 200, 200, 200}));
}

// The one-pass max pooling against the band frame it stands in for, on the
// same tensors: bit for bit, for every element type, over inner orders,
// channel repartitions, alignment cells, paddings, strides and dilations.
struct PoolLayout {
  const char* name;
  std::uint64_t n, bands, h, w;
  std::uint64_t in_co, in_c;
  AxisMap in_order;
  std::uint64_t in_align;
  std::uint64_t out_co, out_c;
  AxisMap out_order;
  std::uint64_t out_align;
  HeightWidth kernel, stride, dilation;
  std::uint64_t left, right;
  // Output rows beyond the pooled ones: the band frame shifts the bands
  // there, which only it does.
  std::uint64_t extra_rows = 0;
};

LoweredActivationShape pool_layout(std::uint64_t n, std::uint64_t bands, std::uint64_t co, std::uint64_t h,
                                   std::uint64_t w, std::uint64_t c, const AxisMap& order, std::uint64_t align) {
  AxisSizeMap map{{L::N, n}, {L::Ho, bands}, {L::Co, co}};
  for (const AxisLabel label : order) map.insert(label, label == L::H ? h : label == L::W ? w : c);
  return LoweredActivationShape{map, 3, align};
}

// Stored values: NaNs, both zeros, ties and negatives among the floats.
template <typename T>
T pool_value(std::uint64_t i) {
  static constexpr float FLOATS[] = {
      1.5f,   std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, -2.0f, 1.5f, -0.0f, 3.0f,
      -7.25f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  const float f = FLOATS[(i * 7 + i / 5) % std::size(FLOATS)];
  if constexpr (std::is_same_v<T, float>)
    return f;
  else if constexpr (std::is_same_v<T, bf16>)
    return bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16)};
  else
    return static_cast<T>(static_cast<std::uint8_t>(i * 37 + i / 3));
}

template <typename T>
void check_one_pass_pooling(const PoolLayout& c, const ElementType& in_type, const ElementType& out_type, T pad) {
  const std::uint64_t channels = c.in_co * c.in_c;
  const std::uint64_t oh = (c.h - c.dilation.height * (c.kernel.height - 1) - 1) / c.stride.height + 1;
  const std::uint64_t padded = c.w + c.left + c.right;
  const std::uint64_t ow = (padded - c.dilation.width * (c.kernel.width - 1) - 1) / c.stride.width + 1;
  std::vector<T> values(c.n * c.bands * c.h * c.w * channels);
  for (std::uint64_t i = 0; i < values.size(); ++i) values[i] = pool_value<T>(i);
  Tensor input = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(c.n, c.bands * c.h, c.w, channels)), in_type,
                                     Buffer::from_vec(values));
  input.lower_activation(pool_layout(c.n, c.bands, c.in_co, c.h, c.w, c.in_c, c.in_order, c.in_align));
  const LoweredActivationShape out =
      pool_layout(c.n, c.bands, c.out_co, oh + c.extra_rows, ow, c.out_c, c.out_order, c.out_align);
  const Tensor output(TensorShape(out), out_type);
  const auto bytes = [](const Buffer& b) {
    const std::span<const std::byte> s = b.as_bytes();
    return std::vector<std::byte>(s.begin(), s.end());
  };
  const Buffer general = apply_band_operation(pad, input, c.left, c.right, out_type, out,
                                              MaxPoolWindow{window_2d(c.kernel, c.stride, c.dilation)})
                             .buffer;
  EXPECT_EQ(bytes(calculate_low_level_max_pool2d(pad, input, output, c.left, c.right,
                                                 window_2d(c.kernel, c.stride, c.dilation))),
            bytes(general));
  EXPECT_EQ(
      pool_bands_directly(pad, input, output, c.left, c.right, window_2d(c.kernel, c.stride, c.dilation)).has_value(),
      c.extra_rows == 0);
}

TEST(LowLevelMaxPool2dArm, OnePassMatchesTheBandFrame) {
  const AxisMap HWC{L::H, L::W, L::C}, HCW{L::H, L::C, L::W}, WHC{L::W, L::H, L::C}, CHW{L::C, L::H, L::W};
  const HeightWidth one = HeightWidth::ones();
  const PoolLayout cases[] = {
      {"H W C, 2 x 2 stride 2", 1, 1, 4, 6, 1, 5, HWC, 8, 1, 5, HWC, 8, {2, 2}, {2, 2}, one, 0, 0},
      {"batches, bands, padding (1, 2), 3 x 3", 2, 3, 3, 4, 2, 3, HWC, 4, 2, 3, HWC, 4, {3, 3}, one, one, 1, 2},
      {"channel partitions 2 x 3 into 3 x 2", 1, 2, 4, 4, 2, 3, HWC, 4, 3, 2, HWC, 8, {2, 2}, one, one, 1, 0},
      {"into the simple layout H C W", 2, 2, 4, 5, 1, 3, HWC, 4, 1, 3, HCW, 8, {2, 2}, {2, 1}, one, 0, 1},
      {"from H C W", 1, 2, 4, 5, 2, 2, HCW, 8, 1, 4, HWC, 4, {2, 3}, {1, 2}, one, 2, 0},
      {"W H C into C H W", 1, 3, 5, 3, 1, 4, WHC, 1, 2, 2, CHW, 4, {3, 2}, one, one, 1, 1},
      {"dilation 2 reads adjacent rows", 1, 2, 7, 6, 1, 3, HWC, 4, 1, 3, HWC, 4, {3, 3}, one, {2, 2}, 0, 0},
      {"stride 3 x 2, padding (2, 0)", 1, 1, 7, 5, 1, 6, HWC, 4, 2, 3, HWC, 8, {2, 3}, {3, 2}, one, 2, 0},
      {"1 x 1 copies", 1, 4, 2, 3, 1, 2, HWC, 4, 1, 2, HWC, 4, one, one, one, 0, 0},
      {"output rows beyond the pooled ones", 1, 2, 4, 4, 1, 3, HWC, 4, 1, 3, HWC, 4, {2, 2}, {2, 2}, one, 0, 0, 1},
      // Past every vector width's unrolled block of bytes, with tails.
      {"many channels: vector lanes and tails", 1, 2, 4, 5, 1, 170, HWC, 8, 1, 170, HWC, 4, {2, 2}, {2, 2}, one, 1, 0},
      {"many channels in two partitions", 1, 1, 3, 4, 2, 85, HWC, 4, 2, 85, HWC, 8, {3, 3}, one, one, 1, 1},
      // Its pointers are held by the budget, not by a cap of its own.
      {"a window of 2^17 elements", 1, 1, 2, 65537, 1, 2, HWC, 4, 1, 2, HWC, 4, {2, 65537}, one, one, 0, 0},
  };
  for_each_kernel_run([&] {
    for (const PoolLayout& c : cases) {
      SCOPED_TRACE(c.name);
      {
        SCOPED_TRACE("f32");
        check_one_pass_pooling<float>(c, ElementKind::Float32, ElementKind::Float32, 0.0f);
      }
      {
        SCOPED_TRACE("bf16");
        check_one_pass_pooling<bf16>(c, ElementKind::Bfloat16, ElementKind::Bfloat16, bf16{});
      }
      {
        // The output's zero point fills the alignment cells of the layouts
        // other than the simple one.
        SCOPED_TRACE("u8");
        check_one_pass_pooling<std::uint8_t>(c, ElementType::new_u8(10, 0.5), ElementType::new_u8(200, 4.0), 10);
      }
      {
        SCOPED_TRACE("i8");
        check_one_pass_pooling<std::int8_t>(c, ElementType::new_i8(-5, 0.5), ElementType::new_i8(7, 1.0), -5);
      }
    }
  });
}

TEST(LowLevelMaxPool2dArm, OnePassKeepsTheBandFrameErrors) {
  const LoweredActivationShape in = band_layout(1, 2, 3, 2, 4, 4);
  const Tensor input = lowered_f32(ramp(48, -1.0f, 0.5f), in);
  const Tensor output(TensorShape(band_layout(1, 2, 2, 1, 4, 4)), ElementKind::Float32);
  const Tensor labeled = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 6, 2, 4)), ElementKind::Float32,
                                             Buffer::from_vec(ramp(48, -1.0f, 0.5f)));
  const Tensor empty = Tensor::with_buffer(TensorShape(band_layout(0, 2, 3, 2, 4, 4)), ElementKind::Float32,
                                           Buffer::from_vec(std::vector<float>{}));
  const Tensor empty_output(TensorShape(band_layout(0, 2, 2, 1, 4, 4)), ElementKind::Float32);
  struct Case {
    const char* name;
    const Tensor& input;
    HeightWidth kernel;
  };
  const Case cases[] = {
      {"a window wider than the padded band", input, {2, 3}},
      {"a kernel of 0", input, {0, 2}},
      {"a labeled input", labeled, {2, 2}},
      {"no batch elements", empty, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor& out = &c.input == &empty ? empty_output : output;
    const std::string general = call_outcome([&] {
      (void)apply_band_operation(0.0f, c.input, 0, 0, ElementKind::Float32, out.shape.as_lowered_activation(),
                                 MaxPoolWindow{window_2d(c.kernel, {1, 1}, {1, 1})});
    });
    EXPECT_TRUE(general.starts_with("error: ")) << general;
    EXPECT_EQ(call_outcome([&] {
                (void)calculate_low_level_max_pool2d(0.0f, c.input, out, 0, 0, window_2d(c.kernel, {1, 1}, {1, 1}));
              }),
              general);
  }
  // An input of another element type than the form's: the typed view's
  // error, which the one-pass form raises itself.
  const Tensor output_u8(output.shape, ElementType::new_u8(0, 1.0));
  const std::string view_error = call_outcome([&] {
    (void)apply_band_operation<std::uint8_t>(0, input, 0, 0, output_u8.element_type,
                                             output.shape.as_lowered_activation(),
                                             MaxPoolWindow{window_2d({2, 2}, {1, 1}, {1, 1})});
  });
  EXPECT_TRUE(view_error.starts_with("error: ")) << view_error;
  EXPECT_EQ(call_outcome([&] {
              (void)pool_bands_directly<std::uint8_t>(0, input, output_u8, 0, 0, window_2d({2, 2}, {1, 1}, {1, 1}));
            }),
            view_error);
}

LoweredBiasShape conv_bias_layout(std::uint64_t groups = 1, std::uint64_t channels = 4) {
  LoweredBiasShape t;
  t.axis_size_map = {{L::Ho, 1}, {L::Go, groups}, {L::Wo, 1}, {L::W, 1}, {L::H, 1}, {L::C, channels}};
  t.original_width = channels;
  t.original_group = groups;
  return t;
}

// The element types of one convolution: input, filter, bias, output. The
// quantized ones carry zero points that the padding and sums must respect.
struct ConvTypes {
  ElementType input, filter, bias, output;
};

template <typename T>
ConvTypes conv_types() {
  if constexpr (std::is_same_v<T, float>)
    return {ElementKind::Float32, ElementKind::Float32, ElementKind::Float32, ElementKind::Float32};
  else if constexpr (std::is_same_v<T, bf16>)
    return {ElementKind::Bfloat16, ElementKind::Bfloat16, ElementKind::Bfloat16, ElementKind::Bfloat16};
  else
    return {ElementType::new_i8(-3, 0.5), ElementType::new_i8(0, 0.25), ElementType::new_i32(0.125),
            ElementType::new_i8(2, 1.5)};
}

// A float ramp as stored values of T (quantized: small codes, so that no sum
// leaves 32 bits).
template <typename T>
std::vector<T> stored(const std::vector<float>& values) {
  std::vector<T> out;
  for (const float v : values) {
    if constexpr (std::is_same_v<T, float>)
      out.push_back(v);
    else if constexpr (std::is_same_v<T, bf16>)
      out.push_back(narrow_bf16(v));
    else
      out.push_back(static_cast<T>(std::clamp(std::lround(v * 4.0f), -128L, 127L)));
  }
  return out;
}

// The bias element of T's convolutions.
template <typename T>
using BiasOf = std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, bf16>, T, std::int32_t>;

template <typename T>
std::vector<BiasOf<T>> stored_bias(const std::vector<float>& values) {
  if constexpr (std::is_same_v<BiasOf<T>, std::int32_t>) {
    std::vector<std::int32_t> out;
    for (const float v : values) out.push_back(static_cast<std::int32_t>(std::lround(v * 8.0f)));
    return out;
  } else {
    return stored<T>(values);
  }
}

// An NHWC tensor of these values (or another labeled shape of as many),
// lowered to `layout`.
template <typename T>
Tensor lowered_as(const std::vector<T>& values, const ElementType& type, const LoweredActivationShape& layout,
                  const LabeledShape& plain) {
  Tensor t = Tensor::with_buffer(TensorShape(plain), type, Buffer::from_vec(values));
  t.lower_activation(layout);
  return t;
}

// NHWC filter values in the NCHW order the filter lowering reads.
template <typename T>
std::vector<T> nchw_of(const std::vector<T>& nhwc, std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  std::vector<T> out(nhwc.size());
  for (std::uint64_t o = 0; o < n; ++o)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x)
        for (std::uint64_t k = 0; k < c; ++k) out[((o * c + k) * h + y) * w + x] = nhwc[((o * h + y) * w + x) * c + k];
  return out;
}

// The plain operator over one band: Conv2d (groups as given) or
// DepthwiseConv2d, in T's float or quantized form.
template <typename T>
Buffer plain_band(bool depthwise, const Tensor& band, const Tensor& filter, const Tensor& bias, const Tensor& out,
                  const Padding& padding, std::uint64_t groups) {
  constexpr bool FLOAT = std::is_same_v<T, float> || std::is_same_v<T, bf16>;
  if (depthwise) {
    if constexpr (FLOAT)
      return calculate_depthwise_conv2d<T>(band, filter, bias, out, padding, ConvWindow{});
    else
      return compute_depthwise_conv2d<T>(band, filter, bias, out, padding, ConvWindow{});
  }
  if constexpr (FLOAT)
    return calculate_conv2d<T>(band, filter, bias, out, padding, Conv2dGeometry{{}, groups});
  else
    return compute_conv2d<T>(band, filter, bias, out, padding, Conv2dGeometry{{}, groups});
}

struct BandConvCase {
  const char* name;
  std::uint64_t n, bands, h, w, left, right, align;
};

// LowLevelConv2d with the 4 x 3 x 2 x 2 filter against Conv2d run band by
// band, through both tensor containers and both convolution paths.
template <typename T>
void check_band_conv(const BandConvCase& c) {
  const ConvTypes types = conv_types<T>();
  const std::vector<T> filter_nhwc = stored<T>(ramp(48, -2.0f, 0.25f));
  const std::vector<BiasOf<T>> bias = stored_bias<T>({0.5f, -1.0f, 0.0f, 2.0f});
  Tensor filter = Tensor::with_buffer(TensorShape(LabeledShape::nchw(4, 3, 2, 2)), types.filter,
                                      Buffer::from_vec(nchw_of(filter_nhwc, 4, 2, 2, 3)));
  filter.lower_filter(shape_fixtures::lowered_filter_4x3x2x2());
  Tensor lowered_bias = plain<BiasOf<T>>({4}, types.bias, bias);
  lowered_bias.lower_bias(conv_bias_layout());
  const Tensor plain_filter =
      Tensor::with_buffer(TensorShape(LabeledShape::nhwc(4, 2, 2, 3)), types.filter, Buffer::from_vec(filter_nhwc));
  const Tensor plain_bias =
      Tensor::with_buffer(TensorShape(LabeledShape{AxisSizeMap{{L::W, 4}}}), types.bias, Buffer::from_vec(bias));

  const LoweredActivationShape in = band_layout(c.n, c.bands, c.h, c.w, 3, c.align);
  const std::uint64_t oh = c.h - 1, ow = c.w + c.left + c.right - 1;
  const LoweredActivationShape out = band_layout(c.n, c.bands, oh, ow, 4, c.align);
  const std::vector<T> values = stored<T>(ramp(c.n * c.bands * c.h * c.w * 3, -3.0f, 0.5f));
  std::vector<T> reference;
  for (std::uint64_t n = 0; n < c.n; ++n)
    for (std::uint64_t b = 0; b < c.bands; ++b) {
      const Tensor band = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, c.h, c.w, 3)), types.input,
                                              Buffer::from_vec(rows_of(values, c.bands * c.h, c.w * 3, n, b, c.h)));
      const Tensor band_out(TensorShape(LabeledShape::nhwc(1, oh, ow, 4)), types.output);
      const std::vector<T> rows = elements<T>(
          plain_band<T>(false, band, plain_filter, plain_bias, band_out, Padding{0, c.left, 0, c.right}, 1));
      reference.insert(reference.end(), rows.begin(), rows.end());
    }
  const auto op = band_conv_op<OO::LowLevelConv2d>(c.left, c.right, LabeledShape::nhwc(4, 2, 2, 3));
  TensorMap map;
  map.inner.emplace(ti(1), lowered_as(values, types.input, in, LabeledShape::nhwc(c.n, c.bands * c.h, c.w, 3)));
  map.inner.emplace(ti(2), filter.clone());
  map.inner.emplace(ti(3), lowered_bias.clone());
  map.inner.emplace(ti(4), Tensor(TensorShape(out), types.output));
  const std::vector<T> expected =
      elements<T>(lowered_as(reference, types.output, out, LabeledShape::nhwc(c.n, c.bands * oh, ow, 4)).buffer);
  const auto bits = [](const std::vector<T>& v) {
    std::vector<std::uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  EXPECT_EQ(bits(elements<T>(calculate_operator_option(op, TensorMapLookup(map)))), bits(expected));
  {
    SCOPED_TRACE("plain kernels");
    const KernelPathScope plain_path(KernelPath::Plain);
    EXPECT_EQ(bits(elements<T>(calculate_operator_option(op, TensorMapLookup(map)))), bits(expected));
  }
  // The primitive executor's container gives the same.
  TensorHashMap hashed;
  for (const auto& [index, tensor] : map.inner) hashed.emplace(index, tensor.clone());
  EXPECT_EQ(bits(elements<T>(calculate_operator_option(op, TensorHashMapLookup(hashed)))), bits(expected));
}

TEST(LowLevelConv2dArm, MatchesConv2dBandByBand) {
  const BandConvCase cases[] = {
      {"one band", 1, 1, 4, 5, 0, 0, 4},
      {"eight bands", 1, 8, 3, 4, 1, 1, 4},
      {"two batches", 2, 3, 2, 3, 2, 0, 8},
      {"right padding only", 1, 2, 5, 2, 0, 3, 4},
  };
  for (const BandConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("f32");
      check_band_conv<float>(c);
    }
    {
      SCOPED_TRACE("bf16");
      check_band_conv<bf16>(c);
    }
    {
      SCOPED_TRACE("i8");
      check_band_conv<std::int8_t>(c);
    }
  }
}

// Two groups on a Go axis: the band's channels are Go-major, each group's two
// output channels read only its own two input channels, and the output's Go
// is folded into its channel partitions.
TEST(LowLevelConv2dArm, GroupPartitionsOverAGoAxis) {
  const ConvTypes types = conv_types<std::int8_t>();
  // The folded output is checked as a real layout: its partitions fill the
  // configured slices, and its last axis is aligned to the MAC width.
  const std::uint64_t B = global_config().num_slices / 2;
  const std::uint64_t H = 3, W = 4, left = 1, right = 0, oh = H - 1, ow = W + left + right - 1;
  // [4, 2, 2, 2]: filters 0, 1 of group 0, filters 2, 3 of group 1.
  const std::vector<std::int8_t> filter_nhwc = stored<std::int8_t>(ramp(32, -1.0f, 0.25f));
  LoweredFilterShape grouped = shape_fixtures::lowered_filter_4x3x2x2();
  grouped.axis_size_map = {{L::Ho, 1}, {L::Go, 2}, {L::Co, 1}, {L::No, 1}, {L::Wo, 1}, {L::W, 16}};
  grouped.dpe_slice_channel_inner = 2;
  grouped.original_groups = 2;
  Tensor filter = Tensor::with_buffer(TensorShape(LabeledShape::nchw(4, 2, 2, 2)), types.filter,
                                      Buffer::from_vec(nchw_of(filter_nhwc, 4, 2, 2, 2)));
  filter.lower_filter(grouped);
  const std::vector<std::int32_t> bias{3, -2, 0, 5};
  Tensor lowered_bias = plain<std::int32_t>({4}, types.bias, bias);
  lowered_bias.lower_bias(conv_bias_layout(2, 2));
  const Tensor plain_filter =
      Tensor::with_buffer(TensorShape(LabeledShape::nhwc(4, 2, 2, 2)), types.filter, Buffer::from_vec(filter_nhwc));
  const Tensor plain_bias =
      Tensor::with_buffer(TensorShape(LabeledShape{AxisSizeMap{{L::W, 4}}}), types.bias, Buffer::from_vec(bias));

  // Channel g * 2 + c of the plain activations is (G g, C c).
  const auto grouped_layout = [B](std::uint64_t h, std::uint64_t w, std::uint64_t align) {
    return LoweredActivationShape{
        AxisSizeMap{{L::N, 1}, {L::Ho, B}, {L::Go, 2}, {L::Co, 1}, {L::H, h}, {L::W, w}, {L::C, 2}}, 4, align};
  };
  const auto nhwgc = [](std::uint64_t rows, std::uint64_t w) {
    return LabeledShape{AxisSizeMap{{L::N, 1}, {L::H, rows}, {L::W, w}, {L::G, 2}, {L::C, 2}}};
  };
  const std::vector<std::int8_t> values = stored<std::int8_t>(ramp(B * H * W * 4, -2.0f, 0.25f));
  std::vector<std::int8_t> reference;
  for (std::uint64_t b = 0; b < B; ++b) {
    const Tensor band = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, H, W, 4)), types.input,
                                            Buffer::from_vec(rows_of(values, B * H, W * 4, 0, b, H)));
    const Tensor band_out(TensorShape(LabeledShape::nhwc(1, oh, ow, 4)), types.output);
    const std::vector<std::int8_t> rows = elements<std::int8_t>(
        plain_band<std::int8_t>(false, band, plain_filter, plain_bias, band_out, Padding{0, left, 0, right}, 2));
    reference.insert(reference.end(), rows.begin(), rows.end());
  }
  const LoweredActivationShape out = grouped_layout(oh, ow, global_config().mac_width);
  TensorMap map;
  map.inner.emplace(ti(1), lowered_as(values, types.input, grouped_layout(H, W, 4), nhwgc(B * H, W)));
  map.inner.emplace(ti(2), std::move(filter));
  map.inner.emplace(ti(3), std::move(lowered_bias));
  map.inner.emplace(ti(4), Tensor(TensorShape(out), types.output));
  const auto op = band_conv_op<OO::LowLevelConv2d>(left, right, LabeledShape::nhwc(4, 2, 2, 2));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(op, TensorMapLookup(map))),
            elements<std::int8_t>(lowered_as(reference, types.output, out, nhwgc(B * oh, ow)).buffer));
}

// Eight bands, of which only band 5 overflows its accumulator: the one error
// comes back, the other bands' work ends.
TEST(LowLevelConv2dArm, AFailingBandAmongManyReportsOneError) {
  const std::int32_t near_top = std::numeric_limits<std::int32_t>::max() - 10;
  Tensor filter = Tensor::with_buffer(TensorShape(LabeledShape::nchw(4, 3, 2, 2)), ElementType::new_i8(0, 1.0),
                                      Buffer::from_vec(std::vector<std::int8_t>(48, 1)));
  filter.lower_filter(shape_fixtures::lowered_filter_4x3x2x2());
  Tensor bias = plain<std::int32_t>({4}, ElementType::new_i32(1.0), {near_top, 0, 0, 0});
  bias.lower_bias(conv_bias_layout());
  const LoweredActivationShape in = band_layout(1, 8, 2, 2, 3, 4);
  std::vector<std::int8_t> values(8 * 2 * 2 * 3, 0);
  std::fill(values.begin() + 5 * 12, values.begin() + 6 * 12, std::int8_t{100});
  Tensor input = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 16, 2, 3)), ElementType::new_i8(0, 1.0),
                                     Buffer::from_vec(values));
  input.lower_activation(in);
  TensorMap map;
  map.inner.emplace(ti(1), std::move(input));
  map.inner.emplace(ti(2), std::move(filter));
  map.inner.emplace(ti(3), std::move(bias));
  map.inner.emplace(ti(4), Tensor(TensorShape(band_layout(1, 8, 1, 1, 4, 4)), ElementType::new_i8(0, 1.0)));
  const auto op = band_conv_op<OO::LowLevelConv2d>(0, 0, LabeledShape::nhwc(4, 2, 2, 3));
  EXPECT_EQ(outcome(op, map), "error: overflow occurred during accumulation, bias: " + std::to_string(near_top));
  // Without the loud band every band computes.
  std::vector<std::int8_t> quiet(values.size(), 0);
  Tensor calm = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 16, 2, 3)), ElementType::new_i8(0, 1.0),
                                    Buffer::from_vec(quiet));
  calm.lower_activation(in);
  map.inner.at(ti(1)) = std::move(calm);
  EXPECT_EQ(calculate_operator_option(op, TensorMapLookup(map)).size(), 8u * 4u);
}

// A depthwise filter of 4 channels, 2 x 2: one block of 4 entries per
// channel, two channels to a partition.
LoweredFilterShape depthwise_filter_layout() {
  LoweredFilterShape t = shape_fixtures::lowered_filter_4x3x2x2();
  t.axis_size_map = {{L::Ho, 1}, {L::Go, 1}, {L::Co, 2}, {L::No, 1}, {L::Wo, 1}, {L::W, 16}};
  t.dpe_slice_channel_inner = 1;
  return t;
}

template <typename T>
void check_band_depthwise() {
  const ConvTypes types = conv_types<T>();
  // Kernels [2, 2, 4] (kh, kw, channel) and the same as an NCHW filter N 4, C 1.
  const std::vector<T> kernels = stored<T>(ramp(16, -1.0f, 0.5f));
  std::vector<T> nchw(16);
  for (std::uint64_t c = 0; c < 4; ++c)
    for (std::uint64_t y = 0; y < 2; ++y)
      for (std::uint64_t x = 0; x < 2; ++x) nchw[(c * 2 + y) * 2 + x] = kernels[(y * 2 + x) * 4 + c];
  Tensor filter =
      Tensor::with_buffer(TensorShape(LabeledShape::nchw(4, 1, 2, 2)), types.filter, Buffer::from_vec(nchw));
  filter.lower_filter(depthwise_filter_layout());
  const std::vector<BiasOf<T>> bias = stored_bias<T>({1.0f, 0.0f, -0.5f, 2.0f});
  Tensor lowered_bias = plain<BiasOf<T>>({4}, types.bias, bias);
  lowered_bias.lower_bias(conv_bias_layout());
  // The plain operator's filter: C, H, W, N with C = 1.
  const Tensor plain_filter =
      Tensor::with_buffer(TensorShape(labeled_shape_4d_chwn(1, 2, 2, 4)), types.filter, Buffer::from_vec(kernels));
  const Tensor plain_bias =
      Tensor::with_buffer(TensorShape(LabeledShape{AxisSizeMap{{L::W, 4}}}), types.bias, Buffer::from_vec(bias));
  const std::uint64_t N = 2, B = 3, H = 3, W = 4, left = 1, right = 1;
  const std::uint64_t oh = H - 1, ow = W + left + right - 1;
  const std::vector<T> values = stored<T>(ramp(N * B * H * W * 4, -2.0f, 0.75f));
  std::vector<T> reference;
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t b = 0; b < B; ++b) {
      const Tensor band = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, H, W, 4)), types.input,
                                              Buffer::from_vec(rows_of(values, B * H, W * 4, n, b, H)));
      const Tensor band_out(TensorShape(LabeledShape::nhwc(1, oh, ow, 4)), types.output);
      const std::vector<T> rows =
          elements<T>(plain_band<T>(true, band, plain_filter, plain_bias, band_out, Padding{0, left, 0, right}, 1));
      reference.insert(reference.end(), rows.begin(), rows.end());
    }
  const LoweredActivationShape in = band_layout(N, B, H, W, 4, 8);
  const LoweredActivationShape out = band_layout(N, B, oh, ow, 4, 8);
  TensorMap map;
  map.inner.emplace(ti(1), lowered_as(values, types.input, in, LabeledShape::nhwc(N, B * H, W, 4)));
  map.inner.emplace(ti(2), std::move(filter));
  map.inner.emplace(ti(3), std::move(lowered_bias));
  map.inner.emplace(ti(4), Tensor(TensorShape(out), types.output));
  const auto op = band_conv_op<OO::LowLevelDepthwiseConv2d>(left, right, LabeledShape::nhwc(4, 2, 2, 1));
  EXPECT_EQ(elements<T>(calculate_operator_option(op, TensorMapLookup(map))),
            elements<T>(lowered_as(reference, types.output, out, LabeledShape::nhwc(N, B * oh, ow, 4)).buffer));
}

TEST(LowLevelDepthwiseConv2dArm, MatchesDepthwiseConv2dBandByBand) {
  {
    SCOPED_TRACE("f32");
    check_band_depthwise<float>();
  }
  {
    // Padded with the input's zero point, requantized per band.
    SCOPED_TRACE("i8");
    check_band_depthwise<std::int8_t>();
  }
}

TEST(LowLevelConv2dArm, RefusalsAndErrors) {
  TensorMap map;
  const LoweredActivationShape in = band_layout(1, 1, 2, 2, 3, 4);
  map.inner.emplace(ti(1), lowered_f32(std::vector<float>(12, 1.0f), in));
  map.inner.emplace(ti(2), plain<float>({4}, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(3), plain<float>({4}, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(4), Tensor(TensorShape(band_layout(1, 1, 1, 1, 4, 4)), ElementKind::Float32));
  map.inner.emplace(ti(5), Tensor(TensorShape(band_layout(1, 1, 1, 1, 4, 4)), ElementType::new_i8(0, 1.0)));
  OO::LowLevelConv2d op;
  op.input = ti(1);
  op.filter = ti(2);
  op.bias = ti(3);
  op.output = ti(4);
  op.original_filter_shape = LabeledShape::nhwc(4, 2, 2, 3);
  EXPECT_TRUE(outcome(op, map).ends_with(") should be a lowered filter."));
  op.output = ti(5);
  EXPECT_EQ(outcome(op, map), "panic: not implemented: LowLevelConv2d");
  OO::LowLevelDepthwiseConv2d depthwise;
  depthwise.input = ti(1);
  depthwise.filter = ti(2);
  depthwise.bias = ti(3);
  depthwise.output = ti(5);
  EXPECT_EQ(outcome(depthwise, map), "panic: not implemented: LowLevelDepthwiseConv2d");
  depthwise.output = ti(9);
  EXPECT_EQ(outcome(depthwise, map), "error: no tensor exists for 9");
}

// A convolution, a depthwise convolution and a band-frame max pooling (an
// output row past the pooled ones) over 4 columns, as tensors 1 to 9.
TensorMap padding_fixture() {
  TensorMap map;
  Tensor filter = Tensor::with_buffer(TensorShape(LabeledShape::nchw(4, 3, 2, 2)), ElementKind::Float32,
                                      Buffer::from_vec(ramp(48, -2.0f, 0.25f)));
  filter.lower_filter(shape_fixtures::lowered_filter_4x3x2x2());
  Tensor kernels = Tensor::with_buffer(TensorShape(LabeledShape::nchw(4, 1, 2, 2)), ElementKind::Float32,
                                       Buffer::from_vec(ramp(16, -1.0f, 0.5f)));
  kernels.lower_filter(depthwise_filter_layout());
  Tensor bias = plain<float>({4}, ElementKind::Float32, {0.5f, -1.0f, 0.0f, 2.0f});
  bias.lower_bias(conv_bias_layout());
  map.inner.emplace(ti(1), lowered_f32(ramp(2 * 3 * 4 * 3, -3.0f, 0.5f), band_layout(1, 2, 3, 4, 3, 4)));
  map.inner.emplace(ti(2), std::move(filter));
  map.inner.emplace(ti(3), std::move(bias));
  map.inner.emplace(ti(4), Tensor(TensorShape(band_layout(1, 2, 2, 4, 4, 4)), ElementKind::Float32));
  map.inner.emplace(ti(5), lowered_f32(ramp(2 * 3 * 4 * 4, -3.0f, 0.5f), band_layout(1, 2, 3, 4, 4, 8)));
  map.inner.emplace(ti(6), std::move(kernels));
  map.inner.emplace(ti(7), Tensor(TensorShape(band_layout(1, 2, 2, 4, 4, 8)), ElementKind::Float32));
  map.inner.emplace(ti(8), lowered_f32(ramp(2 * 3 * 4 * 2, -3.0f, 0.5f), band_layout(1, 2, 3, 4, 2, 4)));
  map.inner.emplace(ti(9), Tensor(TensorShape(band_layout(1, 2, 3, 4, 2, 4)), ElementKind::Float32));
  return map;
}

OperatorOption padded_conv(std::uint64_t left, std::uint64_t right, const HeightWidth& stride) {
  auto op = band_conv_op<OO::LowLevelConv2d>(left, right, LabeledShape::nhwc(4, 2, 2, 3));
  op.stride = stride;
  return op;
}

OperatorOption padded_depthwise(std::uint64_t left, std::uint64_t right, const HeightWidth& stride) {
  auto op = band_conv_op<OO::LowLevelDepthwiseConv2d>(left, right, LabeledShape::nhwc(4, 2, 2, 1));
  op.input = ti(5);
  op.filter = ti(6);
  op.output = ti(7);
  op.stride = stride;
  return op;
}

OperatorOption padded_pool(std::uint64_t left, std::uint64_t right, const HeightWidth& stride) {
  OO::LowLevelMaxPool2d op;
  op.input = ti(8);
  op.output = ti(9);
  op.original_filter_shape = LabeledShape::nhwc(1, 2, 2, 1);
  op.horizontal_padding = {left, right};
  op.stride = stride;
  op.dilation = HeightWidth::ones();
  return op;
}

// A padding from the model that the windows do not read is refused before
// the padded band is made: 2^40 columns of it fit no memory.
TEST(BandOperators, RefuseAPaddingPastWhatTheWindowsRead) {
  constexpr std::uint64_t HUGE_PAD = std::uint64_t{1} << 40;
  const HeightWidth one = HeightWidth::ones(), wide{1, HUGE_PAD};
  const std::string left = "error: padded width 1099511627781 (4 + 1099511627776 + 1) is larger than the windows read";
  const std::string right = "error: padded width 1099511627781 (4 + 1 + 1099511627776) is larger than the windows read";
  struct Case {
    const char* name;
    OperatorOption op;
    std::string expected;
  };
  // Under 2^24 padded elements a band pads as the model says, but not past
  // the columns the windows of the output's kept columns span (4 columns of
  // a 2-column kernel at stride 1: 5): a million columns would be convolved
  // for four.
  constexpr std::uint64_t PAD = std::uint64_t{1} << 20;
  const std::string small_left =
      "error: width: padding (1048576, 1) of an input of 4 reaches past the 5 positions the windows of 4 outputs read";
  const std::string small_right =
      "error: width: padding (1, 1048576) of an input of 4 reaches past the 5 positions the windows of 4 outputs read";
  // At stride 1 every padded column is read, but the output keeps 4 result
  // columns; a stride past the padding reads 2 columns.
  const Case cases[] = {
      {"convolution, padding on the left", padded_conv(HUGE_PAD, 1, one), left},
      {"convolution, a stride past the padding", padded_conv(1, HUGE_PAD, wide), right},
      {"depthwise, padding on the left", padded_depthwise(HUGE_PAD, 1, one), left},
      {"depthwise, padding on the right", padded_depthwise(1, HUGE_PAD, one), right},
      {"max pooling, padding on the left", padded_pool(HUGE_PAD, 1, one), left},
      {"max pooling, a stride past the padding", padded_pool(1, HUGE_PAD, wide), right},
      {"convolution, a small band padded on the left", padded_conv(PAD, 1, one), small_left},
      {"convolution, a small band padded on the right", padded_conv(1, PAD, one), small_right},
      {"depthwise, a small band padded on the left", padded_depthwise(PAD, 1, one), small_left},
      {"depthwise, a small band padded on the right", padded_depthwise(1, PAD, one), small_right},
      {"max pooling, a small band padded on the left", padded_pool(PAD, 1, one), small_left},
      {"max pooling, a small band padded on the right", padded_pool(1, PAD, one), small_right},
  };
  const TensorMap map = padding_fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(c.op, map);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // Past 64 bits of columns.
  EXPECT_EQ(outcome(padded_pool(UINT64_MAX, 1, one), map),
            "error: padding (18446744073709551615, 1) of 4 columns overflows");
}

// Every padded element read or part of the input: the bound itself computes,
// the same in one pass and in the band frame; one column more is refused by
// both.
TEST(BandOperators, APaddingAtTheBoundComputes) {
  // One band of 1 x 1 x 1, kernel 1 x 1, two output columns: padding (2, 0)
  // at stride 2 reads columns 0 and 2, the input; padding (3, 0) leaves
  // column 1 unread, a waste small enough to compute. Past 2^24 padded
  // elements an image mostly unread is refused.
  const LoweredActivationShape in = band_layout(1, 1, 1, 1, 1, 4);
  const Tensor input = lowered_f32({-5.0f}, in);
  const LoweredActivationShape out = band_layout(1, 1, 1, 2, 1, 4);
  const Tensor output(TensorShape(out), ElementKind::Float32);
  const auto pool = [&](std::uint64_t left, std::uint64_t stride) {
    return calculate_low_level_max_pool2d(0.0f, input, output, left, 0, window_2d({1, 1}, {1, stride}, {1, 1}));
  };
  const auto frame = [&](std::uint64_t left, std::uint64_t stride) {
    const MaxPoolWindow window{window_2d({1, 1}, {1, stride}, {1, 1})};
    return elements<float>(apply_band_operation(0.0f, input, left, 0, output.element_type, out, window).buffer);
  };
  EXPECT_EQ(elements<float>(pool(2, 2)), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, -5.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(frame(2, 2), elements<float>(pool(2, 2)));
  EXPECT_EQ(elements<float>(pool(3, 2)), std::vector<float>(8, 0.0f));
  EXPECT_EQ(frame(3, 2), std::vector<float>(8, 0.0f));

  const std::uint64_t wide = std::uint64_t{1} << 25;
  const std::string refusal =
      "error: padded width 33554433 (1 + 33554432 + 0) is larger than the windows read: 33554433 elements a band "
      "for an input of 1 and at most 2 read";
  EXPECT_EQ(call_outcome([&] { (void)pool(wide, wide); }), refusal);
  EXPECT_FALSE(pool_bands_directly(0.0f, input, output, wide, 0, window_2d({1, 1}, {1, wide}, {1, 1})).has_value());
  EXPECT_EQ(call_outcome([&] { (void)frame(wide, wide); }), refusal);
}

// A shape claiming more batch elements than the input stores is refused
// before the results are sized by it.
TEST(BandOperators, AnInputWithoutItsStorageIsRefused) {
  const Tensor input(TensorShape(band_layout(std::uint64_t{1} << 40, 2, 3, 4, 2, 4)), ElementKind::Float32);
  const LoweredActivationShape out = band_layout(std::uint64_t{1} << 40, 2, 2, 3, 2, 4);
  const std::string got = call_outcome([&] {
    (void)apply_band_operation(0.0f, input, 0, 0, ElementKind::Float32, out,
                               MaxPoolWindow{window_2d({2, 2}, {1, 1}, {1, 1})});
  });
  EXPECT_TRUE(got.starts_with("error: shape range exceeds the buffer(0)")) << got;
}

}  // namespace
}  // namespace halcyte
