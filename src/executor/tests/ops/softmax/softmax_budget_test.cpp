// The softmax arms held to the budget by their plans: an output layout that
// pads a result far past what the output stores is refused, or ends the
// call before the result is made; real attention and classifier layers are
// admitted and compute right.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

const ElementType BF16 = ElementKind::Bfloat16;

TensorShape projection(std::initializer_list<std::pair<const char*, std::uint64_t>> partitioning,
                       std::initializer_list<std::pair<const char*, std::uint64_t>> in_slice,
                       std::initializer_list<std::pair<const char*, std::uint64_t>> tail, std::uint64_t alignment) {
  return TensorShape(ProjectionShape{Projection::from_tagged(shape_fixtures::tagged(partitioning)),
                                     Projection::from_tagged(shape_fixtures::tagged(in_slice)),
                                     Projection::from_tagged(shape_fixtures::tagged(tail)), alignment});
}

// 64 partitions of 4096 rows of 16 bf16 values, reduced over N and W; a
// reduced output of one position whose tail is aligned to 2^24 holds 64 MiB,
// and would pad the 2^18 maxima to 2^42 floats.
struct PaddedSteps {
  TensorShape input = projection({{"N", 64}}, {{"H", 4096}}, {{"W", 16}}, 16);
  TensorShape reduced = projection({{"N", 64}}, {{"H", 4096}}, {{"W", 1}}, 4);
  TensorShape padded = projection({{"N", 1}}, {{"H", 1}}, {{"W", 1}}, std::uint64_t{1} << 24);
};

TEST(SoftmaxBudget, RefusesPaddingPastTheOutputAndAdmitsRealLayers) {
  const PaddedSteps f;
  const ElementType i8 = ElementType::new_i8(-128, 1.0 / 16);
  const std::vector<BudgetRow> rows = {
      {"LowLevelMax padded to 2^42 floats",
       OO::LowLevelMax{ti(1), ti(2), {0, 2}},
       {{1, Tensor(f.input, BF16)}, {2, Tensor(f.padded, F32)}},
       PAST_WORK},
      {"GetSumOfExps padded to 2^42 floats",
       OO::GetSumOfExps{ti(1), ti(3), ti(2), 1.0F, {0, 2}},
       {{1, Tensor(f.input, BF16)}, {2, Tensor(f.padded, F32)}, {3, Tensor(f.reduced, F32)}},
       PAST_WORK},
      {"the three steps of an attention softmax",
       OO::LowLevelMax{ti(1), ti(2), {0, 2}},
       {{1, Tensor(f.input, BF16)}, {2, Tensor(f.reduced, F32)}},
       ""},
      {"their sums",
       OO::GetSumOfExps{ti(1), ti(2), ti(3), 1.0F, {0, 2}},
       {{1, Tensor(f.input, BF16)}, {2, Tensor(f.reduced, F32)}, {3, Tensor(f.reduced, F32)}},
       ""},
      {"their shares",
       OO::NormalizeExps{ti(1), ti(2), ti(3), ti(4), 1.0F, {0, 2}},
       {{1, Tensor(f.input, BF16)},
        {2, Tensor(f.reduced, F32)},
        {3, Tensor(f.reduced, F32)},
        {4, Tensor(f.input, BF16)}},
       ""},
      {"a BERT-base attention softmax",
       OO::Softmax{ti(1), ti(2), 1.0F, 2},
       {{1, declared({12, 512, 512}, F32)}, {2, declared({12, 512, 512}, F32)}},
       ""},
      {"the same over its first axis, through a copy",
       OO::Softmax{ti(1), ti(2), 1.0F, 0},
       {{1, declared({12, 512, 512}, BF16)}, {2, declared({12, 512, 512}, BF16)}},
       ""},
      {"an 8-bit classifier's softmax",
       OO::Softmax{ti(1), ti(2), 1.0F, 1},
       {{1, declared({32, 1000}, i8)}, {2, declared({32, 1000}, i8)}},
       ""},
  };
  expect_budget_rows(rows, Fragment::Leading);
}

// The result's size is known before anything is made: an output that cannot
// take it ends the call with the store's own error, not after 16 TiB.
TEST(SoftmaxBudget, ResultsTheOutputCannotTakeEndTheCallFirst) {
  const PaddedSteps f;
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::zeros(f.input, BF16));
  map.inner.emplace(ti(2), Tensor(f.padded, F32));
  map.inner.emplace(ti(3), Tensor::zeros(f.reduced, F32));
  const std::string stored = "Invalid buffer length(17592186044416 B) != (67108864 B) for ";
  EXPECT_THAT(outcome(OO::LowLevelMax{ti(1), ti(2), {0, 2}}, map), testing::StartsWith("error: " + stored));
  EXPECT_THAT(outcome(OO::GetSumOfExps{ti(1), ti(3), ti(2), 1.0F, {0, 2}}, map),
              testing::StartsWith("error: " + stored));
  // The float softmax of a lowered activation writes the input's sizes in
  // the output's layout: one row of a tail aligned to 2^20 stores 4 MiB,
  // 4096 rows would take 16 GiB.
  map.inner.emplace(ti(4), Tensor::zeros(projection({}, {{"H", 4096}}, {{"W", 8}}, 8), F32));
  map.inner.emplace(ti(5), Tensor(projection({}, {{"H", 1}}, {{"W", 8}}, std::uint64_t{1} << 20), F32));
  const TaggedShape original = shape_fixtures::tagged({{"H", 4096}, {"W", 8}});
  EXPECT_THAT(outcome(OO::LowLevelSoftmax2{ti(4), ti(5), original, 1, 1.0F}, map),
              testing::StartsWith("error: Invalid buffer length(17179869184 B) != (4194304 B) for "));
  EXPECT_THAT(outcome(OO::LowLevelLayerNormalization{ti(4), ti(6), ti(7), ti(5), original, 1, 0.0F}, map),
              testing::StartsWith("error: Invalid buffer length(17179869184 B) != (4194304 B) for "));
}

// An attention softmax of real size: every row sums to one and follows the
// exponentials of its own values.
TEST(SoftmaxBudget, AnAttentionSoftmaxComputesRight) {
  const std::uint64_t heads = 12, tokens = 128;
  std::vector<float> x(heads * tokens * tokens);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i * 7 % 23) - 11) / 4.0F;
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({heads, tokens, tokens}, F32, x));
  map.inner.emplace(ti(2), declared({heads, tokens, tokens}, F32));
  const std::vector<float> y =
      elements<float>(calculate_operator_option(OO::Softmax{ti(1), ti(2), 1.0F, 2}, TensorMapLookup(map)));
  ASSERT_EQ(y.size(), x.size());
  for (std::uint64_t r = 0; r < heads * tokens; ++r) {
    const float* row = x.data() + r * tokens;
    float m = row[0];
    for (std::uint64_t k = 1; k < tokens; ++k) m = std::max(m, row[k]);
    double total = 0, terms = 0;
    for (std::uint64_t k = 0; k < tokens; ++k) terms += std::exp(static_cast<double>(row[k] - m));
    for (std::uint64_t k = 0; k < tokens; ++k) {
      total += y[r * tokens + k];
      EXPECT_NEAR(y[r * tokens + k], std::exp(static_cast<double>(row[k] - m)) / terms, 1e-6) << r << " " << k;
    }
    EXPECT_NEAR(total, 1.0, 1e-5) << r;
  }
}

}  // namespace
}  // namespace halcyte
