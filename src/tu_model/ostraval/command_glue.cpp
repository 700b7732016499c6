/*
 * Describes what a command will produce and runs the stages that feed registers or the operation
 * unit. The descriptor functions work from a command's records alone and pick the output's place
 * from the last operation of its vector-engine pass, or else from its commit target. The calculate
 * functions chain fetch sequencer, fetch network and a final write, each stage reading the buffer
 * of the one before, with one exception for unconverted fetches.
 */
#include "tu_model/ostraval/command_glue.hpp"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "base/panic.hpp"
#include "base/spread_loop.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/ostraval/ve_pass.hpp"

namespace halcyte {

namespace {

Tensor descriptor(BufferShape shape, ElementType type, BufferType buffer_type) {
  return Tensor(std::move(shape), std::move(type)).with_buffer_type(buffer_type);
}

// The pointer refers into the pass and is valid only while its nodes are unchanged.
const VePassOp* last_op(const VePass& pass) { return pass.nodes.empty() ? nullptr : &pass.nodes.back().pass_op; }

}  // namespace

// Returns 1 when the pass ends by writing the VRF, 2 when it ends in a blocking, storing local
// reduce, and 0 otherwise, including for an empty pass. main_output for a command depends on these
// codes: 1 takes the pass's own output, 2 means no main output, and 0 falls through to the commit
// target.
std::uint64_t output_kind(const VePass& pass) {
  const VePassOp* op = last_op(pass);
  if (op == nullptr) return 0;
  if (op->is<VePassOp::WriteVrf>()) return 1;
  const auto* reduce = op->get_if<VePassOp::LocalReduce>();
  return reduce != nullptr && reduce->store && reduce->store_mode == StoreMode::Blocking ? 2 : 0;
}

bool uses_branch_log(const VePass& pass) { return pass.gen_branch.is<GenBranch::WithLog>(); }

std::optional<Tensor> main_output(const VePass& pass) {
  if (output_kind(pass) != 1) return std::nullopt;
  return descriptor(output_shape(pass), output_element_type(pass), BufferType::Vrf);
}

// Has the shape of the pass's output but its own element type, and does not depend on output_kind,
// so a pass can have a log without a main output.
std::optional<Tensor> branch_log_output(const VePass& pass) {
  if (!pass.write_log) return std::nullopt;
  return descriptor(output_shape(pass), branch_log_int4(), BufferType::Vrf);
}

// The order is fixed: main output, vacc outputs, branch log. The pointers refer into this object,
// so they must not outlive it or a change to its members.
std::vector<const Tensor*> ostraval::CommandOutputs::iter() const {
  std::vector<const Tensor*> out;
  if (main_output) out.push_back(&*main_output);
  for (const Tensor& t : vacc_outputs) out.push_back(&t);
  if (branch_log_output) out.push_back(&*branch_log_output);
  return out;
}

BufferShape main_output_shape(const CommandTuExec& command) {
  BufferShape shape = command.output_shape.as_buffer_shape();
  // Repeated executions become a new outermost in-slice axis: num_exec = 3 puts an axis of 3 in
  // front, while 0 or 1 adds none.
  if (command.num_exec > 1)
    shape.in_slice_shape.axes_mut().insert(
        0, AxisTagSize{AxisTag::make_label(AxisTagLabel(std::string("exec"))), command.num_exec});
  return shape;
}

// The commit target decides first, and the pass's type is used only when the target is neither
// SRAM nor TRF. In that case a pass must be present, and an Error from it turns into a panic.
ElementType main_output_element_type(const CommandTuExec& command) {
  if (const auto* sram = command.commit_to.get_if<CommitTo::Sram>()) return sram->commit_unit.output_element_type();
  if (const auto* trf = command.commit_to.get_if<CommitTo::Trf>())
    return trf->write_to_tensor_register_file.write_to_register_file.element_type;
  if (!command.pass_op) panic(std::string(UNWRAP_NONE));
  try {
    return output_element_type(*command.pass_op);
  } catch (const Error& e) {
    panic_unwrap_err(e.message());
  }
}

std::optional<Tensor> main_output(const CommandTuExec& command) {
  if (command.pass_op) {
    const std::uint64_t kind = output_kind(*command.pass_op);
    // This shape comes straight from the pass, without the axis main_output_shape adds for
    // repeated executions.
    if (kind == 1) return main_output(*command.pass_op);
    if (kind == 2) return std::nullopt;
  }
  // Any target other than TRF is described as SRAM.
  const BufferType type = command.commit_to.is<CommitTo::Trf>() ? BufferType::Trf : BufferType::Sram;
  return descriptor(main_output_shape(command), main_output_element_type(command), type);
}

ostraval::CommandOutputs outputs(const CommandTuExec& command) {
  ostraval::CommandOutputs out;
  out.main_output = main_output(command);
  if (command.pass_op) out.branch_log_output = branch_log_output(*command.pass_op);
  return out;
}

Tensor calculate(const CommandStoVrf& command, std::span<const Buffer> inputs) {
  const Tensor fetched = calculate(command.fetch_sequencer, inputs);
  const bool converted = !command.fetch_sequencer.conversion.is<FetchConversion::None>();
  if (!converted && inputs.empty()) panic(std::string(UNWRAP_NONE));
  // Without a conversion the network reads the first input directly instead of the fetched buffer,
  // which is why an empty input list is refused above. The fetch sequencer is still calculated in
  // both cases.
  const Tensor network = calculate(command.fetch_network, converted ? fetched.buffer : inputs[0]);
  return calculate(command.write_to_rf, network.buffer);
}

Tensor calculate(const CommandStoTab& command, const Buffer& input) {
  // The single buffer is passed as a one-element span, without a copy. Unlike the VRF path, the
  // network here reads the fetched buffer whatever the conversion.
  const Tensor fetched = calculate(command.fetch_sequencer, std::span<const Buffer>(&input, 1));
  const Tensor network = calculate(command.fetch_network, fetched.buffer);
  return calculate_to_tensor(command.commit_unit, network.buffer);
}

std::pair<Tensor, Tensor> run_operation_unit_front(const OperationUnit& unit, const Buffer& trf,
                                                   const Buffer& fetched) {
  // Each half writes only its own result and error, so no lock is needed, and they are read only
  // after the join.
  std::optional<Tensor> sequenced, fed;
  std::exception_ptr sequencer_error, feed_error;
  // Each half keeps its own Error so that both run to the end; a Panic
  // passes through the join to the caller. The last function runs on the
  // calling thread, the first is offered to the pool.
  const SpreadLoop spread(tbb::this_task_arena::max_concurrency() > 1);
  tbb::parallel_invoke(
      [&] {
        try {
          fed = calculate(unit.feed_buffer, fetched);
        } catch (const Error&) {
          feed_error = std::current_exception();
        }
      },
      [&] {
        try {
          sequenced = calculate(unit.tensor_register_file_sequencer, trf);
        } catch (const Error&) {
          sequencer_error = std::current_exception();
        }
      });
  // The feed error is checked first, so when both halves fail the caller gets the same one
  // whatever the timing. Past these two lines both results are set.
  if (feed_error) std::rethrow_exception(feed_error);
  if (sequencer_error) std::rethrow_exception(sequencer_error);
  // The fed tensor comes first in the pair, although the parameters name the register file buffer
  // first.
  return {std::move(*fed), std::move(*sequenced)};
}

}  // namespace halcyte
