#pragma once
// Pass-op programs on the host: the second generation's vector engine run
// over a vector of 32-bit lanes, pass by pass and node by node, with the
// lane layout kept after every node, values stored for later passes and the
// write cache of a pass. A pass that leaves lanes uncalculated (a cached
// operand read before the cache is written) runs a second time with the
// cache of its first run.
//
// A second evaluator of the same engine exists by design:
// `VePassCalculator` (tu_model/ostraval/ve_pass.hpp) runs the vector-engine
// pass of a tensor-unit command (`VePass`), a record of its own (one pass
// over a tensor of 32-bit words with 4-bit branch codes) where these are
// programs of passes over typed lanes. What both compute per lane lives in
// one place and changes there: the lane ALU (tu_model/lane_alu.hpp), the
// engine's unary functions (tu_model/ostraval/vector_engine.hpp) and the
// valid counts (tu_model/ostraval/valid_count.hpp); both read the branch
// declarations (`BranchDecl`) of npu_ir/pass_records.hpp.
//
// Errors (NpuKernelError), each ending the run: the reports of the nodes and
// the run ("rhs(<key>) not found", "invalid position [..]", "invalid input
// length(<lanes> != <volume>)", "calculation failed to complete with
// calculated cache", ...), the layout rules' and the lane values' errors,
// and everything a malformed program can cause: a missing operand, an
// ALU id above 30 ("AluId(31) is not alu id"), zero sizes and strides, a
// bitmap bit above 7 ("invalid bit index"), a layout that runs out of axes.
// Stops only for invariants the evaluation itself keeps.
//
// Reads the process-wide configuration (access widths) at every node; a
// state belongs to one call on one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir/pass_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_kernels/po_values.hpp"

namespace halcyte {

// One entry of the running vector.
struct PassLane {
  std::uint32_t branch_id = 0;
  PoEval value{};
  friend bool operator==(const PassLane&, const PassLane&) = default;
};

struct PassValue {
  std::vector<PoEval> po_evals;
  BufferShape shape;
};

// Where a node leaves its result.
struct PassEnd {
  enum class Kind : std::uint8_t { Sram, Vrf, VAcc };
  Kind kind = Kind::Sram;
  std::uint64_t num_rows = 0;

  static PassEnd sram() { return {}; }
  static PassEnd vrf() { return {Kind::Vrf, 0}; }
  static PassEnd vacc(std::uint64_t rows) { return {Kind::VAcc, rows}; }
  friend bool operator==(const PassEnd&, const PassEnd&) = default;
};

// "Sram", "Vrf", "VAcc { num_rows: 2 }".
std::string debug(const PassEnd& end);

struct PassOpsState {
  std::vector<BranchDecl> branch_decls;
  // In insertion order: accumulator rows are read in that order.
  std::vector<std::pair<RhsId, PassValue>> values;
  std::map<std::uint64_t, std::set<std::uint64_t>> readers;
  std::vector<PassLane> env;
  BufferShape shape;
  std::uint64_t pass_index = 0;
  std::optional<std::pair<std::vector<PoEval>, BufferShape>> cache;
  std::uint64_t group_reduce_id = 0;
  std::optional<std::vector<PassLane>> group_reduce_lanes;

  const PassValue* find_value(const RhsId& key) const;
  // Replaces the value of an existing key in place.
  void store_value(const RhsId& key, PassValue value);
};

// ---- Operands and branch selection.

ValidIds branch_validity(const Branch& branch);
// Bitmap validity selects no lane here (only Filter reads bitmaps).
bool lane_selected(const ValidIds& validity, const PassLane& lane);
std::optional<std::uint64_t> branch_group_id(const Branch& branch);
bool needs_half_lanes(const PassNode& node);
// The first H lanes of every complete group of W lanes.
void compact_half_lanes(PassOpsState& state);
// The operand's value at every lane the validity selects, in lane order.
std::vector<PoEval> operand_values(const PassOpsState& state, const RhsValue& operand, const ValidIds& validity);

// ---- Lane value operations.

PoEval alu_value(VectorBinaryOp op, const PoEval& a, const PoEval& b);
// normalize(fma(normalize(a), normalize(b), normalize(c))), one rounding.
PoEval fma_value(const PoEval& a, const PoEval& b, const PoEval& c);

// ---- Lane layout after a node.

BufferShape node_output_shape(const PassNode& node, const BufferShape& layout);
BufferShape local_reduce_shape(const BufferShape& layout, std::uint64_t num_ops, std::uint64_t reduction_outer_stride,
                               std::uint64_t reduction_inner_stride);

// ---- Regrouping and reduction nodes.

PassEnd filter_node(PassOpsState& state, const PassNode& node);
PassEnd split_node(PassOpsState& state, const PassNode& node);
PassEnd concat_node(PassOpsState& state, const PassNode& node);
PassEnd local_reduce_node(PassOpsState& state, const PassNode& node);
PassEnd global_reduce_node(PassOpsState& state, const PassNode& node);

// ---- The run.

// One node on the state's lanes; the layout is left to the caller.
PassEnd evaluate_pass_ops(PassOpsState& state, const PassNode& node);
void calculate_pass(PassOpsState& state, const Pass& pass, bool reads_accumulator);
void calculate_passes(PassOpsState& state, std::span<const Pass> passes);
// Runs the program on a fresh state: input 0 is the main input, one shape
// per input. Returns the final lane values in lane order.
std::vector<PoValue> run_pass_ops(PassOpsState& state, const PassOps& program,
                                  std::span<const std::vector<PoValue>> inputs,
                                  std::span<const BufferShape> input_shapes);

// ---- Text forms.

// "InputId 0 base Auto", "PassId 2 Out", "PassId 2 VAcc[R0]", "ConstVectorId
// 1", "Interleave(InputId 0, InputId 1, chunk_size=4)".
std::string display(const RhsId& key);
// A load: its key, one space, the tile list; a constant: its value;
// "Cached".
std::string display(const RhsValue& operand);
// "0: <= 0i, 1: true".
std::string display_branch_decls(std::span<const BranchDecl> decls, bool alternate = false);
// Four lines; with `alternate`, the pass table follows.
std::string display(const PassOps& program, bool alternate = false);
// The table of passes, nodes and branches.
std::string pass_table(const PassOps& program);

}  // namespace halcyte
