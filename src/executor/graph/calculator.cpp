#include "executor/graph/calculator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "base/host_memory.hpp"
#include "executor/arm/error.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/prepared.hpp"
#include "tracing/span.hpp"

namespace halcyte {

// What a walk over a graph needs of its structure alone.
struct CalculatorPlan {
  struct Operand {
    std::uint32_t position;  // in the map's order
    std::uint32_t slot;      // in graph.derived.slots; TensorSlots::NONE without one
  };
  // Remaining readers per tensor slot; 0 for a tensor nobody counts (the
  // graph's outputs among them).
  struct ReaderCounts {
    std::vector<std::uint64_t> remaining;
    std::vector<bool> counted_reader;
  };
  struct Walk {
    TopologicalOrder order;
    ReaderCounts counts;
  };

  std::size_t tensor_count = 0;
  // Operator i's inputs (duplicates kept) at [input_start[i], input_start[i + 1]),
  // its outputs alike.
  std::vector<Operand> inputs;
  std::vector<std::size_t> input_start;
  std::vector<std::uint32_t> outputs;
  std::vector<std::size_t> output_start;
  // Worked out once for a prepared sub-graph; a plain calculator walks its
  // graph when it runs, as each run may be the only one.
  std::optional<Walk> walk;
  // By operator index, for a prepared sub-graph; empty otherwise.
  std::vector<std::unique_ptr<const PreparedOperator>> prepared;
};

namespace {

[[noreturn]] void refuse_missing(std::string_view where, TensorIndex index) {
  throw ExecutorError(fmt::format("the graph's {} names tensor#{}, which the graph does not hold", where, index.inner));
}

// The operands resolved to positions in the map's order, refusing a name
// the graph does not hold.
std::shared_ptr<CalculatorPlan> make_plan(const Graph& graph) {
  std::vector<TensorIndex> names;
  names.reserve(graph.tensors.size());
  for (const auto& [index, tensor] : graph.tensors) names.push_back(index);
  const auto position = [&](TensorIndex t) -> std::optional<std::uint32_t> {
    const auto found = std::lower_bound(names.begin(), names.end(), t);
    if (found == names.end() || *found != t) return std::nullopt;
    return static_cast<std::uint32_t>(found - names.begin());
  };
  for (const TensorIndex t : graph.inputs)
    if (!position(t)) refuse_missing("inputs", t);
  for (const TensorIndex t : graph.outputs)
    if (!position(t)) refuse_missing("outputs", t);
  auto plan = std::make_shared<CalculatorPlan>();
  plan->tensor_count = names.size();
  const std::size_t n = graph.operators.size();
  plan->input_start.reserve(n + 1);
  plan->output_start.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const OperatorOption& op = graph.operators[i].option;
    plan->input_start.push_back(plan->inputs.size());
    plan->output_start.push_back(plan->outputs.size());
    const auto resolved = [&](TensorIndex t) {
      const std::optional<std::uint32_t> p = position(t);
      if (!p) refuse_missing(fmt::format("operator#{}", i), t);
      return *p;
    };
    op.each_input([&](TensorIndex t) {
      plan->inputs.push_back(CalculatorPlan::Operand{resolved(t), graph.derived.slots.find(t)});
      return true;
    });
    op.each_output([&](TensorIndex t) {
      plan->outputs.push_back(resolved(t));
      return true;
    });
  }
  plan->input_start.push_back(plan->inputs.size());
  plan->output_start.push_back(plan->outputs.size());
  return plan;
}

CalculatorPlan::ReaderCounts reader_counts(const Graph& graph) {
  const DataFlowIndices& derived = graph.derived;
  CalculatorPlan::ReaderCounts counts;
  counts.remaining.assign(derived.slots.size(), 0);
  for (const auto& [tensor, count] : consumer_counts(graph)) counts.remaining[derived.slots.find(tensor)] = count;
  for (const TensorIndex t : graph.outputs) {
    const std::uint32_t slot = derived.slots.find(t);
    if (slot != TensorSlots::NONE && slot < counts.remaining.size()) counts.remaining[slot] = 0;
  }
  counts.counted_reader.assign(graph.operators.size(), false);
  for (const std::uint64_t reader : derived.consumer_list) counts.counted_reader[reader] = true;
  return counts;
}

}  // namespace

Calculator::Calculator(Graph graph, const CpuExecutorOptions& options)
    : Calculator(std::move(graph), nullptr, options) {}

Calculator::Calculator(Graph graph, std::shared_ptr<const CalculatorPlan> plan, const CpuExecutorOptions& options)
    : graph_(std::move(graph)), options_(options) {
  plan_ = plan != nullptr ? std::move(plan) : make_plan(graph_);
  tensors_.reserve(plan_->tensor_count);
  for (auto& [index, tensor] : graph_.tensors) tensors_.push_back(&tensor);
}

Calculator::~Calculator() = default;
Calculator::Calculator(Calculator&&) noexcept = default;
Calculator& Calculator::operator=(Calculator&&) noexcept = default;

void Calculator::calculate(const CalculateOptions& options, bool continue_on_error) {
  const CalculatorPlan& plan = *plan_;
  const std::size_t n = plan.input_start.size() - 1;
  std::optional<TopologicalOrder> own_order;
  const TopologicalOrder& order =
      plan.walk ? plan.walk->order : own_order.emplace(topological_order(dependency_graph(graph_).graph));
  if (order.unvisited != 0)
    throw ExecutorError(fmt::format("{} of the graph's {} operators can never run: they wait on a dependency cycle",
                                    order.unvisited, n));

  const DataFlowIndices& derived = graph_.derived;
  CalculatorPlan::ReaderCounts counts;
  if (options.release_consumed_tensors) counts = plan.walk ? plan.walk->counts : reader_counts(graph_);
  std::vector<std::uint64_t>& remaining = counts.remaining;

  // The operators' own work pushes the counting data out of the cache
  // between two uses, so it is asked for ahead, each step hidden behind an
  // operator's run: the reader range of the operator two steps on, the
  // operand slots of the next one and the counts of this one's inputs.
  const std::vector<std::uint32_t>& walk = order.nodes;
  for (std::size_t step = 0; step < walk.size(); ++step) {
    const std::uint32_t index = walk[step];
    if (options.release_consumed_tensors) {
      if (step + 2 < walk.size()) __builtin_prefetch(&plan.input_start[walk[step + 2]]);
      if (step + 1 < walk.size()) __builtin_prefetch(plan.inputs.data() + plan.input_start[walk[step + 1]]);
      for (std::size_t k = plan.input_start[index]; k < plan.input_start[index + 1]; ++k)
        if (plan.inputs[k].slot < remaining.size()) __builtin_prefetch(&remaining[plan.inputs[k].slot]);
    }
    if (options.skip_unready_operators) {
      const auto first = plan.outputs.begin() + static_cast<std::ptrdiff_t>(plan.output_start[index]);
      const auto last = plan.outputs.begin() + static_cast<std::ptrdiff_t>(plan.output_start[index + 1]);
      if (std::any_of(first, last, [&](std::uint32_t p) { return tensors_[p]->is_in_core_buffer(); })) continue;
    }
    try {
      calculate_operator(index);
    } catch (const Error&) {
      if (!continue_on_error) throw;
      continue;
    }
    if (!options.release_consumed_tensors || !counts.counted_reader[index]) continue;
    for (std::size_t k = plan.input_start[index]; k < plan.input_start[index + 1]; ++k) {
      const CalculatorPlan::Operand& in = plan.inputs[k];
      if (in.slot >= remaining.size() || remaining[in.slot] == 0) continue;
      if (--remaining[in.slot] == 0) {
        tensors_[in.position]->buffer = Buffer();
        HALCYTE_EVENT(tracing::Level::Trace, GRAPH_TRACE_TARGET, "Remove tensor#{}",
                      derived.slots.tensor(in.slot).inner);
      }
    }
  }
}

void Calculator::calculate_operator(std::uint64_t index) {
  HALCYTE_EVENT(tracing::Level::Trace, GRAPH_TRACE_TARGET, "graph::Calculator::calculate_operator({})", index);
  // A prepared graph's runs hold no operator list of their own.
  const bool prepared = index < plan_->prepared.size();
  // The entry reads the operator through a const reference, so the stored
  // list needs no copy to stay as it is.
  const Operator* op = prepared ? nullptr : &operator_at(graph_, index);
  try {
    if (prepared) {
      store_outputs(plan_->prepared[index]->compute(graph_.tensors), graph_.tensors);
    } else {
      // The sizes a request set are held to the budget as the call runs.
      if (sized_per_request(op->option, graph_.tensors))
        check_operator_budget(op->option, TensorMapLookup(graph_.tensors), host_memory_bound());
      calculate_and_store_outputs(op->option, graph_.tensors, options_);
    }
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

namespace {

void refuse_surplus_outputs(const OperatorOption::SubGraph& op) {
  if (op.outputs.size() > op.inner.outputs.size())
    throw ExecutorError(
        fmt::format("a SubGraph operator with {} outputs over a graph with {}: the surplus would get no data",
                    op.outputs.size(), op.inner.outputs.size()));
}

std::vector<OperatorOutput> run_subgraph(const OperatorOption::SubGraph& op, const TensorMap& tensors,
                                         Calculator& calculator) {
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

}  // namespace

std::vector<OperatorOutput> calculate_subgraph_operator(const OperatorOption::SubGraph& op, const TensorMap& tensors,
                                                        const CpuExecutorOptions& options) {
  refuse_surplus_outputs(op);
  Calculator calculator(build_subgraph_dfg(op.inner), options);
  return run_subgraph(op, tensors, calculator);
}

PreparedSubGraph::PreparedSubGraph(Graph graph, std::shared_ptr<const CalculatorPlan> plan)
    : graph_(std::move(graph)), plan_(std::move(plan)) {}

PreparedSubGraph::~PreparedSubGraph() = default;

std::unique_ptr<const PreparedSubGraph> PreparedSubGraph::prepare(const OperatorOption::SubGraph& op,
                                                                  const CpuExecutorOptions& options) {
  try {
    refuse_surplus_outputs(op);
    std::unique_ptr<PreparedSubGraph> prepared(new PreparedSubGraph(build_subgraph_dfg(op.inner), nullptr));
    const Graph& graph = prepared->graph_;
    std::shared_ptr<CalculatorPlan> plan = make_plan(graph);
    TopologicalOrder order = topological_order(dependency_graph(graph).graph);
    if (order.unvisited != 0) return nullptr;
    plan->walk = CalculatorPlan::Walk{std::move(order), reader_counts(graph)};
    // The inner operators refer to the prepared graph's own list, which
    // outlives every run.
    plan->prepared.reserve(graph.operators.size());
    // A nested graph builds itself per call: preparing it too would copy
    // its operators once more for every level of nesting.
    for (const Operator& inner : graph.operators)
      plan->prepared.push_back(prepare_nested_operator(inner.option, graph.tensors, options));
    prepared->plan_ = std::move(plan);
    return prepared;
  } catch (...) {
    // Met again, in its own words and order, by the requests.
    return nullptr;
  }
}

std::vector<OperatorOutput> PreparedSubGraph::compute(const OperatorOption::SubGraph& op,
                                                      const TensorMap& tensors) const {
  // The operators stay with the prepared ones.
  Graph run;
  run.tensors = graph_.tensors;
  run.inputs = graph_.inputs;
  run.outputs = graph_.outputs;
  run.derived = graph_.derived;
  // Its operators are the prepared ones, which carry their own options.
  Calculator calculator(std::move(run), plan_, CpuExecutorOptions{});
  return run_subgraph(op, tensors, calculator);
}

}  // namespace halcyte
