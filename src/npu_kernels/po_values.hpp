#pragma once
// The lane values of pass-op programs and what is done to them one or a row
// at a time: conversions to plain numbers (never numeric: a value of the
// other kind is an error), the single reduction steps, a row reduced in
// groups, the collectors of a program's output, and the branch id a value
// of the main input gets from the branch declarations.
//
// Lanes not calculated yet carry their kind and propagate through every
// step; a row with one gives identities.
//
// Errors (NpuKernelError): "cannot convert PoF32 to i32", "cannot convert
// PoI32 to f32", "not supported for i32"; the lane ALU's "not supported for
// f32". Stops (a malformed program): "cannot unwrap uncalculated value", a
// value of the other kind where one kind is required ("... not f32" / "...
// not i32"), a group size of 0 or one that does not divide the row.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/small_types.hpp"
#include "npu_ir/pass_records.hpp"

namespace halcyte {

struct UncalculatedF32 {
  friend bool operator==(UncalculatedF32, UncalculatedF32) = default;
};
struct UncalculatedI32 {
  friend bool operator==(UncalculatedI32, UncalculatedI32) = default;
};
using PoEval = std::variant<PoValue::PoI32, PoValue::PoF32, UncalculatedF32, UncalculatedI32>;

PoEval po_eval(const PoValue& value);
bool is_calculated(const PoEval& value);
bool is_float_kind(const PoEval& value);

std::int32_t po_value_to_i32(const PoValue& value);
float po_value_to_f32(const PoValue& value);
std::vector<float> values_to_f32(std::span<const PoValue> values);
std::vector<std::int32_t> values_to_i32(std::span<const PoValue> values);
std::vector<PoValue> unwrap_lane_values(std::span<const PoEval> values);
std::vector<float> lane_values_to_f32(std::span<const PoEval> values);
// PoF32 values through normalize_npu_f32; the rest unchanged.
std::vector<PoEval> normalize_lane_values(std::span<const PoEval> values);

PoValue local_reduce_identity_value(VectorLocalReduceOp op);
PoEval local_reduce_value(VectorLocalReduceOp op, const PoEval& a, const PoEval& b);
PoEval global_reduce_value(VectorGlobalReduceOp op, const PoEval& a, const PoEval& b);
// Whether the global reduction works on i32 lanes.
bool is_integer_global(VectorGlobalReduceOp op);
// Integer groups saturate once, at the end.
PoValue reduce_value_group(VectorLocalReduceOp op, const PoValue& init, std::span<const PoValue> values);
// One row: the group results, then identities up to the row's
// `ve_half_access_width` lanes; LocalReduceAddF gives the grouped adder's
// four lanes.
std::vector<PoValue> local_reduce_values(VectorLocalReduceOp op, std::span<const PoEval> values,
                                         std::uint64_t group_size);

std::vector<float> collect_po_values_f32(std::span<const PoValue> values);
std::vector<std::int32_t> collect_po_values_i32(std::span<const PoValue> values);
std::vector<bf16> collect_po_values_bf16(std::span<const PoValue> values);

// One value per element: integers as PoI32 (i8 sign-extended), floats as
// PoF32; a bf16 is widened exactly (a NaN made quiet) and normalised.
std::vector<PoValue> to_po_values(std::span<const std::int32_t> elements);
std::vector<PoValue> to_po_values(std::span<const std::int8_t> elements);
std::vector<PoValue> to_po_values(std::span<const float> elements);
std::vector<PoValue> to_po_values(std::span<const bf16> elements);

// The id of the first declaration whose comparison holds; a NaN PoF32 gets 0
// whenever there is a declaration. No declaration holding gives nothing.
std::optional<std::uint32_t> branch_of(std::span<const BranchDecl> decls, const PoValue& value);

}  // namespace halcyte
