// The 8-bit products on every kernel run against the arithmetic model's
// loop (the plain run), byte for byte and error for error: MatMul and
// FullyConnected as 1x1 convolutions, whose fast path runs the convolution's
// kernels over every position as one row of pixels (quantized_conv2d_fast),
// and Gemm over its dequantized operands. Each is computed unprepared,
// prepared over a constant right operand, and prepared over one that each
// request brings.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

enum class Kind { MatMul, FullyConnected, Gemm };

const char* kind_name(Kind k) {
  return k == Kind::MatMul ? "MatMul" : k == Kind::FullyConnected ? "FullyConnected" : "Gemm";
}

// [batch, M, K] x [K, N]: sizes about the tiles' widths (6 to 12 pixels,
// 8 and 16 output lanes, blocks of 16 to 64 outputs, quads and pairs of
// channels), the rows a few long ones or many short ones.
struct ProductShape {
  std::uint64_t batch, m, k, n;
};
const ProductShape PRODUCT_SHAPES[] = {
    {1, 1, 3, 8},      {1, 3, 17, 15}, {1, 8, 64, 16},  {1, 15, 65, 17},  {1, 16, 16, 64},
    {1, 17, 8, 65},    {1, 64, 1, 3},  {1, 65, 15, 1},  {1, 512, 64, 65}, {1, 65, 1024, 64},
    {1, 17, 4096, 16}, {3, 1, 8, 8},   {3, 17, 64, 15}, {3, 65, 3, 64},   {3, 64, 512, 17},
};

// A filter type of `count` channels along `axis`, each its own scale and
// zero point.
template <typename T>
ElementType per_channel(std::uint64_t count, std::uint8_t axis, std::int32_t zero_point) {
  QuantizationInfo info;
  for (std::uint64_t i = 0; i < count; ++i)
    info.quantization_parameters.push_back(QuantizationParameter::from_zero_point_and_scale<T>(
        zero_point + static_cast<std::int32_t>(i % 3), 0.01 + 0.003 * static_cast<double>(i)));
  info.axes.push_back(AxisIndex{axis});
  return ElementType(std::is_same_v<T, std::int8_t> ? ElementKind::Int8 : ElementKind::Uint8, std::move(info));
}

template <typename T>
ElementType per_tensor(std::int32_t zero_point, double scale) {
  return std::is_same_v<T, std::int8_t> ? ElementType::new_i8(zero_point, scale)
                                        : ElementType::new_u8(zero_point, scale);
}

// One product's operands: lhs [.., M, K] (MatMul's [M, K] where M is a
// power of two, else [1, batch, M, K]: the model takes a MatMul as a 1x1
// convolution only where the first size is one; FullyConnected's batch
// folded into its rows), the right operand MatMul's and Gemm's [K, N] or the
// filter [N, K] (per channel along N, where the kind takes it), the bias
// (FullyConnected Int32, Gemm of the operands' type) and the output.
template <typename T>
struct Product {
  // The weights' zero point, and the middle of the 7-bit ones: Int8's about
  // it, centred in 8 bits; Uint8's about 128, as signed bytes whose zero
  // points the dot products take off.
  static constexpr std::int32_t W_ZERO = 3, SEVEN_BITS_MIDDLE = std::is_signed_v<T> ? W_ZERO : 128;
  Kind kind;
  ProductShape s;
  std::vector<T> a, w;
  std::vector<std::int32_t> bias;
  ElementType a_type, w_type, out_type;

  // Weights over the whole range of codes, or (`seven_bits`) within 60 of
  // SEVEN_BITS_MIDDLE: byte pairs that AVX2's dot products take exactly.
  Product(Kind kind, const ProductShape& s, bool channels, std::int32_t z_in, bool seven_bits, std::uint32_t seed)
      : kind(kind),
        s(s),
        a(conv_values<T>(s.batch * s.m * s.k, seed, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())),
        bias(conv_values<std::int32_t>(s.n, seed + 2, -3000, 3000)),
        a_type(per_tensor<T>(z_in, 0.05)),
        w_type(channels ? per_channel<T>(s.n, kind == Kind::FullyConnected ? 0 : 1, W_ZERO - 2)
                        : per_tensor<T>(W_ZERO, 0.02)),
        out_type(per_tensor<T>(std::is_signed_v<T> ? 5 : 100, 0.25)) {
    w = seven_bits ? conv_values<T>(s.k * s.n, seed + 1, SEVEN_BITS_MIDDLE - 60, SEVEN_BITS_MIDDLE + 60)
                   : conv_values<T>(s.k * s.n, seed + 1, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (kind == Kind::Gemm)
      for (std::int32_t& b : bias)
        b = std::clamp<std::int32_t>(b / 20, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  OperatorOption op() const {
    switch (kind) {
      case Kind::MatMul: return OO::MatMul{ti(1), ti(2), ti(3)};
      case Kind::FullyConnected: return OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), {}};
      case Kind::Gemm: return OO::Gemm{ti(1), ti(2), ti(3), ti(4), 1.5f, 0.5f, false, false};
    }
    return {};
  }

  TensorIndex output() const { return ti(kind == Kind::MatMul ? 3 : 4); }

  // The tensors, the right operand with data or (`declared_rhs`) without.
  TensorMap map(bool declared_rhs = false) const {
    const bool two_axes = s.batch == 1 && (kind != Kind::MatMul || std::has_single_bit(s.m));
    const std::vector<std::uint64_t> lhs = two_axes               ? std::vector<std::uint64_t>{s.m, s.k}
                                           : kind == Kind::MatMul ? std::vector<std::uint64_t>{1, s.batch, s.m, s.k}
                                                                  : std::vector<std::uint64_t>{s.batch, s.m, s.k};
    std::vector<std::uint64_t> out = lhs;
    out.back() = s.n;
    if (kind == Kind::FullyConnected) out = {s.batch * s.m, s.n};
    const nd::Shape rhs = kind == Kind::FullyConnected ? nd::Shape{s.n, s.k} : nd::Shape{s.k, s.n};
    TensorMap m;
    const auto put = [&m](std::uint64_t i, Tensor t) { m.inner.emplace(ti(i), std::move(t)); };
    put(1, Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(lhs)}), a_type, Buffer::from_vec(a)));
    put(2, declared_rhs ? Tensor(TensorShape(UnlabeledShape{rhs}), w_type)
                        : Tensor::with_buffer(TensorShape(UnlabeledShape{rhs}), w_type, Buffer::from_vec(w)));
    if (kind == Kind::FullyConnected) put(3, plain<std::int32_t>({s.n}, ElementType::unit_scale_i32(), bias));
    if (kind == Kind::Gemm) {
      std::vector<T> codes(bias.begin(), bias.end());
      put(3, plain<T>({s.n}, per_tensor<T>(0, 0.001), codes));
    }
    m.inner.emplace(output(), Tensor(TensorShape(UnlabeledShape{nd::Shape(out)}), out_type));
    return m;
  }

  // MatMul's and FullyConnected's result as the NPU computes it: int64 sums
  // from the bias (MatMul's zero), requantized by each output channel's
  // multiplier.
  std::vector<T> reference() const {
    const auto [z_in, s_in] = a_type.zero_point_and_scale();
    const auto [z_out, s_out] = out_type.zero_point_and_scale();
    const std::vector<double> scales = w_type.scales();
    const std::vector<std::int32_t> zeros = w_type.zero_points();
    std::vector<T> out;
    for (std::uint64_t row = 0; row < s.batch * s.m; ++row)
      for (std::uint64_t j = 0; j < s.n; ++j) {
        const std::size_t p = scales.size() == 1 ? 0 : j;
        std::int64_t acc = kind == Kind::FullyConnected ? bias[j] : 0;
        for (std::uint64_t t = 0; t < s.k; ++t) {
          const T weight = kind == Kind::FullyConnected ? w[j * s.k + t] : w[t * s.n + j];
          acc += (std::int64_t{a[row * s.k + t]} - z_in) * (std::int64_t{weight} - zeros[p]);
        }
        const auto [mult, shift] = quantize_multiplier(scales[p] * s_in / s_out);
        const std::int64_t q =
            std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc), mult, shift)} + z_out;
        out.push_back(
            static_cast<T>(std::clamp<std::int64_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
      }
    return out;
  }
};

// How one product ends on the current run: unprepared, prepared over its
// constant right operand, and prepared over a right operand each request
// brings; the three must agree.
template <typename T>
std::string ending_of(const Product<T>& p) {
  const TensorMap map = p.map();
  const std::string direct = outcome(p.op(), TensorMapLookup(map));
  const std::string constant = arm_ending([&] { return prepared_result(p.op(), map); });
  const std::string brought =
      arm_ending([&] { return prepare_operator_option(p.op(), p.map(true))->compute(TensorMapLookup(map)); });
  EXPECT_EQ(constant, direct) << "prepared over a constant right operand";
  EXPECT_EQ(brought, direct) << "prepared over a right operand the request brings";
  return direct;
}

// MatMul's right operand is per tensor: the model stops at one per channel.
template <typename T>
void expect_every_run_gives_the_models_bits(Kind kind) {
  for (const ProductShape& s : PRODUCT_SHAPES)
    for (const bool channels : {false, true})
      for (const auto& [z_in, seven_bits] : {std::pair{std::int32_t{std::numeric_limits<T>::min()}, false},
                                             std::pair{std::int32_t{7}, false}, std::pair{std::int32_t{7}, true}}) {
        SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << s.batch << " x [" << s.m << ", " << s.k << "] x ["
                                        << s.k << ", " << s.n << "], " << (channels ? "per channel" : "per tensor")
                                        << ", input zero point " << z_in << (seven_bits ? ", 7-bit weights" : ""));
        if (kind == Kind::MatMul && channels) continue;
        const Product<T> p(kind, s, channels, z_in, seven_bits, static_cast<std::uint32_t>(s.m * 31 + s.k * 7 + s.n));
        std::string model;
        {
          const KernelPathScope plain(KernelPath::Plain);
          model = ending_of(p);
        }
        if (kind != Kind::Gemm) {
          EXPECT_EQ(model, arm_ending([&] { return Buffer::from_vec(p.reference()); }));
        } else if (!channels) {
          EXPECT_EQ(model.find(':'), std::string::npos) << model;
        }
        for_each_kernel_run([&] { EXPECT_EQ(ending_of(p), model); });
      }
}

TEST(QuantizedProducts, MatMulGivesTheModelsBitsOnEveryRun) {
  expect_every_run_gives_the_models_bits<std::int8_t>(Kind::MatMul);
  expect_every_run_gives_the_models_bits<std::uint8_t>(Kind::MatMul);
}

TEST(QuantizedProducts, FullyConnectedGivesTheModelsBitsOnEveryRun) {
  expect_every_run_gives_the_models_bits<std::int8_t>(Kind::FullyConnected);
  expect_every_run_gives_the_models_bits<std::uint8_t>(Kind::FullyConnected);
}

TEST(QuantizedProducts, GemmGivesTheModelsBitsOnEveryRun) {
  expect_every_run_gives_the_models_bits<std::int8_t>(Kind::Gemm);
  expect_every_run_gives_the_models_bits<std::uint8_t>(Kind::Gemm);
}

// Sums that may leave 32 bits take the model's checked loop, which reports
// the first output in row-major order whose running sum does: MatMul's from
// its zero bias over 33027 products of 255 and -255, FullyConnected's at row
// 1, channel 4 (its bias nearest the top; row 0's products are small), or
// none where the sums near the top still fit. A batch whose first size is
// no power of two stops as the model does.
TEST(QuantizedProducts, SumsPastThirtyTwoBitsAndUnconvertibleBatchesEndAsTheModel) {
  constexpr std::int32_t TOP = std::numeric_limits<std::int32_t>::max();
  const ElementType u8 = ElementType::new_u8(0, 0.05), weights = ElementType::new_u8(255, 0.02),
                    out = ElementType::new_u8(7, 40.0);
  const auto fc = [&](std::int32_t bias_4) {
    TensorMap m;
    std::vector<std::uint8_t> in(2 * 4, 1);
    std::fill(in.begin() + 4, in.end(), 255);
    m.inner.emplace(ti(1), plain<std::uint8_t>({2, 4}, u8, in));
    m.inner.emplace(ti(2),
                    plain<std::uint8_t>({8, 4}, ElementType::new_u8(0, 0.02), std::vector<std::uint8_t>(32, 255)));
    std::vector<std::int32_t> bias(8);
    for (std::int32_t j = 0; j < 8; ++j) bias[j] = j == 4 ? bias_4 : TOP - 1000000 + j * 100000;
    m.inner.emplace(ti(3), plain<std::int32_t>({8}, ElementType::unit_scale_i32(), bias));
    m.inner.emplace(ti(4), declared({2, 8}, out));
    return m;
  };
  TensorMap long_sums;
  constexpr std::uint64_t K = 33027;
  long_sums.inner.emplace(ti(1), plain<std::uint8_t>({2, K}, u8, std::vector<std::uint8_t>(2 * K, 255)));
  long_sums.inner.emplace(ti(2), plain<std::uint8_t>({K, 8}, weights, std::vector<std::uint8_t>(K * 8, 0)));
  long_sums.inner.emplace(ti(3), declared({2, 8}, out));
  TensorMap batch_of_three;
  batch_of_three.inner.emplace(ti(1),
                               plain<std::uint8_t>({3, 17, 64}, u8, conv_values<std::uint8_t>(3 * 17 * 64, 1, 0, 255)));
  batch_of_three.inner.emplace(ti(2),
                               plain<std::uint8_t>({64, 16}, weights, conv_values<std::uint8_t>(64 * 16, 2, 0, 255)));
  batch_of_three.inner.emplace(ti(3), declared({3, 17, 16}, out));
  const OperatorOption matmul = OO::MatMul{ti(1), ti(2), ti(3)};
  const OperatorOption fully_connected = OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), {}};
  struct Case {
    const char* label;
    OperatorOption op;
    TensorMap map;
    std::string model;  // how the model's loop ends; empty: with a result
  };
  const Case cases[] = {
      {"MatMul, 33027 products of -65025", matmul, std::move(long_sums),
       "error: overflow occurred during accumulation, bias: 0"},
      {"FullyConnected, biases rising to the top", fully_connected, fc(TOP - 200000),
       "error: overflow occurred during accumulation, bias: 2147283647"},
      {"FullyConnected, sums near the top that fit", fully_connected, fc(TOP - 300000), ""},
      {"MatMul of a batch of 3", matmul, std::move(batch_of_three),
       "panic: not yet implemented: TODO: implement calculation of non conv convertible MatMul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string model;
    {
      const KernelPathScope plain(KernelPath::Plain);
      model = outcome(c.op, c.map);
    }
    if (c.model.empty())
      EXPECT_EQ(model.find(':'), std::string::npos) << model;
    else
      EXPECT_EQ(model, c.model);
    for_each_kernel_run([&] { EXPECT_EQ(outcome(c.op, c.map), model); });
  }
}

}  // namespace
}  // namespace halcyte
