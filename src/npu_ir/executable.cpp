#include "npu_ir/executable.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(LowLevelIr)
HALCYTE_WIRE_DEFINE(Executable)

std::string_view lir::Instruction::kind_name() const {
  if (const auto* op = get_if<Operator>()) return op->inner.option.name();
  return variant_name();
}

namespace {

const Execution& select_execution(const LowLevelIr& lir, PeIndex pe, ExecutionIndex execution) {
  return try_index(try_index(lir.pe_executions, pe).executions, execution);
}

std::unordered_set<TensorIndex, IrIndexHash> stored(const Execution& execution) {
  std::unordered_set<TensorIndex, IrIndexHash> out;
  for (const auto& instruction : execution.instructions)
    if (const auto* store = instruction.get_if<lir::Instruction::Store>()) out.insert(store->output);
  return out;
}

}  // namespace

std::unordered_set<TensorIndex, IrIndexHash> execution_outputs(const LowLevelIr& lir, PeIndex pe,
                                                               ExecutionIndex execution) {
  return stored(select_execution(lir, pe, execution));
}

std::unordered_set<TensorIndex, IrIndexHash> execution_inputs(const LowLevelIr& lir, PeIndex pe,
                                                              ExecutionIndex execution) {
  const Execution& selected = select_execution(lir, pe, execution);
  const auto outputs = stored(selected);
  std::unordered_set<TensorIndex, IrIndexHash> inputs;
  const auto consider = [&](TensorIndex t) {
    if (outputs.contains(t) || inputs.contains(t)) return;
    if (!lir.tensors[t].has_buffer()) inputs.insert(t);
  };
  for (const auto& instruction : selected.instructions) {
    if (const auto* load = instruction.get_if<lir::Instruction::Load>()) {
      consider(load->source);
    } else if (const auto* op = instruction.get_if<lir::Instruction::Operator>()) {
      if (const auto* gather = op->inner.option.get_if<OperatorOption::TensorDmaGather>()) {
        consider(gather->input);
        consider(gather->indices);
      }
    }
  }
  return inputs;
}

}  // namespace halcyte
