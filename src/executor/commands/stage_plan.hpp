#pragma once
// What the tensor-unit stages of either generation walk and allocate, read
// from their records before any of them runs: each stage's value as its
// record shapes it (a stage reads its input and writes its value once; the
// dot-product engine multiplies each element of its filter shape once), at
// most four bytes an element (the accumulators' width). The operators that
// run such stages (OstravalCommand, LowLevelTuOps, TavrinCommand) state
// their plans from it. A record that cannot be measured (a shape of another kind, a broken
// invariant) counts nothing: the stage's own error comes with the call.
//
// Never throws. Reads `global_config()`, as the stages do.

#include <cstdint>

#include "npu_ir/command_records.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

struct StageWork {
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;

  void add(std::uint64_t stage_elements);
  void add(const StageWork& other);
  // `times` runs of the same stages, saturating.
  StageWork times(std::uint64_t times) const;
};

// The elements a buffer of `shape` holds (partitions rounded up to powers of
// two, the tail to its alignment), saturating.
std::uint64_t stored_elements(const BufferShape& shape);

StageWork fetch_unit_work(const FetchSequencer& fetch, const FetchNetwork& network);
StageWork operation_unit_work(const OperationUnit& unit);
// A register-file load: the network's rows and the file's working copy.
StageWork register_file_load_work(const FetchNetwork& network, const WriteToRegisterFile& write);
// One execution of a TuExec command, commit included.
StageWork tu_exec_work(const CommandTuExec& command);
// One program of LowLevelTuOps.
StageWork tensor_unit_work(const TensorUnit& program);
// One command of the first generation: a TuExec through its stages, a
// StoTrf's load.
StageWork tavrin_tu_exec_work(const tavrin::CommandTuExec& command);
StageWork tavrin_sto_trf_work(const tavrin::CommandStoTrf& command);
// The stores of a command into the register files and the tables.
StageWork sto_trf_work(const CommandStoTrf& command);
StageWork sto_vrf_work(const CommandStoVrf& command);
StageWork sto_tab_work(const CommandStoTab& command);

}  // namespace halcyte
