// Decoding an executable of n host operators, and building the data-flow
// graph with its topological order from n operators: both should grow
// linearly (operators per second at 10k and 100k within a factor of 1.5).
// DataFlowGraphAndOrder takes the operators of a decoded executable into a
// graph and derives its indices, dependencies and order; the copy that gives
// each run operators of its own is not timed. DerivedIndicesAndOrder derives
// again on a graph built once.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "npu_ir/decoder.hpp"

namespace halcyte {
namespace {

// Freed blocks stay with the process: otherwise the allocator hands the
// large lists back to the system after every run at 100k but not at 10k, and
// the figures would compare fresh pages against reused ones.
const bool KEEP_FREED_MEMORY = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// A chain of element-wise operators, each reading the previous output and a
// shared operand, so that every operator has two producers' edges at most.
std::vector<Operator> chain(std::uint64_t n) {
  std::vector<Operator> ops;
  ops.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    ops.push_back(Operator{"layer/op", OperatorOption::Add{TensorIndex{i}, TensorIndex{0}, TensorIndex{i + 1}}});
  return ops;
}

void count_operators(benchmark::State& state, std::uint64_t n) {
  state.counters["operators_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

std::vector<std::uint8_t> executable_bytes(std::uint64_t n) {
  Executable exe;
  exe.low_level_ir.external_operators = chain(n);
  Execution execution;
  for (std::uint64_t i = 0; i < n; ++i) execution.instructions.push_back(lir::Instruction::Load{TensorIndex{i}, {}});
  exe.low_level_ir.pe_executions.push_back(PeExecution{{execution}, {}});
  return make_container("enf", encode_payload(exe));
}

void DecodeExecutable(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto bytes = executable_bytes(n);
  for (auto _ : state) benchmark::DoNotOptimize(decode_ir(bytes));
  count_operators(state, n);
}
BENCHMARK(DecodeExecutable)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void DataFlowGraphAndOrder(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Executable exe = expect_executable(decode_ir(executable_bytes(n)));
  const SubGraph sub{{}, {TensorIndex{0}}, {TensorIndex{n}}, exe.low_level_ir.external_operators};
  for (auto _ : state) {
    state.PauseTiming();
    SubGraph own = sub;
    state.ResumeTiming();
    Graph graph = build_subgraph_dfg(std::move(own));
    const auto dependencies = dependency_graph(graph);
    benchmark::DoNotOptimize(topological_order(dependencies.graph));
    benchmark::DoNotOptimize(consumer_counts(graph));
  }
  count_operators(state, n);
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
  count_operators(state, n);
}
BENCHMARK(DerivedIndicesAndOrder)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
