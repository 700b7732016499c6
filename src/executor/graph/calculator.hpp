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
#include <span>
#include <string_view>
#include <vector>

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

class Calculator {
 public:
  // Takes a graph whose derived indices are built (build_subgraph_dfg).
  // Throws ExecutorError when an operator, an input or an output names a
  // tensor the graph does not hold.
  explicit Calculator(Graph graph);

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

  // Runs operator `index` through calculate_and_store_outputs. Its error is
  // rethrown nested in Error "calculating operator#<index> failed.". Panics
  // for an index past the operator list.
  void calculate_operator(std::uint64_t index);

  // Operand addresses point into the graph's own map, so a calculator moves
  // but never copies.
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;
  Calculator(Calculator&&) noexcept = default;
  Calculator& operator=(Calculator&&) noexcept = default;

  const Graph& graph() const noexcept { return graph_; }
  // The graph's tensor, to bind an input's buffer before a run; panics "no
  // tensor exists for 7" when the graph lacks it. Tensors are reached, never
  // added or removed: the calculator keeps their addresses.
  Tensor& tensor_mut(TensorIndex index) { return tensor_of_mut(graph_, index); }

 private:
  // An operand resolved when the calculator is built, so that a run looks no
  // index up in the map: the map's nodes stay where they are while the
  // calculator holds it.
  struct Operand {
    Tensor* tensor;
    std::uint32_t slot;  // in graph_.derived.slots; TensorSlots::NONE without one
  };

  Graph graph_;
  // Operator i's inputs (duplicates kept) at [input_start_[i], input_start_[i + 1]),
  // its outputs alike.
  std::vector<Operand> inputs_;
  std::vector<std::size_t> input_start_;
  std::vector<Tensor*> outputs_;
  std::vector<std::size_t> output_start_;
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
// the validation error of a bound input, and the calculator's errors.
std::vector<OperatorOutput> calculate_subgraph_operator(const OperatorOption::SubGraph& op, const TensorMap& tensors);

}  // namespace halcyte
