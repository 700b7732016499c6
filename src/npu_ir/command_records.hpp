/*
 * Builds commands as nested records held by value: unit records sit in a command record, the
 * command record is the `inner` of a variant struct, and an enum struct lists the variants. The
 * wire macros receive members and variants by name, so a new one has to be added to its list as
 * well as declared. Both generations use variant names such as TuExec, and separate namespaces
 * keep their records apart.
 */
#pragma once
// NPU commands: the second generation's `Command` (execute the tensor unit,
// store into the tensor or vector register file or a lookup table, or only
// occupy cycles) with the output records `SharedOutput` and `CommandOutputs`,
// and the first generation's `TavrinCommandKind` over the records of
// namespace `tavrin`.
//
// `display(const Command&)` is the variant name alone ("TuExec"); the debug
// form is the variant with its `inner` record.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "npu_ir/pass_records.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"

namespace halcyte {

namespace commit_to_variants {
struct Sram {
  CommitUnit commit_unit{};
  HALCYTE_WIRE_RECORD(Sram, commit_unit)
};
struct Trf {
  WriteToTensorRegisterFile write_to_tensor_register_file{};
  HALCYTE_WIRE_RECORD(Trf, write_to_tensor_register_file)
};
// Carries no data: choosing this variant is all that is recorded, so the macro gets the type name
// alone.
struct Vrf {
  HALCYTE_WIRE_RECORD(Vrf)
};
}  // namespace commit_to_variants

// Where a second-generation TuExec puts its result. The aliases bring the variants from their own
// namespace into this scope, where the list below names them.
struct CommitTo {
  using Sram = commit_to_variants::Sram;
  using Trf = commit_to_variants::Trf;
  using Vrf = commit_to_variants::Vrf;
  HALCYTE_WIRE_ENUM(CommitTo, Sram, Trf, Vrf)
};

// Fetch and commit are present in every record, while the five stages between them are optional.
// An empty optional means the stage is absent, which differs from a stage present with default
// values; a default-constructed record has none of the five.
struct CommandTuExec {
  FetchUnit fetch_unit{};
  std::optional<OperationUnit> operation_unit{};
  std::optional<GlobalAdderTree> global_adder_tree{};
  std::optional<VePass> pass_op{};
  std::optional<CastCompaction> cast_compaction{};
  std::optional<TransposeEngine> transpose_engine{};
  CommitTo commit_to{};
  TensorShape output_shape{};
  ExecutionContext context{};
  ContextId context_id{};
  std::uint64_t num_exec = 0;
  HALCYTE_WIRE_RECORD(CommandTuExec, fetch_unit, operation_unit, global_adder_tree, pass_op, cast_compaction,
                      transpose_engine, commit_to, output_shape, context, context_id, num_exec)
};

struct CommandStoTrf {
  LoadTensorRegisterFile load_tensor_register_file{};
  std::uint64_t input_slice_offset = 0;
  HALCYTE_WIRE_RECORD(CommandStoTrf, load_tensor_register_file, input_slice_offset)
};

// Spells the load out as sequencer, network and register-file write, where the first generation
// keeps a single LoadVectorRegisterFile.
struct CommandStoVrf {
  FetchSequencer fetch_sequencer{};
  FetchNetwork fetch_network{};
  WriteToRegisterFile write_to_rf{};
  HALCYTE_WIRE_RECORD(CommandStoVrf, fetch_sequencer, fetch_network, write_to_rf)
};

// Starts with the same two fetch records as CommandStoVrf but ends in a CommitUnit instead of a
// register-file write.
struct CommandStoTab {
  FetchSequencer fetch_sequencer{};
  FetchNetwork fetch_network{};
  CommitUnit commit_unit{};
  std::uint64_t table_dup_count = 0;
  HALCYTE_WIRE_RECORD(CommandStoTab, fetch_sequencer, fetch_network, commit_unit, table_dup_count)
};

// Has no fetch, operation or commit record, only a cycle count, a description of the output and
// the context. The shape is a ProjectionShape, not the general TensorShape that CommandTuExec
// holds.
struct CommandVoid {
  std::uint64_t num_cycle = 0;
  ProjectionShape output_shape{};
  BufferType output_buffer_type{};
  ElementType output_element_type{ElementKind::Float32};
  ExecutionContext execution_context{};
  HALCYTE_WIRE_RECORD(CommandVoid, num_cycle, output_shape, output_buffer_type, output_element_type, execution_context)
};

namespace command_variants {
struct TuExec {
  CommandTuExec inner{};
  HALCYTE_WIRE_RECORD(TuExec, inner)
};
struct StoTrf {
  CommandStoTrf inner{};
  HALCYTE_WIRE_RECORD(StoTrf, inner)
};
struct StoVrf {
  CommandStoVrf inner{};
  HALCYTE_WIRE_RECORD(StoVrf, inner)
};
struct StoTab {
  CommandStoTab inner{};
  HALCYTE_WIRE_RECORD(StoTab, inner)
};
struct Void {
  CommandVoid inner{};
  HALCYTE_WIRE_RECORD(Void, inner)
};
}  // namespace command_variants

struct Command {
  using TuExec = command_variants::TuExec;
  using StoTrf = command_variants::StoTrf;
  using StoVrf = command_variants::StoVrf;
  using StoTab = command_variants::StoTab;
  using Void = command_variants::Void;
  HALCYTE_WIRE_ENUM(Command, TuExec, StoTrf, StoVrf, StoTab, Void)
};

HALCYTE_WIRE_DECLARE(Command)

struct SharedOutput {
  TensorIndex inner{};
  std::uint64_t offset = 0;
  bool is_mandatory = false;
  HALCYTE_WIRE_RECORD(SharedOutput, inner, offset, is_mandatory)
};

HALCYTE_WIRE_DECLARE(SharedOutput)

struct CommandOutputs {
  std::optional<TensorIndex> main_output{};
  std::vector<TensorIndex> vacc_outputs{};
  std::optional<TensorIndex> branch_log_output{};
  HALCYTE_WIRE_RECORD(CommandOutputs, main_output, vacc_outputs, branch_log_output)
};

HALCYTE_WIRE_DECLARE(CommandOutputs)

namespace tavrin {

// Differs from the outer CommandTuExec in more than its missing fields: global_adder_tree precedes
// operation_unit here, and the result goes straight to a CommitUnit with no choice of destination.
struct CommandTuExec {
  FetchUnit fetch_unit{};
  std::optional<GlobalAdderTree> global_adder_tree{};
  std::optional<OperationUnit> operation_unit{};
  std::optional<TransposeEngine> transpose_engine{};
  CommitUnit commit_unit{};
  TensorShape output_shape{};
  ElementType output_element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(CommandTuExec, fetch_unit, global_adder_tree, operation_unit, transpose_engine, commit_unit,
                      output_shape, output_element_type)
};

struct CommandStoTrf {
  LoadTensorRegisterFile load_tensor_register_file{};
  HALCYTE_WIRE_RECORD(CommandStoTrf, load_tensor_register_file)
};

struct CommandStoVrf {
  LoadVectorRegisterFile load_vector_register_file{};
  HALCYTE_WIRE_RECORD(CommandStoVrf, load_vector_register_file)
};

}  // namespace tavrin

namespace tavrin_command_kind_variants {
struct TuExec {
  // The `tavrin::` qualifier matters: a bare CommandTuExec would find the second generation's
  // record in the enclosing namespace and still compile.
  tavrin::CommandTuExec inner{};
  HALCYTE_WIRE_RECORD(TuExec, inner)
};
struct StoTrf {
  tavrin::CommandStoTrf inner{};
  HALCYTE_WIRE_RECORD(StoTrf, inner)
};
struct StoVrf {
  tavrin::CommandStoVrf inner{};
  HALCYTE_WIRE_RECORD(StoVrf, inner)
};
}  // namespace tavrin_command_kind_variants

struct TavrinCommandKind {
  using TuExec = tavrin_command_kind_variants::TuExec;
  using StoTrf = tavrin_command_kind_variants::StoTrf;
  using StoVrf = tavrin_command_kind_variants::StoVrf;
  HALCYTE_WIRE_ENUM(TavrinCommandKind, TuExec, StoTrf, StoVrf)
};

HALCYTE_WIRE_DECLARE(TavrinCommandKind)

// The variant name alone: "TuExec", "StoTrf", "StoVrf", "StoTab", "Void".
std::string_view display(const Command& command);

}  // namespace halcyte
