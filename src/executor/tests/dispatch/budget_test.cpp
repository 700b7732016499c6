#include "executor/dispatch/budget.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "base/host_memory.hpp"
#include "base/testing.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/graph/calculator.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Operators of real size pass; a field that multiplies the work or the
// memory far past the tensors, and tensors a run cannot hold, do not. The
// tensors are declared only: the budget reads sizes, never data.
TEST(OperatorBudget, HoldsEachCallToItsTensorsAndTheRunsShare) {
  const ElementType i8 = ElementType::new_i8(0, 0.5), i32 = ElementType::new_i32(0.25);
  OO::TopOne top_one{ti(1), ti(2), LabeledShape::nchw(92160000, 1, 1, 64), 1, false};
  OO::LowLevelTuContraction contraction;
  contraction.input = ti(1);
  contraction.filter = ti(2);
  contraction.output = ti(3);
  contraction.tail_padding = {0, GIB};
  const std::vector<BudgetRow> rows = {
      {"a 768 x 768 Gemm",
       OO::Gemm{ti(1), ti(2), ti(3), ti(4), 1.0F, 1.0F, false, false},
       {{1, declared({768, 768}, F32)},
        {2, declared({768, 768}, F32)},
        {3, declared({768}, F32)},
        {4, declared({768, 768}, F32)}},
       ""},
      {"a ResNet 3 x 3 convolution of 64 channels at 56 x 56",
       OO::Conv2d{ti(1), ti(2), ti(3), ti(4), Padding::uniform(1), {1, 1}, {1, 1}, Clipping::unbounded(), 1},
       {{1, labelled(LabeledShape::nhwc(1, 56, 56, 64), F32)},
        {2, labelled(LabeledShape::nhwc(64, 3, 3, 64), F32)},
        {3, declared({64}, F32)},
        {4, labelled(LabeledShape::nhwc(1, 56, 56, 64), F32)}},
       ""},
      {"an 8-bit 3 x 3 convolution of 512 channels at 64 x 64",
       OO::Conv2d{ti(1), ti(2), ti(3), ti(4), Padding::uniform(1), {1, 1}, {1, 1}, Clipping::unbounded(), 1},
       {{1, labelled(LabeledShape::nhwc(1, 64, 64, 512), i8)},
        {2, labelled(LabeledShape::nhwc(512, 3, 3, 512), i8)},
        {3, declared({512}, i32)},
        {4, labelled(LabeledShape::nhwc(1, 64, 64, 512), i8)}},
       ""},
      {"a ResNet 3 x 3 max pooling of stride 2 at 112 x 112",
       OO::MaxPool2d{ti(1), ti(2), Padding::uniform(1), {2, 2}, {3, 3}, Clipping::unbounded(), {1, 1}, PadValue::Min},
       {{1, labelled(LabeledShape::nhwc(1, 112, 112, 64), F32)}, {2, labelled(LabeledShape::nhwc(1, 56, 56, 64), F32)}},
       ""},
      // Its tensors call for every tap: a large layer, not an amplifier.
      {"an average pooling of a 512 x 512 window at stride 1",
       OO::AveragePool2d{ti(1), ti(2), {}, {1, 1}, {512, 512}, Clipping::unbounded(), {1, 1}},
       {{1, labelled(LabeledShape::nhwc(1, 1024, 1024, 1), F32)},
        {2, labelled(LabeledShape::nhwc(1, 513, 513, 1), F32)}},
       ""},
      {"an average pooling whose padding moves its windows off a 4 x 4 input",
       OO::AveragePool2d{ti(1), ti(2), Padding::uniform(4096), {1, 1}, {64, 64}, Clipping::unbounded(), {1, 1}},
       {{1, labelled(LabeledShape::nhwc(1, 4, 4, 1), F32)}, {2, labelled(LabeledShape::nhwc(1, 8133, 8133, 1), F32)}},
       PAST_WORK},
      {"subscripts that sum every pair of two matrices' elements",
       OO::Einsum{{ti(1), ti(2)}, ti(3), {"ij", "kl"}, "", std::nullopt, ""},
       {{1, declared({1024, 1024}, F32)}, {2, declared({1024, 1024}, F32)}, {3, declared({}, F32)}},
       PAST_WORK},
      // Phase by phase it computes the kept outputs' taps alone.
      {"a transposed convolution with a kernel 4096 wide",
       OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1},
       {{1, labelled(LabeledShape::nhwc(1, 2, 6, 4), i8)},
        {2, labelled(LabeledShape::nhwc(4, 2, 4096, 4), i8)},
        {3, declared({4}, i32)},
        {4, labelled(LabeledShape::nhwc(1, 3, 5, 4), i8)}},
       ""},
      {"a convolution padded by 2^40 rows",
       OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {std::uint64_t{1} << 40, 0, 0, 0}, {1, 1}, {1, 1}, {}, 1},
       {{1, labelled(LabeledShape::nhwc(1, 4, 4, 1), F32)},
        {2, labelled(LabeledShape::nhwc(1, 3, 3, 1), F32)},
        {3, declared({1}, F32)},
        {4, labelled(LabeledShape::nhwc(1, 2, 2, 1), F32)}},
       PAST_WORK},
      {"a model shape of 5.9 GB under 4 KiB of scores",
       top_one,
       {{1, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 64)), i8)},
        {2, declared({1}, ElementKind::RawInt64)}},
       PAST_WORK},
      {"a quotient broadcast to 2^28 elements that the output does not hold",
       OO::Div{ti(1), ti(2), ti(3)},
       {{1, declared({32768, 1}, i8)}, {2, declared({8192}, i8)}, {3, declared({8192}, i8)}},
       PAST_WORK},
      {"a tail padding of 2^30",
       contraction,
       {{1, declared({1, 64}, ElementKind::Bfloat16)},
        {2, declared({64, 1}, ElementKind::Bfloat16)},
        {3, declared({1, 1}, ElementKind::Bfloat16)}},
       PAST_SCRATCH},
      {"Exp over 1 GiB where a run holds 8 GiB",
       OO::Exp{ti(1), ti(2)},
       {{1, declared({GIB / 4}, F32)}, {2, declared({GIB / 4}, F32)}},
       "",
       8 * GIB},
      {"Exp over 1 GiB where a run holds 3 GiB",
       OO::Exp{ti(1), ti(2)},
       {{1, declared({GIB / 4}, F32)}, {2, declared({GIB / 4}, F32)}},
       PAST_HOST_SHARE,
       3 * GIB},
      {"a sum of two rows into 2 GiB, its sums in double precision",
       OO::Sum{{ti(1), ti(2)}, ti(3)},
       {{1, declared({1, 32768}, F32)}, {2, declared({16384, 1}, F32)}, {3, declared({16384, 32768}, F32)}},
       PAST_HOST_SHARE,
       8 * GIB},
  };
  expect_budget_rows(rows);
}

// Registration refuses through the prepared seam, before any preparation.
TEST(OperatorBudget, PreparationRefusesAnOperatorPastIt) {
  TensorMap map;
  map.inner.emplace(ti(1), declared({GIB / 4}, F32));
  map.inner.emplace(ti(2), declared({GIB / 4}, F32));
  const OperatorOption op = OO::Exp{ti(1), ti(2)};
  EXPECT_THROW((void)prepare_operator(op, map, GIB), ExecutorError);
  EXPECT_NO_THROW((void)prepare_operator(op, map, 8 * GIB));
}

// A sub-graph's operators are calls of their own, over the graph's tensors.
TEST(OperatorBudget, ASubGraphsOperatorsAreHeldToIt) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  OO::SubGraph graph;
  graph.inputs = {ti(1)};
  graph.outputs = {ti(2)};
  graph.inner.tensors.inner.emplace(ti(10), declared({32768, 1}, i8));
  graph.inner.tensors.inner.emplace(ti(11), declared({8192}, i8));
  graph.inner.tensors.inner.emplace(ti(12), declared({8192}, i8));
  graph.inner.operators.push_back({"div", OO::Div{ti(10), ti(11), ti(12)}});
  TensorMap map;
  map.inner.emplace(ti(1), declared({8192}, i8));
  map.inner.emplace(ti(2), declared({8192}, i8));
  try {
    (void)prepare_operator(graph, map, 4 * GIB);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& error) {
    const std::string said = error_chain(error);
    const std::string_view context = "the sub-graph's operator#0 (Div): ";
    ASSERT_EQ(said.rfind(context, 0), 0u) << said;
    // Measured by the graph's tensors: 32768 + 8192 + 8192 elements.
    EXPECT_NE(said.find(" element operations where its tensors call for 49152, "), std::string::npos) << said;
    expect_past_bound(std::string_view(said).substr(context.size()), "Div", PAST_WORK, 4 * GIB);
  }
}

// A tensor whose sizes the request sets holds each request to the budget
// before the arm runs, an operator inside a sub-graph's as well: this
// request brings 2^28 elements where a run holds 1 GiB (or this machine's
// share, which no machine holds 2^40 elements of), and never reaches the
// arm's own error (no data).
TEST(OperatorBudget, DynamicSizesAreHeldPerRequest) {
  TensorMap declared_map;
  declared_map.inner.emplace(ti(1), Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{1})), F32));
  declared_map.inner.emplace(ti(2), Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{1})), F32));
  const OperatorOption op = OO::Exp{ti(1), ti(2)};
  struct Case {
    const char* label;
    std::unique_ptr<const PreparedOperator> prepared;
    std::uint64_t elements;
    std::uint64_t host_share;
  };
  const Case cases[] = {
      {"an operator", prepare_operator(op, declared_map, GIB), GIB / 4, GIB},
      {"an operator inside a sub-graph", prepare_nested_operator(op, declared_map), std::uint64_t{1} << 40,
       host_memory_bound()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TensorMap request;
    for (const std::uint64_t t : {1, 2})
      request.inner.emplace(ti(t), Tensor(TensorShape(DynamicShape(DynamicShape::Determined{{c.elements}})), F32));
    try {
      (void)c.prepared->compute(request);
      ADD_FAILURE() << "no refusal";
    } catch (const ExecutorError& error) {
      expect_past_bound(error.what(), "Exp", PAST_HOST_SHARE, c.host_share);
    }
  }
}

// What a call holds leaves out the inputs its caller holds already (a run's
// results that a later operator reads), whether its sizes are the declared
// ones or a request's; a constant, whose bytes came with the file, is never
// among them. Left in, a kept result read by the next operator was counted
// twice.
TEST(OperatorBudget, AHoldLeavesOutTheInputsItsCallerCounts) {
  constexpr std::uint64_t N = 1024;
  const auto dynamic = [] { return Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{1})), F32); };
  const OperatorOption op = OO::Add{ti(1), ti(2), ti(3)};
  struct Case {
    const char* label;
    TensorMap declared;
    bool constant_rhs;
  };
  Case cases[] = {{"declared sizes", {}, false}, {"a constant operand", {}, true}, {"a request's sizes", {}, false}};
  cases[0].declared.inner = {{ti(1), declared({N}, F32)}, {ti(2), declared({N}, F32)}, {ti(3), declared({N}, F32)}};
  cases[1].declared.inner = {
      {ti(1), declared({N}, F32)}, {ti(2), plain({N}, F32, std::vector<float>(N, 1.0F))}, {ti(3), declared({N}, F32)}};
  cases[2].declared.inner = {{ti(1), dynamic()}, {ti(2), dynamic()}, {ti(3), dynamic()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::unique_ptr<const PreparedOperator> prepared = prepare_operator(op, c.declared);
    TensorMap request;
    for (const auto& [index, tensor] : c.declared)
      request.inner.emplace(index, tensor.shape.is_dynamic()
                                       ? Tensor(TensorShape(DynamicShape(DynamicShape::Determined{{N}})), F32)
                                       : tensor.clone());
    const std::uint64_t all = prepared->held_bytes(request);
    const std::vector<TensorIndex> lhs{ti(1)}, both{ti(1), ti(2)};
    EXPECT_EQ(all - prepared->held_bytes(request, lhs), 4 * N);
    EXPECT_EQ(all - prepared->held_bytes(request, both), c.constant_rhs ? 4 * N : 8 * N);
    EXPECT_EQ(prepared->held_per_request(), c.declared.inner.at(ti(1)).shape.is_dynamic());
  }
}

// A sub-graph's call holds what its operators write beside its outer
// tensors, and the run reserves it: five 256 MiB intermediates between two
// one-element tensors pass a share of 1.5 GiB, which each of its operators
// alone fits, and fit one of 8 GiB.
TEST(OperatorBudget, ASubGraphHoldsWhatItsOperatorsWrite) {
  constexpr std::uint64_t LARGE = GIB / 16;  // floats: 256 MiB
  OO::SubGraph graph;
  graph.inputs = {ti(1)};
  graph.outputs = {ti(2)};
  graph.inner.tensors.inner.emplace(ti(10), declared({1}, F32));
  for (std::uint64_t t = 11; t <= 15; ++t) graph.inner.tensors.inner.emplace(ti(t), declared({LARGE}, F32));
  graph.inner.tensors.inner.emplace(ti(16), declared({1}, F32));
  graph.inner.inputs = {ti(10)};
  graph.inner.outputs = {ti(16)};
  graph.inner.operators.push_back({"broadcast", OO::Broadcast{ti(10), ti(11)}});
  for (std::uint64_t t = 11; t < 15; ++t) graph.inner.operators.push_back({"exp", OO::Exp{ti(t), ti(t + 1)}});
  graph.inner.operators.push_back({"sum", OO::ReduceSum{ti(15), ti(16), {AxisIndex{0}}}});
  TensorMap map;
  map.inner.emplace(ti(1), declared({1}, F32));
  map.inner.emplace(ti(2), declared({1}, F32));
  const OperatorOption op = graph;
  const OperatorPlan plan = operator_plan(op, TensorMapLookup(map));
  EXPECT_GE(plan.scratch, 5 * 4 * LARGE);
  EXPECT_GE(plan.work, 5 * LARGE);
  const std::string refusal = call_outcome([&] { (void)prepare_operator(op, map, 3 * GIB / 2); });
  EXPECT_NE(refusal.find("error: SubGraph holds"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("past the 1610612736 B a run may hold"), std::string::npos) << refusal;
  const std::unique_ptr<const PreparedOperator> prepared = prepare_operator(op, map, 8 * GIB);
  EXPECT_GE(prepared->held_bytes(map), 5 * 4 * LARGE);
  // One level deeper, between one-element tensors again: the inner graph's
  // tensors are the outer one's too (they used to be counted one level down
  // only, so its scratch passed 64 times its 24 B of tensors).
  OO::SubGraph outer;
  outer.inputs = {ti(1)};
  outer.outputs = {ti(2)};
  outer.inner.tensors.inner.emplace(ti(1), declared({1}, F32));
  outer.inner.tensors.inner.emplace(ti(2), declared({1}, F32));
  outer.inner.inputs = {ti(1)};
  outer.inner.outputs = {ti(2)};
  outer.inner.operators.push_back({"inner", op});
  const OperatorOption nested = outer;
  EXPECT_GE(operator_plan(nested, TensorMapLookup(map)).scratch, 5 * 4 * LARGE);
  EXPECT_EQ(call_outcome([&] { (void)prepare_operator(nested, map, 8 * GIB); }), "ok");
}

class OutOfMemoryArm final : public PreparedArm {
 public:
  Buffer compute(const TensorLookup&) const override { throw std::bad_alloc(); }
};

TEST(OperatorBudget, RunningOutOfMemoryNamesTheKindAndItsSizes) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({4}, F32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), declared({4}, F32));
  const OperatorOption op = OO::Exp{ti(1), ti(2)};
  const PreparedOperator prepared(op, std::make_unique<OutOfMemoryArm>());
  try {
    (void)prepared.compute(map);
    ADD_FAILURE() << "no error";
  } catch (const ExecutorError& error) {
    EXPECT_STREQ(error.what(), "Exp ran out of host memory: one call asks for 16 B of results and 32 B of scratch");
  }
}

// Keeps the preparation warnings.
class PrepareEvents : public tracing::Layer {
 public:
  void on_event(const tracing::Event& event, const tracing::Context&) override {
    if (event.metadata.target == PREPARE_TARGET) seen.emplace_back(event.message());
  }
  std::vector<std::string> seen;
};

// A preparation that fails leaves the requests to the dispatch and says so
// once, naming the kind and the error.
TEST(OperatorBudget, AFailedPreparationIsLoggedOnce) {
  TensorMap map;
  map.inner.emplace(ti(1), labelled(LabeledShape::nhwc(1, 4, 4, 2), F32));
  map.inner.emplace(ti(2), plain<float>({2, 3, 3, 2}, F32, std::vector<float>(36, 0.5F)));
  map.inner.emplace(ti(3), plain<float>({2}, F32, {0, 0}));
  map.inner.emplace(ti(4), labelled(LabeledShape::nhwc(1, 2, 2, 2), F32));
  const OperatorOption op = OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1};
  auto events = std::make_shared<PrepareEvents>();
  {
    const tracing::ScopedDefault scope(tracing::Subscriber::make({events}));
    (void)prepare_operator(op, map, 4 * GIB);
  }
  ASSERT_EQ(events->seen.size(), 1U);
  EXPECT_EQ(events->seen[0].rfind("preparing Conv2d failed, so its requests take the plain dispatch: ", 0), 0U)
      << events->seen[0];
}

}  // namespace
}  // namespace halcyte
