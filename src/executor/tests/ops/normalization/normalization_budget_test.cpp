// The normalizations held to the budget by their plans: the copies their
// 8-bit forms make in doubles count against a run's memory, and layers of
// real networks are admitted and compute right.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The ids match the tables below: 1 input, 2 scale, 3 bias, 4 output. Groups run from `axis` to
// the last axis, so axis 2 of {1, 512, 768} means 512 groups of 768.
OO::LayerNormalization layer_norm(std::uint64_t axis) {
  OO::LayerNormalization op;
  op.input = ti(1);
  op.scale = ti(2);
  op.bias = ti(3);
  op.output = ti(4);
  op.axis = axis;
  op.epsilon = 1e-5F;
  return op;
}

TEST(NormalizationBudget, CountsTheCopiesInDoublesAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(2, 0.05);
  const OO::BatchNormalization batch_norm{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), 1e-5F};
  // The two refused rows hold 256 * 1024 * 1024 one-byte elements; at 30 bytes each the layer
  // normalization would need 7.5 GiB, well past 4 GiB. BERT's 512 * 768 = 393216 elements need
  // about 11 MiB at the same rate, which fits into the 64 MiB given in its 8-bit row. An empty
  // text marks a row that must be admitted.
  const std::vector<BudgetRow> rows = {
      // Dequantized, narrowed, widened back, copied and read out once more:
      // 30 bytes an element held at once.
      {"an 8-bit layer normalization of 256 MiB where a run holds 4 GiB",
       layer_norm(1),
       {{1, declared({256 * 1024, 1024}, i8)},
        {2, declared({1024}, i8)},
        {3, declared({1024}, i8)},
        {4, declared({256 * 1024, 1024}, i8)}},
       PAST_HOST_SHARE},
      {"an 8-bit batch normalization of 256 MiB where a run holds 4 GiB",
       batch_norm,
       {{1, labelled(LabeledShape::nhwc(64, 64, 64, 1024), i8)},
        {2, declared({1024}, i8)},
        {3, declared({1024}, i8)},
        {4, declared({1024}, i8)},
        {5, declared({1024}, i8)},
        {6, labelled(LabeledShape::nhwc(64, 64, 64, 1024), i8)}},
       PAST_HOST_SHARE},
      {"BERT-base's layer normalization",
       layer_norm(2),
       {{1, declared({1, 512, 768}, F32)},
        {2, declared({768}, F32)},
        {3, declared({768}, F32)},
        {4, declared({1, 512, 768}, F32)}},
       ""},
      {"the same, 8-bit",
       layer_norm(2),
       {{1, declared({1, 512, 768}, i8)},
        {2, declared({768}, i8)},
        {3, declared({768}, i8)},
        {4, declared({1, 512, 768}, i8)}},
       "",
       64 * MIB},
      {"a ResNet-50 batch normalization, 8-bit",
       batch_norm,
       {{1, labelled(LabeledShape::nhwc(1, 56, 56, 256), i8)},
        {2, declared({256}, i8)},
        {3, declared({256}, i8)},
        {4, declared({256}, i8)},
        {5, declared({256}, i8)},
        {6, labelled(LabeledShape::nhwc(1, 56, 56, 256), i8)}},
       "",
       64 * MIB},
      {"an embedding's L2 normalization",
       OO::L2Normalization{ti(1), ti(2), 1},
       {{1, declared({32, 512}, F32)}, {2, declared({32, 512}, F32)}},
       ""},
  };
  expect_budget_rows(rows, Fragment::Leading);
}

// BERT's layer normalization and an embedding's L2 normalization, computed:
// each group's mean 0 and variance 1, scaled and shifted; each row of unit
// length.
TEST(NormalizationBudget, RealLayersComputeRight) {
  const std::uint64_t tokens = 512, features = 768;
  std::vector<float> x(tokens * features), gamma(features), beta(features);
  // The remainder is cast to int before 15 is taken off, as the subtraction would wrap in unsigned
  // arithmetic. The values are multiples of 1/8 from -1.875 to 1.875, exact in float. Since 768 is
  // no multiple of 31, neighboring rows start at different points of the pattern.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i * 13 % 31) - 15) / 8.0F;
  for (std::uint64_t f = 0; f < features; ++f) {
    // Scale repeats after 3 features and shift after 5, so a parameter read at a wrong offset or
    // swapped with the other changes the result.
    gamma[f] = 1.0F + static_cast<float>(f % 3);
    beta[f] = static_cast<float>(f % 5) - 2.0F;
  }
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1, tokens, features}, F32, x));
  map.inner.emplace(ti(2), plain<float>({features}, F32, gamma));
  map.inner.emplace(ti(3), plain<float>({features}, F32, beta));
  map.inner.emplace(ti(4), declared({1, tokens, features}, F32));
  const std::vector<float> y = elements<float>(calculate_operator_option(layer_norm(2), TensorMapLookup(map)));
  // The loops below index y by the size of x, so a wrong length has to end the test here.
  ASSERT_EQ(y.size(), x.size());
  for (std::uint64_t t = 0; t < tokens; ++t) {
    // The reference accumulates in double while the operator works on floats, hence a tolerance
    // below and no comparison of bits. The variance divides by the full count, 768, and not by one
    // less.
    double mean = 0, variance = 0;
    for (std::uint64_t f = 0; f < features; ++f) mean += x[t * features + f];
    mean /= features;
    for (std::uint64_t f = 0; f < features; ++f) variance += std::pow(x[t * features + f] - mean, 2);
    variance /= features;
    for (std::uint64_t f = 0; f < features; ++f) {
      const double want = (x[t * features + f] - mean) / std::sqrt(variance + 1e-5) * gamma[f] + beta[f];
      EXPECT_NEAR(y[t * features + f], want, 1e-4) << t << " " << f;
    }
  }

  // The same input is normalized again into an output of its own. Had the first operator altered
  // tensor 1, the comparison with x further down would fail.
  map.inner.emplace(ti(5), declared({1, tokens, features}, F32));
  const std::vector<float> unit =
      elements<float>(calculate_operator_option(OO::L2Normalization{ti(1), ti(5), 2}, TensorMapLookup(map)));
  ASSERT_EQ(unit.size(), x.size());
  for (std::uint64_t t = 0; t < tokens; ++t) {
    double length = 0, squares = 0;
    for (std::uint64_t f = 0; f < features; ++f) {
      length += static_cast<double>(unit[t * features + f]) * unit[t * features + f];
      squares += static_cast<double>(x[t * features + f]) * x[t * features + f];
    }
    // Unit length alone would also accept a row pointing in another direction, so the first
    // element is checked against x divided by the row's length. That length cannot be zero: a row
    // of 768 runs through all 31 values of the pattern.
    EXPECT_NEAR(length, 1.0, 1e-5) << t;
    EXPECT_NEAR(unit[t * features], x[t * features] / std::sqrt(squares), 1e-6) << t;
  }
}

}  // namespace
}  // namespace halcyte
