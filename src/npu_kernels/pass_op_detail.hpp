#pragma once
// Shared by the pass-op translation units only.

#include <cstdint>
#include <string_view>

#include "npu_isa/isa.hpp"
#include "npu_kernels/pass_op.hpp"

namespace halcyte::pass_op_detail {

struct AccessWidths {
  std::uint64_t w;  // lanes of a full vector-engine access
  std::uint64_t h;  // half of it
};
AccessWidths access_widths();

// Throws "AluId(n) is not alu id" above 30.
VeAlu checked_alu(std::uint64_t alu_id);
PoEval kind_zero(bool is_float);
// Throws when there is no first lane.
bool first_lane_is_float(const PassOpsState& state, std::string_view node);
// Program sizes: zero and overflow are errors of the program.
std::uint64_t nonzero(std::uint64_t v, std::string_view what);
std::uint64_t mul_or_error(std::uint64_t a, std::uint64_t b);
std::uint32_t id32(std::uint64_t id, std::string_view what);

// Removes the first axis labelled "acc_row" (partitioning, in-slice, then
// tail axes); throws when there is none.
void remove_acc_row(BufferShape& shape, std::string_view what);

void ternary_node(PassOpsState& state, const PassNode& node, const PassOp::Ternary& op);
void binary_node(PassOpsState& state, const PassNode& node, const PassOp::Binary& op);
void unary_node(PassOpsState& state, const PassNode& node, const PassOp::Unary& op);
void fxp_to_fp_node(PassOpsState& state, std::uint32_t int_width);
void fp_to_fxp_node(PassOpsState& state, std::uint32_t int_width);
void write_cache_node(PassOpsState& state);

}  // namespace halcyte::pass_op_detail
