// The graph calculator's own cost: a sub-graph chain of 10,000 pass-through
// operators run by `Calculator::calculate` with releasing on (walk, reader
// counts, releases) against a plain loop that runs the same operators in the
// same order through `calculate_and_store_outputs`. The ratio Plain / Walk is
// the share of the work the calculator leaves to the operators.

#include <benchmark/benchmark.h>

#include <vector>

#include "executor/dispatch/calculate.hpp"
#include "executor/graph/calculator.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t CHAIN = 10'000;

Tensor chain_tensor() { return Tensor(TensorShape(UnlabeledShape{{16}}), ElementKind::Float32); }
Buffer chain_input() { return Buffer::from_vec(std::vector<float>(16, 1.0f)); }

// Tensor 0 is the input, tensor CHAIN the output; operator i passes tensor i
// on to tensor i + 1.
SubGraph chain_graph() {
  SubGraph g;
  for (std::uint64_t t = 0; t <= CHAIN; ++t) g.tensors.inner.emplace(TensorIndex{t}, chain_tensor());
  g.tensors.inner.at(TensorIndex{0}).buffer = chain_input();
  g.inputs = {TensorIndex{0}};
  g.outputs = {TensorIndex{CHAIN}};
  for (std::uint64_t i = 0; i < CHAIN; ++i)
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

BENCHMARK(ChainThroughCalculator)->Unit(benchmark::kMillisecond);
BENCHMARK(ChainPlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
