#include "executor/graph/calculator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/error.hpp"
#include "tracing/span.hpp"

namespace halcyte {

namespace {

void check_held(const Graph& graph, TensorIndex index, std::string_view where) {
  if (!graph.tensors.inner.contains(index))
    throw ExecutorError(fmt::format("the graph's {} names tensor#{}, which the graph does not hold", where, index.inner));
}

}  // namespace

Calculator::Calculator(Graph graph) : graph_(std::move(graph)) {
  for (const TensorIndex t : graph_.inputs) check_held(graph_, t, "inputs");
  for (const TensorIndex t : graph_.outputs) check_held(graph_, t, "outputs");
  for (std::size_t i = 0; i < graph_.operators.size(); ++i) {
    const std::string where = fmt::format("operator#{}", i);
    const OperatorOption& op = graph_.operators[i].option;
    op.each_input([&](TensorIndex t) {
      check_held(graph_, t, where);
      return true;
    });
    op.each_output([&](TensorIndex t) {
      check_held(graph_, t, where);
      return true;
    });
  }
}

void Calculator::calculate(const CalculateOptions& options, bool continue_on_error) {
  const std::size_t n = graph_.operators.size();
  const TopologicalOrder order = topological_order(dependency_graph(graph_).graph);
  if (order.unvisited != 0)
    throw ExecutorError(fmt::format("{} of the graph's {} operators can never run: they wait on a dependency cycle",
                                    order.unvisited, n));

  // Remaining readers per tensor slot; 0 for a tensor nobody counts (the
  // graph's outputs among them) or one already released.
  const DataFlowIndices& derived = graph_.derived;
  std::vector<std::uint64_t> remaining;
  std::vector<bool> counted_reader;
  if (options.release_consumed_tensors) {
    remaining.assign(derived.slots.size(), 0);
    for (const auto& [tensor, count] : consumer_counts(graph_)) remaining[derived.slots.find(tensor)] = count;
    for (const TensorIndex t : graph_.outputs) {
      const std::uint32_t slot = derived.slots.find(t);
      if (slot != TensorSlots::NONE && slot < remaining.size()) remaining[slot] = 0;
    }
    counted_reader.assign(n, false);
    for (const std::uint64_t reader : derived.consumer_list) counted_reader[reader] = true;
  }

  for (const std::uint32_t index : order.nodes) {
    const OperatorOption& op = graph_.operators[index].option;
    if (options.skip_unready_operators) {
      const bool internal = !op.each_output([&](TensorIndex t) { return !graph_.tensors[t].is_in_core_buffer(); });
      if (internal) continue;
    }
    try {
      calculate_operator(index);
    } catch (const Error&) {
      if (!continue_on_error) throw;
      continue;
    }
    if (!options.release_consumed_tensors || !counted_reader[index]) continue;
    op.each_input([&](TensorIndex t) {
      const std::uint32_t slot = derived.slots.find(t);
      if (slot == TensorSlots::NONE || slot >= remaining.size() || remaining[slot] == 0) return true;
      if (--remaining[slot] == 0) {
        tensor_of_mut(graph_, t).buffer = Buffer();
        HALCYTE_EVENT(tracing::Level::Trace, "zar_izoredud_iverev::operator::calculate::graph", "Remove tensor#{}",
                      t.inner);
      }
      return true;
    });
  }
}

void Calculator::calculate_operator(std::uint64_t index) {
  HALCYTE_EVENT(tracing::Level::Trace, "zar_izoredud_iverev::operator::calculate::graph",
                "graph::Calculator::calculate_operator({})", index);
  // The entry reads the operator through a const reference, so the stored
  // list needs no copy to stay as it is.
  const Operator& op = operator_at(graph_, index);
  try {
    calculate_and_store_outputs(op.option, graph_.tensors);
  } catch (const Error&) {
    rethrow_with_context(fmt::format("calculating operator#{} failed.", index));
  }
}

void calculate_subgraph(const CalculateOptions& options, Calculator& calculator) {
  calculator.calculate(options, false);
}

std::vector<OperatorOutput> collect_subgraph_outputs(std::span<const TensorIndex> operator_outputs,
                                                     std::span<const TensorIndex> graph_outputs,
                                                     const Calculator& calculator) {
  const std::size_t n = std::min(operator_outputs.size(), graph_outputs.size());
  std::vector<OperatorOutput> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(operator_outputs[i], tensor_of(calculator.graph(), graph_outputs[i]).buffer, std::nullopt);
  return out;
}

std::vector<OperatorOutput> calculate_subgraph_operator(const OperatorOption::SubGraph& op, const TensorMap& tensors) {
  if (op.outputs.size() > op.inner.outputs.size())
    throw ExecutorError(fmt::format("a SubGraph operator with {} outputs over a graph with {}: the surplus would get no data",
                                    op.outputs.size(), op.inner.outputs.size()));
  Calculator calculator(build_subgraph_dfg(op.inner));
  Graph& graph = calculator.graph();
  const std::size_t bound = std::min(op.inputs.size(), graph.inputs.size());
  for (std::size_t i = 0; i < bound; ++i) {
    const Tensor& outer = tensors.try_get(op.inputs[i]);
    Tensor& inner = tensor_of_mut(graph, graph.inputs[i]);
    inner.buffer = outer.buffer;
    inner.validate();
  }
  calculate_subgraph(CalculateOptions{false, true}, calculator);
  return collect_subgraph_outputs(op.outputs, graph.outputs, calculator);
}

}  // namespace halcyte
