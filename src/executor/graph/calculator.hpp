#pragma once
// The graph calculator: runs the operators of a data-flow graph one after
// another through the execution entry, in dependency order, storing each
// operator's outputs into the graph's own tensors and, when asked, dropping a
// tensor's buffer once its last reader has run. The `SubGraph` operator of
// the entry is its one user.
//
// Threads: a calculator belongs to one thread at a time and takes no lock;
// buffers it shares with an enclosing graph go by their reference counts.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "executor/dispatch/executor_options.hpp"
#include "npu_ir/graph.hpp"
#include "npu_ir/operator_inputs.hpp"

namespace halcyte {

// The target of the calculator's trace-level events.
inline constexpr std::string_view GRAPH_TRACE_TARGET = "zar_izoredud_iverev::operator::calculate::graph";

struct CalculateOptions {
  // Pass over an operator any of whose outputs lives in an internal buffer
  // (Tcm, Trf, Vrf, Acc, VAcc).
  bool skip_unready_operators = false;
  // Reset a tensor's buffer once every operator counted as its reader has
  // run; the graph's outputs are never reset.
  bool release_consumed_tensors = false;
};

struct CalculatorPlan;

class Calculator {
 public:
  // Takes a graph whose derived indices are built (build_subgraph_dfg); its
  // operators run with `options`. Throws ExecutorError when an operator, an
  // input or an output names a tensor the graph does not hold.
  explicit Calculator(Graph graph, const CpuExecutorOptions& options = {});
  ~Calculator();

  // Runs every operator at most once: sources in ascending order, then each
  // run operator's successors, newest edge first, once all their producers
  // have run. Throws ExecutorError "<n> of the graph's <m> operators can never
  // run: they wait on a dependency cycle" before running anything when the
  // walk cannot take them all. The first failing operator's error (see
  // calculate_operator) ends the call unless `continue_on_error`, which
  // drops it silently and goes on; what ran before stays stored.
  //
  // Only an operator on which some graph output depends counts down the
  // tensors it reads: an operator nobody needs never frees a buffer that a
  // needed one has still to read.
  void calculate(const CalculateOptions& options, bool continue_on_error);

  // Runs operator `index` through calculate_and_store_outputs (a prepared
  // graph's through its prepared form, which has its own options). Its error
  // is rethrown nested in Error "calculating operator#<index> failed.".
  // Panics for an index past the operator list.
  void calculate_operator(std::uint64_t index);

  // Operand addresses point into the graph's own map, so a calculator moves
  // but never copies.
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;
  Calculator(Calculator&&) noexcept;
  Calculator& operator=(Calculator&&) noexcept;

  const Graph& graph() const noexcept { return graph_; }
  // The graph's tensor, to bind an input's buffer before a run; panics "no
  // tensor exists for 7" when the graph lacks it. Tensors are reached, never
  // added or removed: the calculator keeps their addresses.
  Tensor& tensor_mut(TensorIndex index) { return tensor_of_mut(graph_, index); }

 private:
  friend class PreparedSubGraph;
  // A calculator over a copy of the graph `plan` was made for.
  Calculator(Graph graph, std::shared_ptr<const CalculatorPlan> plan, const CpuExecutorOptions& options);

  Graph graph_;
  CpuExecutorOptions options_;
  // What depends on the graph's structure alone: operands by position, the
  // walk, the reader counts. Shared by the runs of a prepared sub-graph.
  std::shared_ptr<const CalculatorPlan> plan_;
  // The graph's tensors in map order: the plan's positions resolved into
  // this graph's own map, whose nodes stay where they are while it is held.
  std::vector<Tensor*> tensors_;
};

// A `SubGraph` operator made ready once: its graph built with its indices,
// the walk and the reader counts worked out, and each inner operator
// prepared over the graph's own tensors (prepared.hpp; a nested `SubGraph`
// builds its graph per call, so that no level copies the graphs below it). `compute` gives what
// calculate_subgraph_operator gives over the same tensors; a request copies
// the built graph's tensor map and binds its inputs into the copy.
//
// Thread-safety: immutable; `compute` may run on many threads at once.
class PreparedSubGraph {
 public:
  // Nothing when the operator's graph would fail before any input is bound
  // (too many outputs, a tensor it does not hold, a dependency cycle): the
  // plain path then reports it in its own order. The inner operators run
  // with `options`.
  static std::unique_ptr<const PreparedSubGraph> prepare(const OperatorOption::SubGraph& op,
                                                         const CpuExecutorOptions& options = {});
  ~PreparedSubGraph();

  std::vector<OperatorOutput> compute(const OperatorOption::SubGraph& op, const TensorMap& tensors) const;

 private:
  PreparedSubGraph(Graph graph, std::shared_ptr<const CalculatorPlan> plan);
  Graph graph_;
  std::shared_ptr<const CalculatorPlan> plan_;
};

// Calculator::calculate stopping at the first error.
void calculate_subgraph(const CalculateOptions& options, Calculator& calculator);

// One record per position of the shorter list: the operator's i-th output
// index with a share of the buffer of the graph's i-th output tensor.
std::vector<OperatorOutput> collect_subgraph_outputs(std::span<const TensorIndex> operator_outputs,
                                                     std::span<const TensorIndex> graph_outputs,
                                                     const Calculator& calculator);

// The entry's `SubGraph` run over the enclosing `tensors`: the inner graph
// (copied) gets the enclosing buffers of the first inputs, shared and
// validated, runs with releasing on and stops at the first error, and hands
// its output buffers back shared. Throws ExecutorError when the operator has
// more outputs than its graph, the lookup error of a missing enclosing input,
// the validation error of a bound input, and the calculator's errors. The
// inner operators run with `options`.
std::vector<OperatorOutput> calculate_subgraph_operator(const OperatorOption::SubGraph& op, const TensorMap& tensors,
                                                        const CpuExecutorOptions& options = {});

}  // namespace halcyte
