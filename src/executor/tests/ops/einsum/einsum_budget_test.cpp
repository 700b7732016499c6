// The einsum arms held to the budget by their plans: subscripts that pair
// every element of one operand with every element of another, or a result
// that the output does not declare, are refused; real attention and linear
// layers are admitted and compute right; a result the output's layout cannot
// take ends the call before the contraction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

constexpr std::uint64_t MEGA = std::uint64_t{1} << 20;

TEST(EinsumBudget, RefusesTermsTheTensorsDoNotCallForAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.05), bf16 = ElementKind::Bfloat16;
  const std::vector<BudgetRow> rows = {
      {"named axes that sum every pair of two matrices' elements",
       OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"H", "W"}, {"Co", "C"}, {}, {}, {}, {}},
       {{1, declared({1024, 1024}, F32)}, {2, declared({1024, 1024}, F32)}, {3, declared({}, F32)}},
       PAST_WORK},
      {"an outer product of two 2^20 vectors into a 2 x 2 output",
       OO::Einsum{{ti(1), ti(1)}, ti(2), {"i", "k"}, "ik", std::nullopt, ""},
       {{1, declared({MEGA}, F32)}, {2, declared({2, 2}, F32)}},
       PAST_WORK},
      // Both operands widened to f32 through copies of their own, and the
      // f32 result beside them: 1.5 GiB of scratch for 384 MiB of tensors.
      {"a bfloat16 product of two 8192 x 8192 matrices where a run holds 1 GiB",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"ij", "jk"}, "ik", std::nullopt, ""},
       {{1, declared({8192, 8192}, bf16)}, {2, declared({8192, 8192}, bf16)}, {3, declared({8192, 8192}, bf16)}},
       PAST_HOST_SHARE,
       GIB},
      {"BERT-base's attention scores",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"bhid", "bhjd"}, "bhij", std::nullopt, ""},
       {{1, declared({1, 12, 512, 64}, F32)},
        {2, declared({1, 12, 512, 64}, F32)},
        {3, declared({1, 12, 512, 512}, F32)}},
       ""},
      {"its feed-forward layer in bfloat16",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"bsd", "df"}, "bsf", std::nullopt, ""},
       {{1, declared({1, 512, 768}, bf16)}, {2, declared({768, 3072}, bf16)}, {3, declared({1, 512, 3072}, bf16)}},
       ""},
      {"an 8-bit projection with a bias",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"sd", "df"}, "sf", ti(4), "f"},
       {{1, declared({512, 768}, i8)},
        {2, declared({768, 768}, i8)},
        {3, declared({512, 768}, i8)},
        {4, declared({768}, ElementType::new_i32(0.0025))}},
       ""},
      {"a 1x1 convolution on named axes",
       OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"N", "C", "H", "W"}, {"Co", "C"}, {"N", "Co", "H", "W"}, {}, {}, {}},
       {{1, declared({1, 256, 56, 56}, F32)}, {2, declared({64, 256}, F32)}, {3, declared({1, 64, 56, 56}, F32)}},
       ""},
  };
  expect_budget_rows(rows, Fragment::Leading);
}

// The attention scores of one head of real size: every score the dot product
// of its query and key rows, exact for small quarters.
TEST(EinsumBudget, AttentionScoresComputeRight) {
  const std::uint64_t tokens = 128, depth = 64;
  std::vector<float> q(tokens * depth), k(tokens * depth);
  for (std::size_t i = 0; i < q.size(); ++i) {
    q[i] = static_cast<float>(static_cast<int>(i * 5 % 9) - 4) * 0.25F;
    k[i] = static_cast<float>(static_cast<int>(i * 3 % 7) - 3) * 0.25F;
  }
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1, tokens, depth}, F32, q));
  map.inner.emplace(ti(2), plain<float>({1, tokens, depth}, F32, k));
  map.inner.emplace(ti(3), declared({1, tokens, tokens}, F32));
  const std::vector<float> scores = elements<float>(calculate_operator_option(
      OO::Einsum{{ti(1), ti(2)}, ti(3), {"hid", "hjd"}, "hij", std::nullopt, ""}, TensorMapLookup(map)));
  ASSERT_EQ(scores.size(), tokens * tokens);
  for (std::uint64_t i = 0; i < tokens; ++i)
    for (std::uint64_t j = 0; j < tokens; ++j) {
      float dot = 0.0F;
      for (std::uint64_t d = 0; d < depth; ++d) dot += q[i * depth + d] * k[j * depth + d];
      EXPECT_EQ(scores[i * tokens + j], dot) << i << " " << j;
    }
}

// A lowered output stores its channels aligned: its sizes hold more elements
// than its volume, so the dense result cannot be laid out in it. That is
// known from the shapes: the outer product of 16 MiB and 768 KiB of floats,
// 3.3 TB, is never made.
TEST(EinsumBudget, ALoweredOutputThatCannotTakeTheResultEndsTheCallFirst) {
  const std::uint64_t side = 1 << 16;
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::zeros(TensorShape(UnlabeledShape{nd::Shape{1, 1, 64, side}}), F32));
  map.inner.emplace(ti(2), Tensor::zeros(TensorShape(UnlabeledShape{nd::Shape{side, 3}}), F32));
  map.inner.emplace(ti(3), Tensor(TensorShape(LoweredActivationShape::new_hwc(1, 1, 64, side, side, 3)), F32));
  const OperatorOption op = OO::LowLevelEinsum{
      ti(1), ti(2), ti(3), {"N", "Ho", "Co", "H"}, {"W", "C"}, {"N", "Ho", "Co", "H", "W", "C"}, {}, {}, {}};
  EXPECT_EQ(outcome(op, TensorMapLookup(map)), "error: Given shape's length should match with self's length");
}

}  // namespace
}  // namespace halcyte
