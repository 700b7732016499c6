// The reductions held to the budget by their plans: fields and shapes that
// multiply their work or memory are refused naming the kind, and layers of
// real networks are admitted and compute right.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

std::vector<AxisIndex> repeated(std::uint8_t axis, std::size_t times) {
  return std::vector<AxisIndex>(times, AxisIndex{axis});
}

// Declared tensors only: the budget reads sizes, never data.
TEST(ReduceBudget, RefusesWhatTheFieldsMultiplyAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(3, 0.5);
  const std::vector<BudgetRow> rows = {
      // Each entry sums the whole array again over an axis of one element.
      {"ReduceSum over an axis listed 4096 times",
       OO::ReduceSum{ti(1), ti(2), repeated(0, 4096)},
       {{1, declared({1, 1 << 22}, F32)}, {2, declared({1, 1 << 22}, F32)}},
       PAST_WORK},
      {"Mean over an axis listed 4096 times",
       OO::Mean{ti(1), ti(2), repeated(0, 4096)},
       {{1, declared({1, 1 << 22}, F32)}, {2, declared({1, 1 << 22}, F32)}},
       PAST_WORK},
      {"ReduceL2 of 8-bit values over an axis listed 4096 times",
       OO::ReduceL2{ti(1), ti(2), repeated(1, 4096)},
       {{1, declared({1 << 22, 1}, i8)}, {2, declared({1 << 22, 1}, i8)}},
       PAST_WORK},
      // An empty axis reduced leaves the others' sizes to write: 2^30 sums
      // of nothing from an input of no elements.
      {"ReduceSum of an empty input into 2^30 sums",
       OO::ReduceSum{ti(1), ti(2), axis_list({0})},
       {{1, declared({0, GIB}, F32)}, {2, declared({1, 1}, F32)}},
       PAST_WORK},
      {"ArgMax writing an 8-byte index per element into an output of one",
       OO::ArgMax{ti(1), ti(2), 1, false},
       {{1, declared({std::uint64_t{1} << 26, 1}, i8)}, {2, declared({1}, ElementKind::RawInt64)}},
       PAST_HOST_SHARE,
       512 * MIB},
      // Its sums of two rows in doubles, copied for the quantization, which
      // reads them out once more: 16 bytes an output byte besides it.
      {"Sum of two rows into 256 MiB of bytes",
       OO::Sum{{ti(1), ti(2)}, ti(3)},
       {{1, declared({16384, 1}, F32)}, {2, declared({1, 16384}, F32)}, {3, declared({16384, 16384}, i8)}},
       PAST_HOST_SHARE},
      {"a transformer's sum over 768 features",
       OO::ReduceSum{ti(1), ti(2), axis_list({2})},
       {{1, declared({1, 512, 768}, F32)}, {2, declared({1, 512, 1}, F32)}},
       ""},
      {"a ResNet-50 global average pool, 8-bit",
       OO::Mean{ti(1), ti(2), axis_list({1, 2})},
       {{1, labelled(LabeledShape::nhwc(1, 7, 7, 2048), i8)}, {2, labelled(LabeledShape::nhwc(1, 1, 1, 2048), i8)}},
       ""},
      {"a ResNet-50 global average pool",
       OO::Mean{ti(1), ti(2), axis_list({1, 2})},
       {{1, labelled(LabeledShape::nhwc(1, 7, 7, 2048), F32)}, {2, labelled(LabeledShape::nhwc(1, 1, 1, 2048), F32)}},
       ""},
      {"an L2 norm over 768 features",
       OO::ReduceL2{ti(1), ti(2), axis_list({2})},
       {{1, declared({1, 512, 768}, F32)}, {2, declared({1, 512, 1}, F32)}},
       ""},
      {"a ResNet-50 residual sum",
       OO::Sum{{ti(1), ti(2)}, ti(3)},
       {{1, declared({1, 56, 56, 256}, F32)},
        {2, declared({1, 56, 56, 256}, F32)},
        {3, declared({1, 56, 56, 256}, F32)}},
       ""},
      {"a classifier's arg-max over 1000 classes",
       OO::ArgMax{ti(1), ti(2), 1, false},
       {{1, declared({32, 1000}, F32)}, {2, declared({32}, ElementKind::RawInt64)}},
       ""},
  };
  expect_budget_rows(rows, Fragment::Leading);
}

// Real layers, admitted above, computed: every value against the plain sum
// of the values it stands for.
TEST(ReduceBudget, RealLayersComputeRight) {
  const std::uint64_t tokens = 512, features = 768;
  std::vector<float> x(tokens * features);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.25F;
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1, tokens, features}, F32, x));
  map.inner.emplace(ti(2), declared({1, tokens, 1}, F32));
  const TensorMapLookup lookup(map);
  const std::vector<float> sums =
      elements<float>(calculate_operator_option(OO::ReduceSum{ti(1), ti(2), axis_list({2})}, lookup));
  const std::vector<float> norms =
      elements<float>(calculate_operator_option(OO::ReduceL2{ti(1), ti(2), axis_list({2})}, lookup));
  ASSERT_EQ(sums.size(), tokens);
  ASSERT_EQ(norms.size(), tokens);
  for (std::uint64_t t = 0; t < tokens; ++t) {
    double sum = 0, squares = 0;
    for (std::uint64_t f = 0; f < features; ++f) {
      sum += x[t * features + f];
      squares += x[t * features + f] * x[t * features + f];
    }
    // Quarters of small integers: every partial sum is exact.
    EXPECT_EQ(sums[t], static_cast<float>(sum)) << t;
    EXPECT_FLOAT_EQ(norms[t], static_cast<float>(std::sqrt(squares))) << t;
  }

  // The global average pool of a ResNet-50, 8-bit: each channel's 49 codes
  // c, c + 1, ..., from zero point 3 at scale 0.5 into the same type: the
  // mean code c + 24 exactly.
  const ElementType i8 = ElementType::new_i8(3, 0.5);
  std::vector<std::int8_t> codes(7 * 7 * 2048);
  for (std::uint64_t p = 0; p < 49; ++p)
    for (std::uint64_t c = 0; c < 2048; ++c) codes[p * 2048 + c] = static_cast<std::int8_t>(c % 64 - 40 + p);
  map.inner.emplace(ti(3),
                    Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 7, 7, 2048)), i8, Buffer::from_vec(codes)));
  map.inner.emplace(ti(4), labelled(LabeledShape::nhwc(1, 1, 1, 2048), i8));
  const std::vector<std::int8_t> means =
      elements<std::int8_t>(calculate_operator_option(OO::Mean{ti(3), ti(4), axis_list({1, 2})}, TensorMapLookup(map)));
  ASSERT_EQ(means.size(), 2048U);
  for (std::uint64_t c = 0; c < 2048; ++c) EXPECT_EQ(means[c], static_cast<std::int8_t>(c % 64 - 40 + 24)) << c;
}

// An input that cannot reach the output's sizes is refused before the first
// input is folded into an accumulator of those sizes: 2^40 doubles here.
TEST(ReduceBudget, SumRefusesAnInputThatDoesNotBroadcastBeforeItFolds) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1}, F32, {1.0F}));
  map.inner.emplace(ti(2), plain<float>({3}, F32, {1.0F, 2.0F, 3.0F}));
  map.inner.emplace(ti(3), declared({std::uint64_t{1} << 40}, F32));
  map.inner.emplace(ti(4), plain<std::int32_t>({1}, ElementType::new_i32(1.0), {1}));
  map.inner.emplace(ti(5), plain<std::int32_t>({3}, ElementType::new_i32(1.0), {1, 2, 3}));
  map.inner.emplace(ti(6), declared({std::uint64_t{1} << 40}, ElementType::new_i8(0, 1.0)));
  EXPECT_EQ(outcome(OO::Sum{{ti(1), ti(2)}, ti(3)}, TensorMapLookup(map)),
            "error: Sum input 1 of sizes [3] cannot be broadcast to the output's [1099511627776]");
  EXPECT_EQ(outcome(OO::Sum{{ti(4), ti(5)}, ti(6)}, TensorMapLookup(map)),
            "error: Sum input 1 of sizes [3] cannot be broadcast to the output's [1099511627776]");
}

}  // namespace
}  // namespace halcyte
