#pragma once
// One command of the second NPU generation computed on the host: stores into
// the register files and tables, and tensor-unit executions run once or cut
// into several executions and put back together. Outputs are written only
// through copy-on-write, so the map's tensors keep their contents until the
// caller stores the returned buffers.
//
// Threads: the caller's, except the operation unit's fork-join on the
// data-parallel pool.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "executor/arm/plan.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/command_records.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "tu_model/ostraval/command_glue.hpp"

namespace halcyte {

// The output tensors in the output order: main, VAcc outputs, branch log.
std::vector<TensorIndex> operand_slots(const CommandOutputs& outputs);

// One buffer per output, in the output order (main, VAcc outputs, branch
// log); an output tensor without data starts from zeros of its size. Throws: the map's lookup errors (SRAM inputs, then
// the shared output and `trf`, then the outputs); ExecutorError "only one output allowed for trf output", "Void command
// shall not be translated. This is only for testing scheduling and allocation.", "no trf tensor", "invalid commit_to",
// "WriteToTrf can't be split by modifying input/output projection"; an
// ExecutorError for a store without the SRAM input or output it needs, a
// partition range past its SRAM buffer, a zero partition size, `num_exec` 0
// or past what the buffers hold (exec_capacity), a layout position outside its buffer and an output description without
// a projection; and the stages' errors. Stops with "not yet implemented: multiple exec with Vrf/VAcc output or
// shared_output" and "assertion failed: shared_output_buffer.len() == output_buffer.len()".
std::vector<Buffer> calculate_ostraval_command(const TensorMap& tensors,
                                               const OperatorOption::OstravalCommand& command);

// The input of a StoTrf's load: piece l, one partition of the load's input
// shape, is the partition's bytes from `input_slice_offset` on in slice l's
// region of `sram` (its size / the slice count). Throws ExecutorError for a
// partition of 0 bytes and a piece past the end of `sram`.
Buffer sto_trf_staging(const Buffer& sram, const CommandStoTrf& command);
// The staged pieces loaded into the register file `output`.
void execute_sto_trf(const Buffer& sram, Buffer& output, const CommandStoTrf& command);
void execute_sto_vrf(std::span<const Buffer> sram, Buffer& output, const CommandStoVrf& command);
void execute_sto_tab(const Buffer& sram, Buffer& output, const CommandStoTab& command);

// How many executions the command's buffers hold: each execution has its
// own part of every output (a byte at least) and of every SRAM operand that
// is not of one execution's `input_size` bytes (cut into executions, parts
// of `input_size` bytes); 1 when nothing is cut or an output is empty.
std::uint64_t exec_capacity(std::uint64_t input_size, std::span<const std::uint64_t> sram_sizes,
                            std::span<const std::uint64_t> output_sizes);

// What one call of `command` does (plan.hpp): its stages as their records
// shape them (stage_plan.hpp), once per execution, and the operands cut
// into executions. Never throws.
OperatorPlan ostraval_command_plan(const OperatorOption::OstravalCommand& command, const TensorLookup& tensors);

// The operands of each execution of a command run `num_exec` times: per
// execution the SRAM buffers and the output buffers.
struct ExecOperands {
  std::vector<std::vector<Buffer>> sram;
  std::vector<std::vector<Buffer>> outputs;
};

// An SRAM operand of one execution's size is shared by all; a larger one is
// cut along an execution axis placed first among the in-slice axes of the
// fetch sequencer's source shape. Outputs start as zeroed buffers of 1 /
// `num_exec` of their size, shared until an execution writes. Throws
// ExecutorError for `num_exec` 0 and for more executions than the buffers
// hold (exec_capacity), before anything is allocated.
ExecOperands split_exec_operands(const FetchSequencer& fetch, std::span<const Buffer> sram,
                                 std::span<const Buffer> outputs, std::uint64_t num_exec);
// Puts each execution's output back along the "exec" axis of the matching
// description into `outputs` (copy-on-write).
void commit_exec_outputs(std::vector<Buffer>& outputs, const std::vector<std::vector<Buffer>>& per_exec,
                         const ostraval::CommandOutputs& descriptions);

// One execution of `command` over these buffers; `outputs` may be written or
// replaced.
void run_ostraval_tu_exec(const TensorMap& tensors, std::span<const TensorIndex> vrfs, std::optional<TensorIndex> vacc,
                          std::optional<TensorIndex> branch_log, std::span<const Buffer> sram, const Buffer* trf,
                          const Buffer* shared_output, std::vector<Buffer>& outputs, const CommandTuExec& command);

}  // namespace halcyte
