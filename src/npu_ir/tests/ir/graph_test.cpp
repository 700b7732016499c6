#include "npu_ir/graph.hpp"

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;
using OO = OperatorOption;
using Ops = std::vector<std::uint64_t>;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }
std::vector<TensorIndex> tis(std::initializer_list<std::uint64_t> vs) {
  std::vector<TensorIndex> out;
  for (auto v : vs) out.push_back(ti(v));
  return out;
}
Operator op(OperatorOption option) { return Operator{"op", std::move(option)}; }
Operator noop(std::uint64_t in, std::uint64_t out) { return op(OO::Noop{ti(in), ti(out)}); }
Operator add(std::uint64_t lhs, std::uint64_t rhs, std::uint64_t out) { return op(OO::Add{ti(lhs), ti(rhs), ti(out)}); }

Graph built(std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs, std::vector<Operator> operators) {
  return build_subgraph_dfg(SubGraph{{}, std::move(inputs), std::move(outputs), std::move(operators)});
}

Ops consumers_of(const Graph& g, std::uint64_t t) {
  const auto it = g.consumers.find(ti(t));
  return it == g.consumers.end() ? Ops{} : it->second;
}

TEST(DataFlowGraph, EmptyGraph) {
  const Graph g = built({}, tis({1}), {});
  EXPECT_TRUE(g.producers.empty());
  EXPECT_TRUE(g.consumers.empty());
  EXPECT_EQ(dependency_graph(g).graph.node_count(), 0u);
  EXPECT_TRUE(topological_order(dependency_graph(g).graph).nodes.empty());
}

TEST(DataFlowGraph, LaterProducerWinsAndDeadOperatorsCountNothing) {
  // 0 and 1 both write tensor 2; 3 writes tensor 9 that nothing needs.
  const Graph g = built({}, tis({2}), {noop(1, 2), noop(3, 2), noop(4, 5), noop(6, 9)});
  EXPECT_EQ(g.producers.at(ti(2)), 1u);
  EXPECT_EQ(consumers_of(g, 3), Ops{1});
  EXPECT_EQ(consumers_of(g, 1), Ops{});
  EXPECT_EQ(consumers_of(g, 6), Ops{});
  const auto counts = consumer_counts(g);
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.at(ti(3)), 1u);
  EXPECT_EQ(dependency_graph(g).graph.node_count(), 4u);
}

TEST(DataFlowGraph, WalkStopsAtGraphInputsButCountsTheirReaders) {
  // Tensor 1 is a graph input that operator 0 also produces; operator 1 reads it twice.
  const Graph g = built(tis({1}), tis({2}), {noop(5, 1), add(1, 1, 2)});
  EXPECT_EQ(consumers_of(g, 1), (Ops{1, 1}));
  EXPECT_EQ(consumer_counts(g).at(ti(1)), 2u);
  EXPECT_EQ(consumers_of(g, 5), Ops{});  // operator 0 is never reached

  const auto dep = dependency_graph(g);
  const auto edges = dep.graph.incoming(1);
  ASSERT_EQ(edges.size(), 2u);  // parallel edges, newest first
  EXPECT_EQ(dep.graph.edge(edges[0]).position, 1u);
  EXPECT_EQ(dep.graph.edge(edges[1]).position, 0u);
  EXPECT_EQ(dep.graph.edge(edges[0]).tensor, ti(1));
}

TEST(DataFlowGraph, OutputThatIsAnInputAndSharedProducers) {
  // Operator 0 produces both outputs and is visited once.
  const Graph g = built(tis({7}), tis({7, 2, 3}), {op(OO::Tflite{tis({1}), tis({2, 3}), ti(4)})});
  EXPECT_EQ(consumers_of(g, 1), Ops{0});
  EXPECT_EQ(consumers_of(g, 4), Ops{0});
  EXPECT_EQ(consumers_of(g, 7), Ops{});
}

TEST(DataFlowGraph, ConsumersInFirstReachedOrder) {
  // Depth first from the last output: 3 (op 2) before 2 (op 1).
  const Graph g = built({}, tis({2, 3}), {noop(0, 1), noop(1, 2), noop(1, 3)});
  EXPECT_EQ(consumers_of(g, 1), (Ops{2, 1}));
  EXPECT_EQ(consumers_of(g, 0), Ops{0});
}

TEST(DataFlowGraph, TopologicalWalkFollowsNewestEdgesAndSkipsCycles) {
  const Graph fan = built({}, tis({3, 4}), {noop(1, 2), noop(2, 3), noop(2, 4)});
  const auto dep = dependency_graph(fan);
  EXPECT_EQ(dep.graph.successors(0), (std::vector<std::uint32_t>{2, 1}));
  const auto order = topological_order(dep.graph);
  EXPECT_EQ(order.nodes, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(order.unvisited, 0u);

  // 2 waits for both producers (1 is visited first, 0 makes it ready); 3 reads
  // 0's output twice (parallel edges) and is yielded once.
  const Graph fan_in = built({}, tis({4, 5}), {noop(1, 2), noop(1, 3), add(2, 3, 4), add(2, 2, 5)});
  const auto joined = topological_order(dependency_graph(fan_in).graph);
  EXPECT_EQ(joined.nodes, (std::vector<std::uint32_t>{1, 0, 2, 3}));
  EXPECT_EQ(joined.unvisited, 0u);

  // 0 and 1 feed each other; 2 hangs behind them; 3 is free; 4 reads its own output.
  const Graph cyclic = built({}, tis({6}), {add(1, 3, 2), noop(2, 3), noop(3, 6), noop(7, 8), add(8, 9, 9)});
  const auto walk = topological_order(dependency_graph(cyclic).graph);
  EXPECT_EQ(walk.nodes, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(walk.unvisited, 4u);
}

TEST(DataFlowGraph, OperatorAtPanicsPastTheEnd) {
  const Graph g = built({}, {}, {noop(1, 2)});
  EXPECT_EQ(operator_at(g, 0).option.name(), "Noop");
  EXPECT_THROW((void)operator_at(g, 1), Panic);
  EXPECT_EQ(subgraph_outputs(g), tis({}));
  EXPECT_THROW((void)tensor_of(g, ti(7)), Panic);
  EXPECT_EQ(collect_u32_indices(std::vector<std::uint64_t>{1, 4294967295}),
            (std::vector<std::uint32_t>{1, 4294967295u}));
  EXPECT_THROW((void)collect_u32_indices(std::vector<std::uint64_t>{1, 4294967296, 2}), TensorError);
}

TEST(GraphRecords, WireForms) {
  EXPECT_EQ(encode_payload(Graph{}), Bytes(32, 0));
  const SubGraph sub{{}, tis({1}), tis({2}), {noop(1, 2)}};
  const Graph g{{}, tis({1}), tis({2}), {noop(1, 2)}};
  EXPECT_EQ(encode_payload(sub), encode_payload(g));

  GraphIr ir;
  ir.streams.emplace_back();
  EXPECT_EQ(encode_payload(ir), cat({u64le(0), u64le(0), u64le(0), u64le(1), u64le(0), u64le(0), u64le(0)}));
  EXPECT_EQ(decode_exact<GraphIr>(encode_payload(ir)), ir);

  ClusteredGraph clustered{{}, tis({1}), tis({3}), {{noop(1, 2)}, {noop(2, 3)}}, {add(1, 2, 3)}};
  EXPECT_EQ(decode_exact<ClusteredGraph>(encode_payload(clustered)), clustered);
}

}  // namespace
}  // namespace halcyte
