/*
 * Checks the executor's max pooling, average pooling and broadcast operators, on small tensors
 * worked out by hand and on larger ones by comparing kernel paths. A test usually fills a
 * TensorMap with an input that has a buffer and an output that is merely declared, builds the
 * operator with a helper and runs it through calculate_operator_option. Where a stop may occur,
 * outcome turns the run into text, so values, errors and panics compare as strings. The pooling
 * helpers wire tensor 1 to tensor 2; tests that need others overwrite those fields or replace the
 * map entry.
 */
#include "executor/ops/pool/pooling.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "base/testing.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using L = AxisLabel;

// Double precision because the window test feeds Float64 inputs, so the NaN enters the pooling
// without a conversion from float.
constexpr double POOL_NAN = std::numeric_limits<double>::quiet_NaN();

// T is the storage type and is chosen apart from the element type, so the two have to agree:
// std::int8_t with new_i8, float with Float32. The values run in N, H, W, C order with channels
// fastest, n * h * w * c of them.
template <typename T>
Tensor nhwc_tensor(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c, ElementType type,
                   std::vector<T> values) {
  return Tensor::with_buffer(TensorShape(labeled_shape_4d(n, h, w, c)), std::move(type),
                             Buffer::from_vec(std::move(values)));
}

// Has a shape and an element type but no buffer, which is what an output needs: the pooling takes
// the number of windows and the result's type from it, and the values come back as a separate
// Buffer.
Tensor nhwc_declared(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c, ElementType type) {
  return Tensor(TensorShape(labeled_shape_4d(n, h, w, c)), std::move(type));
}

// A pooling operator from tensor 1 into tensor 2.
template <typename Op>
Op pool_operator(HeightWidth kernel, Padding padding, HeightWidth stride, HeightWidth dilation) {
  // Fields that are not assigned here keep their defaults. The one that differs between the two
  // operators, pad_value, is set by max_pool afterwards.
  Op op;
  op.input = ti(1);
  op.output = ti(2);
  op.padding = padding;
  op.stride = stride;
  op.kernel = kernel;
  op.dilation = dilation;
  return op;
}

// The second argument is the padding here but the stride in average_pool, so an argument list
// cannot be moved from one helper to the other unchanged. With the defaults the window moves by
// one cell over an unpadded input.
OO::MaxPool2d max_pool(HeightWidth kernel, Padding padding = {}, PadValue pad = PadValue::Zero,
                       HeightWidth stride = HeightWidth::ones(), HeightWidth dilation = HeightWidth::ones()) {
  OO::MaxPool2d op = pool_operator<OO::MaxPool2d>(kernel, padding, stride, dilation);
  op.pad_value = pad;
  return op;
}

// The stride has no default, so each caller states it. There is no pad value to choose: padded
// cells enter the mean as zeros.
OO::AveragePool2d average_pool(HeightWidth kernel, HeightWidth stride, Padding padding = {},
                               HeightWidth dilation = HeightWidth::ones()) {
  return pool_operator<OO::AveragePool2d>(kernel, padding, stride, dilation);
}

// The four results are those of a scan that keeps the running maximum while it is strictly greater
// than the next value and otherwise takes the next one. For 1, NaN, 0.5: 1 > NaN is false, so NaN
// is taken; NaN > 0.5 is false, so 0.5 is taken and the 1 is lost. The order of the window
// therefore decides the result, and a rewrite with std::max or a reordered reduction would change
// it.
TEST(MaxPool2dArm, WindowTieAndNanRules) {
  struct Case {
    const char* name;
    std::vector<double> window;
    // Bits rather than a float, because -0.0 == 0.0 holds and a float comparison could not tell
    // which zero was kept.
    std::uint32_t expected_bits;
  };
  const Case cases[] = {
      {"NaN then a smaller value", {1.0, POOL_NAN, 0.5}, std::bit_cast<std::uint32_t>(0.5f)},
      {"NaN last", {1.0, 0.5, POOL_NAN}, 0x7FC00000u},
      {"+0 then -0 keeps the last", {0.0, -0.0}, 0x80000000u},
      {"equal maxima", {2.0, 1.0, 2.0}, std::bit_cast<std::uint32_t>(2.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window's length is used for both the input's width and the kernel's, so exactly one
    // window fits and the whole list is scanned for one output.
    const std::uint64_t k = c.window.size();
    TensorMap map;
    map.inner.emplace(ti(1), nhwc_tensor<double>(1, 1, k, 1, ElementKind::Float64, c.window));
    map.inner.emplace(ti(2), nhwc_declared(1, 1, 1, 1, ElementKind::Float32));
    // The output is Float32; reading it as std::uint32_t gives the stored bits without passing
    // through a float.
    const auto out = elements<std::uint32_t>(calculate_operator_option(max_pool({1, k}), TensorMapLookup(map)));
    ASSERT_EQ(out.size(), 1u);
    // Any NaN passes here, whatever its sign and payload. The NaN entry in the table just marks
    // that one is expected.
    if (std::isnan(std::bit_cast<float>(c.expected_bits)))
      EXPECT_TRUE(std::isnan(std::bit_cast<float>(out[0])));
    else
      EXPECT_EQ(out[0], c.expected_bits);
  }
}

// PadValue::Min is the lowest value the output type can store, not a fixed number: -inf for
// Float32, code -128 for Int8 and code 0 for Uint8. With zero point 10 and scale 1, the Uint8
// value 3 is stored as 3 + 10 = 13, while the padded rows show code 0, which stands for the real
// -10.
TEST(MaxPool2dArm, PadValueByOutputType) {
  // Two padded rows above one value: the first two outputs see padding only.
  struct Case {
    const char* name;
    PadValue pad;
    double value;
    ElementType output;
    // The stored elements in order, each followed by a space, so one table can hold float and
    // 8-bit results.
    std::string expected;
  };
  const Case cases[] = {
      {"zero", PadValue::Zero, -3.0, ElementKind::Float32, "0 0 -3 "},
      {"min f32", PadValue::Min, -3.0, ElementKind::Float32, "-inf -inf -3 "},
      {"min i8", PadValue::Min, -3.0, ElementType::new_i8(0, 1.0), "-128 -128 -3 "},
      {"min u8", PadValue::Min, 3.0, ElementType::new_u8(10, 1.0), "0 0 13 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorMap map;
    map.inner.emplace(ti(1), nhwc_tensor<double>(1, 1, 1, 1, ElementKind::Float64, {c.value}));
    // Three rows come from one input row and two padded ones: (1 + 2 - 1) / 1 + 1 = 3.
    map.inner.emplace(ti(2), nhwc_declared(1, 3, 1, 1, c.output));
    const Buffer b = calculate_operator_option(max_pool({1, 1}, Padding{2, 0, 0, 0}, c.pad), TensorMapLookup(map));
    std::string got;
    // The buffer has to be read with the type it was stored in. fmt prints std::int8_t and
    // std::uint8_t as numbers, so the codes appear as -128 or 13 and not as characters.
    if (c.output.kind() == ElementKind::Float32) {
      for (const float v : elements<float>(b)) got += fmt::format("{} ", v);
    } else if (c.output.kind() == ElementKind::Int8) {
      for (const std::int8_t v : elements<std::int8_t>(b)) got += fmt::format("{} ", v);
    } else {
      for (const std::uint8_t v : elements<std::uint8_t>(b)) got += fmt::format("{} ", v);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Covers three things a window loop can get wrong: the step between the cells of a window, the
// axis order when input and output differ, and the conversion of quantized input.
TEST(MaxPool2dArm, DilationLabelsAndTypes) {
  // 5 x 5: 100 on every odd row and column, so a dilation of 2 sees h*5+w only.
  std::vector<double> grid(25);
  for (std::size_t h = 0; h < 5; ++h)
    for (std::size_t w = 0; w < 5; ++w) grid[h * 5 + w] = (h % 2 == 1 || w % 2 == 1) ? 100.0 : double(h * 5 + w);
  // A kernel of 3 with dilation 2 spans 2 * 2 + 1 = 5 cells, so one window covers the grid and
  // reads rows and columns 0, 2 and 4. Its largest value is 4 * 5 + 4 = 24; had the dilation been
  // ignored, the cell at (1, 1) would have given 100.
  TensorMap map;
  map.inner.emplace(ti(1), nhwc_tensor<double>(1, 5, 5, 1, ElementKind::Float64, grid));
  map.inner.emplace(ti(2), nhwc_declared(1, 1, 1, 1, ElementKind::Float32));
  EXPECT_EQ(elements<float>(calculate_operator_option(max_pool({3, 3}, {}, PadValue::Zero, HeightWidth::ones(), {2, 2}),
                                                      TensorMapLookup(map))),
            std::vector<float>{24});

  // Input N, C, H, W with two channels; output N, H, W, C; an Int8 input
  // dequantized with its own parameters.
  const TensorShape nchw(LabeledShape{AxisSizeMap{{L::N, 1}, {L::C, 2}, {L::H, 2}, {L::W, 1}}});
  map.inner.at(ti(1)) =
      Tensor::with_buffer(nchw, ElementType::new_i8(0, 0.5), Buffer::from_vec(std::vector<std::int8_t>{2, 8, -4, 6}));
  // In N, C, H, W order the codes 2, 8 belong to channel 0 and -4, 6 to channel 1. With scale 0.5
  // the maxima are 8 * 0.5 = 4 and 6 * 0.5 = 3. Read as N, H, W, C the same buffer would give 1
  // and 4, so a mix-up of the labels shows.
  map.inner.at(ti(2)) = nhwc_declared(1, 1, 1, 2, ElementKind::Float32);
  EXPECT_EQ(elements<float>(calculate_operator_option(max_pool({2, 1}), TensorMapLookup(map))),
            (std::vector<float>{4, 3}));
}

// Sizes come from the model, so a mismatch must end in an error with a readable text and not in a
// read outside the input. Tensor 1 is 2 x 2; tensors 2, 3 and 4 are outputs that fail for
// different reasons.
TEST(MaxPool2dArm, WindowsPastThePaddedInputAreErrors) {
  TensorMap map;
  map.inner.emplace(ti(1), nhwc_tensor<float>(1, 2, 2, 1, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), nhwc_declared(1, 3, 1, 1, ElementKind::Float32));
  map.inner.emplace(ti(3), nhwc_declared(1, 1, 1, 2, ElementKind::Float32));
  map.inner.emplace(ti(4), nhwc_declared(1, 1, 1, 1,
                                         ElementType(ElementKind::Int8, QuantizationInfo{{QuantizationParameter{-1, 1},
                                                                                          QuantizationParameter{-2, 2}},
                                                                                         {AxisIndex{3}}})));
  // The same texts on every path.
  for_each_kernel_run([&] {
    // With kernel 1 and stride 1 the third output row would read input row 2, and the rows end at
    // 1.
    EXPECT_EQ(outcome(max_pool({1, 1}), map),
              "error: MaxPool2d: 3 output rows with stride 1 reach past the padded input's 2");
    // The same three-row output is too large here as well, but the text names the kernel: the
    // kernel is checked against the padded input before the output's sizes are.
    EXPECT_EQ(outcome(max_pool({3, 1}), map),
              "error: height: padded input(2) is smaller than the dilated kernel(3 with dilation 1)");
    EXPECT_EQ(outcome(max_pool({0, 1}), map),
              "error: height: kernel(0), stride(1) and dilation(1) should be at least 1");
    // Two output channels from an input with one. Pooling keeps channels apart, so there is
    // nothing to fill the second one from.
    OO::MaxPool2d channels = max_pool({1, 1});
    channels.output = ti(3);
    EXPECT_EQ(outcome(channels, map), "error: MaxPool2d: output sizes [1, 1, 1, 2] exceed the input's [1, 2, 2, 1]");
    // Tensor 4 has two quantization ranges, [-1, 1] and [-2, 2], so the lowest storable value is
    // not a single real that could fill the padding.
    OO::MaxPool2d per_channel = max_pool({1, 1}, {}, PadValue::Min);
    per_channel.output = ti(4);
    EXPECT_EQ(outcome(per_channel, map), "error: MaxPool2d: pad value Min needs a per-tensor output type");
    OO::MaxPool2d missing = max_pool({1, 1});
    missing.input = ti(9);
    EXPECT_EQ(outcome(missing, map), "error: no tensor exists for 9");
  });
}

// Stored values for the path comparisons: NaNs (one with a payload, two
// signalling), both
// zeros, ties, infinities and, in bfloat16, subnormals among ramps.
std::vector<float> pool_floats(std::uint64_t count) {
  // One value in seven is a special, at indices 3, 10, 17 and so on; it takes 81 values before all
  // twelve have appeared. The rest cycle through multiples of 0.25 from -3.0 to 2.5: index 1 gives
  // 37 % 23 = 14, hence 14 * 0.25 - 3 = 0.5. The ramp's top equals the special 2.5, which adds
  // ties between the two.
  constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF_F = std::numeric_limits<float>::infinity();
  // Most of the bit patterns keep what matters in their upper 16 bits, since the bfloat16 cases
  // drop the lower half: 0x00010000 becomes 0x0001, the smallest bfloat16 subnormal, and
  // 0x7f810000 becomes 0x7f81, still signalling. The payload 0x1234 survives in Float32 alone.
  const float specials[] = {NAN_F, -0.0f, 0.0f, 2.5f, 2.5f, -INF_F, INF_F, std::bit_cast<float>(0x7fc01234u),
                            std::bit_cast<float>(0x00010000u), std::bit_cast<float>(0x80010000u),
                            // Signalling NaNs in both types: the plain path
                            // quiets them on the way through doubles.
                            std::bit_cast<float>(0x7f810000u), std::bit_cast<float>(0xffa00000u)};
  std::vector<float> v(count);
  for (std::uint64_t i = 0; i < count; ++i)
    v[i] = i % 7 == 3 ? specials[(i / 7) % std::size(specials)] : static_cast<float>((i * 37) % 23) * 0.25f - 3.0f;
  return v;
}

// The plain path serves as the reference and the other runs have to reproduce its result, so no
// expected values are written down. The table varies what could send a kernel down another branch:
// axis order, element types, padding, dilation and channel counts that leave a remainder after
// whole vectors. Rows named "the plain path" cover inputs the fast kernels leave alone.
TEST(MaxPool2dArm, FastPathMatchesThePlainPath) {
  const AxisMap NHWC_ORDER{L::N, L::H, L::W, L::C}, NCHW_ORDER{L::N, L::C, L::H, L::W};
  struct Case {
    const char* name;
    std::array<std::uint64_t, 4> in;   // N, H, W, C
    // Given in N, H, W, C like the input's sizes, whatever order the tensor is stored in. It must
    // not ask for more windows than fit, but may ask for fewer, as the row with fewer batches and
    // channels does.
    std::array<std::uint64_t, 4> out;  // N, H, W, C
    AxisMap in_order, out_order;
    ElementType in_type, out_type;
    HeightWidth kernel, stride, dilation;
    Padding padding;
    PadValue pad;
  };
  const HeightWidth one = HeightWidth::ones();
  const ElementType f32 = ElementKind::Float32, bf = ElementKind::Bfloat16;
  // The sizes follow (input + padding - span) / stride + 1, rounded down, with a span of (kernel -
  // 1) * dilation + 1. In the first row the height is (9 + 2 - 3) / 2 + 1 = 5 and the width (8 + 2
  // - 3) / 2 + 1 = 4, where one padded column is left over. When a row is changed, its output
  // sizes have to be worked out again.
  const Case cases[] = {
      {"3 x 3 stride 2, padding 1, Min: vector lanes and tails",
       {1, 9, 8, 75},
       {1, 5, 4, 75},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       f32,
       {3, 3},
       {2, 2},
       one,
       Padding::uniform(1),
       PadValue::Min},
      {"zero padding, uneven sides, dilation 2",
       {2, 7, 9, 33},
       {2, 3, 4, 33},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       f32,
       {2, 3},
       {2, 2},
       {2, 2},
       Padding{1, 2, 0, 1},
       PadValue::Zero},
      {"fewer output batches and channels",
       {2, 4, 4, 20},
       {1, 3, 3, 17},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       f32,
       {2, 2},
       one,
       one,
       Padding{},
       PadValue::Min},
      {"N C H W input: strided channels",
       {1, 6, 5, 12},
       {1, 3, 3, 12},
       NCHW_ORDER,
       NHWC_ORDER,
       f32,
       f32,
       {3, 2},
       {2, 2},
       one,
       Padding{1, 1, 1, 1},
       PadValue::Min},
      {"N C H W output",
       {1, 6, 5, 40},
       {1, 6, 5, 40},
       NHWC_ORDER,
       NCHW_ORDER,
       f32,
       f32,
       {3, 3},
       one,
       one,
       Padding::uniform(1),
       PadValue::Zero},
      {"windows wholly in the padding",
       {1, 2, 2, 9},
       {1, 5, 5, 9},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       f32,
       {1, 1},
       one,
       one,
       Padding::uniform(2),
       PadValue::Min},
      {"bf16: subnormals and NaN payloads",
       {1, 6, 6, 70},
       {1, 3, 3, 70},
       NHWC_ORDER,
       NHWC_ORDER,
       bf,
       bf,
       {3, 3},
       {2, 2},
       one,
       Padding::uniform(1),
       PadValue::Min},
      {"bf16 into f32",
       {1, 4, 5, 19},
       {1, 4, 5, 19},
       NCHW_ORDER,
       NCHW_ORDER,
       bf,
       f32,
       {2, 2},
       one,
       one,
       Padding{0, 0, 1, 1},
       PadValue::Zero},
      {"f32 into bf16: rounded",
       {1, 5, 5, 24},
       {1, 4, 4, 24},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       bf,
       {2, 2},
       one,
       one,
       Padding{},
       PadValue::Min},
      {"f32 into i8, pad 0",
       {1, 4, 4, 10},
       {1, 2, 2, 10},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       ElementType::new_i8(3, 0.1),
       {3, 3},
       {2, 2},
       one,
       Padding::uniform(1),
       PadValue::Zero},
      {"f32 into i8, pad Min: the plain path",
       {1, 4, 4, 10},
       {1, 2, 2, 10},
       NHWC_ORDER,
       NHWC_ORDER,
       f32,
       ElementType::new_i8(3, 0.1),
       {3, 3},
       {2, 2},
       one,
       Padding::uniform(1),
       PadValue::Min},
      // 8-bit codes: the pad value against the largest code's real.
      {"i8 into i8, pad Min, windows wholly in the padding",
       {1, 5, 6, 37},
       {1, 5, 6, 37},
       NHWC_ORDER,
       NHWC_ORDER,
       ElementType::new_i8(-5, 0.05),
       ElementType::new_i8(7, 0.08),
       {1, 1},
       one,
       one,
       Padding{2, 1, 0, 0},
       PadValue::Min},
      {"i8 into f32, pad Zero above some reals",
       {2, 7, 5, 40},
       {2, 4, 3, 40},
       NCHW_ORDER,
       NHWC_ORDER,
       ElementType::new_i8(30, 0.1),
       f32,
       {3, 3},
       {2, 2},
       one,
       Padding::uniform(1),
       PadValue::Zero},
      {"u8 into u8, dilation 2",
       {1, 9, 9, 20},
       {1, 3, 3, 20},
       NHWC_ORDER,
       NCHW_ORDER,
       ElementType::new_u8(128, 0.02),
       ElementType::new_u8(100, 0.03),
       {3, 3},
       {2, 2},
       {2, 2},
       Padding{1, 1, 0, 0},
       PadValue::Min},
      {"i8 per channel: the plain path",
       {1, 4, 4, 2},
       {1, 2, 2, 2},
       NHWC_ORDER,
       NHWC_ORDER,
       ElementType(ElementKind::Int8,
                   QuantizationInfo{{QuantizationParameter{-1, 1}, QuantizationParameter{-2, 2}}, {AxisIndex{3}}}),
       f32,
       {3, 3},
       {2, 2},
       one,
       Padding::uniform(1),
       PadValue::Zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks each size by its label and inserts the labels in the given order, so the same four
    // numbers describe an N, H, W, C or an N, C, H, W tensor. The insertion order becomes the
    // storage order.
    const auto shape = [](const std::array<std::uint64_t, 4>& nhwc, const AxisMap& order) {
      AxisSizeMap map;
      for (const AxisLabel label : order)
        map.insert(label, label == L::N ? nhwc[0] : label == L::H ? nhwc[1] : label == L::W ? nhwc[2] : nhwc[3]);
      return TensorShape(LabeledShape{map});
    };
    const TensorShape in_shape = shape(c.in, c.in_order);
    const std::vector<float> floats = pool_floats(c.in[0] * c.in[1] * c.in[2] * c.in[3]);
    // Holds for the Float32 rows; the two blocks below replace it when the input type stores
    // something else.
    Buffer data = Buffer::from_vec(floats);
    // Takes the upper half of the float's bits and does not round, so NaN payloads and subnormals
    // arrive exactly as chosen. The ramp loses nothing, as its multiples of 0.25 fit the shorter
    // mantissa.
    if (c.in_type.kind() == ElementKind::Bfloat16) {
      std::vector<bf16> codes;
      for (const float f : floats)
        codes.push_back(bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16)});
      data = Buffer::from_vec(std::move(codes));
    }
    // Quantized rows use byte patterns of their own, because converted floats would saturate or
    // collapse the specials. Index 10 gives (370 + 3) % 256 = 117. The i / 3 term shifts the
    // pattern along, and for Int8 the same bytes are read as signed codes.
    if (c.in_type.kind() == ElementKind::Int8 || c.in_type.kind() == ElementKind::Uint8) {
      std::vector<std::uint8_t> codes(floats.size());
      for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>((i * 37 + i / 3) % 256);
      data = Buffer::from_vec(std::move(codes));
    }
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(in_shape, c.in_type, std::move(data)));
    map.inner.emplace(ti(2), Tensor(shape(c.out, c.out_order), c.out_type));
    const OO::MaxPool2d op = max_pool(c.kernel, c.padding, c.pad, c.stride, c.dilation);
    // The run is passed as a closure that builds its lookup afresh, so it can be repeated over the
    // same tensors under different settings.
    expect_every_run_as_plain(c.out_type, [&] { return calculate_operator_option(op, TensorMapLookup(map)); });
  }
}

// Input rows are 1 2 3 4 and 5 6 7 8. The first window holds 1, 2, 5 and 6, so 14 / 4 = 3.5; the
// second holds 3, 4, 7 and 8, so 22 / 4 = 5.5.
TEST(AveragePool2dArm, FloatWindowMeans) {
  TensorMap map;
  map.inner.emplace(ti(1), nhwc_tensor<float>(1, 2, 4, 1, ElementKind::Float32, {1, 2, 3, 4, 5, 6, 7, 8}));
  map.inner.emplace(ti(2), nhwc_declared(1, 1, 2, 1, ElementKind::Float32));
  EXPECT_EQ(elements<float>(calculate_operator_option(average_pool({2, 2}, {2, 2}), TensorMapLookup(map))),
            (std::vector<float>{3.5f, 5.5f}));
  // The float path ignores the dilation.
  EXPECT_EQ(elements<float>(calculate_operator_option(average_pool({2, 2}, {2, 2}, {}, {2, 2}), TensorMapLookup(map))),
            (std::vector<float>{3.5f, 5.5f}));

  // Padded cells count as zeros: every corner sees the four values over 9.
  map.inner.at(ti(1)) = nhwc_tensor<float>(1, 2, 2, 1, ElementKind::Float32, {1, 2, 3, 4});
  // With one cell of padding a 3 x 3 window at any of the four outputs covers the whole 2 x 2
  // input. The divisor is the kernel's area of 9, not the 4 real cells, and the expected mean is
  // worked out in double before it is narrowed to float.
  map.inner.at(ti(2)) = nhwc_declared(1, 2, 2, 1, ElementKind::Float32);
  EXPECT_EQ(elements<float>(
                calculate_operator_option(average_pool({3, 3}, {1, 1}, Padding::uniform(1)), TensorMapLookup(map))),
            std::vector<float>(4, static_cast<float>(10.0 / 9.0)));
  // An empty kernel gives 0 / 0.
  map.inner.at(ti(2)) = nhwc_declared(1, 1, 1, 1, ElementKind::Float32);
  // A kernel height of 0 is an error for max pooling but not on this path: a sum of nothing over
  // an area of nothing gives NaN.
  EXPECT_TRUE(
      std::isnan(elements<float>(calculate_operator_option(average_pool({0, 2}, {1, 1}), TensorMapLookup(map)))[0]));
  // Two output rows with a kernel of 2 would need three input rows, and the input has two without
  // padding.
  map.inner.at(ti(2)) = nhwc_declared(1, 2, 2, 1, ElementKind::Float32);
  EXPECT_EQ(outcome(average_pool({2, 2}, {1, 1}), map),
            "error: AveragePool2d: 2 output rows with stride 1 reach past the padded input's 2");
}

// Calls the window routine directly, because the order of the additions is part of the result in
// bfloat16. Cells are added along a row first, then the row sums together.
TEST(AveragePool2dArm, BfloatSumsRoundEveryAddition) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> window;
    std::uint16_t expected;
  };
  // Bfloat16 has 8 significant bits, so its step at 256 is 2: 256 + 1 = 257 is a tie and goes to
  // the even 256. The last row tells three methods apart: adding cell by cell would stay at 256
  // and give 64, and rounding the exact 259 / 4 = 64.75 once would give 65, code 0x4282.
  const Case cases[] = {
      {"exact", {0x3FC0, 0x3FC0, 0x3FC0, 0x3FC0}, 0x3FC0},     // 1.5 x 4
      {"infinite", {0x3F80, 0x7F80, 0x3F80, 0x3F80}, 0x7F80},  // +inf
      // Row 256 + 1 rounds back to 256, row 1 + 1 is 2: 258 / 4 = 64.5.
      {"each sum rounded", {0x4380, 0x3F80, 0x3F80, 0x3F80}, 0x4281},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bf16> values;
    for (const std::uint16_t b : c.window) values.push_back(bf16{b});
    const nd::ArrayView<bf16> padded = nd::ArrayView<bf16>::from_data(values, nd::Shape{1, 2, 2, 1});
    // The four indices are the output position in N, H, W, C order. The result is compared by
    // bits, so an infinity or a last-place difference shows.
    EXPECT_EQ(average_pool_window_mean<bf16>(padded, window_2d({2, 2}, {1, 1}, {1, 1}), 0, 0, 0, 0).bits, c.expected);
  }
  // 0x7F81 is a signalling NaN: exponent all ones, quiet bit clear.
  const std::vector<bf16> with_nan{bf16{0x3F80}, bf16{0x7F81}, bf16{0x3F80}, bf16{0x3F80}};
  const auto nan_view = nd::ArrayView<bf16>::from_data(with_nan, nd::Shape{1, 2, 2, 1});
  // The mask keeps the exponent and the quiet bit. The mean must be a quiet NaN, while its sign
  // and remaining payload are left open.
  EXPECT_EQ(average_pool_window_mean<bf16>(nan_view, window_2d({2, 2}, {1, 1}, {1, 1}), 0, 0, 0, 0).bits & 0x7FC0u,
            0x7FC0u);
  // Output row 1 would read input rows 1 and 2, and the input ends at row 1. At this level a
  // window that does not fit is a panic and not an error, so callers have to check the sizes
  // first.
  EXPECT_PANIC((void)average_pool_window_mean<bf16>(nan_view, window_2d({2, 2}, {1, 1}, {1, 1}), 0, 1, 0, 0),
               "average pool window (0, 1, 0, 0) leaves the padded input [1, 2, 2, 1]");
}

// The mean is computed as a convolution by a constant filter whose scale cancels the constant and
// the area. For 3 x 3 the filter value is 255 and its scale 1 / (9 * 255) = 1 / 2295, so nine
// cells of 10 give 9 * 10 * 255 / 2295 = 10.
TEST(AveragePool2dArm, QuantizedPathsRunAsDepthwiseConvolutions) {
  TensorMap map;
  // 3 x 3 of 10: v 255 and scale 1/2295 give back 10.
  map.inner.emplace(
      ti(1), nhwc_tensor<std::uint8_t>(1, 3, 3, 1, ElementType::new_u8(0, 1.0), std::vector<std::uint8_t>(9, 10)));
  map.inner.emplace(ti(2), nhwc_declared(1, 1, 1, 1, ElementType::new_u8(0, 1.0)));
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(average_pool({3, 3}, {1, 1}), TensorMapLookup(map))),
            std::vector<std::uint8_t>{10});
  // 256 x 256 of 200: with v = 128 the sums stay inside 32 bits.
  map.inner.at(ti(1)) =
      nhwc_tensor<std::uint8_t>(1, 256, 256, 1, ElementType::new_u8(0, 1.0), std::vector<std::uint8_t>(65536, 200));
  // The sum of the inputs is 65536 * 200 = 13107200. Times 255 it would be 3342336000, past the
  // 2147483647 of a signed 32-bit sum; times 128 it is 1677721600 and fits. The filter value
  // therefore has to shrink as the kernel grows.
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(average_pool({256, 256}, {1, 1}), TensorMapLookup(map))),
            std::vector<std::uint8_t>{200});
  // Int8, zero point -128 in the filter: the mean of 2, 4, 6, 8 is 5, stored as 10.
  map.inner.at(ti(1)) = nhwc_tensor<std::int8_t>(1, 2, 2, 1, ElementType::new_i8(0, 0.5), {4, 8, 12, 16});
  // Input and output share scale 0.5, so the mean can be taken over the codes: (4 + 8 + 12 + 16) /
  // 4 = 10.
  map.inner.at(ti(2)) = nhwc_declared(1, 1, 1, 1, ElementType::new_i8(0, 0.5));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(average_pool({2, 2}, {1, 1}), TensorMapLookup(map))),
            std::vector<std::int8_t>{10});
  // The filter's scale divides by the kernel's area, so an area of 0 makes it infinite. The float
  // path returns NaN for such a kernel; here it is an error.
  EXPECT_EQ(outcome(average_pool({0, 2}, {1, 1}), map), "error: abnormal scale: inf");
  EXPECT_EQ(outcome(average_pool({3, 2}, {1, 1}), map),
            "error: AveragePool2d: kernel 3x2 is larger than the padded input");
  // The channels have the ranges [-1, 1] and [-2, 2], hence two scales, and the filter's constant
  // scale cannot serve both.
  map.inner.at(ti(1)) = Tensor::with_buffer(
      TensorShape(labeled_shape_4d(1, 1, 1, 2)),
      ElementType(ElementKind::Int8,
                  QuantizationInfo{{QuantizationParameter{-1, 1}, QuantizationParameter{-2, 2}}, {AxisIndex{3}}}),
      Buffer::from_vec(std::vector<std::int8_t>{1, 2}));
  EXPECT_EQ(outcome(average_pool({1, 1}, {1, 1}), map),
            "error: AveragePool2d: a per-channel quantized input has no single scale to pool with");
}

// An 8-bit average pooling runs as a depthwise convolution by a filter of
// its own: it holds no more than its plan states on every path, and the
// plan little more than the largest. The float path's window plan, sums in
// double precision, left out the model's 32-bit copy of the padded input
// and filter (a global pool held eight times what it stated) and stated
// three times what a stride of 1 holds.
TEST(AveragePool2dArm, The8BitPlanHoldsWhatItsConvolutionHolds) {
  struct Row {
    const char* name;
    std::uint64_t h, w, c;
    HeightWidth kernel, stride;
    Padding padding;
    bool i8 = false, nchw = false;
  };
  // Rows vary what the memory need depends on: stride, padding, kernel area, storage order and
  // signedness. The last one yields a single output row, (3 - 3) / 1 + 1 = 1, of 198 columns.
  const Row rows[] = {
      {"3x3 stride 2 pad 1 over 56 x 56 x 64", 56, 56, 64, {3, 3}, {2, 2}, Padding::uniform(1)},
      {"3x3 stride 1 pad 1 over 28 x 28 x 64", 28, 28, 64, {3, 3}, {1, 1}, Padding::uniform(1)},
      {"global 7x7 over 7 x 7 x 1024", 7, 7, 1024, {7, 7}, {1, 1}, {}, true},
      {"2x2 stride 2 over 56 x 56 x 64, stored N, C, H, W", 56, 56, 64, {2, 2}, {2, 2}, {}, false, true},
      {"one output row: 3x3 over 3 rows of 200 x 32", 3, 200, 32, {3, 3}, {1, 1}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Input and output are both built here, so they share one storage order.
    const auto shape = [&](std::uint64_t h, std::uint64_t w) {
      return TensorShape(r.nchw ? LabeledShape::nchw(1, r.c, h, w) : labeled_shape_4d(1, h, w, r.c));
    };
    const ElementType type = r.i8 ? ElementType::new_i8(-3, 0.05) : ElementType::new_u8(120, 0.05);
    std::vector<std::uint8_t> codes(r.h * r.w * r.c);
    // Evaluated as (i * 37) % 251, giving codes from 0 to 250; index 7 gives 259 % 251 = 8. Int8
    // rows use the same bytes as signed codes.
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 37 % 251);
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(shape(r.h, r.w), type, Buffer::from_vec(std::move(codes))));
    // The output size is the number of whole windows, rounded down: 56 with padding 1 on both
    // sides, kernel 3 and stride 2 gives (58 - 3) / 2 + 1 = 28.
    map.inner.emplace(ti(2),
                      Tensor(shape((r.h + r.padding.top + r.padding.bottom - r.kernel.height) / r.stride.height + 1,
                                   (r.w + r.padding.left + r.padding.right - r.kernel.width) / r.stride.width + 1),
                             type));
    expect_every_path_held_as_planned(average_pool(r.kernel, r.stride, r.padding), TensorMapLookup(map));
  }
}

// Type pairs without an implementation panic, unlike sizes that do not fit, which are errors. One
// pair mixes Uint8 input with Int8 output; the other is Int32 on both sides.
TEST(AveragePool2dArm, UnsupportedTypesStop) {
  TensorMap map;
  map.inner.emplace(ti(1), nhwc_tensor<std::uint8_t>(1, 1, 1, 1, ElementType::new_u8(0, 1.0), {1}));
  map.inner.emplace(ti(2), nhwc_declared(1, 1, 1, 1, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(3), nhwc_tensor<std::int32_t>(1, 1, 1, 1, ElementType::new_i32(1.0), {1}));
  map.inner.emplace(ti(4), nhwc_declared(1, 1, 1, 1, ElementType::new_i32(1.0)));
  EXPECT_EQ(outcome(average_pool({1, 1}, {1, 1}), map), "panic: not implemented: AveragePool2D");
  OO::AveragePool2d wide = average_pool({1, 1}, {1, 1});
  wide.input = ti(3);
  wide.output = ti(4);
  EXPECT_EQ(outcome(wide, map), "panic: not implemented: AveragePool2D");
}

// Tensors of the model that the pooling routines take for granted, each once
// a stop: an unlabeled tensor where the window order is read from labels,
// and raw integers where values are converted through reals.
TEST(PoolingArms, TensorsWithoutLabelsOrRealValuesAreRefused) {
  TensorMap map;
  map.inner.emplace(ti(1), nhwc_tensor<float>(1, 1, 1, 1, ElementKind::Float32, {1}));
  map.inner.emplace(ti(2), nhwc_declared(1, 1, 1, 1, ElementKind::Float32));
  // Tensors 3 and 4 have the same sizes as 1 and 2 but no axis labels, so the labels are the sole
  // reason for their refusal.
  map.inner.emplace(ti(3), plain<float>({1, 1, 1, 1}, ElementKind::Float32, {1}));
  map.inner.emplace(ti(4), declared({1, 1, 1, 1}, ElementKind::Float32));
  map.inner.emplace(ti(5), nhwc_tensor<std::uint8_t>(1, 1, 1, 1, ElementKind::RawUint8, {1}));
  map.inner.emplace(ti(6), nhwc_declared(1, 1, 1, 1, ElementKind::RawInt16));
  // Generic over the operator, so max and average pooling share one table: it copies the operator,
  // points the copy at the given tensors and wraps it in OperatorOption.
  const auto with = [](auto op, std::uint64_t input, std::uint64_t output) {
    op.input = ti(input);
    op.output = ti(output);
    return OperatorOption(op);
  };
  struct Case {
    const char* name;
    OperatorOption op;
    std::string expected;
  };
  // The rows that succeed show that the tensors are otherwise valid. Their text, 1065353216, is
  // 0x3F800000, the bits of 1.0f, since outcome prints the elements as 32-bit integers here.
  const Case cases[] = {
      {"max pool", with(max_pool({1, 1}), 1, 2), "1065353216 "},
      {"max pool of an unlabeled input", with(max_pool({1, 1}), 3, 2),
       "error: MaxPool2d: its input [1, 1, 1, 1] carries no axis labels"},
      {"max pool into an unlabeled output", with(max_pool({1, 1}), 1, 4),
       "error: MaxPool2d: its output [1, 1, 1, 1] has no axis-size map"},
      {"max pool of raw bytes", with(max_pool({1, 1}), 5, 2),
       "error: MaxPool2d: its input of raw_u8 elements holds no real values"},
      {"max pool padded with the minimum of raw integers", with(max_pool({1, 1}, {}, PadValue::Min), 1, 6),
       "error: MaxPool2d: its output of raw_i16 elements holds no real values"},
      {"average pool", with(average_pool({1, 1}, {1, 1}), 1, 2), "1065353216 "},
      {"average pool of an unlabeled input", with(average_pool({1, 1}, {1, 1}), 3, 2),
       "error: AveragePool2d: its input [1, 1, 1, 1] carries no axis labels"},
      {"average pool into an unlabeled output", with(average_pool({1, 1}, {1, 1}), 1, 4),
       "error: AveragePool2d: its output [1, 1, 1, 1] has no axis-size map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.op, map), c.expected);
  }
}

// Axes are matched from the last one backwards, and a source size must equal the target's or be 1;
// absent leading axes count as repeats. So {3} fills the rows of {2, 3}, {2, 1} repeats along
// columns, and {2} cannot become {3}.
TEST(BroadcastArm, RepeatsStoredElements) {
  struct Case {
    const char* name;
    nd::Shape from;
    std::vector<std::int32_t> values;
    nd::Shape to;
    std::string expected;
  };
  // The last row's target has 2^32 * 2^32 = 2^64 elements, which wraps to 0 in 64 bits. It must be
  // refused before the count is used as a size.
  const Case cases[] = {
      {"rows repeat", {3}, {1, 2, 3}, {2, 3}, "1 2 3 1 2 3 "},
      {"columns repeat", {2, 1}, {1, 2}, {2, 3}, "1 1 1 2 2 2 "},
      {"one value", {1, 1}, {7}, {2, 2}, "7 7 7 7 "},
      {"no axes", {}, {7}, {2, 2}, "7 7 7 7 "},
      {"equal sizes copy", {2, 2}, {1, 2, 3, 4}, {2, 2}, "1 2 3 4 "},
      {"empty target", {1}, {5}, {0}, ""},
      {"empty both", {0}, {}, {0}, ""},
      {"sizes that do not broadcast", {2}, {1, 2}, {3}, "error: Broadcast cannot broadcast [2] to [3]"},
      {"more source axes", {1, 2}, {1, 2}, {2}, "error: Broadcast cannot broadcast [1, 2] to [2]"},
      {"a count past 2^63",
       {1},
       {1},
       {1ull << 32, 1ull << 32},
       "error: Broadcast cannot broadcast [1] to [4294967296, 4294967296]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorMap map;
    // The scale of 2.0 must not show in the results: broadcasting copies the stored integers and
    // neither dequantizes nor rescales them.
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{c.from}), ElementType::new_i32(2.0),
                                                 Buffer::from_vec(c.values)));
    // The output's type is not read.
    map.inner.emplace(ti(2), Tensor(TensorShape(UnlabeledShape{c.to}), ElementKind::Float32));
    EXPECT_EQ(outcome(OO::Broadcast{ti(1), ti(2)}, map), c.expected);
  }
}

// Elements of one, two and eight bytes are copied as stored, whatever they mean as values.
TEST(BroadcastArm, EveryWidthAndTheFourBitRow) {
  TensorMap map;
  // The 2 is there to show that a Bool byte is copied and not reduced to 0 or 1.
  map.inner.emplace(ti(1), plain<std::uint8_t>({1, 3}, ElementKind::Bool, {1, 0, 2}));
  map.inner.emplace(ti(2), declared({2, 3}, ElementKind::Bool));
  map.inner.emplace(ti(3), plain<double>({1}, ElementKind::Float64, {-0.5}));
  map.inner.emplace(ti(4), declared({3}, ElementKind::Float64));
  map.inner.emplace(ti(5), plain<std::int8_t>({1}, ElementType::new_i4_decoded(0, 1.0), {-7}));
  map.inner.emplace(ti(6), declared({2}, ElementType::new_i4_decoded(0, 1.0)));
  // Two 4-bit elements packed in one byte cannot be repeated byte by byte. Tensors 5 and 6 hold
  // the decoded form with one byte per element, and that form is accepted.
  map.inner.emplace(ti(7), plain<std::uint8_t>({2}, ElementType::new_i4(0, 1.0), {0x21}));
  // A signalling NaN, which arithmetic or a conversion through a wider float would quiet. It has
  // to arrive with the same bits.
  map.inner.emplace(ti(8), plain<bf16>({1}, ElementKind::Bfloat16, {bf16{0x7F81}}));
  map.inner.emplace(ti(9), declared({2}, ElementKind::Bfloat16));
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Broadcast{ti(1), ti(2)}, TensorMapLookup(map))),
            (std::vector<std::uint8_t>{1, 0, 2, 1, 0, 2}));
  EXPECT_EQ(elements<double>(calculate_operator_option(OO::Broadcast{ti(3), ti(4)}, TensorMapLookup(map))),
            (std::vector<double>{-0.5, -0.5, -0.5}));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Broadcast{ti(5), ti(6)}, TensorMapLookup(map))),
            (std::vector<std::int8_t>{-7, -7}));
  EXPECT_EQ(elements<std::uint16_t>(calculate_operator_option(OO::Broadcast{ti(8), ti(9)}, TensorMapLookup(map))),
            (std::vector<std::uint16_t>{0x7F81, 0x7F81}));
  // The sizes agree, {2} into {2}, so the packed type is what gets refused. The text is compared
  // by its beginning.
  EXPECT_TRUE(outcome(OO::Broadcast{ti(7), ti(6)}, map).starts_with("error: Invalid type reference of "));
  EXPECT_EQ(outcome(OO::Broadcast{ti(1), ti(10)}, map), "error: no tensor exists for 10");
}

}  // namespace
}  // namespace halcyte
