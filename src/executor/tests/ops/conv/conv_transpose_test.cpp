#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/useful.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

struct ConvTransposeCase {
  const char* name;
  std::uint64_t n, h, w, c, o, kh, kw, groups, sh, sw;
  std::uint64_t top, left, oh, ow;
};

// Every input pixel spreads its zero-centred value, weighted by the kernel
// as stored, over the patch at (sh * y, sw * x); the full result is
// requantized and the window at (top, left) kept. int64 sums.
template <typename T>
std::vector<T> reference_transpose(const ConvTransposeCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                                   const std::vector<std::int32_t>& bias, const ElementType& it, const ElementType& ft,
                                   const ElementType& ot) {
  const std::uint64_t fh = g.sh * (g.h - 1) + g.kh, fw = g.sw * (g.w - 1) + g.kw;
  const std::uint64_t cg = g.c / g.groups, og = g.o / g.groups;
  const std::int32_t z_in = it.zero_point(), z_w = ft.zero_point(), z_out = ot.zero_point();
  std::vector<std::int64_t> acc(g.n * fh * fw * g.o);
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t y = 0; y < g.h; ++y)
      for (std::uint64_t x = 0; x < g.w; ++x)
        for (std::uint64_t oc = 0; oc < g.o; ++oc)
          for (std::uint64_t i = 0; i < g.kh; ++i)
            for (std::uint64_t j = 0; j < g.kw; ++j)
              for (std::uint64_t k = 0; k < cg; ++k) {
                const std::int64_t v = std::int64_t{in[((n * g.h + y) * g.w + x) * g.c + (oc / og) * cg + k]} - z_in;
                const std::int64_t w = std::int64_t{filter[((oc * g.kh + i) * g.kw + j) * cg + k]} - z_w;
                acc[((n * fh + g.sh * y + i) * fw + g.sw * x + j) * g.o + oc] += v * w;
              }
  const auto [m, s] = quantize_multiplier(ft.scale() * it.scale() / ot.scale());
  std::vector<T> out;
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t y = g.top; y < g.top + g.oh; ++y)
      for (std::uint64_t x = g.left; x < g.left + g.ow; ++x)
        for (std::uint64_t oc = 0; oc < g.o; ++oc) {
          const std::int64_t sum = acc[((n * fh + y) * fw + x) * g.o + oc] + bias[oc];
          const std::int64_t q =
              std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(sum), m, s)} + z_out;
          out.push_back(static_cast<T>(
              std::clamp<std::int64_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
        }
  return out;
}

template <typename T>
TensorMap transpose_map(const ConvTransposeCase& g, std::vector<T> in, std::vector<T> filter,
                        std::vector<std::int32_t> bias, const ElementType& it, const ElementType& ft,
                        const ElementType& ot) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.n, g.h, g.w, g.c)), it,
                                               Buffer::from_vec(std::move(in))));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.o, g.kh, g.kw, g.c / g.groups)), ft,
                                               Buffer::from_vec(std::move(filter))));
  const std::uint64_t len = bias.size();
  map.inner.emplace(ti(3), plain<std::int32_t>({len}, ElementType::unit_scale_i32(), std::move(bias)));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(g.n, g.oh, g.ow, g.o)), ot));
  return map;
}

OO transpose_op(const ConvTransposeCase& g, HeightWidth dilation = {1, 1}) {
  return OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {g.top, g.left, 0, 0}, {g.sh, g.sw}, dilation, {}, g.groups};
}

template <typename V>
std::vector<V> transpose_values(std::uint64_t count, std::uint32_t seed) {
  std::vector<V> out;
  std::uint32_t s = seed * 2246822519u + 7;
  for (std::uint64_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    out.push_back(static_cast<V>(static_cast<int>(std::numeric_limits<V>::min()) + static_cast<int>((s >> 9) % 256)));
  }
  return out;
}

TEST(Conv2dTransposeArm, FootprintsAndCropsMatchTheSpreadingLoop) {
  const ConvTransposeCase cases[] = {
      {"pointwise", 1, 3, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 3, 4},
      {"2x2 stride 2 kernel 3x3, whole 5x5", 1, 2, 2, 1, 1, 3, 3, 1, 2, 2, 0, 0, 5, 5},
      {"2x2 stride 2 kernel 3x3, last row and column dropped", 1, 2, 2, 1, 1, 3, 3, 1, 2, 2, 0, 0, 4, 4},
      {"offset window, uneven strides", 2, 3, 2, 2, 2, 2, 3, 1, 3, 1, 1, 2, 5, 2},
      {"groups 2 over eight channels", 1, 2, 3, 8, 4, 2, 2, 2, 1, 2, 0, 1, 3, 5},
  };
  for (const ConvTransposeCase& g : cases) {
    SCOPED_TRACE(g.name);
    const ElementType it = ElementType::new_i8(3, 0.05), ft = ElementType::new_i8(-4, 0.03),
                      ot = ElementType::new_i8(-2, 0.4);
    const auto in = transpose_values<std::int8_t>(g.n * g.h * g.w * g.c, 1);
    const auto filter = transpose_values<std::int8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 2);
    std::vector<std::int32_t> bias;
    for (std::uint64_t i = 0; i < g.o; ++i) bias.push_back(static_cast<std::int32_t>(i * 700) - 900);
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(
                  transpose_op(g), TensorMapLookup(transpose_map(g, in, filter, bias, it, ft, ot)))),
              reference_transpose(g, in, filter, bias, it, ft, ot));
    const ElementType ut = ElementType::new_u8(128, 0.05), uf = ElementType::new_u8(120, 0.03),
                      uo = ElementType::new_u8(90, 0.3);
    const auto uin = transpose_values<std::uint8_t>(g.n * g.h * g.w * g.c, 3);
    const auto ufilter = transpose_values<std::uint8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 4);
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(
                  transpose_op(g), TensorMapLookup(transpose_map(g, uin, ufilter, bias, ut, uf, uo)))),
              reference_transpose(g, uin, ufilter, bias, ut, uf, uo));
  }
}

// The phased form (each phase's kernel rows and columns over the input
// itself) gives the spread form's bits on every path, instruction set and
// thread count: phases without a tap (stride past the kernel), uneven
// strides, crops at either end, groups, batches and channels wide enough for
// the 8-bit kernels' lanes.
TEST(Conv2dTransposeArm, ThePhasedFormGivesTheSpreadFormsBits) {
  const ConvTransposeCase cases[] = {
      {"4x4 stride 2 padding 1, doubling", 1, 6, 5, 16, 8, 4, 4, 1, 2, 2, 1, 1, 12, 10},
      {"stride 3 past a kernel of 2", 1, 4, 3, 4, 5, 2, 2, 1, 3, 3, 0, 0, 11, 8},
      {"uneven strides and a crop past the start", 2, 3, 4, 8, 4, 3, 2, 1, 2, 3, 2, 1, 4, 9},
      {"groups 2, 64 channels", 1, 3, 3, 64, 32, 3, 3, 2, 2, 2, 1, 1, 5, 5},
      {"the whole full result", 1, 2, 2, 3, 2, 3, 3, 1, 2, 2, 0, 0, 5, 5},
  };
  for (const ConvTransposeCase& g : cases) {
    SCOPED_TRACE(g.name);
    const ElementType it = ElementType::new_i8(3, 0.05), ft = ElementType::new_i8(0, 0.03),
                      ot = ElementType::new_i8(-2, 0.4);
    const auto in = transpose_values<std::int8_t>(g.n * g.h * g.w * g.c, 5);
    const auto filter = transpose_values<std::int8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 6);
    std::vector<std::int32_t> bias;
    for (std::uint64_t i = 0; i < g.o; ++i) bias.push_back(static_cast<std::int32_t>(i * 300) - 500);
    const TensorMap map = transpose_map(g, in, filter, bias, it, ft, ot);
    const std::vector<std::byte> plain =
        expect_every_run_as_plain(ot, [&] { return calculate_operator_option(transpose_op(g), TensorMapLookup(map)); });
    EXPECT_EQ(elements<std::int8_t>(Buffer::from_vec(plain)), reference_transpose(g, in, filter, bias, it, ft, ot));
  }
}

// Where a sum could leave 32 bits the spread form's checked sums run, and
// the first that does is reported as before.
TEST(Conv2dTransposeArm, SumsThatMayOverflowKeepTheCheckedForm) {
  const ConvTransposeCase g{"", 1, 2, 2, 1, 2, 2, 2, 1, 2, 2, 0, 0, 4, 4};
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  const std::vector<std::int32_t> bias = {5, 2147483600};
  const TensorMap map = transpose_map<std::int8_t>(g, std::vector<std::int8_t>(4, 100),
                                                   std::vector<std::int8_t>(8, 100), bias, i8, i8, i8);
  EXPECT_EQ(outcome(transpose_op(g), map), "error: overflow occurred during accumulation, bias: 2147483600");
}

// What the phased form does is what a real layer's tensors call for: a
// 4 x 4 kernel at stride 2 meets 2 x 2 taps of each kept output (the spread
// form did four times that).
TEST(Conv2dTransposeArm, ThePlanIsTheKeptOutputsTaps) {
  const ConvTransposeCase g{"", 1, 64, 64, 256, 128, 4, 4, 1, 2, 2, 1, 1, 128, 128};
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor(TensorShape(LabeledShape::nhwc(1, 64, 64, 256)), i8));
  map.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(128, 4, 4, 256)), i8));
  map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{nd::Shape{128}}), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 128, 128, 128)), i8));
  const OperatorPlan plan = operator_plan(transpose_op(g), TensorMapLookup(map));
  EXPECT_EQ(plan.work, std::uint64_t{128} * 128 * 128 * 2 * 2 * 256);
  // All but the taps at the borders land on the input.
  const std::uint64_t useful = useful_work(transpose_op(g), TensorMapLookup(map));
  EXPECT_LE(plan.work, useful + useful / 16);
}

TEST(Conv2dTransposeArm, FailuresAreErrorsAndFloatsStop) {
  const ConvTransposeCase g{"", 1, 2, 2, 1, 1, 3, 3, 1, 2, 2, 0, 0, 5, 5};
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  const auto run = [&](const ConvTransposeCase& c, HeightWidth dilation, ElementType it) {
    return outcome(transpose_op(c, dilation),
                   transpose_map<std::int8_t>(c, std::vector<std::int8_t>(c.n * c.h * c.w * c.c),
                                              std::vector<std::int8_t>(c.o * c.kh * c.kw * c.c),
                                              std::vector<std::int32_t>(c.o), it, i8, i8));
  };
  EXPECT_EQ(run(g, {2, 1}, i8), "error: TODO: transpose conv dilation HeightWidth { height: 2, width: 1 }");
  EXPECT_EQ(run(g, {1, 1}, ElementType::new_i8(128, 0.1)), "error: out of range integral type conversion attempted");
  ConvTransposeCase past = g;
  past.top = 1;
  EXPECT_EQ(run(past, {1, 1}, i8), "error: crop of 5x5 at (1, 0) lies outside the full result of 5x5");
  ConvTransposeCase still = g;
  still.sw = 0;
  EXPECT_EQ(run(still, {1, 1}, i8),
            "error: transposed convolution of input [1, 2, 2, 1] with a 3x3 kernel and stride 2x0: every one should "
            "be at least 1");
  // The filter's and the output's labels come from the file.
  TensorMap unlabelled = transpose_map<std::int8_t>(g, std::vector<std::int8_t>(4), std::vector<std::int8_t>(9),
                                                    std::vector<std::int32_t>(1), i8, i8, i8);
  unlabelled.inner.at(ti(2)).shape = TensorShape(UnlabeledShape{nd::Shape{1, 3, 3, 1}});
  EXPECT_EQ(outcome(transpose_op(g), unlabelled).rfind("error: ", 0), 0U) << outcome(transpose_op(g), unlabelled);
  unlabelled = transpose_map<std::int8_t>(g, std::vector<std::int8_t>(4), std::vector<std::int8_t>(9),
                                          std::vector<std::int32_t>(1), i8, i8, i8);
  unlabelled.inner.at(ti(4)).shape = TensorShape(UnlabeledShape{nd::Shape{1, 5, 5, 1}});
  EXPECT_EQ(outcome(transpose_op(g), unlabelled), "error: transposed convolution output [1, 5, 5, 1] has no H and W");
  TensorMap floats;
  floats.inner.emplace(ti(1), Tensor(TensorShape(LabeledShape::nhwc(1, 2, 2, 1)), ElementType(ElementKind::Float32)));
  floats.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(1, 3, 3, 1)), ElementType(ElementKind::Float32)));
  floats.inner.emplace(ti(3), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 1, 1)), ElementType(ElementKind::Float32)));
  floats.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 5, 5, 1)), ElementType(ElementKind::Float32)));
  EXPECT_EQ(outcome(transpose_op(g), floats), "panic: not implemented: Conv2dTranspose");
}

}  // namespace
}  // namespace halcyte
