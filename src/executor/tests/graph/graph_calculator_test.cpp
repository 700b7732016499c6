/*
 * Runs small graphs of additions through `Calculator` and checks the order of operators, the
 * release of tensors and the errors reported. `run_graph` builds and runs a calculator under a
 * scoped tracing subscriber, and `GraphEvents` collects the messages that reveal the walk. The
 * calculator is kept after the run so that tests can see which tensors still hold data. The later
 * tests wrap such graphs in a `SubGraph` operator, bind them to an enclosing map and compare
 * direct calculation with a prepared operator that is used repeatedly and from several threads.
 */
#include "executor/graph/calculator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/ops/stops/aten_ops.hpp"
#include "executor/tests/fixtures.hpp"
#include "tracing/span.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::graph_calculator_testing {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Keeps the messages of the calculator's events, in order.
class GraphEvents : public tracing::Layer {
 public:
  void on_event(const tracing::Event& event, const tracing::Context&) override {
    // Events from other targets are dropped, because tests compare the complete list and its
    // length.
    if (event.metadata.target == GRAPH_TRACE_TARGET) seen.emplace_back(event.message());
  }
  std::vector<std::string> seen;
};

// The length is read first because the return statement moves `values` away.
Tensor floats(std::vector<float> values) {
  const std::uint64_t n = values.size();
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{n}}), ElementKind::Float32,
                             Buffer::from_vec(std::move(values)));
}
Tensor no_data(std::uint64_t n, std::optional<BufferType> type = std::nullopt) {
  return Tensor(TensorShape(UnlabeledShape{nd::Shape{n}}), ElementKind::Float32).with_buffer_type(type);
}
// Adds element by element. Passing the same index twice doubles that tensor and makes the operator
// read it twice.
Operator add(std::uint64_t lhs, std::uint64_t rhs, std::uint64_t out) {
  return Operator{"", OO::Add{ti(lhs), ti(rhs), ti(out)}};
}

std::vector<TensorIndex> indices(std::initializer_list<std::uint64_t> values) {
  std::vector<TensorIndex> out;
  for (const std::uint64_t v : values) out.push_back(ti(v));
  return out;
}

// A graph over float tensors of two elements: tensor 1 is the input [1, 2],
// every other index listed in `empty` has no data yet.
SubGraph two_element_graph(std::initializer_list<std::uint64_t> empty, std::vector<Operator> operators,
                           std::initializer_list<std::uint64_t> outputs) {
  SubGraph g;
  g.tensors.inner.emplace(ti(1), floats({1, 2}));
  for (const std::uint64_t t : empty) g.tensors.inner.emplace(ti(t), no_data(2));
  g.inputs = {ti(1)};
  g.outputs = indices(outputs);
  g.operators = std::move(operators);
  return g;
}

std::vector<float> data_of(const Calculator& c, std::uint64_t t) {
  return elements<float>(tensor_of(c.graph(), ti(t)).buffer);
}

// The messages a run leaves, and the calculator afterwards.
struct GraphRun {
  std::unique_ptr<Calculator> calculator;
  std::vector<std::string> events;
  std::string error;  // error_chain of the failure; empty on success
};

GraphRun run_graph(SubGraph g, CalculateOptions options, bool continue_on_error = false) {
  auto events = std::make_shared<GraphEvents>();
  // The subscriber stays installed until this function returns, so it covers both building and
  // running the calculator.
  const tracing::ScopedDefault scope(tracing::Subscriber::make({events}));
  GraphRun run;
  // Built outside the `try`: an exception from building leaves `run_graph`, while a failure in
  // `calculate` is stored in `run.error`. The calculator is stored before it runs, so its tensors
  // can be inspected after a failure too.
  run.calculator = std::make_unique<Calculator>(build_subgraph_dfg(std::move(g)));
  try {
    run.calculator->calculate(options, continue_on_error);
  } catch (const Error& e) {
    run.error = error_chain(e);
  }
  run.events = events->seen;
  return run;
}

// Keeps the operator numbers and drops other messages such as "Remove tensor#2". The prefix is 38
// characters long, and 39 also takes off the closing parenthesis: a message ending in "(12)" has
// 41 characters and yields the two characters "12".
std::vector<std::string> walk_of(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events)
    if (e.starts_with("graph::Calculator::calculate_operator(")) out.push_back(e.substr(38, e.size() - 39));
  return out;
}

// The second flag turns on the release of tensors. The first skips operators that write internal
// buffers, and is off here.
constexpr CalculateOptions RELEASING{false, true};

TEST(GraphCalculator, WalksSourcesFromTheHighestAndSuccessorsFromTheLowest) {
  struct Case {
    const char* label;
    std::vector<Operator> operators;
    std::vector<std::string> walk;
  };
  // With two ready sources the higher number runs first, whereas successors of one operator run
  // from the lowest. The last case shows how these combine: operator 2 runs first, then its
  // successor 0, and only then the remaining source 1. A finished operator's ready successor
  // therefore goes ahead of sources still waiting.
  const Case cases[] = {
      {"two sources, one dependant", {add(1, 1, 2), add(1, 1, 3), add(2, 2, 4)}, {"1", "0", "2"}},
      {"one source, two dependants", {add(1, 1, 2), add(2, 2, 3), add(2, 1, 4)}, {"0", "1", "2"}},
      {"sources only", {add(1, 1, 2), add(1, 1, 3), add(1, 1, 4)}, {"2", "1", "0"}},
      // Operator 0 waits for operator 2: the order follows the data, not the list.
      {"a later producer", {add(4, 4, 2), add(1, 1, 3), add(1, 1, 4)}, {"2", "0", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every written tensor is listed as an output, so each operator in these cases feeds one.
    const GraphRun run = run_graph(two_element_graph({2, 3, 4}, c.operators, {2, 3, 4}), RELEASING);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(walk_of(run.events), c.walk);
  }
}

TEST(GraphCalculator, ReleasesATensorAfterItsLastCountedReaderButNeverAnOutput) {
  // Operator 1 reads tensor 2 twice; tensor 3 is an output that operator 2
  // reads too; tensor 1, the input, is last read by operator 2.
  const SubGraph g = two_element_graph({2, 3, 4}, {add(1, 1, 2), add(2, 2, 3), add(3, 1, 4)}, {3, 4});
  // `run_graph` takes the graph by value, so releasing tensors here leaves `g` complete for the
  // second run below.
  const GraphRun released = run_graph(g, RELEASING);
  ASSERT_EQ(released.error, "");
  // Tensor 2 is removed once, after operator 1, although that operator reads it twice. Tensor 3
  // gets no removal message after its reader, operator 2, because it is an output.
  EXPECT_EQ(released.events, (std::vector<std::string>{
                                 "graph::Calculator::calculate_operator(0)",
                                 "graph::Calculator::calculate_operator(1)",
                                 "Remove tensor#2",
                                 "graph::Calculator::calculate_operator(2)",
                                 "Remove tensor#1",
                             }));
  EXPECT_FALSE(tensor_of(released.calculator->graph(), ti(2)).has_buffer());
  EXPECT_FALSE(tensor_of(released.calculator->graph(), ti(1)).has_buffer());
  // The input [1, 2] gives tensor 2 = [2, 4], tensor 3 = [4, 8] and tensor 4 = [4, 8] + [1, 2] =
  // [5, 10].
  EXPECT_EQ(data_of(*released.calculator, 3), (std::vector<float>{4, 8}));
  EXPECT_EQ(data_of(*released.calculator, 4), (std::vector<float>{5, 10}));

  const GraphRun kept = run_graph(g, CalculateOptions{false, false});
  ASSERT_EQ(kept.error, "");
  EXPECT_EQ(walk_of(kept.events).size(), 3u);
  // Three events for three operators means there was no removal message.
  EXPECT_EQ(kept.events.size(), 3u);
  EXPECT_EQ(data_of(*kept.calculator, 2), (std::vector<float>{2, 4}));
  EXPECT_EQ(data_of(*kept.calculator, 1), (std::vector<float>{1, 2}));
}

TEST(GraphCalculator, AMovedCalculatorRunsOnItsOwnTensors) {
  // Operands are resolved when the calculator is built; a move keeps them
  // pointing at the tensors the new owner holds.
  Calculator built(build_subgraph_dfg(two_element_graph({2, 3}, {add(1, 1, 2), add(2, 2, 3)}, {3})));
  Calculator moved(std::move(built));
  // The target already owns a graph, with one tensor and no operators, so the assignment has to
  // replace both its tensors and its resolved operands.
  Calculator assigned(build_subgraph_dfg(two_element_graph({}, {}, {1})));
  assigned = std::move(moved);
  assigned.calculate(RELEASING, false);
  // The result passes through tensor 2 = [2, 4], so both operators must have read and written the
  // tensors now held by `assigned`. The release checks below look at the same graph.
  EXPECT_EQ(data_of(assigned, 3), (std::vector<float>{4, 8}));
  EXPECT_FALSE(tensor_of(assigned.graph(), ti(2)).has_buffer());
  EXPECT_FALSE(tensor_of(assigned.graph(), ti(1)).has_buffer());
}

TEST(GraphCalculator, AnOperatorNoOutputNeedsNeverReleasesAReadersTensor) {
  // Operator 1 feeds no output, yet the walk takes it before operator 2;
  // were it counted, tensor 2 would be gone before operator 2 reads it.
  const GraphRun run =
      run_graph(two_element_graph({2, 4, 5}, {add(1, 1, 2), add(2, 2, 5), add(2, 1, 4)}, {4}), RELEASING);
  ASSERT_EQ(run.error, "");
  // Operators 1 and 2 both become ready after operator 0, and the lower one goes first. That
  // places the uncounted reader of tensor 2 ahead of the counted one.
  EXPECT_EQ(walk_of(run.events), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(data_of(*run.calculator, 4), (std::vector<float>{3, 6}));
  // Written, never read and no output: kept until the calculator goes.
  EXPECT_EQ(data_of(*run.calculator, 5), (std::vector<float>{4, 8}));
  // Operator 2 is the one counted reader of tensor 2, so the tensor goes once that operator has
  // run.
  EXPECT_FALSE(tensor_of(run.calculator->graph(), ti(2)).has_buffer());
}

TEST(GraphCalculator, SkipsOperatorsWritingInternalBuffersWithoutCountingThem) {
  struct Case {
    const char* label;
    bool skip;
    bool acc_written;
    bool input_released;
  };
  // Three operators read tensor 1. When the one writing the Acc tensor is skipped, tensor 1 is
  // counted down by two readers out of three and keeps its data. With all three running, the count
  // is used up and it is released.
  const Case cases[] = {{"skipping", true, false, false}, {"running all", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The list of empty tensors is left blank because tensors 2 to 4 are added below with their
    // own buffer types.
    SubGraph g = two_element_graph({}, {add(1, 1, 2), add(1, 1, 3), add(1, 1, 4)}, {2, 3, 4});
    g.tensors.inner.emplace(ti(2), no_data(2, BufferType::Acc));
    g.tensors.inner.emplace(ti(3), no_data(2, BufferType::Sram));
    g.tensors.inner.emplace(ti(4), no_data(2));
    const GraphRun run = run_graph(std::move(g), CalculateOptions{c.skip, true});
    ASSERT_EQ(run.error, "");
    const Graph& out = run.calculator->graph();
    EXPECT_EQ(tensor_of(out, ti(2)).has_buffer(), c.acc_written);
    // Tensor 3 has the Sram buffer type and is written in both cases, so the skip flag does not
    // affect that type.
    EXPECT_EQ(data_of(*run.calculator, 3), (std::vector<float>{2, 4}));
    EXPECT_EQ(data_of(*run.calculator, 4), (std::vector<float>{2, 4}));
    EXPECT_EQ(!tensor_of(out, ti(1)).has_buffer(), c.input_released);
  }
}

TEST(GraphCalculator, AFailingOperatorStopsTheWalkOrIsDroppedOnRequest) {
  // Walk 1, 0, 2; operator 1 reads tensor 7, which has no data.
  SubGraph g = two_element_graph({2, 3, 4, 7}, {add(1, 1, 2), add(7, 1, 3), add(2, 2, 4)}, {3, 4});
  const GraphRun stopped = run_graph(g, RELEASING, false);
  // The chain puts the operator number first and then the cause, which names tensor 7 as the input
  // without data.
  EXPECT_EQ(stopped.error, "calculating operator#1 failed.: operator inputs are not ready. OperatorOption: " +
                               Wire<OperatorOption>::debug(add(7, 1, 3).option) + ", TensorIndex: TensorIndex(7)");
  EXPECT_EQ(walk_of(stopped.events), (std::vector<std::string>{"1"}));
  // Operator 0 comes after the failing operator in the walk, so it did not run and tensor 2 stayed
  // empty.
  EXPECT_FALSE(tensor_of(stopped.calculator->graph(), ti(2)).has_buffer());

  const GraphRun went_on = run_graph(g, RELEASING, true);
  // With `continue_on_error` set, the failure is not thrown, so an empty error does not mean that
  // every output was produced: tensor 3 is an output and still has no data below.
  EXPECT_EQ(went_on.error, "");
  EXPECT_EQ(walk_of(went_on.events), (std::vector<std::string>{"1", "0", "2"}));
  EXPECT_EQ(data_of(*went_on.calculator, 4), (std::vector<float>{4, 8}));
  EXPECT_FALSE(tensor_of(went_on.calculator->graph(), ti(3)).has_buffer());
  // The failed reader did not count tensor 1 down, so it stays.
  EXPECT_TRUE(tensor_of(went_on.calculator->graph(), ti(1)).has_buffer());
}

TEST(GraphCalculator, RefusesGraphsItCannotWalkWholeOrThatNameMissingTensors) {
  struct Case {
    const char* label;
    SubGraph graph;
    std::string error;
  };
  SubGraph missing_input = two_element_graph({2}, {add(1, 1, 2)}, {2});
  // `two_element_graph` sets tensor 1 as the sole input, so the input that does not exist is added
  // by hand.
  missing_input.inputs.push_back(ti(40));
  // One blocked operator is enough to refuse the whole graph. In the first case operator 0 could
  // run, but operator 1 waits for the tensor it writes itself. In the second, operator 2 alone
  // produces the output and is not part of the cycle, yet the graph is still refused.
  const Case cases[] = {
      {"reads its own output", two_element_graph({2, 3}, {add(1, 1, 3), add(1, 2, 2)}, {2, 3}),
       "1 of the graph's 2 operators can never run: they wait on a dependency cycle"},
      {"two operators waiting on each other",
       two_element_graph({2, 3, 4}, {add(1, 3, 2), add(2, 2, 3), add(1, 1, 4)}, {4}),
       "2 of the graph's 3 operators can never run: they wait on a dependency cycle"},
      {"an operator's missing input", two_element_graph({2}, {add(1, 9, 2)}, {2}),
       "the graph's operator#0 names tensor#9, which the graph does not hold"},
      {"a missing output", two_element_graph({2}, {add(1, 1, 2)}, {2, 8}),
       "the graph's outputs names tensor#8, which the graph does not hold"},
      {"a missing input", missing_input, "the graph's inputs names tensor#40, which the graph does not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    std::vector<std::string> walk;
    // A refusal can arrive in two ways, as an exception from building or as the error stored by
    // `run_graph`. Both end up in `error`.
    try {
      const GraphRun run = run_graph(c.graph, RELEASING);
      error = run.error;
      walk = walk_of(run.events);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(walk.empty());  // refused before anything ran
  }
}

// ---- The entry's SubGraph operator.

// The enclosing tensors: 10 = [1, 2], 11 = [10, 20], 12 and 13 without data.
TensorMap enclosing() {
  TensorMap map;
  map.inner.emplace(ti(10), floats({1, 2}));
  map.inner.emplace(ti(11), floats({10, 20}));
  map.inner.emplace(ti(12), no_data(2));
  map.inner.emplace(ti(13), no_data(2));
  return map;
}

// Inputs 1 and 2, outputs 3 and 4: 3 = 1 + 2, 4 = 3 + 1.
SubGraph sum_graph() {
  SubGraph g;
  // The inputs have no data here, unlike in `two_element_graph`; they receive the enclosing
  // buffers by position when the operator runs. With [1, 2] and [10, 20], tensor 3 becomes [11,
  // 22] and tensor 4 becomes [12, 24].
  for (const std::uint64_t t : {1, 2, 3, 4}) g.tensors.inner.emplace(ti(t), no_data(2));
  g.inputs = {ti(1), ti(2)};
  g.outputs = {ti(3), ti(4)};
  g.operators = {add(1, 2, 3), add(3, 1, 4)};
  return g;
}

TEST(SubGraphOperator, BindsSharedInputsRunsAndHandsBackOutputs) {
  TensorMap map = enclosing();
  // Keeps a handle on the buffer so that its memory can be compared after the run.
  const Buffer before = map.inner.at(ti(10)).buffer;
  // A surplus operator input binds nothing; one operator output takes the
  // graph's first output only.
  const OO::SubGraph op{indices({10, 11, 10}), indices({12}), sum_graph()};
  const std::vector<OperatorOutput> out = calculate(op, map);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, ti(12));
  EXPECT_EQ(elements<float>(out[0].buffer), (std::vector<float>{11, 22}));
  // Tensor 1 was released inside; the enclosing tensor keeps its memory and data.
  EXPECT_TRUE(shares_memory(map.inner.at(ti(10)).buffer, before));
  EXPECT_EQ(elements<float>(map.inner.at(ti(10)).buffer), (std::vector<float>{1, 2}));

  // The same map is used again, which works because the first run left its inputs in place. Two
  // operator outputs now take both graph outputs, in order.
  const std::vector<OperatorOutput> both =
      calculate(OO::SubGraph{indices({10, 11}), indices({12, 13}), sum_graph()}, map);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(elements<float>(both[1].buffer), (std::vector<float>{12, 24}));

  // No operators: an output that is an input shares the enclosing buffer.
  SubGraph pass;
  pass.tensors.inner.emplace(ti(1), no_data(2));
  pass.inputs = {ti(1)};
  pass.outputs = {ti(1)};
  const std::vector<OperatorOutput> passed = calculate(OO::SubGraph{indices({11}), indices({13}), pass}, map);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_TRUE(shares_memory(passed[0].buffer, map.inner.at(ti(11)).buffer));
}

TEST(SubGraphOperator, RefusesBadBindingsAndPassesInnerErrorsOn) {
  struct Case {
    const char* label;
    OO::SubGraph op;
    std::string error;
  };
  // Tensor 1 now expects three floats, 12 bytes, while the enclosing tensor 10 supplies two, 8
  // bytes.
  SubGraph three_wide = sum_graph();
  three_wide.tensors.inner.at(ti(1)) = no_data(3);
  // Tensor 5 has no data and no operator writes it, so the added operator 2 fails at run time
  // instead of being refused as a cycle.
  SubGraph failing = sum_graph();
  failing.tensors.inner.emplace(ti(5), no_data(2));
  failing.operators.push_back(add(5, 5, 4));
  const Case cases[] = {
      {"more outputs than the graph",
       {indices({10, 11}), indices({12, 13, 12}), sum_graph()},
       "a SubGraph operator with 3 outputs over a graph with 2: the surplus would get no data"},
      {"a missing enclosing input", {indices({10, 50}), indices({12}), sum_graph()}, "no tensor exists for 50"},
      {"a bound buffer of the wrong size",
       {indices({10, 11}), indices({12}), three_wide},
       "Invalid buffer length(8 B) != (12 B)"},
      {"an inner operator failing", {indices({10, 11}), indices({12}), failing}, "calculating operator#2 failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TensorMap map = enclosing();
    // A run that does not throw leaves this text, so the search below fails with a readable
    // message.
    std::string error = "no error";
    try {
      (void)calculate_subgraph_operator(c.op, map);
    } catch (const Error& e) {
      error = error_chain(e);
    }
    // Looks for part of the text because the chain of an inner failure goes on with its cause.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Nothing of the enclosing graph changed.
    EXPECT_EQ(elements<float>(map.inner.at(ti(10)).buffer), (std::vector<float>{1, 2}));
    // Holds even when the first two inner operators have already run, as in the last case: their
    // results stay inside the inner graph.
    EXPECT_FALSE(map.inner.at(ti(12)).has_buffer());
  }
}

// The outcome of a run as text: the records' indices and values, or the
// error chain.
std::string outcome_of(const std::function<std::vector<OperatorOutput>()>& run) {
  try {
    std::string text = "ok:";
    for (const OperatorOutput& record : run()) {
      text += fmt::format(" {}=", record.index.inner);
      for (const float x : elements<float>(record.buffer)) text += fmt::format("{},", x);
    }
    return text;
  } catch (const Error& e) {
    return error_chain(e);
  }
}

TEST(SubGraphOperator, APreparedGraphGivesEveryRequestItsOwnResults) {
  // A graph holding a sub-graph, which builds itself per call inside the
  // prepared one.
  SubGraph nested = sum_graph();
  nested.tensors.inner.emplace(ti(5), no_data(2));
  nested.outputs.push_back(ti(5));
  // The inner graph is bound to tensors 4 and 3 in that order and hands back its first output.
  // With [1, 2] and [10, 20], tensor 5 is [12, 24] + [11, 22] = [23, 46].
  nested.operators.push_back(Operator{"", OO::SubGraph{indices({4, 3}), indices({5}), sum_graph()}});
  const OperatorOption ops[] = {OperatorOption(OO::SubGraph{indices({10, 11}), indices({12, 13}), sum_graph()}),
                                OperatorOption(OO::SubGraph{indices({10, 11}), indices({12, 13, 14}), nested})};
  for (const OperatorOption& op : ops) {
    SCOPED_TRACE(op.name());
    TensorMap declared = enclosing();
    declared.inner.emplace(ti(14), no_data(2));
    // Prepared once from `declared`, whose tensors 10 and 11 already hold data. Later calls pass
    // other maps, and results must follow those instead of the values present here.
    const std::unique_ptr<const PreparedOperator> prepared = prepare_operator(op, declared);
    // Each request's inputs, and a second run over the same map: what the
    // walk released inside one run is back for the next.
    for (const std::vector<float>& input : {std::vector<float>{1, 2}, {-3, 0.5}, {1, 2}}) {
      TensorMap map = declared;
      map.inner.at(ti(10)).buffer = Buffer::from_vec(std::vector<float>(input));
      const std::string plain = outcome_of([&] { return calculate(op, map); });
      // Without this check, two identical errors would count as agreement.
      ASSERT_TRUE(plain.starts_with("ok:")) << plain;
      EXPECT_EQ(outcome_of([&] { return prepared->compute(map); }), plain);
      EXPECT_EQ(outcome_of([&] { return prepared->compute(map); }), plain);
    }
    // Many requests at once, each over its own map.
    std::vector<std::string> seen(4), expected(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      TensorMap map = declared;
      // Each request gets its own first element: for request `t`, tensor 3 is [1 + t, 3]. Results
      // mixed up between threads would therefore differ from `expected`.
      map.inner.at(ti(11)).buffer = Buffer::from_vec(std::vector<float>{float(t), 1});
      expected[t] = outcome_of([&] { return calculate(op, map); });
      // `map` and `t` are captured by copy because both end or change with the loop iteration.
      // `seen` and `prepared` are shared by reference; `seen` already has its full size, and each
      // thread writes just its own element.
      threads.emplace_back([&, t, map] {
        for (int i = 0; i < 50; ++i) seen[t] = outcome_of([&] { return prepared->compute(map); });
      });
    }
    // The threads must finish before `seen` is read and before the objects they refer to go out of
    // scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(seen, expected);
  }
}

TEST(SubGraphOperator, APreparedGraphRefusesAsThePlainOneDoes) {
  SubGraph three_wide = sum_graph();
  three_wide.tensors.inner.at(ti(1)) = no_data(3);
  SubGraph failing = sum_graph();
  failing.tensors.inner.emplace(ti(5), no_data(2));
  failing.operators.push_back(add(5, 5, 4));
  // Operator 0 now needs tensor 4, which operator 1 computes from operator 0's own output, tensor
  // 3.
  SubGraph cycle = sum_graph();
  cycle.operators[0] = add(4, 2, 3);
  SubGraph missing = sum_graph();
  missing.operators.push_back(add(1, 9, 4));
  const std::pair<const char*, OO::SubGraph> cases[] = {
      {"more outputs than the graph", {indices({10, 11}), indices({12, 13, 12}), sum_graph()}},
      {"a missing enclosing input", {indices({10, 50}), indices({12}), sum_graph()}},
      {"a bound buffer of the wrong size", {indices({10, 11}), indices({12}), three_wide}},
      {"an inner operator failing", {indices({10, 11}), indices({12}), failing}},
      {"a dependency cycle", {indices({10, 11}), indices({12}), cycle}},
      {"a tensor the graph does not hold", {indices({10, 11}), indices({12}), missing}},
      // Refused once the missing input's lookup comes first.
      {"a cycle and a missing enclosing input", {indices({10, 50}), indices({12}), cycle}},
  };
  for (const auto& [label, op] : cases) {
    SCOPED_TRACE(label);
    const TensorMap map = enclosing();
    const OperatorOption option(op);
    // The direct calculation supplies the expected text, so the two paths are held to the same
    // message without spelling it out here.
    const std::string plain = outcome_of([&] { return calculate(option, map); });
    EXPECT_FALSE(plain.starts_with("ok:")) << plain;
    // Preparing and computing share one lambda because either step may refuse; the test fixes the
    // message, not the step it comes from.
    EXPECT_EQ(outcome_of([&] { return prepare_operator(option, map)->compute(map); }), plain);
  }
}

TEST(AtenOperator, StopsOnceItsInputsAreReady) {
  TensorMap map = enclosing();
  // With no inputs there is nothing to wait for, so the call goes straight to the panic.
  EXPECT_PANIC((void)calculate(OO::Aten{}, map), "not implemented: `use_aten_ops` feature is not set");
  OO::Aten unready;
  // Tensor 12 has no data. The readiness error has to win over the panic, which shows that inputs
  // are checked first.
  unready.inputs = {ti(12)};
  unready.outputs = {ti(13)};
  std::string error;
  try {
    (void)calculate(unready, map);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_TRUE(error.starts_with("operator inputs are not ready.")) << error;
  EXPECT_PANIC((void)calculate_aten_operator(map, {}, {}, AtenOperator{}),
               "not implemented: `use_aten_ops` feature is not set");
}

}  // namespace
}  // namespace halcyte::graph_calculator_testing
