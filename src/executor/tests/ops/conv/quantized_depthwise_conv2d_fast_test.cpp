// The quantized depthwise convolution's fast path
// (quantized_depthwise_conv2d_fast.cpp, quantized_depthwise_kernels.hpp)
// against the arithmetic model's loop over the input padded with its zero
// point, byte for byte on every instruction set and split of the rows: on a
// table of shapes its kernel takes, where the bound on the sums or the
// weights' zero points leave a case to the loop (whose results and errors
// it then gives), on operands the loop stops at, with weights prepared for
// other operands, and through the DepthwiseConv2d operator, prepared and
// not, on every path.

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;

// Sizes of one call, NHWC, and its window.
struct DepthwiseCase {
  const char* name;
  std::uint64_t n, h, w, c, kh, kw, multiplier;
  Padding padding;
  std::uint64_t sh = 1, sw = 1, dh = 1, dw = 1;
  ConvWindow window() const { return {sh, sw, dh, dw}; }
  std::uint64_t outputs() const { return c * multiplier; }
};

// The input padded as the operator pads it, for the model's loop.
template <typename T>
nd::Array<T> padded(const nd::Array<T>& x, const Padding& p, T fill) {
  const nd::Shape& s = x.shape();
  const std::uint64_t hp = s[1] + p.top + p.bottom, wp = s[2] + p.left + p.right;
  std::vector<T> out(s[0] * hp * wp * s[3], fill);
  for (std::uint64_t n = 0; n < s[0]; ++n)
    for (std::uint64_t y = 0; y < s[1]; ++y)
      for (std::uint64_t v = 0; v < s[2]; ++v)
        for (std::uint64_t c = 0; c < s[3]; ++c)
          out[((n * hp + y + p.top) * wp + v + p.left) * s[3] + c] = x.data()[((n * s[1] + y) * s[2] + v) * s[3] + c];
  return nd::Array<T>::from_vec(nd::Shape{s[0], hp, wp, s[3]}, std::move(out));
}

// One call's operands: codes over T's range, biases of either sign, and
// the requantization per tensor or per output channel (scales from below
// one code a step to above one, so some shifts are positive).
template <typename T>
struct Operands {
  nd::Array<T> input, filter;
  nd::Array<std::int32_t> bias;
  ConvRequantParams params;

  Operands(const DepthwiseCase& g, bool per_channel) {
    const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const std::uint64_t outputs = g.outputs();
    input = nd::Array<T>::from_vec(nd::Shape{g.n, g.h, g.w, g.c}, conv_values<T>(g.n * g.h * g.w * g.c, 31, lo, hi));
    filter = nd::Array<T>::from_vec(nd::Shape{g.kh, g.kw, outputs}, conv_values<T>(g.kh * g.kw * outputs, 32, lo, hi));
    bias = nd::Array<std::int32_t>::from_vec(nd::Shape{outputs}, conv_values<std::int32_t>(outputs, 33, -5000, 5000));
    const bool u8 = std::is_same_v<T, std::uint8_t>;
    std::vector<double> scales{0.02};
    std::vector<std::int32_t> zeros{u8 ? 118 : 2};
    if (per_channel) {
      scales.clear();
      zeros.clear();
      for (std::uint64_t oc = 0; oc < outputs; ++oc) {
        scales.push_back(oc % 5 == 4 ? 20.0 : 0.004 * static_cast<double>(1 + oc % 9));
        zeros.push_back(u8 ? 100 + static_cast<std::int32_t>(oc * 37 % 60)
                           : -20 + static_cast<std::int32_t>(oc * 11 % 41));
      }
    }
    params = ConvRequantParams::create(scales, u8 ? 131 : -7, zeros, u8 ? 120 : 3, 0.05, 0.4);
  }
};

template <typename T>
ElementType codes_type() {
  return std::is_same_v<T, std::uint8_t> ? ElementType::new_u8(0, 1.0) : ElementType::new_i8(0, 1.0);
}

// The fast path on every set and split against the model's loop, with the
// weights prepared ahead and without; the kernel takes every case.
template <typename T>
void expect_as_the_model(const DepthwiseCase& g, bool per_channel) {
  SCOPED_TRACE(testing::Message() << g.name << (std::is_same_v<T, std::uint8_t> ? ", u8" : ", i8")
                                  << (per_channel ? ", per channel" : ", per tensor"));
  const Operands<T> o(g, per_channel);
  const nd::Array<T> in_padded = padded(o.input, g.padding, static_cast<T>(o.params.input_zero_point));
  const auto model = [&] {
    return quantized_depthwise_conv2d<T>(o.params, in_padded.view(), o.filter.view(), o.bias.view(), g.window(),
                                         g.multiplier);
  };
  const auto prepared = prepare_quantized_depthwise_weights<T>(o.params, o.filter.view(), o.bias.view(), g.outputs());
  ASSERT_NE(prepared, nullptr);
  const auto fast = [&](const QuantizedDepthwiseWeights* w) {
    return quantized_depthwise_conv2d_fast<T>(o.params, o.input.view(), g.padding, o.filter.view(), o.bias.view(),
                                              g.window(), g.multiplier, w);
  };
  EXPECT_EQ(quantized_depthwise_conv2d_path<T>(o.params, o.input.view(), g.padding, o.filter.view(), o.bias.view(),
                                               g.window(), g.multiplier),
            QUANTIZED_DEPTHWISE_KERNEL);
  const std::vector<std::byte> want = expect_every_set_and_split_as_plain(codes_type<T>(), [&] {
    return Buffer::from_array(kernel_path() == KernelPath::Plain ? model() : fast(prepared.get()));
  });
  EXPECT_EQ(bytes_of(Buffer::from_array(fast(nullptr))), want);
  EXPECT_EQ(fast(nullptr).shape(), model().shape());
}

// The last two take steps past every signed 64-bit element stride, where
// no window takes them.
const DepthwiseCase SHAPES[] = {
    {"3x3, padding 1, 1 channel", 1, 9, 10, 1, 3, 3, 1, Padding::uniform(1)},
    {"3x3, stride 2, uneven padding, 7 channels", 1, 11, 9, 7, 3, 3, 1, {1, 0, 2, 1}, 2, 2},
    {"5x5, padding 2, 8 channels", 1, 10, 12, 8, 5, 5, 1, Padding::uniform(2)},
    {"1x1, no padding, 15 channels, batch 2", 2, 5, 6, 15, 1, 1, 1, {}},
    {"7x7, padding 3, 16 channels", 1, 12, 13, 16, 7, 7, 1, Padding::uniform(3)},
    {"3x3, dilation 2, 17 channels", 1, 11, 11, 17, 3, 3, 1, Padding::uniform(2), 1, 1, 2, 2},
    {"3x3, stride 2, dilation 2, batch 2, 32 channels", 2, 13, 12, 32, 3, 3, 1, Padding::uniform(1), 2, 2, 2, 2},
    {"3x3, padding 1, 21 columns, 33 channels", 1, 7, 21, 33, 3, 3, 1, Padding::uniform(1)},
    {"3x3, stride 2, 96 channels", 1, 9, 9, 96, 3, 3, 1, Padding::uniform(1), 2, 2},
    {"3x3, padding 1, 144 channels", 1, 6, 7, 144, 3, 3, 1, Padding::uniform(1)},
    {"3x3, depth multiplier 2: 7 channels to 14", 1, 8, 9, 7, 3, 3, 2, Padding::uniform(1)},
    {"5x5, stride 2, depth multiplier 2, batch 2: 48 channels to 96", 2, 9, 10, 48, 5, 5, 2, Padding::uniform(2), 2, 2},
    {"1x1, stride 2, depth multiplier 2: 8 channels to 16", 1, 6, 7, 8, 1, 1, 2, {}, 2, 2},
    {"2x4, stride (1, 2), dilation 3, taps past both edges", 1, 7, 13, 20, 2, 4, 1, Padding::uniform(3), 1, 2, 1, 3},
    {"a kernel wider than the input, 16 channels", 1, 3, 4, 16, 2, 7, 1, {0, 3, 0, 3}},
    {"2x2, stride 3: rows and columns no window reads", 1, 10, 11, 24, 2, 2, 1, {}, 3, 3},
    {"3x3, dilation 4: rows held by kernel row", 1, 12, 10, 9, 3, 3, 1, Padding::uniform(1), 1, 1, 4, 1},
    {"one output row, one kernel row: huge steps", 1, 3, 5, 9, 1, 2, 1, {}, BIG_STEP, 1, BIG_STEP + 1, 1},
    {"one output column, one kernel column: huge steps", 2, 4, 3, 9, 2, 1, 1, {}, 1, ALL_ONES, 1, ALL_ONES},
};

TEST(QuantizedDepthwiseConv2dFast, EveryShapeMatchesTheModelsLoopOnEverySetAndSplit) {
  for (const DepthwiseCase& g : SHAPES)
    for (const bool per_channel : {false, true}) {
      expect_as_the_model<std::uint8_t>(g, per_channel);
      expect_as_the_model<std::int8_t>(g, per_channel);
    }
}

// ---- Sums and weights the kernel leaves to the model's loop.

// A 3x3 kernel over 1x4x5x2 Int8 codes padded by 1, per tensor: every
// weight 127 about zero point -128 and every input code at most 127 about
// -128, so each output's sum is at most its bias plus 9 * 255 * 255.
constexpr std::int32_t BOUND = 9 * 255 * 255;
constexpr std::int32_t EDGE = std::numeric_limits<std::int32_t>::max() - BOUND;

struct SumCase {
  const char* name;
  std::int32_t bias;
  std::int8_t top_code;  // the largest input code, at every pixel or at the corner
  bool corner_only;
  std::int32_t filter_zero_point = -128;
  std::string_view path;
};

TEST(QuantizedDepthwiseConv2dFast, SumsThatMayLeave32BitsAndFarZeroPointsTakeTheModelsLoop) {
  const std::string_view may_overflow = "plain loops, for sums that may leave 32 bits";
  const SumCase cases[] = {
      {"at the bound: the kernel", EDGE, 127, false, -128, QUANTIZED_DEPTHWISE_KERNEL},
      {"past the bound, and an output past 32 bits: the loop's error", EDGE + 1, 127, false, -128, may_overflow},
      {"past the bound for the type, within it for the input read", EDGE + 1, 126, false, -128,
       QUANTIZED_DEPTHWISE_KERNEL},
      {"past the bound, no output past 32 bits: the loop's result", EDGE + 1, 127, true, -128, may_overflow},
      {"a zero point whose weights leave 16 bits", 1000, 127, false, 40000,
       "plain loops, for weights that leave 16 bits about their zero points"},
  };
  const DepthwiseCase g{"", 1, 4, 5, 2, 3, 3, 1, Padding::uniform(1)};
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int8_t> codes(g.h * g.w * g.c, c.corner_only ? std::int8_t{-128} : c.top_code);
    codes[0] = c.top_code;
    codes[1] = -100;
    const nd::Array<std::int8_t> input = nd::Array<std::int8_t>::from_vec(nd::Shape{1, g.h, g.w, g.c}, codes);
    const nd::Array<std::int8_t> filter =
        nd::Array<std::int8_t>::from_vec(nd::Shape{3, 3, 2}, std::vector<std::int8_t>(18, 127));
    const nd::Array<std::int32_t> bias = nd::Array<std::int32_t>::from_vec(nd::Shape{2}, {c.bias, -7});
    const std::vector<double> scale{3e-8};
    const ConvRequantParams params = ConvRequantParams::create(scale, -128, {c.filter_zero_point}, 0, 1.0, 1.0);
    const nd::Array<std::int8_t> in_padded = padded<std::int8_t>(input, g.padding, -128);
    const auto model = [&] {
      return arm_ending([&] {
        return Buffer::from_array(quantized_depthwise_conv2d<std::int8_t>(params, in_padded.view(), filter.view(),
                                                                          bias.view(), g.window(), 1));
      });
    };
    const auto fast = [&] {
      return arm_ending([&] {
        return Buffer::from_array(quantized_depthwise_conv2d_fast<std::int8_t>(
            params, input.view(), g.padding, filter.view(), bias.view(), g.window(), 1));
      });
    };
    EXPECT_EQ(quantized_depthwise_conv2d_path<std::int8_t>(params, input.view(), g.padding, filter.view(), bias.view(),
                                                           g.window(), 1),
              c.path);
    const std::string want = model();
    if (c.bias == EDGE + 1 && !c.corner_only && c.top_code == 127)
      EXPECT_EQ(want, "error: an integer overflow occurred during the calculation of the dot product, bias: " +
                          std::to_string(EDGE + 1));
    else
      EXPECT_EQ(want.rfind("error", 0), std::string::npos) << want;
    for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512})
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(isa) << ", " << threads << " threads");
        tbb::task_arena(threads).execute([&] {
          const KernelIsaScope scope(isa);
          EXPECT_EQ(fast(), want);
        });
      }
  }
}

// Operands the model's loop stops or fails at, or that the kernel does not
// take, go to the loop: its outcome, whatever it is.
TEST(QuantizedDepthwiseConv2dFast, OperandsTheKernelDoesNotTakeGiveTheModelsOutcome) {
  struct Call {
    ConvRequantParams params;
    nd::Array<std::int8_t> input, filter;
    nd::Array<std::int32_t> bias;
    Padding padding = Padding::uniform(1);
    ConvWindow window;
    std::uint64_t multiplier = 1;
  };
  const auto codes = [](nd::Shape shape, std::uint32_t seed) {
    const std::uint64_t len = nd::detail::len_of(shape);
    return nd::Array<std::int8_t>::from_vec(std::move(shape), conv_values<std::int8_t>(len, seed, -128, 127));
  };
  const std::vector<double> scale{0.01};
  const Call base{ConvRequantParams::create(scale, 3, {-2}, 1, 0.05, 0.4),
                  codes({1, 4, 5, 3}, 51),
                  codes({3, 3, 3}, 52),
                  nd::Array<std::int32_t>::from_vec(nd::Shape{3}, {40, -7, 9}),
                  Padding::uniform(1),
                  ConvWindow{},
                  1};
  struct Case {
    const char* name;
    void (*change)(Call&);
    std::string_view path;
    std::string_view outcome;  // its start
  };
  const Case cases[] = {
      {"a bias shorter than the outputs",
       [](Call& c) {
         c.bias = nd::Array<std::int32_t>::from_vec(nd::Shape{2}, {1, 2});
       },
       "plain loops, for a bias the model's loop stops at", "panic: index out of bounds: the len is 2"},
      {"no multipliers", [](Call& c) { c.params.multipliers.clear(); },
       "plain loops, for requantization vectors the model's loop stops at", "panic: index out of bounds: the len is 0"},
      {"a shift of -32", [](Call& c) { c.params.shifts = {-32}; },
       "plain loops, for requantization vectors the model's loop stops at", "panic: exponent(32)"},
      {"kernels for fewer channels than the outputs",
       [](Call& c) {
         c.filter = nd::Array<std::int8_t>::from_vec(nd::Shape{3, 3, 2}, std::vector<std::int8_t>(18, 1));
       },
       "plain loops, for requantization vectors the model's loop stops at", "panic: index out of bounds: the len is 2"},
      {"a kernel past the padded input",
       [](Call& c) {
         c.filter = nd::Array<std::int8_t>::from_vec(nd::Shape{7, 3, 3}, std::vector<std::int8_t>(63, 1));
       },
       "plain loops, for a window the model's loop stops at", "panic: input(6) >= kernel(7)"},
      {"a depth multiplier of 0", [](Call& c) { c.multiplier = 0; }, "plain loops, for an empty output", ""},
      {"an input without a batch axis",
       [](Call& c) {
         c.input = c.input.reshape(nd::Shape{4, 5, 3});
         c.padding = {};
       },
       "plain loops, for operands of other ranks", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Call c = base;
    k.change(c);
    const nd::Array<std::int8_t> in_padded = c.input.ndim() == 4 ? padded<std::int8_t>(c.input, c.padding, 3) : c.input;
    const std::string want = arm_ending([&] {
      return Buffer::from_array(quantized_depthwise_conv2d<std::int8_t>(c.params, in_padded.view(), c.filter.view(),
                                                                        c.bias.view(), c.window, c.multiplier));
    });
    EXPECT_EQ(want.substr(0, k.outcome.size()), k.outcome);
    EXPECT_EQ(quantized_depthwise_conv2d_path<std::int8_t>(c.params, c.input.view(), c.padding, c.filter.view(),
                                                           c.bias.view(), c.window, c.multiplier),
              k.path);
    EXPECT_EQ(arm_ending([&] {
                return Buffer::from_array(quantized_depthwise_conv2d_fast<std::int8_t>(
                    c.params, c.input.view(), c.padding, c.filter.view(), c.bias.view(), c.window, c.multiplier));
              }),
              want);
  }
}

// Weights prepared for other zero points or another kernel are passed
// over: the call computes with its own.
TEST(QuantizedDepthwiseConv2dFast, WeightsPreparedForOtherOperandsArePassedOver) {
  const DepthwiseCase g{"", 1, 6, 7, 17, 3, 3, 1, Padding::uniform(1)};
  const Operands<std::uint8_t> o(g, true);
  ConvRequantParams moved = o.params;
  for (std::int32_t& z : moved.filter_zero_points) z -= 3;
  const nd::Array<std::uint8_t> wide =
      nd::Array<std::uint8_t>::from_vec(nd::Shape{3, 5, 17}, conv_values<std::uint8_t>(3 * 5 * 17, 40, 0, 255));
  const auto other_zeros = prepare_quantized_depthwise_weights<std::uint8_t>(moved, o.filter.view(), o.bias.view(), 17);
  const auto other_kernel = prepare_quantized_depthwise_weights<std::uint8_t>(o.params, wide.view(), o.bias.view(), 17);
  ASSERT_NE(other_zeros, nullptr);
  ASSERT_NE(other_kernel, nullptr);
  const nd::Array<std::uint8_t> in_padded = padded<std::uint8_t>(o.input, g.padding, 131);
  const std::vector<std::uint8_t> want = quantized_depthwise_conv2d<std::uint8_t>(
                                             o.params, in_padded.view(), o.filter.view(), o.bias.view(), g.window(), 1)
                                             .to_vec();
  for (const QuantizedDepthwiseWeights* w : {other_zeros.get(), other_kernel.get()})
    EXPECT_EQ(quantized_depthwise_conv2d_fast<std::uint8_t>(o.params, o.input.view(), g.padding, o.filter.view(),
                                                            o.bias.view(), g.window(), 1, w)
                  .to_vec(),
              want);
}

// ---- Through the operator: NHWC and NCHW tensors, prepared and not.

// The operator over `g`, u8 and i8, prepared and not, on every path, set
// and split against the plain loop; with `left_shifts`, output scales that
// make every channel's shift positive.
void expect_operator_as_plain(const ConvGeometryCase& g, bool left_shifts = false) {
  SCOPED_TRACE(testing::Message() << g.name << (left_shifts ? ", shifted left" : ""));
  const auto run = [&]<typename T>(ElementType it, ElementType ft, ElementType ot) {
    const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const TensorMap map = depthwise_map<T, std::int32_t>(
        g, conv_values<T>(g.n * g.h * g.w * g.c, 41, lo, hi), conv_values<T>(g.kh * g.kw * g.c, 42, lo, hi),
        conv_values<std::int32_t>(g.c, 43, -4000, 4000), it, ft, ElementType::unit_scale_i32(), ot);
    const OperatorOption op = depthwise_op(g);
    const std::vector<std::byte> plain =
        expect_every_set_and_split_as_plain(ot, [&] { return calculate_operator_option(op, TensorMapLookup(map)); });
    const auto prepared = prepare_operator_option(op, map);
    for_each_kernel_run([&] { EXPECT_EQ(bytes_of(prepared->compute(TensorMapLookup(map))), plain); });
  };
  run.template operator()<std::uint8_t>(ElementType::new_u8(128, 0.04), conv_per_channel<std::uint8_t>(g.c, 125),
                                        ElementType::new_u8(90, left_shifts ? 0.0002 : 0.5));
  run.template operator()<std::int8_t>(ElementType::new_i8(-3, 0.05), ElementType::new_i8(1, 0.02),
                                       ElementType::new_i8(5, left_shifts ? 0.00002 : 2.0));
}

TEST(QuantizedDepthwiseConv2dFast, TheOperatorMatchesThePlainLoopOnEveryPathSetAndSplit) {
  const ConvGeometryCase geometries[] = {
      {"3x3 pad 1, 32 channels, two images", 2, 9, 12, 32, 32, 3, 3, 32, Padding::uniform(1)},
      {"3x3 stride 2, uneven padding, 19 channels, stored N, C, H, W",
       1,
       9,
       11,
       19,
       19,
       3,
       3,
       19,
       {0, 1, 1, 0},
       2,
       2,
       1,
       1,
       true},
      // N, C, H, W in and out: wide rows over two images, strides 1, 2 and
      // 3 along the rows, a dilation down and one along them, many rows of
      // few channels, narrow rows of many.
      {"3x3 pad 1, 5 channels, rows of 70 over two images, stored N, C, H, W", 2, 4, 70, 5, 5, 3, 3, 5,
       Padding::uniform(1), 1, 1, 1, 1, true},
      {"5x3 dilated 2 down, stride 2 along, 33 channels, stored N, C, H, W",
       1,
       11,
       101,
       33,
       33,
       5,
       3,
       33,
       {2, 1, 2, 0},
       1,
       2,
       2,
       1,
       true},
      {"2x4 stride 2, 3 channels of 40 rows, stored N, C, H, W",
       1,
       40,
       100,
       3,
       3,
       2,
       4,
       3,
       {0, 2, 1, 1},
       2,
       2,
       1,
       1,
       true},
      {"1x1 stride 3, stored N, C, H, W", 1, 7, 10, 17, 17, 1, 1, 17, {}, 3, 3, 1, 1, true},
      {"3x3 pad 1, 40 channels of rows of 20, stored N, C, H, W", 1, 6, 20, 40, 40, 3, 3, 40, Padding::uniform(1), 1, 1,
       1, 1, true},
      {"3x3 dilated 2 along, rows of 60, stored N, C, H, W", 1, 5, 60, 6, 6, 3, 3, 6, Padding::uniform(2), 1, 1, 1, 2,
       true},
  };
  for (const ConvGeometryCase& g : geometries) expect_operator_as_plain(g);
}

// Channel planes in and out at a stride of 2 along the rows, taps one
// column apart: each input row is paired straight from its planes, tiles
// of pairs of as many channels as a vector's 32-bit lanes (4, 8 or 16 by
// set) at once; rows of half a tile's positions or fewer two rows a tile,
// where adjacent kernel rows read adjacent rows. Odd and even sizes,
// padding on each side alone, channels that leave a partial block on every
// set, rows whose loads meet either end of the input, and narrow rows whose
// second row of a tile is past the input or already held.
TEST(QuantizedDepthwiseConv2dFast, StrideTwoRowsPairedFromChannelPlanesMatchThePlainLoop) {
  const auto nchw = [](const char* name, std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c,
                       std::uint64_t k,
                       Padding p) { return ConvGeometryCase{name, n, h, w, c, c, k, k, c, p, 2, 2, 1, 1, true}; };
  const ConvGeometryCase geometries[] = {
      nchw("3x3, 15 x 15, padding 1, 17 channels", 1, 15, 15, 17, 3, Padding::uniform(1)),
      nchw("3x3, 16 x 24, padding bottom and right only, 40 channels", 1, 16, 24, 40, 3, {0, 0, 1, 1}),
      nchw("3x3, 13 x 37, padding top and left only, 8 channels", 1, 13, 37, 8, 3, {1, 1, 0, 0}),
      nchw("3x3, two images of 9 x 40, 2 columns of padding left, none right, 33 channels", 2, 9, 40, 33, 3,
           {0, 2, 1, 0}),
      nchw("2x2, 10 x 31, no padding, 5 channels", 1, 10, 31, 5, 2, {}),
      nchw("1x1, 6 x 20, no padding, 12 channels", 1, 6, 20, 12, 1, {}),
      nchw("3x3, 4 rows of 34, 80 channels: groups of channels on several threads", 1, 4, 34, 80, 3,
           Padding::uniform(1)),
      nchw("3x3, rows of 7, padding 1, 24 channels: a few pairs a row", 1, 8, 7, 24, 3, Padding::uniform(1)),
      nchw("3x3, 14 x 14, padding 1, 300 channels: more paired rows than a group holds", 1, 14, 14, 300, 3,
           Padding::uniform(1)),
      // Two rows a tile on AVX-512 (8 positions or fewer), on AVX2 (4) and
      // on SSE2 (2).
      nchw("3x3, 14 x 14, padding 1, 40 channels", 1, 14, 14, 40, 3, Padding::uniform(1)),
      nchw("3x3, 9 x 5, padding 1, 17 channels", 1, 9, 5, 17, 3, Padding::uniform(1)),
      nchw("3x3, 7 x 3, padding top and left only, 1 channel", 1, 7, 3, 1, 3, {1, 1, 0, 0}),
      nchw("3x3, two images of 8 x 13, padding bottom and right only, 33 channels", 2, 8, 13, 33, 3, {0, 0, 1, 1}),
      nchw("2x2, 11 x 4, no padding, 24 channels", 1, 11, 4, 24, 2, {}),
      nchw("3x3, 2 x 6, padding 1, 16 channels", 1, 2, 6, 16, 3, Padding::uniform(1)),
      {"3x3, stride 1 down, 2 along, 9 x 6, padding 1, 20 channels: a row's next already held", 1, 9, 6, 20, 20, 3, 3,
       20, Padding::uniform(1), 1, 2, 1, 1, true},
      {"3x3, dilated 2 down, 12 x 9, padding 2, 19 channels: rows one at a time", 1, 12, 9, 19, 19, 3, 3, 19,
       Padding::uniform(2), 2, 2, 2, 1, true},
  };
  for (const ConvGeometryCase& g : geometries) expect_operator_as_plain(g);
}

// Channel planes in and out, a 3x3 or 3x4 kernel at a stride of 2 both
// ways, rows whose vectors of sums are full enough: each output row of a
// channel read straight from its plane, LANES outputs a vector, two output
// rows a turn and one left over. Rows of 32, 48, 64 and 16 columns take it
// on every set, rows of 30 on AVX-512 alone. Loads inside the row, past its
// end, past the planes' ends, and before its start into the padding;
// windows in the padding alone, an input narrower than a vector's loads,
// a fourth tap that reads the padding, shifts left and right, and groups of
// channels or chunks of rows on several threads.
TEST(QuantizedDepthwiseConv2dFast, StrideTwoRowsReadStraightFromChannelPlanesMatchThePlainLoop) {
  const auto nchw = [](const char* name, std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c,
                       std::uint64_t kw,
                       Padding p) { return ConvGeometryCase{name, n, h, w, c, c, 3, kw, c, p, 2, 2, 1, 1, true}; };
  const ConvGeometryCase geometries[] = {
      nchw("3x3, 9 x 64, padding 1, 17 channels: rows of 32, five rows", 1, 9, 64, 17, 3, Padding::uniform(1)),
      nchw("3x3, two images of 11 x 96, padding 1, 5 channels: rows of 48", 2, 11, 96, 5, 3, Padding::uniform(1)),
      nchw("3x4, 8 x 64, padding 1: the fourth tap alone of the last column in the padding", 1, 8, 64, 9, 4,
           Padding::uniform(1)),
      nchw("3x3, 7 x 62, no padding, 3 channels: rows of 30", 1, 7, 62, 3, 3, {}),
      nchw("3x3, 8 x 31, padding top and left only, 12 channels: rows of 16", 1, 8, 31, 12, 3, {1, 1, 0, 0}),
      nchw("3x3, 10 x 59, padding 3: windows in the padding alone", 1, 10, 59, 6, 3, Padding::uniform(3)),
      nchw("3x3, 6 x 5, padding 14: rows of 16 over an input narrower than a load", 1, 6, 5, 4, 3,
           Padding::uniform(14)),
      nchw("3x3, 5 x 64, padding bottom and right only, 1 channel: loads past the planes' end", 1, 5, 64, 1, 3,
           {0, 0, 1, 1}),
      nchw("3x3, 4 rows of 128, 80 channels: groups of channels on several threads", 1, 4, 128, 80, 3,
           Padding::uniform(1)),
      nchw("3x3, 40 x 64, padding 1, 1 channel: chunks of rows on several threads", 1, 40, 64, 1, 3,
           Padding::uniform(1)),
  };
  for (const ConvGeometryCase& g : geometries) expect_operator_as_plain(g);
  expect_operator_as_plain(geometries[0], true);
  expect_operator_as_plain(geometries[2], true);
}

// Channel planes in and out at a stride of 1 along rows of 48 columns or
// more: each channel on its own, its outputs as the lanes, the even and the
// odd ones of a run in two vectors, runs that cross from one output row into
// the next, bands of rows that end inside an image. Odd and even widths and
// kernels, padding on each side alone, channels that leave a partial block
// on every set, rows of two classes (a stride and a dilation down the
// rows), and loads that meet either end of the input.
TEST(QuantizedDepthwiseConv2dFast, WideStrideOneRowsComputedPerChannelMatchThePlainLoop) {
  const auto nchw = [](const char* name, std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c,
                       std::uint64_t kh, std::uint64_t kw, Padding p, std::uint64_t sh = 1, std::uint64_t dh = 1) {
    return ConvGeometryCase{name, n, h, w, c, c, kh, kw, c, p, sh, 1, dh, 1, true};
  };
  const ConvGeometryCase geometries[] = {
      nchw("3x3, 9 x 48, padding 1, 17 channels", 1, 9, 48, 17, 3, 3, Padding::uniform(1)),
      nchw("3x3, 7 x 61, padding bottom and right only, 40 channels", 1, 7, 61, 40, 3, 3, {0, 0, 1, 1}),
      nchw("3x3, 6 x 50, padding top and left only, 8 channels", 1, 6, 50, 8, 3, 3, {1, 1, 0, 0}),
      nchw("2x2, 5 x 64, no padding, 33 channels", 1, 5, 64, 33, 2, 2, {}),
      nchw("5x5, 8 x 57, padding 2, 3 channels", 1, 8, 57, 3, 5, 5, Padding::uniform(2)),
      nchw("1x3, 4 x 49, padding left 2, 9 channels", 1, 4, 49, 9, 1, 3, {0, 2, 0, 0}),
      nchw("3x3, stride 2 down, 11 x 52, padding 1, 16 channels", 1, 11, 52, 16, 3, 3, Padding::uniform(1), 2),
      nchw("3x3, dilated 2 down, 12 x 49, padding 2 down, 1 across, 5 channels", 1, 12, 49, 5, 3, 3, {2, 1, 2, 1}, 1,
           2),
      nchw("3x3, two images of 45 x 200, padding 1, 3 channels: several bands an image", 2, 45, 200, 3, 3, 3,
           Padding::uniform(1)),
      nchw("3x3, 4 rows of 60, padding 1, 80 channels: groups of channels on several threads", 1, 4, 60, 80, 3, 3,
           Padding::uniform(1)),
      nchw("3x3, 11 x 52, padding 1, 5 channels: fewer groups than threads, the last short, and chunks of rows", 1, 11,
           52, 5, 3, 3, Padding::uniform(1)),
  };
  for (const ConvGeometryCase& g : geometries) expect_operator_as_plain(g);
}

// Channel planes in and out at a stride of 1, 3x3 or 3x4 kernels, output
// rows of 9 to 32 columns on AVX-512: each output row of a channel one
// vector of sums, or two from 17 columns (8 columns and 33 go through rows
// of pixels). Loads that meet either end of the input or the next row,
// windows wholly in the padding, tall images, images of 1 to 5 rows (the
// rows three at a time and what is left), and chunks of rows on several
// threads whose stores must stay in their rows.
TEST(QuantizedDepthwiseConv2dFast, SmallPlanesComputedARowAVectorMatchThePlainLoop) {
  const auto nchw = [](const char* name, std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c,
                       std::uint64_t kw,
                       Padding p) { return ConvGeometryCase{name, n, h, w, c, c, 3, kw, c, p, 1, 1, 1, 1, true}; };
  const ConvGeometryCase geometries[] = {
      nchw("3x3, 14 x 14, padding 1, 40 channels", 1, 14, 14, 40, 3, Padding::uniform(1)),
      nchw("3x3, 18 x 18, no padding, 1 channel: whole rows of 16", 1, 18, 18, 1, 3, {}),
      nchw("3x4, 9 x 12, padding 1 and 2 across, 19 channels", 1, 9, 12, 19, 4, {1, 1, 1, 2}),
      nchw("3x3, 6 x 11, padding 2: windows in the padding alone", 1, 6, 11, 6, 3, Padding::uniform(2)),
      nchw("3x3, two images of 10 x 10, padding top and left only, 33 channels: rows of 9", 2, 10, 10, 33, 3,
           {1, 1, 0, 0}),
      nchw("3x3, 7 x 8, padding 1, 17 channels: rows of 8", 1, 7, 8, 17, 3, Padding::uniform(1)),
      nchw("3x3, 40 x 14, padding bottom and right only, 5 channels: a tall image", 1, 40, 14, 5, 3, {0, 0, 1, 1}),
      nchw("3x3, 9 x 14, padding 1, 80 channels: chunks of rows on several threads", 1, 9, 14, 80, 3,
           Padding::uniform(1)),
      nchw("3x3, 28 x 28, padding 1, 24 channels: rows of two vectors", 1, 28, 28, 24, 3, Padding::uniform(1)),
      nchw("3x3, 34 x 34, no padding, 3 channels: whole rows of 32", 1, 34, 34, 3, 3, {}),
      nchw("3x3, 5 x 17, padding 1, 7 channels: rows of 17", 1, 5, 17, 7, 3, Padding::uniform(1)),
      nchw("3x4, two images of 4 x 24, padding 1 and 2 across, 18 channels", 2, 4, 24, 18, 4, {1, 1, 1, 2}),
      nchw("3x3, 1 x 20, padding 1, 9 channels: one row", 1, 1, 20, 9, 3, Padding::uniform(1)),
      nchw("3x3, 2 x 30, padding 2: windows in the padding alone", 1, 2, 30, 5, 3, Padding::uniform(2)),
      nchw("3x3, 3 x 33, padding top and left only, 4 channels: rows of 32 end at the plane's end", 1, 3, 33, 4, 3,
           {1, 1, 0, 0}),
      nchw("3x3, 30 x 31, padding 1, 1 channel: rows of 31", 1, 30, 31, 1, 3, Padding::uniform(1)),
      nchw("3x3, 11 x 26, padding 1, 64 channels: chunks of rows on several threads", 1, 11, 26, 64, 3,
           Padding::uniform(1)),
      nchw("3x3, 35 x 35, no padding, 2 channels: rows of 33, through pixels", 1, 35, 35, 2, 3, {}),
  };
  for (const ConvGeometryCase& g : geometries) expect_operator_as_plain(g);
}

// Prepared over one filter and bias, the operator computes each request
// from the constants it brings: the same values in memory of their own,
// another filter, another bias, the filter's zero point moved.
TEST(QuantizedDepthwiseConv2dFast, APreparedOperatorComputesWithTheConstantsEachRequestBrings) {
  const ConvGeometryCase g{"3x3 pad 1, 24 channels", 1, 6, 7, 24, 24, 3, 3, 24, Padding::uniform(1)};
  const TensorMap declared = depthwise_map<std::int8_t, std::int32_t>(
      g, conv_values<std::int8_t>(g.n * g.h * g.w * g.c, 51, -128, 127),
      conv_values<std::int8_t>(g.kh * g.kw * g.c, 52, -128, 127), conv_values<std::int32_t>(g.c, 53, -4000, 4000),
      ElementType::new_i8(-3, 0.05), ElementType::new_i8(1, 0.02), ElementType::unit_scale_i32(),
      ElementType::new_i8(5, 2.0));
  const OperatorOption op = depthwise_op(g);
  const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(op, declared);
  ASSERT_NE(prepared, nullptr);
  const struct {
    const char* label;
    TensorMap request;
  } cases[] = {
      {"the declared constants", declared},
      {"the constants copied", with_tensor_copied(with_tensor_copied(declared, 2), 3)},
      {"another filter", with_tensor_changed(declared, 2)},
      {"another bias", with_tensor_changed(declared, 3)},
      {"another filter zero point", with_element_type(declared, 2, ElementType::new_i8(-7, 0.02))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string want = outcome(op, TensorMapLookup(c.request));
    for_each_kernel_run(
        [&] { EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(c.request)); }), want); });
  }
}

// The operator's plan holds what an 8-bit call holds on the heap, on the
// model's loop and on every set's kernel, and the kernel holds what its
// record states (measured on one thread): among them one output row of a
// tall kernel, whose paired rows outgrow the padded input, and a stride
// that leaves the model's 32-bit copy of the padded input larger than the
// results.
TEST(QuantizedDepthwiseConv2dFast, ThePlanAndTheRecordHoldWhatEachPathHolds) {
  const ConvGeometryCase geometries[] = {
      {"5x5 pad 2, one row of 600 columns, 64 channels", 1, 1, 600, 64, 64, 5, 5, 64, Padding::uniform(2)},
      {"3x3 dilated 2 both ways, two rows of 400, 48 channels, stored N, C, H, W", 1, 2, 400, 48, 48, 3, 3, 48,
       Padding::uniform(2), 1, 1, 2, 2, true},
      {"3x3 stride 2, 40 rows of 40, 32 channels", 1, 40, 40, 32, 32, 3, 3, 32, Padding::uniform(1), 2, 2},
      {"3x3 stride 2, 14 rows of 14, 300 channels in groups, stored N, C, H, W", 1, 14, 14, 300, 300, 3, 3, 300,
       Padding::uniform(1), 2, 2, 1, 1, true},
      {"3x3 stride 2, 30 rows of 64, 40 channels read straight from their planes, stored N, C, H, W", 1, 30, 64, 40, 40,
       3, 3, 40, Padding::uniform(1), 2, 2, 1, 1, true},
      {"3x3 pad 1, 30 rows of 100, 24 channels, stored N, C, H, W", 1, 30, 100, 24, 24, 3, 3, 24, Padding::uniform(1),
       1, 1, 1, 1, true},
  };
  for (const ConvGeometryCase& g : geometries) {
    SCOPED_TRACE(g.name);
    const TensorMap map = depthwise_map<std::uint8_t, std::int32_t>(
        g, conv_values<std::uint8_t>(g.n * g.h * g.w * g.c, 61, 0, 255),
        conv_values<std::uint8_t>(g.kh * g.kw * g.c, 62, 0, 255), conv_values<std::int32_t>(g.c, 63, -4000, 4000),
        ElementType::new_u8(128, 0.04), conv_per_channel<std::uint8_t>(g.c, 125), ElementType::unit_scale_i32(),
        ElementType::new_u8(90, 0.5));
    const OperatorOption op = depthwise_op(g);
    const TensorMapLookup lookup(map);
    // The kernel reads an input stored N, C, H, W as channel planes and
    // writes such a result so; these sums fit without a pass over the input.
    const QuantizedDepthwiseForm form{.planes_in = g.nchw, .planes_out = g.nchw};
    std::uint64_t planned = 0;
    tbb::task_arena(1).execute([&] { planned = operator_plan(op, lookup).scratch; });
    const auto on = [&](KernelPath path, KernelIsa isa) {
      const KernelPathScope paths(path);
      const KernelIsaScope sets(isa);
      const HeldHeap held = held_heap([&] { return calculate_operator_option(op, lookup); });
      if (path == KernelPath::Fast) {
        SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(kernel_isa()));
        const std::optional<QuantizedDepthwiseScratch> record =
            quantized_depthwise_scratch(nd::Shape{g.n, g.h, g.w, g.c}, nd::Shape{g.kh, g.kw, g.c}, g.padding,
                                        ConvWindow{g.sh, g.sw, g.dh, g.dw}, 1, form, kernel_isa(), 1);
        EXPECT_TRUE(record.has_value());
        if (record) expect_held_as_planned(held, record->kernel);
      }
      return held;
    };
    expect_paths_held_as_planned({on(KernelPath::Plain, KernelIsa::Sse2), on(KernelPath::Fast, KernelIsa::Sse2),
                                  on(KernelPath::Fast, KernelIsa::Avx2), on(KernelPath::Fast, KernelIsa::Avx512)},
                                 planned);
  }
}

// The first output past 32 bits in row-major order names its bias on every
// run, prepared or not.
TEST(QuantizedDepthwiseConv2dFast, TheOperatorsOverflowIsTheModelsError) {
  const ConvGeometryCase g{"", 1, 2, 3, 2, 2, 2, 2, 2, {}};
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  // Channel 1's sum leaves 32 bits at output pixel 0, channel 0's only at
  // pixel 1: a walk by channel would name channel 0's bias.
  const std::int32_t b0 = max - 4 * 255 * 255 + 255 * 255 + 1, b1 = max - 2 * 255 * 255 + 1;
  const std::vector<std::uint8_t> in{0, 255, 255, 255, 255, 255, 0, 255, 255, 255, 255, 255};
  const TensorMap map = depthwise_map<std::uint8_t, std::int32_t>(
      g, in, std::vector<std::uint8_t>(8, 255), {b0, b1}, ElementType::new_u8(0, 1.0), ElementType::new_u8(0, 1.0),
      ElementType::unit_scale_i32(), ElementType::new_u8(0, 1.0));
  for_each_kernel_run([&] {
    EXPECT_EQ(
        outcome(depthwise_op(g), map),
        "error: an integer overflow occurred during the calculation of the dot product, bias: " + std::to_string(b1));
  });
}

}  // namespace
}  // namespace halcyte
