#include "executor/commands/tavrin.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/commands/stage_plan.hpp"
#include "npu_ir_common/buffer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

const Tensor& find_input(const TensorLookup& tensors, std::span<const TensorIndex> inputs) {
  for (const TensorIndex index : inputs)
    if (const Tensor* found = tensors.try_get_optional(index)) return *found;
  throw ExecutorError("no input tensor");
}

Buffer run_tavrin_tu_exec(const TensorLookup& tensors, std::span<const TensorIndex> inputs,
                          std::optional<TensorIndex> trf, const tavrin::CommandTuExec& command, Buffer output) {
  const Tensor* trf_tensor = trf ? tensors.try_get_optional(*trf) : nullptr;
  const Tensor& input = find_input(tensors, inputs);
  Tensor stage = calculate_tavrin(command.fetch_unit.fetch_sequencer, input.buffer);
  stage = calculate_tavrin(command.fetch_unit.fetch_network, stage.buffer);
  if (const auto& unit = command.operation_unit) {
    if (trf_tensor == nullptr) throw ExecutorError("no trf tensor");
    const Tensor filter = calculate_tavrin(unit->tensor_register_file_sequencer, trf_tensor->buffer);
    stage = calculate_tavrin(unit->feed_buffer, stage.buffer);
    stage = calculate_tavrin(unit->dot_product_engine, stage.buffer, filter.buffer);
  }
  if (command.global_adder_tree) stage = calculate_tavrin(*command.global_adder_tree, stage.buffer);
  if (command.transpose_engine) stage = calculate_tavrin(*command.transpose_engine, stage.buffer);
  calculate_tavrin(command.commit_unit, stage.buffer, output);
  return output;
}

Buffer run_sto_trf(const TensorLookup& tensors, std::span<const TensorIndex> inputs,
                   const tavrin::CommandStoTrf& command, Buffer output) {
  const Tensor& input = find_input(tensors, inputs);
  const Tensor image = calculate_tavrin(command.load_tensor_register_file.load_register_file, input);
  // The image comes from the program's own shapes; one that does not fill the
  // output exactly cannot become its data.
  if (image.buffer.size() != output.size())
    throw ExecutorError(fmt::format("the register-file image of {} bytes does not fit the output of {} bytes",
                                    image.buffer.size(), output.size()));
  if (output.size() != 0) std::memcpy(output.as_bytes_mut().data(), image.buffer.as_bytes().data(), output.size());
  return output;
}

}  // namespace

Buffer calculate_tavrin_command(const TensorLookup& tensors, std::span<const TensorIndex> inputs,
                                std::optional<TensorIndex> trf, TensorIndex output, const TavrinCommandKind& inner) {
  Buffer out = BufferMemory::allocate(tensors.try_get(output).size_in_bytes());
  if (const auto* exec = inner.get_if<TavrinCommandKind::TuExec>())
    return run_tavrin_tu_exec(tensors, inputs, trf, exec->inner, std::move(out));
  if (const auto* store = inner.get_if<TavrinCommandKind::StoTrf>()) {
    if (trf) panic("no input trf for stotrf");
    return run_sto_trf(tensors, inputs, store->inner, std::move(out));
  }
  panic("not yet implemented");
}

namespace arms {

Buffer Arm<OO::TavrinCommand>::calculate(const OO::TavrinCommand& op, const TensorLookup& tensors) {
  return calculate_tavrin_command(tensors, op.inputs, op.trf, op.output, *op.inner);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

// The command's stages as their records shape them (stage_plan.hpp); a
// store into the vector register file stops before it computes.
OperatorPlan arms::Arm<OperatorOption::TavrinCommand>::plan(const OperatorOption::TavrinCommand& op,
                                                            const TensorLookup&) {
  StageWork work;
  if (const auto* exec = op.inner->get_if<TavrinCommandKind::TuExec>()) work = tavrin_tu_exec_work(exec->inner);
  if (const auto* store = op.inner->get_if<TavrinCommandKind::StoTrf>()) work = tavrin_sto_trf_work(store->inner);
  return {work.elements, work.bytes};
}

}  // namespace halcyte
