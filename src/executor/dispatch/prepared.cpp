/*
 * Prepares operators once and runs them per request, choosing at preparation when the memory
 * budget is checked: at once for fixed shapes, in each compute for dynamic ones. prepare_operator
 * runs its budget checks before it builds the sub-graph and the arm, so a refused operator costs
 * neither. A stored host share is what makes compute check, and a stored demand is what lets
 * held_bytes answer without counting again.
 */
#include "executor/dispatch/prepared.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "base/host_memory.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/graph/calculator.hpp"

namespace halcyte {

// One dynamic input or output is enough. An index missing from `declared` counts as fixed, as does
// an operator for which operator_tensors gives no lists.
bool sized_per_request(const OperatorOption& op, const TensorMap& declared) {
  const auto dynamic = [&](TensorIndex index) {
    const auto it = declared.inner.find(index);
    return it != declared.inner.end() && it->second.shape.is_dynamic();
  };
  const std::optional<OperatorTensors> lists = operator_tensors(op);
  return lists && (std::any_of(lists->inputs.begin(), lists->inputs.end(), dynamic) ||
                   std::any_of(lists->outputs.begin(), lists->outputs.end(), dynamic));
}

namespace {

// A sub-graph's operators run in the graph calculator, each a call of its
// own: each is held to the budget over the graph's tensors, a nested
// graph's too.
void check_inner_operators(const OperatorOption::SubGraph& op, std::uint64_t host_share) {
  const TensorMapLookup tensors(op.inner.tensors);
  for (std::size_t i = 0; i < op.inner.operators.size(); ++i) {
    const OperatorOption& inner = op.inner.operators[i].option;
    try {
      check_operator_budget(inner, tensors, host_share);
      // A nested graph is checked first as a single operator, then operator by operator over its
      // own tensors. Each level adds its context to an error on the way out, so a failure in
      // operator 1 of a graph that is itself operator 0 names both, counting from zero.
      if (const auto* nested = inner.get_if<OperatorOption::SubGraph>()) check_inner_operators(*nested, host_share);
    } catch (const Error&) {
      rethrow_with_context(fmt::format("the sub-graph's operator#{} ({})", i, inner.name()));
    }
  }
}

}  // namespace

PreparedOperator::PreparedOperator(const OperatorOption& op, std::unique_ptr<const PreparedArm> arm,
                                   std::unique_ptr<const PreparedSubGraph> subgraph,
                                   std::optional<std::uint64_t> host_share, const CpuExecutorOptions& options)
    : op_(op), arm_(std::move(arm)), subgraph_(std::move(subgraph)), host_share_(host_share), options_(options) {}

std::uint64_t PreparedOperator::held_bytes(const TensorMap& tensors, std::span<const TensorIndex> counted) const {
  // With the demand fixed at preparation, `tensors` is not read at all.
  if (declared_) return declared_->held_beside(counted);
  return operator_demand(op_, TensorMapLookup(tensors)).held_beside(counted);
}

// Defined here because the header only forward-declares the arm and sub-graph types, and
// unique_ptr needs them complete to delete them.
PreparedOperator::~PreparedOperator() = default;

std::vector<OperatorOutput> PreparedOperator::compute(const TensorMap& tensors) const {
  const TensorMapLookup lookup(tensors);
  if (host_share_) check_operator_budget(op_, lookup, *host_share_);
  try {
    // The arm is dereferenced unchecked, so it must not be null; prepare_operator_option always
    // returns one. The sub-graph may be null.
    return calculate_with(op_, tensors, *arm_, subgraph_.get(), options_);
  } catch (const std::bad_alloc&) {
    // The allocator says nothing of the size; the statement does.
    const OperatorDemand d = operator_demand(op_, lookup);
    throw ExecutorError(fmt::format("{} ran out of host memory: one call asks for {} B of results and {} B of scratch",
                                    op_.name(), d.output_bytes, d.plan.scratch));
  }
}

std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared) {
  return prepare_operator(op, declared, host_memory_bound());
}

std::unique_ptr<const PreparedOperator> prepare_operator(const OperatorOption& op, const TensorMap& declared,
                                                         std::uint64_t host_share, const CpuExecutorOptions& options) {
  // A sub-graph's own operators first: a refusal names the one that passes.
  const auto* graph = op.get_if<OperatorOption::SubGraph>();
  if (graph != nullptr) check_inner_operators(*graph, host_share);
  // Stays empty for fixed sizes, which both turns off the check in compute and lets the demand be
  // stored below.
  std::optional<std::uint64_t> per_request;
  if (sized_per_request(op, declared))
    per_request = host_share;
  else
    check_operator_budget(op, TensorMapLookup(declared), host_share);
  std::unique_ptr<const PreparedSubGraph> subgraph;
  if (graph != nullptr) subgraph = PreparedSubGraph::prepare(*graph, options);
  auto prepared = std::make_unique<PreparedOperator>(op, prepare_operator_option(op, declared), std::move(subgraph),
                                                     per_request, options);
  // Set while the object is still non-const; the return then hands it out as const, after which
  // nothing changes it.
  if (!per_request) prepared->declared_ = operator_demand(op, TensorMapLookup(declared));
  return prepared;
}

// Makes no budget check itself: for fixed sizes, prepare_operator has already run
// check_inner_operators before it prepares the sub-graph. The demand is not stored here, so
// held_bytes on the result counts afresh each time.
std::unique_ptr<const PreparedOperator> prepare_nested_operator(const OperatorOption& op, const TensorMap& declared,
                                                                const CpuExecutorOptions& options) {
  // Sizes a request sets are held to the budget as the call runs, as an
  // outer operator's are.
  std::optional<std::uint64_t> per_request;
  // The bound here is the whole host memory bound, not the share the outer operator was given.
  if (sized_per_request(op, declared)) per_request = host_memory_bound();
  return std::make_unique<const PreparedOperator>(op, prepare_operator_option(op, declared), nullptr, per_request,
                                                  options);
}

}  // namespace halcyte
