#include "executor/graph/calculator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"
#include "executor/arm/error.hpp"
#include "executor/dispatch/calculate.hpp"
#include "tracing/span.hpp"

namespace halcyte {

namespace {

[[noreturn]] void refuse_missing(std::string_view where, TensorIndex index) {
  throw ExecutorError(fmt::format("the graph's {} names tensor#{}, which the graph does not hold", where, index.inner));
}

Tensor* find_tensor(Graph& graph, TensorIndex index) {
  const auto found = graph.tensors.inner.find(index);
  return found == graph.tensors.inner.end() ? nullptr : &found->second;
}

}  // namespace

Calculator::Calculator(Graph graph) : graph_(std::move(graph)) {
  for (const TensorIndex t : graph_.inputs)
    if (find_tensor(graph_, t) == nullptr) refuse_missing("inputs", t);
  for (const TensorIndex t : graph_.outputs)
    if (find_tensor(graph_, t) == nullptr) refuse_missing("outputs", t);
  const std::size_t n = graph_.operators.size();
  input_start_.reserve(n + 1);
  output_start_.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const OperatorOption& op = graph_.operators[i].option;
    input_start_.push_back(inputs_.size());
    output_start_.push_back(outputs_.size());
    const auto resolved = [&](TensorIndex t) {
      Tensor* tensor = find_tensor(graph_, t);
      if (tensor == nullptr) refuse_missing(fmt::format("operator#{}", i), t);
      return tensor;
    };
    op.each_input([&](TensorIndex t) {
      inputs_.push_back(Operand{resolved(t), graph_.derived.slots.find(t)});
      return true;
    });
    op.each_output([&](TensorIndex t) {
      outputs_.push_back(resolved(t));
      return true;
    });
  }
  input_start_.push_back(inputs_.size());
  output_start_.push_back(outputs_.size());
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

  // The operators' own work pushes the counting data out of the cache
  // between two uses, so it is asked for ahead, each step hidden behind an
  // operator's run: the reader range of the operator two steps on, the
  // operand slots of the next one and the counts of this one's inputs.
  const std::vector<std::uint32_t>& walk = order.nodes;
  for (std::size_t step = 0; step < walk.size(); ++step) {
    const std::uint32_t index = walk[step];
    if (options.release_consumed_tensors) {
      if (step + 2 < walk.size()) __builtin_prefetch(&input_start_[walk[step + 2]]);
      if (step + 1 < walk.size()) __builtin_prefetch(inputs_.data() + input_start_[walk[step + 1]]);
      for (std::size_t k = input_start_[index]; k < input_start_[index + 1]; ++k)
        if (inputs_[k].slot < remaining.size()) __builtin_prefetch(&remaining[inputs_[k].slot]);
    }
    if (options.skip_unready_operators) {
      const auto first = outputs_.begin() + static_cast<std::ptrdiff_t>(output_start_[index]);
      const auto last = outputs_.begin() + static_cast<std::ptrdiff_t>(output_start_[index + 1]);
      if (std::any_of(first, last, [](const Tensor* t) { return t->is_in_core_buffer(); })) continue;
    }
    try {
      calculate_operator(index);
    } catch (const Error&) {
      if (!continue_on_error) throw;
      continue;
    }
    if (!options.release_consumed_tensors || !counted_reader[index]) continue;
    for (std::size_t k = input_start_[index]; k < input_start_[index + 1]; ++k) {
      const Operand& in = inputs_[k];
      if (in.slot >= remaining.size() || remaining[in.slot] == 0) continue;
      if (--remaining[in.slot] == 0) {
        in.tensor->buffer = Buffer();
        HALCYTE_EVENT(tracing::Level::Trace, GRAPH_TRACE_TARGET, "Remove tensor#{}",
                      derived.slots.tensor(in.slot).inner);
      }
    }
  }
}

void Calculator::calculate_operator(std::uint64_t index) {
  HALCYTE_EVENT(tracing::Level::Trace, GRAPH_TRACE_TARGET, "graph::Calculator::calculate_operator({})", index);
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
    throw ExecutorError(
        fmt::format("a SubGraph operator with {} outputs over a graph with {}: the surplus would get no data",
                    op.outputs.size(), op.inner.outputs.size()));
  Calculator calculator(build_subgraph_dfg(op.inner));
  const Graph& graph = calculator.graph();
  const std::size_t bound = std::min(op.inputs.size(), graph.inputs.size());
  for (std::size_t i = 0; i < bound; ++i) {
    const Tensor& outer = tensors.try_get(op.inputs[i]);
    Tensor& inner = calculator.tensor_mut(graph.inputs[i]);
    inner.buffer = outer.buffer;
    inner.validate();
  }
  calculate_subgraph(CalculateOptions{false, true}, calculator);
  return collect_subgraph_outputs(op.outputs, graph.outputs, calculator);
}

}  // namespace halcyte
