// The graph calculator's own cost: a sub-graph chain of 10,000 pass-through
// operators run by `Calculator::calculate` with releasing on (walk, reader
// counts, releases) against a plain loop that runs the same operators in the
// same order through `calculate_and_store_outputs`. The ratio Plain / Walk is
// the share of the work the calculator leaves to the operators.
//
// The entry's `SubGraph` operator over chains of 16 and 10,000 operators,
// built per call (`calculate`) and prepared once (`prepare_operator`): the
// ratio PerCall / Prepared is what preparing the graph saves a request.

#include <benchmark/benchmark.h>

#include <vector>

#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/graph/calculator.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t CHAIN = 10'000;

Tensor chain_tensor() { return Tensor(TensorShape(UnlabeledShape{{16}}), ElementKind::Float32); }
Buffer chain_input() { return Buffer::from_vec(std::vector<float>(16, 1.0f)); }

// Tensor 0 is the input, tensor CHAIN the output; operator i passes tensor i
// on to tensor i + 1.
SubGraph chain_graph(std::uint64_t length = CHAIN) {
  SubGraph g;
  for (std::uint64_t t = 0; t <= length; ++t) g.tensors.inner.emplace(TensorIndex{t}, chain_tensor());
  g.tensors.inner.at(TensorIndex{0}).buffer = chain_input();
  g.inputs = {TensorIndex{0}};
  g.outputs = {TensorIndex{length}};
  for (std::uint64_t i = 0; i < length; ++i)
    g.operators.push_back(Operator{"", OperatorOption::Noop{TensorIndex{i}, TensorIndex{i + 1}}});
  return g;
}

void ChainThroughCalculator(benchmark::State& state) {
  Calculator calculator(build_subgraph_dfg(chain_graph()));
  const Buffer input = chain_input();
  for (auto _ : state) {
    // The run releases its input; binding it again is the sub-graph run's own step.
    calculator.tensor_mut(TensorIndex{0}).buffer = input;
    calculator.calculate(CalculateOptions{false, true}, false);
    benchmark::DoNotOptimize(tensor_of(calculator.graph(), TensorIndex{CHAIN}).buffer.size());
  }
}

void ChainPlainLoop(benchmark::State& state) {
  SubGraph g = chain_graph();
  for (auto _ : state) {
    for (const Operator& op : g.operators) calculate_and_store_outputs(op.option, g.tensors);
    benchmark::DoNotOptimize(g.tensors.inner.at(TensorIndex{CHAIN}).buffer.size());
  }
}

// The enclosing map: tensor 0 the input, tensor 1 the output.
TensorMap enclosing() {
  TensorMap map;
  map.inner.emplace(TensorIndex{0}, chain_tensor());
  map.inner.at(TensorIndex{0}).buffer = chain_input();
  map.inner.emplace(TensorIndex{1}, chain_tensor());
  return map;
}

OperatorOption chain_operator(benchmark::State& state) {
  return OperatorOption::SubGraph{
      {TensorIndex{0}}, {TensorIndex{1}}, chain_graph(static_cast<std::uint64_t>(state.range(0)))};
}

void SubGraphPerCall(benchmark::State& state) {
  const OperatorOption op = chain_operator(state);
  const TensorMap map = enclosing();
  for (auto _ : state) benchmark::DoNotOptimize(calculate(op, map));
}

void SubGraphPrepared(benchmark::State& state) {
  const OperatorOption op = chain_operator(state);
  const TensorMap map = enclosing();
  const std::unique_ptr<const PreparedOperator> prepared = prepare_operator(op, map);
  for (auto _ : state) benchmark::DoNotOptimize(prepared->compute(map));
}

BENCHMARK(SubGraphPerCall)->Arg(16)->Arg(CHAIN)->Unit(benchmark::kMicrosecond);
BENCHMARK(SubGraphPrepared)->Arg(16)->Arg(CHAIN)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChainThroughCalculator)->Unit(benchmark::kMillisecond);
BENCHMARK(ChainPlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
