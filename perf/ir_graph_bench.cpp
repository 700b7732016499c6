// Decoding an executable of n host operators, and building the data-flow
// graph with its topological order from n operators: both should grow
// linearly (operators per second at 10k and 100k within a factor of 1.5).
// DataFlowGraphAndOrder includes copying the sub-graph, as the executor does
// for every run; DerivedIndicesAndOrder times the derivations alone.

#include <benchmark/benchmark.h>

#include "npu_ir/decoder.hpp"

namespace halcyte {
namespace {

// A chain of element-wise operators, each reading the previous output and a
// shared operand, so that every operator has two producers' edges at most.
std::vector<Operator> chain(std::uint64_t n) {
  std::vector<Operator> ops;
  ops.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    ops.push_back(Operator{"layer/op", OperatorOption::Add{TensorIndex{i}, TensorIndex{0}, TensorIndex{i + 1}}});
  return ops;
}

void DecodeExecutable(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Executable exe;
  exe.low_level_ir.external_operators = chain(n);
  Execution execution;
  for (std::uint64_t i = 0; i < n; ++i) execution.instructions.push_back(lir::Instruction::Load{TensorIndex{i}, {}});
  exe.low_level_ir.pe_executions.push_back(PeExecution{{execution}, {}});
  const auto bytes = make_container("enf", encode_payload(exe));
  for (auto _ : state) benchmark::DoNotOptimize(decode_ir(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(DecodeExecutable)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void DataFlowGraphAndOrder(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const SubGraph sub{{}, {TensorIndex{0}}, {TensorIndex{n}}, chain(n)};
  for (auto _ : state) {
    Graph graph = build_subgraph_dfg(sub);
    const auto dependencies = dependency_graph(graph);
    benchmark::DoNotOptimize(topological_order(dependencies.graph));
    benchmark::DoNotOptimize(consumer_counts(graph));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(DataFlowGraphAndOrder)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same derivations on a graph whose operators stay in place: tells the
// graph algorithms apart from copying the sub-graph's operators.
void DerivedIndicesAndOrder(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Graph graph = build_subgraph_dfg(SubGraph{{}, {TensorIndex{0}}, {TensorIndex{n}}, chain(n)});
  for (auto _ : state) {
    build_producers(graph);
    build_consumers(graph);
    const auto dependencies = dependency_graph(graph);
    benchmark::DoNotOptimize(topological_order(dependencies.graph));
    benchmark::DoNotOptimize(consumer_counts(graph));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(DerivedIndicesAndOrder)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
