#pragma once
// The compiled executable ("enf") and the low-level IR ("lir"): the program
// image, how the runtime sets it up, and per processing element (PE) the
// executions with their instructions; plus the queries that tell the task
// graph what each execution reads and stores.
//
// Names the IR leaves open (the three tensor-register-file placements, the
// 31 mark kinds, mark targets 1 to 5) are numbered, not interpreted.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/graph.hpp"
#include "npu_ir/lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

using PeIndex = IdNumber<"PeIndex">;
using ExecutionIndex = IdNumber<"ExecutionIndex">;

struct IrKeyHash {
  std::size_t operator()(const std::pair<PeIndex, ExecutionIndex>& k) const noexcept {
    return IrIndexHash{}(k.first.inner ^ (k.second.inner * 0x9E3779B97F4A7C15ULL));
  }
  std::size_t operator()(const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>& k) const noexcept {
    const auto [a, b, c] = k;
    return IrIndexHash{}(a ^ (b * 0x9E3779B97F4A7C15ULL) ^ (c * 0xC2B2AE3D27D4EB4FULL));
  }
};

HALCYTE_WIRE_UNIT_ENUM(TrfAddress, Trf0, Trf1, Trf2)

namespace page_update_variants {
struct Pairs {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inner{};
  HALCYTE_WIRE_TUPLE(Pairs, inner)
};
struct Nothing {
  HALCYTE_WIRE_RECORD(Nothing)
};
}  // namespace page_update_variants

struct PageUpdate {
  using Pairs = page_update_variants::Pairs;
  using Nothing = page_update_variants::Nothing;
  HALCYTE_WIRE_ENUM(PageUpdate, Pairs, Nothing)
};

namespace lir {

namespace instruction_variants {
struct Operator {
  halcyte::Operator inner{};
  HALCYTE_WIRE_TUPLE(Operator, inner)
};
// Reads the first tensor; the second operand is not interpreted here.
struct Load {
  TensorIndex source{};
  TensorIndex second{};
  HALCYTE_WIRE_TUPLE(Load, source, second)
};
struct Store {
  TensorIndex input{};
  TensorIndex output{};
  std::vector<std::uint64_t> offset{};
  HALCYTE_WIRE_RECORD(Store, input, output, offset)
};
struct Barrier {
  HALCYTE_WIRE_RECORD(Barrier)
};
}  // namespace instruction_variants

struct Instruction {
  using Operator = instruction_variants::Operator;
  using Load = instruction_variants::Load;
  using Store = instruction_variants::Store;
  using Barrier = instruction_variants::Barrier;
  HALCYTE_WIRE_ENUM(Instruction, Operator, Load, Store, Barrier)

  // The operator option's name for an operator, else "Load", "Store" or
  // "Barrier".
  std::string_view kind_name() const;
};

}  // namespace lir

struct Execution {
  std::vector<lir::Instruction> instructions{};
  TensorIndexMap<std::uint32_t> address_map{};
  std::vector<PageUpdate> virtual_to_physical_update{};
  std::uint64_t base_physical_page = 0;
  std::uint64_t sram_usage = 0;
  TensorIndexMap<TrfAddress> trf_address_map{};
  TensorIndexMap<std::uint32_t> vrf_address_map{};
  TensorIndexMap<std::uint32_t> acc_address_map{};
  TensorIndexMap<std::uint32_t> vacc_address_map{};
  HALCYTE_WIRE_RECORD(Execution, instructions, address_map, virtual_to_physical_update, base_physical_page, sram_usage,
                      trf_address_map, vrf_address_map, acc_address_map, vacc_address_map)
};

struct PeExecution {
  std::vector<Execution> executions{};
  TensorIndexMap<std::uint32_t> static_tensors{};
  HALCYTE_WIRE_RECORD(PeExecution, executions, static_tensors)
};

struct LowLevelIr {
  TensorMap tensors{};
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  std::vector<TensorIndex> static_tensors{};
  TensorIndexMap<std::uint64_t> address_map{};
  std::vector<PeExecution> pe_executions{};
  std::vector<Operator> external_operators{};
  HALCYTE_WIRE_RECORD(LowLevelIr, tensors, inputs, outputs, static_tensors, address_map, pe_executions,
                      external_operators)
};

HALCYTE_WIRE_DECLARE(LowLevelIr)

// The device-side identity of one NPU task.
struct NpuTaskBody {
  std::uint8_t pe_id = 0;
  std::uint8_t task_info_index = 0;
  std::optional<std::uint32_t> entry{};
  HALCYTE_WIRE_RECORD(NpuTaskBody, pe_id, task_info_index, entry)
};

HALCYTE_WIRE_UNIT_ENUM(MarkKind, Kind0, Kind1, Kind2, Kind3, Kind4, Kind5, Kind6, Kind7, Kind8, Kind9, Kind10, Kind11,
                       Kind12, Kind13, Kind14, Kind15, Kind16, Kind17, Kind18, Kind19, Kind20, Kind21, Kind22, Kind23,
                       Kind24, Kind25, Kind26, Kind27, Kind28, Kind29, Kind30)

namespace mark_target_variants {
// The position of an instruction in the marked execution.
struct Instruction {
  std::uint64_t position = 0;
  HALCYTE_WIRE_TUPLE(Instruction, position)
};
struct Target1 {
  std::uint64_t value = 0;
  std::uint8_t flag = 0;
  HALCYTE_WIRE_TUPLE(Target1, value, flag)
};
struct Target2 {
  std::uint64_t value = 0;
  std::uint8_t flag = 0;
  HALCYTE_WIRE_TUPLE(Target2, value, flag)
};
struct Target3 {
  std::uint8_t value = 0;
  HALCYTE_WIRE_TUPLE(Target3, value)
};
struct Target4 {
  HALCYTE_WIRE_RECORD(Target4)
};
struct Target5 {
  HALCYTE_WIRE_RECORD(Target5)
};
}  // namespace mark_target_variants

struct MarkTarget {
  using Instruction = mark_target_variants::Instruction;
  using Target1 = mark_target_variants::Target1;
  using Target2 = mark_target_variants::Target2;
  using Target3 = mark_target_variants::Target3;
  using Target4 = mark_target_variants::Target4;
  using Target5 = mark_target_variants::Target5;
  HALCYTE_WIRE_ENUM(MarkTarget, Instruction, Target1, Target2, Target3, Target4, Target5)
};

// A position in one execution that the task-graph builder resolves.
struct ExecutionMark {
  PeIndex pe{};
  ExecutionIndex execution{};
  MarkKind kind{};
  MarkTarget target{};
  HALCYTE_WIRE_TUPLE(ExecutionMark, pe, execution, kind, target)
};

using NpuTaskKey = std::pair<PeIndex, ExecutionIndex>;

struct ProgramDescription {
  // Device DRAM per execution slot; 0 allocates nothing.
  std::uint64_t dram_size = 0;
  std::uint64_t carried_word = 0;
  Config config{};
  std::unordered_map<NpuTaskKey, NpuTaskBody, IrKeyHash> npu_tasks{};
  std::unordered_map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint64_t, IrKeyHash> word_table{};
  std::vector<ExecutionMark> execution_marks{};
  HALCYTE_WIRE_RECORD(ProgramDescription, dram_size, carried_word, config, npu_tasks, word_table, execution_marks)
};

struct Executable {
  std::vector<std::uint8_t> program_binary{};
  ProgramDescription description{};
  LowLevelIr low_level_ir{};
  HALCYTE_WIRE_RECORD(Executable, program_binary, description, low_level_ir)
};

HALCYTE_WIRE_DECLARE(Executable)

// ---- Execution queries ----

// The tensors the execution reads from outside (Load sources and DMA-gather
// operands) that it does not store itself and that hold no data. Both throw
// LookupError "index out of bounds: the len is 2 but the index is PeIndex(2)"
// (lookup.hpp); a read tensor missing from `tensors` panics.
std::unordered_set<TensorIndex, IrIndexHash> execution_inputs(const LowLevelIr& lir, PeIndex pe,
                                                              ExecutionIndex execution);
// The outputs of the execution's Store instructions.
std::unordered_set<TensorIndex, IrIndexHash> execution_outputs(const LowLevelIr& lir, PeIndex pe,
                                                               ExecutionIndex execution);

}  // namespace halcyte
