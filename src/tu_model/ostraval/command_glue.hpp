#pragma once
// The glue between the second generation's command executor and the stage
// models: the output descriptors of a TuExec command and of its vector-engine
// pass (tensors with a shape, an element type and a buffer type, no data),
// the stage chains of StoVrf and StoTab, and the fork-join of the operation
// unit's two front stages on the data-parallel pool.
//
// Errors: those of the stages and shape derivations, unchanged. Stops: a Vrf
// commit without a pass (or whose pass output type cannot be derived), a
// StoVrf without a conversion and without input buffers.
// Everything but the fork-join runs on the caller's thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir/command_records.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// 0 plain, 1 ends in WriteVrf, 2 ends in a blocking stored LocalReduce.
std::uint64_t output_kind(const VePass& pass);
bool uses_branch_log(const VePass& pass);
// A Vrf descriptor when the pass ends in WriteVrf.
std::optional<Tensor> main_output(const VePass& pass);
// A Vrf descriptor of branch_log_int4 when the pass writes its log.
std::optional<Tensor> branch_log_output(const VePass& pass);

namespace ostraval {

// Descriptor tensors of a command's outputs.
struct CommandOutputs {
  std::optional<Tensor> main_output;
  std::vector<Tensor> vacc_outputs;
  std::optional<Tensor> branch_log_output;

  // The main output, the accumulator outputs, the branch log: the order the
  // executor binds them in.
  std::vector<const Tensor*> iter() const;
};

}  // namespace ostraval

// `output_shape`, with an outermost in-slice axis "exec" of num_exec when
// that is above 1.
BufferShape main_output_shape(const CommandTuExec& command);
ElementType main_output_element_type(const CommandTuExec& command);
std::optional<Tensor> main_output(const CommandTuExec& command);
ostraval::CommandOutputs outputs(const CommandTuExec& command);

Tensor calculate(const CommandStoVrf& command, std::span<const Buffer> inputs);
Tensor calculate(const CommandStoTab& command, const Buffer& input);

// The TRF sequencer on the calling worker and the feed buffer offered to
// the pool; both always run to the end. Returns (feed buffer, TRF sequencer)
// outputs, or rethrows the feed buffer's error first, then the sequencer's.
// A Panic in either half reaches the caller.
std::pair<Tensor, Tensor> run_operation_unit_front(const OperationUnit& unit, const Buffer& trf, const Buffer& fetched);

}  // namespace halcyte
