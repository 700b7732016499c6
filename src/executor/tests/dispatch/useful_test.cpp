/*
 * Checks useful_work, the amount of work an operator's tensors call for, against sums worked out
 * by hand, and then the budget check that holds an operator's planned work against that amount.
 * Each row names an operator and the tensors behind its indices; the first test measures them
 * through a TensorMap, the second hands its row to expect_budget_rows with the refusal it expects.
 * Tensors with a stride of 0 supply the cases where declared and stored sizes part.
 */
#include "executor/dispatch/useful.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/dispatch/budget.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::strided_axes;
using OO = OperatorOption;

// What each kind's tensors call for, as the dispatch measures it: each
// stored element once, and a product's M x N x K, a window's taps that land,
// a sub-graph's operators' own. A stride of 0 declares elements it does not
// store, which call for nothing more.
TEST(UsefulWork, TheDeclaredTensorsSayWhatACallIsFor) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const std::uint64_t P28 = std::uint64_t{1} << 28;
  const Tensor stride_0_vector(TensorShape(StridedShape{strided_axes({{"B", P28, 0}}), 0}), F32);
  // Declares 1024 x 2^28 = 2^38 elements, yet with both strides 0 they all fall on one stored
  // element, so it counts as 1.
  const Tensor stride_0_matrix(TensorShape(StridedShape{strided_axes({{"A", 1024, 0}, {"B", P28, 0}}), 0}), F32);
  // The graph has its own tensor map: 10, 11 and 12 live inside it, while 1 and 3 are the outer
  // tensors. The expected sum counts both sets, (8192 + 2048) + 14336, plus 262144 for the inner
  // product.
  OO::SubGraph graph;
  graph.inputs = {ti(1)};
  graph.outputs = {ti(3)};
  graph.inner.tensors.inner.emplace(ti(10), declared({64, 128}, F32));
  graph.inner.tensors.inner.emplace(ti(11), declared({128, 32}, F32));
  graph.inner.tensors.inner.emplace(ti(12), declared({64, 32}, F32));
  graph.inner.operators.push_back({"product", OO::MatMul{ti(10), ti(11), ti(12)}});
  struct Case {
    const char* label;
    OperatorOption op;
    std::vector<std::pair<std::uint64_t, Tensor>> tensors;
    std::uint64_t useful;
  };
  const std::uint64_t product_tensors = 64 * 128 + 128 * 32 + 64 * 32;
  // Past the element-wise row, each sum is the stored elements plus a term for the work itself.
  // For both einsums that term equals the square root of the product of the three stored sizes: 1
  // x 1 x 1024 gives 32, and 1024 x 1024 x 1 gives 1024 rather than the 2^20 pairs. In the
  // pooling, an axis has 4 + 2 x 4096 - 64 + 1 = 8133 positions; each of the 4 inputs lies under
  // 64 of them, which makes 256 taps an axis.
  const std::vector<Case> cases = {
      {"an element-wise map: its elements",
       OO::Exp{ti(1), ti(2)},
       {{1, declared({1000}, F32)}, {2, declared({1000}, F32)}},
       2000},
      {"a product: M x N x K",
       OO::MatMul{ti(1), ti(2), ti(3)},
       {{1, declared({64, 128}, F32)}, {2, declared({128, 32}, F32)}, {3, declared({64, 32}, F32)}},
       product_tensors + 64 * 32 * 128},
      {"a product whose right operand each of 4 batches shares",
       OO::MatMul{ti(1), ti(2), ti(3)},
       {{1, declared({4, 64, 128}, F32)}, {2, declared({128, 32}, F32)}, {3, declared({4, 64, 32}, F32)}},
       4 * 64 * 128 + 128 * 32 + 4 * 64 * 32 + 4 * 64 * 32 * 128},
      {"a fully connected layer of 8 rows",
       OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), Clipping::unbounded()},
       {{1, declared({8, 256}, i8)},
        {2, declared({1000, 256}, i8)},
        {3, declared({1000}, ElementType::unit_scale_i32())},
        {4, declared({8, 1000}, i8)}},
       8 * 256 + 1000 * 256 + 1000 + 8 * 1000 + 8 * 1000 * 256},
      {"an einsum over operands of one stored element each",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"ab", "b"}, "a", std::nullopt, ""},
       {{1, stride_0_matrix}, {2, stride_0_vector}, {3, declared({1024}, F32)}},
       1 + 1 + 1024 + 32},
      {"an einsum of every pair of two vectors' elements into a scalar",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"i", "j"}, "", std::nullopt, ""},
       {{1, declared({1024}, F32)}, {2, declared({1024}, F32)}, {3, declared({}, F32)}},
       2049 + 1024},
      // Per axis, of 4 positions 10 taps land (3 + 4 + 3).
      {"a 3 x 3 convolution padded by one over 4 x 4",
       OO::Conv2d{ti(1), ti(2), ti(3), ti(4), Padding::uniform(1), {1, 1}, {1, 1}, Clipping::unbounded(), 1},
       {{1, labelled(LabeledShape::nhwc(1, 4, 4, 2), F32)},
        {2, labelled(LabeledShape::nhwc(3, 3, 3, 2), F32)},
        {3, declared({3}, F32)},
        {4, labelled(LabeledShape::nhwc(1, 4, 4, 3), F32)}},
       32 + 54 + 3 + 48 + 3 * 2 * 10 * 10},
      // Of its 8133 positions an axis, 67 meet the input, at 4 taps at most.
      {"a pooling whose padding moves its windows off a 4 x 4 input",
       OO::AveragePool2d{ti(1), ti(2), Padding::uniform(4096), {1, 1}, {64, 64}, Clipping::unbounded(), {1, 1}},
       {{1, labelled(LabeledShape::nhwc(1, 4, 4, 1), F32)}, {2, labelled(LabeledShape::nhwc(1, 8133, 8133, 1), F32)}},
       16 + 8133 * 8133 + 256 * 256},
      {"a sub-graph: its tensors and its operators' own",
       graph,
       {{1, declared({64, 128}, F32)}, {3, declared({64, 32}, F32)}},
       64 * 128 + 64 * 32 + product_tensors + 64 * 32 * 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, since the rows reuse the same low indices.
    TensorMap map;
    for (const auto& [index, tensor] : c.tensors) map.inner.emplace(ti(index), tensor.clone());
    EXPECT_EQ(useful_work(c.op, TensorMapLookup(map)), c.useful);
  }
}

// Where a plan's work is what its arm does, the bound now bites: a
// FullyConnected's rows over an input that stores one element.
TEST(UsefulWork, ThePlanNoLongerVouchesForItsOwnWork) {
  const std::uint64_t P30 = std::uint64_t{1} << 30;
  // N has stride 0 and C stride 1, so 2^30 rows of 4 are declared over a single stored row.
  const Tensor rows(TensorShape(StridedShape{strided_axes({{"N", P30, 0}, {"C", 4, 1}}), 0}), F32);
  // The refused amount is rows x outputs x inputs: 2^30 x 64 x 4 = 2^38 = 274877906944. The rows
  // come from the input, as the output is declared with just one.
  const std::vector<BudgetRow> table = {
      {"a FullyConnected over 2^30 rows stored once",
       OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), Clipping::unbounded()},
       {{1, rows}, {2, declared({64, 4}, F32)}, {3, declared({64}, F32)}, {4, declared({1, 64}, F32)}},
       "FullyConnected would do 274877906944 element operations where its tensors call for"},
  };
  expect_budget_rows(table);
}

}  // namespace
}  // namespace halcyte
