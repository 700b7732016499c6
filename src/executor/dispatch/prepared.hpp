#pragma once
// The prepared form of the execution entry: an operator made ready once over
// its executable's declared tensors, then computed per request. `compute`
// gives what `calculate` (calculate.hpp) gives for the operator over the
// same tensors: the same records, the same errors with the same texts, in
// the same order, the same stops. Only the work that depends on the
// operator and its constant tensors alone is done at preparation (packed
// weights, tables, an embedded model's session); what depends on a
// request's data stays per request.
//
// Each operator is held to the budget (budget.hpp) over the tensors it is
// prepared with, or, where one of them has a dynamic shape, over each
// request's before its arm runs; a `SubGraph`'s operators, each over the
// graph's own tensors. A call that still runs out of memory throws
// ExecutorError naming its kind and what it asked for.
//
// Thread-safety: a prepared operator is immutable; `compute` is const and
// may run on many threads at once, each over its own tensor map.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "executor/dispatch/budget.hpp"
#include "executor/dispatch/executor_options.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir/operator_inputs.hpp"

namespace halcyte {

class PreparedArm;
class PreparedSubGraph;

class PreparedOperator {
 public:
  // `host_share`: what one run may hold in host memory, for a budget held
  // per request; none for an operator checked once, or never. Each call
  // runs with `options`.
  PreparedOperator(const OperatorOption& op, std::unique_ptr<const PreparedArm> arm,
                   std::unique_ptr<const PreparedSubGraph> subgraph = nullptr,
                   std::optional<std::uint64_t> host_share = std::nullopt, const CpuExecutorOptions& options = {});
  ~PreparedOperator();
  PreparedOperator(const PreparedOperator&) = delete;
  PreparedOperator& operator=(const PreparedOperator&) = delete;

  const OperatorOption& op() const noexcept { return op_; }
  // calculate(op(), tensors) with its options, after the budget where it is
  // held per request.
  std::vector<OperatorOutput> compute(const TensorMap& tensors) const;
  // What one call over `tensors` holds in host memory by its plan (its
  // inputs, its results twice and its scratch), the inputs in `counted`
  // (ascending) left out: the runtime holds those already, and reserves the
  // rest from the run's share before the call starts. Worked out once where
  // the sizes are the declared ones.
  std::uint64_t held_bytes(const TensorMap& tensors, std::span<const TensorIndex> counted = {}) const;
  // Whether a request's sizes set that hold.
  bool held_per_request() const noexcept { return !declared_; }

 private:
  const OperatorOption& op_;
  std::unique_ptr<const PreparedArm> arm_;
  std::optional<OperatorDemand> declared_;  // sizes fixed when prepared
  // A `SubGraph`'s built graph, walk and inner operators; null for other
  // kinds, or for a graph the plain path must refuse.
  std::unique_ptr<const PreparedSubGraph> subgraph_;
  std::optional<std::uint64_t> host_share_;
  CpuExecutorOptions options_;
  friend std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption&, const TensorMap&,
                                                                  std::uint64_t, const CpuExecutorOptions&);
};

// `op` prepared over `declared`, the executable's tensors: its constants are
// those holding data. Refers to `op`, which must outlive the result; what it
// keeps of `declared` is shares of constant buffers and data derived from
// them, so its size is bounded by the executable's own tensors. Throws the
// budget's ExecutorError for an operator past it over `declared` with
// `host_share` (host_memory_bound() unless given), for a `SubGraph`'s
// operator nested in Error "the sub-graph's operator#<i> (<kind>)"; fails
// in no other way. Its calls run with `options` (the defaults unless given).
std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared);
std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared,
                                                         std::uint64_t host_share,
                                                         const CpuExecutorOptions& options = {});
// Whether a tensor of `op` has sizes a request sets, so that its budget
// waits for them.
bool sized_per_request(const OperatorOption& op, const TensorMap& declared);

// prepare_operator for an operator inside a prepared sub-graph: a `SubGraph`
// there builds its graph per call; an operator whose sizes a request sets is
// held to the budget per call.
std::unique_ptr<const PreparedOperator> prepare_nested_operator(const OperatorOption& op, const TensorMap& declared,
                                                                const CpuExecutorOptions& options = {});

}  // namespace halcyte
