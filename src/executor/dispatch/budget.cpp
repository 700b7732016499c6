#include "executor/dispatch/budget.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <vector>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/embedded_plans.hpp"
#include "executor/dispatch/useful.hpp"

namespace halcyte {

std::uint64_t OperatorDemand::work_bound() const {
  return add_amounts({multiply_amounts({WORK_SLACK, useful}), WORK_BASE});
}

std::uint64_t OperatorDemand::scratch_bound() const {
  return add_amounts({multiply_amounts({SCRATCH_PER_BYTE, tensor_bytes}), SCRATCH_BASE});
}

std::uint64_t OperatorDemand::held() const {
  return add_amounts({input_bytes, multiply_amounts({2, output_bytes}), plan.scratch});
}

std::uint64_t OperatorDemand::held_beside(std::span<const TensorIndex> counted) const {
  std::uint64_t inputs_left = input_bytes;
  for (const auto& [index, bytes] : inputs)
    if (std::binary_search(counted.begin(), counted.end(), index,
                           [](TensorIndex a, TensorIndex b) { return a.inner < b.inner; }))
      inputs_left -= bytes;
  return add_amounts({inputs_left, multiply_amounts({2, output_bytes}), plan.scratch});
}

namespace {

// The bytes a sub-graph's own tensors store, a nested graph's at every
// depth: declared by the file beside the operator's outer ones, they are its
// tensors too.
std::uint64_t inner_tensor_bytes(const OperatorOption& op) {
  const auto* graph = op.get_if<OperatorOption::SubGraph>();
  if (graph == nullptr) return 0;
  std::uint64_t bytes = 0;
  for (const auto& [index, tensor] : graph->inner.tensors) bytes = add_amounts({bytes, stored_size(tensor)});
  for (const Operator& inner : graph->inner.operators) bytes = add_amounts({bytes, inner_tensor_bytes(inner.option)});
  return bytes;
}

}  // namespace

// A call runs its inner operators one after another over the graph's own
// tensors: their work, and in memory every tensor they write (a tensor may
// be kept until the graph ends) beside the largest scratch one of them
// takes, a nested graph's included.
OperatorPlan arms::Arm<OperatorOption::SubGraph>::plan(const OperatorOption::SubGraph& op, const TensorLookup&) {
  const TensorMapLookup inner(op.inner.tensors);
  OperatorPlan plan;
  std::uint64_t written = 0, largest = 0;
  std::set<std::uint64_t> counted;
  for (const Operator& inner_op : op.inner.operators) {
    const OperatorPlan step = operator_plan(inner_op.option, inner);
    plan.work = add_amounts({plan.work, step.work});
    largest = std::max(largest, step.scratch);
    if (const std::optional<OperatorTensors> lists = operator_tensors(inner_op.option))
      for (const TensorIndex index : lists->outputs)
        if (const Tensor* t = find_tensor(inner, index); t != nullptr && counted.insert(index.inner).second)
          written = add_amounts({written, stored_size(*t)});
  }
  plan.scratch = add_amounts({written, largest});
  return plan;
}

OperatorDemand operator_demand(const OperatorOption& op, const TensorLookup& tensors) {
  OperatorDemand demand;
  demand.plan = operator_plan(op, tensors);
  demand.useful = useful_work(op, tensors);
  demand.tensor_bytes = inner_tensor_bytes(op);
  // What an embedded model makes, its session holds as it holds its grant.
  if (const auto* embedded = op.get_if<OperatorOption::OnnxRuntime>())
    demand.tensor_bytes =
        add_amounts({demand.tensor_bytes, remembered_embedded_model_plan(*embedded, tensors).intermediate_bytes});
  const std::optional<OperatorTensors> lists = operator_tensors(op);
  if (!lists) return demand;
  const std::vector<TensorIndex>& outputs = lists->outputs;
  for (const TensorIndex index : lists->inputs)
    if (const Tensor* t = find_tensor(tensors, index)) {
      const bool output_too = std::binary_search(outputs.begin(), outputs.end(), index,
                                                 [](TensorIndex a, TensorIndex b) { return a.inner < b.inner; });
      if (!output_too) demand.tensor_bytes = add_amounts({demand.tensor_bytes, stored_size(*t)});
      // A constant's bytes came with the file.
      if (t->buffer.size() == 0) {
        demand.input_bytes = add_amounts({demand.input_bytes, stored_size(*t)});
        demand.inputs.emplace_back(index, stored_size(*t));
      }
    }
  for (const TensorIndex index : outputs)
    if (const Tensor* t = find_tensor(tensors, index)) {
      demand.tensor_bytes = add_amounts({demand.tensor_bytes, stored_size(*t)});
      demand.output_bytes = add_amounts({demand.output_bytes, stored_size(*t)});
    }
  return demand;
}

namespace {

// A result its kind sizes by its input is refused before it is made where
// the outputs hold less: the results' size check after the call would
// refuse it, once it held its bytes. Outputs whose sizes a run sets are
// not measured.
void check_result_fits(const OperatorOption& op, const TensorLookup& tensors, const OperatorDemand& d) {
  if (!d.plan.result || *d.plan.result <= d.output_bytes) return;
  const std::optional<OperatorTensors> lists = operator_tensors(op);
  if (!lists) return;
  std::vector<std::uint32_t> outputs;
  for (const TensorIndex index : lists->outputs) {
    const Tensor* t = find_tensor(tensors, index);
    if (t == nullptr || t->shape.is_dynamic()) return;
    outputs.push_back(index.inner);
  }
  throw ExecutorError(fmt::format("{} would make a result of {} B for its output tensor{} {}, which hold{} {} B",
                                  op.name(), *d.plan.result, outputs.size() == 1 ? "" : "s", fmt::join(outputs, ", "),
                                  outputs.size() == 1 ? "s" : "", d.output_bytes));
}

}  // namespace

void check_operator_budget(const OperatorOption& op, const TensorLookup& tensors, std::uint64_t host_share) {
  const OperatorDemand d = operator_demand(op, tensors);
  check_result_fits(op, tensors, d);
  if (d.plan.work > d.work_bound())
    throw ExecutorError(fmt::format(
        "{} would do {} element operations where its tensors call for {}, past the {} it may do ({} times those "
        "and {})",
        op.name(), d.plan.work, d.useful, d.work_bound(), WORK_SLACK, WORK_BASE));
  if (d.plan.scratch > d.scratch_bound())
    throw ExecutorError(
        fmt::format("{} needs {} B of scratch memory for its {} B of tensors, past the {} B they allow ({} a byte "
                    "and {} B)",
                    op.name(), d.plan.scratch, d.tensor_bytes, d.scratch_bound(), SCRATCH_PER_BYTE, SCRATCH_BASE));
  if (d.held() > host_share)
    throw ExecutorError(fmt::format(
        "{} holds {} B in host memory ({} B of inputs, twice {} B of results, {} B of scratch), past the {} B a "
        "run may hold",
        op.name(), d.held(), d.input_bytes, d.output_bytes, d.plan.scratch, host_share));
}

}  // namespace halcyte
