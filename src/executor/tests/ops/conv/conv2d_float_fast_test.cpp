// The float convolutions' fast path (conv2d_float_fast.cpp: the dense
// convolution, and the 1x1 one a MatMul runs as, as the einsum engine's
// contraction in contract_conv.hpp) against the plain loops: zero terms
// skipped, bf16 rounded at every step, and the choice of the plain sum of
// products where it gives the skipping sum's bits (conv_float_terms.hpp),
// which depthwise_conv2d_float_fast.cpp makes too and is held to here.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/small_types.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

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

TEST(Conv2dFloatFast, ZeroTermsAreSkippedAndBf16RoundsEveryStep) {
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

// Where no weight and no activation is infinite or NaN and no bias is
// -0.0, the fast paths add every product, zero ones too; elsewhere they
// blend the skipped terms away. Either way, on every instruction set and
// split of the work, the plain loops' bits: the dense convolution (NHWC and
// NCHW, with its weights made ahead and without), MatMul as a 1x1
// convolution (its right operand packed per call) and the depthwise one.
TEST(Conv2dFloatFast, ZeroWeightsTakeThePlainSumOnlyWhereItGivesTheSkippingSumsBits) {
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
          f32, [&] { return calculate_operator_option(conv2d_op(g), TensorMapLookup(map)); });
      EXPECT_TRUE(results_agree_as(
          f32, expect_every_set_and_split_as_plain(f32, [&] { return prepared_result(conv2d_op(g), map); }), plain));
    }
    // [64 rows, 30] x [30, P]: rows past a tile; columns past one, or
    // whole tiles of every set.
    for (const std::uint64_t columns : {37, 64, 96}) {
      SCOPED_TRACE(testing::Message() << "MatMul of " << columns << " columns");
      ConvGeometryCase g{"", 1, 64, 1, 30, columns, 1, 1, 1, {}, 1, 1, 1, 1, false, row.values};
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
      expect_every_set_and_split_as_plain(f32, [&] { return calculate_operator_option(matmul, TensorMapLookup(map)); });
    }
    {
      SCOPED_TRACE("depthwise");
      ConvGeometryCase g{"", 1, 7, 18, 19, 19, 3, 3, 19, Padding::uniform(1), 1, 1, 1, 1, false, row.values};
      FloatOperands<float> operands(g, 33, true);
      if (row.values == ConvValues::NonZeroWeights) infinities(operands.in, g.c);
      const TensorMap map =
          depthwise_map<float, float>(g, operands.in, operands.filter, operands.bias, f32, f32, f32, f32);
      expect_every_set_and_split_as_plain(
          f32, [&] { return calculate_operator_option(depthwise_op(g), TensorMapLookup(map)); });
    }
  }
}

}  // namespace
}  // namespace halcyte
