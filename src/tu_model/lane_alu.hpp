#pragma once
// One lane of the NPU's vector engine on the host: the binary ALU, the single
// reduction steps, and the reductions of a group and of a row of 32-bit
// lanes. Every float operation normalises its operands and its result
// (normalize_npu_f32: on the second generation subnormals are signed zeros
// and every NaN is 0x7fc00000; elsewhere values pass unchanged).
//
// Errors: TuModelError "not supported for f32" (a float entry given an
// integer operation), "not supported for i32" (the reverse), "not supported
// for i64" (the wide reduction given a float operation on a non-empty list).
// Stops: local_reduce_lanes with a group size of 0 or a row lane count that
// is no multiple of it, and LocalReduceAddF on a row other than four lanes
// or a group size above 4 (the grouped adder's assertions).
// Pure functions: safe from any thread. The forms without an architecture
// or lane count read `global_config()`.

#include <bit>
#include <cmath>
#include <cstdint>
#include <source_location>
#include <span>
#include <vector>

#include "base/panic.hpp"
#include "npu_config/config.hpp"
#include "npu_ir/pass_records.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

using VectorAluOp = VectorBinaryOp;
using LocalReduceOp = VectorLocalReduceOp;
using GlobalReduceOp = VectorGlobalReduceOp;

// A lane: the 32-bit pattern of an i32 or an f32.
using Lane = std::uint32_t;

// Variants 14 to 21 (AddF .. AbsMaxF).
constexpr bool is_float_alu_op(VectorAluOp op) {
  const auto v = static_cast<std::uint32_t>(op);
  return v >= static_cast<std::uint32_t>(VectorAluOp::AddF) && v <= static_cast<std::uint32_t>(VectorAluOp::AbsMaxF);
}
constexpr bool is_float_reduce_op(LocalReduceOp op) {
  return op == LocalReduceOp::LocalReduceAddF || op == LocalReduceOp::LocalReduceMaxF ||
         op == LocalReduceOp::LocalReduceMinF;
}

// The operation's starting value as a lane (0, +0.0, i32 min, lowest finite
// f32, i32 max, largest finite f32).
Lane local_reduce_identity(LocalReduceOp op);
// 1.0, 0, 0, 0.0, i32 min, lowest finite f32, i32 max, largest finite f32.
Lane global_reduce_identity(GlobalReduceOp op);

// normalize_npu_f32 on the second generation, inline for the row loops.
inline float ostraval_normalized(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7f800000U) == 0) return std::bit_cast<float>(bits & 0x80000000U);
  if (std::isnan(x)) return std::bit_cast<float>(0x7fc00000U);
  return x;
}

float vector_alu_f32(VectorAluOp op, float a, float b, ArchitectureKind kind);
float vector_alu_f32(VectorAluOp op, float a, float b);
std::int32_t vector_alu_i32(VectorAluOp op, std::int32_t a, std::int32_t b);

// A row of lane pairs: out[i] = the ALU on (a[i], b[i]) as vector_alu_f32 /
// vector_alu_i32 give it, the operation chosen once for the row. `out` may
// be `a` or `b`; the three have one length. An empty row throws nothing.
void vector_alu_f32_lanes(VectorAluOp op, std::span<const Lane> a, std::span<const Lane> b, std::span<Lane> out,
                          ArchitectureKind kind);
void vector_alu_i32_lanes(VectorAluOp op, std::span<const Lane> a, std::span<const Lane> b, std::span<Lane> out);

// One step of an in-row (acc, next lane) and of a cross-row float reduction.
float vector_reduce_f32(LocalReduceOp op, float acc, float x, ArchitectureKind kind);
float vector_reduce_f32(LocalReduceOp op, float acc, float x);
float global_reduce_f32(GlobalReduceOp op, float acc, float x, ArchitectureKind kind);
float global_reduce_f32(GlobalReduceOp op, float acc, float x);

// Accumulated in 64 bits (saturating) and clamped to i32 once at the end;
// an empty list gives init for every operation.
std::int32_t reduce_i32_wide(LocalReduceOp op, std::int32_t init, std::span<const std::int32_t> values);

// The lanes folded from init: as f32 with vector_reduce_f32 when is_float,
// else as i32 with reduce_i32_wide.
Lane reduce_lane_group(LocalReduceOp op, Lane init, std::span<const Lane> lanes, bool is_float, ArchitectureKind kind);

// One row: a lane whose valid flag is 0 reads as `fill`. LocalReduceAddF
// gives the grouped adder's four lanes; other operations give the reduction
// of each complete group of `group_size` lanes followed by
// n - n / group_size identities, n = `row_lanes`
// (`Config::ve_half_access_width` in the global form).
std::vector<Lane> local_reduce_lanes(LocalReduceOp op, std::span<const Lane> lanes, std::span<const std::uint8_t> valid,
                                     Lane fill, std::uint64_t group_size, bool is_float, std::uint64_t row_lanes,
                                     ArchitectureKind kind);
std::vector<Lane> local_reduce_lanes(LocalReduceOp op, std::span<const Lane> lanes, std::span<const std::uint8_t> valid,
                                     Lane fill, std::uint64_t group_size, bool is_float);
// The same into `out` (cleared first), for callers that reduce row after
// row without allocating.
void local_reduce_lanes(LocalReduceOp op, std::span<const Lane> lanes, std::span<const std::uint8_t> valid, Lane fill,
                        std::uint64_t group_size, bool is_float, std::uint64_t row_lanes, ArchitectureKind kind,
                        std::vector<Lane>& out);

// What `f` gives, calling the ALU; its refusal of an operation of the other
// lane class (the TuModelError texts above) is a program the caller should
// never have built, and stops with the error's text.
template <typename F>
auto alu_or_stop(F&& f, std::source_location where = std::source_location::current()) {
  try {
    return f();
  } catch (const TuModelError& e) {
    panic(e.message(), where);
  }
}

}  // namespace halcyte
