/*
 * Checks the indices that build_subgraph_dfg derives from a plain operator list: who produces a
 * tensor, who reads it, and how operators depend on each other. Operators are identified by their
 * position in the list, so the order in each test's braces matters. Readers are collected by a
 * walk back from the graph outputs, whereas producers and the dependency graph take in operators
 * that the walk never reaches. The last tests cover index limits and the encoded form of the
 * records.
 */
#include "npu_ir/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;
using OO = OperatorOption;
using Ops = std::vector<std::uint64_t>;

Operator op(OperatorOption option) { return Operator{"op", std::move(option)}; }
Operator noop(std::uint64_t in, std::uint64_t out) { return op(OO::Noop{ti(in), ti(out)}); }
Operator add(std::uint64_t lhs, std::uint64_t rhs, std::uint64_t out) { return op(OO::Add{ti(lhs), ti(rhs), ti(out)}); }

// The tensor map stays empty: the indices are built from operators, inputs and outputs alone. This
// is also why tensor_of panics for tensor 7 further down.
Graph built(std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs, std::vector<Operator> operators) {
  return build_subgraph_dfg(SubGraph{{}, std::move(inputs), std::move(outputs), std::move(operators)});
}

using Counts = std::vector<std::pair<TensorIndex, std::uint64_t>>;

// Copies the list so that it can be compared. An operator that reads the tensor twice appears
// twice.
Ops readers(const Graph& g, std::uint64_t t) {
  const auto list = consumers_of(g, ti(t));
  return Ops(list.begin(), list.end());
}

TEST(DataFlowGraph, EmptyGraph) {
  // Output 1 has no producer, so the walk ends at once instead of failing.
  const Graph g = built({}, tis({1}), {});
  EXPECT_EQ(producer_of(g, ti(1)), std::nullopt);
  EXPECT_EQ(readers(g, 1), Ops{});
  EXPECT_EQ(consumer_counts(g), Counts{});
  EXPECT_EQ(dependency_graph(g).graph.node_count(), 0u);
  EXPECT_TRUE(topological_order(dependency_graph(g).graph).nodes.empty());
}

TEST(DataFlowGraph, LaterProducerWinsAndDeadOperatorsCountNothing) {
  // 0 and 1 both write tensor 2; 3 writes tensor 9 that nothing needs.
  const Graph g = built({}, tis({2}), {noop(1, 2), noop(3, 2), noop(4, 5), noop(6, 9)});
  // The walk starts at output 2, goes to its later writer, operator 1, and finds that nothing
  // produces tensor 3. Operator 0 is superseded and never reached, so its input 1 has no readers.
  EXPECT_EQ(producer_of(g, ti(2)), 1u);
  // Operator 3 is dead, yet it is still recorded as the producer of 9; just its reading of 6 goes
  // uncounted.
  EXPECT_EQ(producer_of(g, ti(9)), 3u);
  EXPECT_EQ(producer_of(g, ti(3)), std::nullopt);
  EXPECT_EQ(readers(g, 3), Ops{1});
  EXPECT_EQ(readers(g, 1), Ops{});
  EXPECT_EQ(readers(g, 6), Ops{});
  EXPECT_EQ(consumer_counts(g), (Counts{{ti(3), 1}}));
  EXPECT_EQ(dependency_graph(g).graph.node_count(), 4u);
}

TEST(DataFlowGraph, WalkStopsAtGraphInputsButCountsTheirReaders) {
  // Tensor 1 is a graph input that operator 0 also produces; operator 1 reads it twice.
  const Graph g = built(tis({1}), tis({2}), {noop(5, 1), add(1, 1, 2)});
  EXPECT_EQ(readers(g, 1), (Ops{1, 1}));
  EXPECT_EQ(consumer_counts(g), (Counts{{ti(1), 2}}));
  EXPECT_EQ(readers(g, 5), Ops{});  // operator 0 is never reached

  // Unlike the walk, the dependency graph ignores that tensor 1 is a graph input and links
  // operator 0 to operator 1, once for each operand. position is the operand's place in the
  // reader.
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
  EXPECT_EQ(readers(g, 1), Ops{0});
  EXPECT_EQ(readers(g, 4), Ops{0});
  EXPECT_EQ(readers(g, 7), Ops{});
}

TEST(DataFlowGraph, ConsumersInFirstReachedOrder) {
  // Depth first from the last output: 3 (op 2) before 2 (op 1).
  const Graph g = built({}, tis({2, 3}), {noop(0, 1), noop(1, 2), noop(1, 3)});
  EXPECT_EQ(readers(g, 1), (Ops{2, 1}));
  // Both readers of tensor 1 lead back to operator 0, but it is visited once, so tensor 0 has a
  // single reader entry.
  EXPECT_EQ(readers(g, 0), Ops{0});
}

TEST(DataFlowGraph, TopologicalWalkFollowsNewestEdgesAndSkipsCycles) {
  const Graph fan = built({}, tis({3, 4}), {noop(1, 2), noop(2, 3), noop(2, 4)});
  const auto dep = dependency_graph(fan);
  // Successors are listed newest edge first, 2 before 1, while the walk below yields 1 before 2,
  // as a last-in, first-out worklist does.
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
  // The four left over are the cycle 0 and 1, operator 2 behind it, and operator 4, which waits
  // for itself.
  const auto walk = topological_order(dependency_graph(cyclic).graph);
  EXPECT_EQ(walk.nodes, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(walk.unvisited, 4u);
}

// The derived indices must not depend on how a file numbers its tensors:
// numbered far apart, past any dense range, or up to the largest index, the
// graph answers as when numbered from 0.
TEST(DataFlowGraph, AnswersDoNotDependOnTensorNumbering) {
  constexpr std::uint64_t N = 60;
  const auto graph_numbered = [](auto number) {
    std::vector<Operator> ops;
    // A chain in which operator i also reads tensor i / 3, so low tensors have several readers:
    // tensor 4 is read by operators 4, 12, 13 and 14. Operator 0 reads tensor 0 twice.
    for (std::uint64_t i = 0; i < N; ++i) ops.push_back(op(OO::Add{number(i), number(i / 3), number(i + 1)}));
    ops.push_back(op(OO::Noop{number(2), number(5)}));                    // a second writer of 5 wins
    ops.push_back(op(OO::Noop{number(N + 5), number(N + 6)}));            // dead
    ops.push_back(op(OO::Add{number(N + 7), number(N), number(N + 8)}));  // reads an unproduced tensor
    return build_subgraph_dfg(SubGraph{{}, {number(0)}, {number(N + 8)}, std::move(ops)});
  };
  const auto dense = graph_numbered([](std::uint64_t k) { return ti(k); });
  // Each rule keeps the numbers distinct for the values used, up to N + 100 = 160: 160 << 40 still
  // fits in 64 bits, and the last rule counts down from the largest index.
  const std::function<std::uint64_t(std::uint64_t)> numberings[] = {
      [](std::uint64_t k) { return k * 1000 + 7; },  // some in the array's range, most not
      [](std::uint64_t k) { return k << 40; },
      [](std::uint64_t k) { return ~std::uint64_t{0} - k; },
  };
  const auto order = topological_order(dependency_graph(dense).graph);
  // 60 chained operators plus the three added ones; reaching them all shows that the graph has no
  // cycle.
  ASSERT_EQ(order.nodes.size(), N + 3);
  for (const auto& number : numberings) {
    const auto g = graph_numbered([&](std::uint64_t k) { return ti(number(k)); });
    for (std::uint64_t k = 0; k <= N + 8; ++k) {
      SCOPED_TRACE(number(k));
      EXPECT_EQ(producer_of(g, ti(number(k))), producer_of(dense, ti(k)));
      EXPECT_EQ(readers(g, number(k)), readers(dense, k));
    }
    EXPECT_EQ(producer_of(g, ti(number(N + 100))), std::nullopt);  // never named
    EXPECT_EQ(readers(g, number(N + 100)), Ops{});
    Counts renumbered;
    for (const auto& [t, count] : consumer_counts(dense)) renumbered.emplace_back(ti(number(t.inner)), count);
    auto counts = consumer_counts(g);
    // Renumbering may change the order of the list, so both sides are sorted before they are
    // compared.
    std::sort(counts.begin(), counts.end());
    std::sort(renumbered.begin(), renumbered.end());
    EXPECT_EQ(counts, renumbered);
    // Nodes are operator positions, which renumbering leaves alone, so here the order itself must
    // match.
    EXPECT_EQ(topological_order(dependency_graph(g).graph).nodes, order.nodes);
  }
}

TEST(DataFlowGraph, OperatorAtPanicsPastTheEnd) {
  const Graph g = built({}, {}, {noop(1, 2)});
  EXPECT_EQ(operator_at(g, 0).option.name(), "Noop");
  EXPECT_THROW((void)operator_at(g, 1), Panic);
  EXPECT_EQ(subgraph_outputs(g), tis({}));
  EXPECT_THROW((void)tensor_of(g, ti(7)), Panic);
  EXPECT_EQ(collect_u32_indices(std::vector<std::uint64_t>{1, 4294967295}),
            (std::vector<std::uint32_t>{1, 4294967295u}));
  // 4294967295 is the largest 32-bit value. One more must be refused for the whole list rather
  // than wrap to 0.
  EXPECT_THROW((void)collect_u32_indices(std::vector<std::uint64_t>{1, 4294967296, 2}), TensorError);
}

TEST(GraphRecords, WireForms) {
  // Four empty lists, each an 8-byte count of 0. The derived indices are not written, which is why
  // a SubGraph and a Graph with the same content encode alike.
  EXPECT_EQ(encode_payload(Graph{}), Bytes(32, 0));
  const SubGraph sub{{}, tis({1}), tis({2}), {noop(1, 2)}};
  const Graph g{{}, tis({1}), tis({2}), {noop(1, 2)}};
  EXPECT_EQ(encode_payload(sub), encode_payload(g));

  GraphIr ir;
  ir.streams.emplace_back();
  // The single 1 is the count of streams; the zeros after it include the empty stream's own
  // contents.
  EXPECT_EQ(encode_payload(ir), cat({u64le(0), u64le(0), u64le(0), u64le(1), u64le(0), u64le(0), u64le(0)}));
  EXPECT_EQ(decode_exact<GraphIr>(encode_payload(ir)), ir);

  ClusteredGraph clustered{{}, tis({1}), tis({3}), {{noop(1, 2)}, {noop(2, 3)}}, {add(1, 2, 3)}};
  EXPECT_EQ(decode_exact<ClusteredGraph>(encode_payload(clustered)), clustered);
}

}  // namespace
}  // namespace halcyte
