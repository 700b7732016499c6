/*
 * Evaluates lane values that are either a known i32 or f32, or a marker saying that only the kind
 * is known. Pairwise reductions pass the unknown state on as a marker of the operation's kind,
 * while the row reduction returns known values and falls back to identities. Around them sit
 * conversions between tagged values and plain vectors, with bf16 widened on the way in and
 * narrowed on the way out. Branch selection compares a value with the declarations in order and
 * takes the first that holds.
 */
#include "npu_kernels/po_values.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_config/global.hpp"
#include "npu_kernels/error.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {

namespace {

using I = PoValue::PoI32;
using F = PoValue::PoF32;

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Expects a sum already formed in 64 bits, where two i32 values cannot overflow. 2147483647 + 1
// arrives as 2147483648 and is clamped back to 2147483647.
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, I32_MIN, I32_MAX));
}

// Panics on an unknown value even when its marker is f32, because there is no number to return.
// The separate test only picks the message; what names the value when the kind is wrong.
float f32_of(const PoEval& v, std::string_view what) {
  if (const F* f = std::get_if<F>(&v)) return f->v;
  if (!is_calculated(v)) panic("cannot unwrap uncalculated value");
  panic(fmt::format("{} is not f32", what));
}
std::int32_t i32_of(const PoEval& v, std::string_view what) {
  if (const I* i = std::get_if<I>(&v)) return i->v;
  if (!is_calculated(v)) panic("cannot unwrap uncalculated value");
  panic(fmt::format("{} is not i32", what));
}

PoEval uncalculated(bool is_float) {
  if (is_float) return UncalculatedF32{};
  return UncalculatedI32{};
}

// Negates in unsigned arithmetic because negating I32_MIN as a signed value is undefined. I32_MIN
// maps to itself, so the result can still be negative.
std::int32_t wrapping_abs(std::int32_t v) {
  return v < 0 ? static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(v)) : v;
}

// Clears the sign bit and leaves the rest alone: -2.0 becomes 2.0, and a NaN stays a NaN.
float magnitude(float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & 0x7FFF'FFFFU); }

// Whether `value` passes the declaration's comparison.
bool holds(const InputCmp& cmp, const PoValue& value) {
  if (cmp.is<InputCmp::True>()) return true;
  const PoValue& boundary = cmp.value.visit([&](const auto& c) -> const PoValue& {
    if constexpr (requires { c.boundary; }) return c.boundary;
    return value;  // True, answered above
  });
  // Values of different kinds count as unequal, so an i32 5 passes against an f32 5.0, while the
  // ordered comparisons panic on such a mix. The index test also guarantees that the boundary
  // pointers dereferenced below are not null.
  if (const auto* c = cmp.get_if<InputCmp::NotEqual>()) {
    if (value.value.index() != c->boundary.value.index()) return true;
    if (const F* f = value.get_if<F>()) return f->v != c->boundary.get_if<F>()->v;
    return value.get_if<I>()->v != c->boundary.get_if<I>()->v;
  }
  if (const F* f = value.get_if<F>()) {
    const float v = f->v;
    const F* b = boundary.get_if<F>();
    if (b == nullptr) panic(fmt::format("branch boundary {} is not f32", display(boundary)));
    // Both "less" forms normalize the two sides and both "greater" forms compare them as stored.
    // The directions are therefore not mirror images when normalization changes an operand.
    if (cmp.is<InputCmp::LessOrEqual>()) return normalize_npu_f32(v) <= normalize_npu_f32(b->v);
    if (cmp.is<InputCmp::GreaterOrEqual>()) return v >= b->v;
    if (cmp.is<InputCmp::LessOrEqualUnsigned>())
      return magnitude(normalize_npu_f32(v)) <= magnitude(normalize_npu_f32(b->v));
    return magnitude(v) >= magnitude(b->v);
  }
  const std::int32_t v = value.get_if<I>()->v;
  const I* b = boundary.get_if<I>();
  if (b == nullptr) panic(fmt::format("branch boundary {} is not i32", display(boundary)));
  if (cmp.is<InputCmp::LessOrEqual>()) return v <= b->v;
  if (cmp.is<InputCmp::GreaterOrEqual>()) return v >= b->v;
  // The unsigned forms compare distance from zero: -7 against a boundary of 5 compares 7 with 5,
  // so this test fails and the one below passes.
  if (cmp.is<InputCmp::LessOrEqualUnsigned>()) return wrapping_abs(v) <= wrapping_abs(b->v);
  return wrapping_abs(v) >= wrapping_abs(b->v);
}

}  // namespace

// A PoValue is always known, so the result is never one of the uncalculated markers.
PoEval po_eval(const PoValue& value) {
  if (const I* i = value.get_if<I>()) return *i;
  return *value.get_if<F>();
}

// Relies on the two known kinds being the first two alternatives of PoEval; reordering that
// variant would silently change the answer.
bool is_calculated(const PoEval& value) { return value.index() < 2; }

bool is_float_kind(const PoEval& value) {
  return std::holds_alternative<F>(value) || std::holds_alternative<UncalculatedF32>(value);
}

// Throws NpuKernelError on the wrong kind, which a caller can catch, in contrast to i32_of, which
// panics.
std::int32_t po_value_to_i32(const PoValue& value) {
  if (const I* i = value.get_if<I>()) return i->v;
  throw NpuKernelError("cannot convert PoF32 to i32");
}

float po_value_to_f32(const PoValue& value) {
  if (const F* f = value.get_if<F>()) return f->v;
  throw NpuKernelError("cannot convert PoI32 to f32");
}

// Goes through f32_of, so an i32 among the values panics. collect_po_values_f32 does the same
// conversion but throws instead.
std::vector<float> values_to_f32(std::span<const PoValue> values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const PoValue& v : values) out.push_back(f32_of(po_eval(v), "value"));
  return out;
}

std::vector<std::int32_t> values_to_i32(std::span<const PoValue> values) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (const PoValue& v : values) out.push_back(i32_of(po_eval(v), "value"));
  return out;
}

// Keeps each lane's kind, so a mixed row is accepted here, and panics at the first uncalculated
// lane.
std::vector<PoValue> unwrap_lane_values(std::span<const PoEval> values) {
  std::vector<PoValue> out;
  out.reserve(values.size());
  for (const PoEval& v : values) {
    if (const I* i = std::get_if<I>(&v))
      out.emplace_back(*i);
    else if (const F* f = std::get_if<F>(&v))
      out.emplace_back(*f);
    else
      panic("cannot unwrap uncalculated value");
  }
  return out;
}

std::vector<float> lane_values_to_f32(std::span<const PoEval> values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const PoEval& v : values) out.push_back(f32_of(v, "lane value"));
  return out;
}

// Works on a copy, leaving the caller's lanes untouched. Integers and uncalculated markers pass
// through unchanged.
std::vector<PoEval> normalize_lane_values(std::span<const PoEval> values) {
  std::vector<PoEval> out(values.begin(), values.end());
  for (PoEval& v : out)
    if (F* f = std::get_if<F>(&v)) f->v = normalize_npu_f32(f->v);
  return out;
}

// The identity comes as raw lane bits, and the operation decides whether those bits are read as
// f32 or i32. Converting the number instead of the bits would give a wrong float identity.
PoValue local_reduce_identity_value(VectorLocalReduceOp op) {
  const Lane lane = local_reduce_identity(op);
  if (is_float_reduce_op(op)) return F{std::bit_cast<float>(lane)};
  return I{std::bit_cast<std::int32_t>(lane)};
}

// An unknown operand makes the result unknown, with its kind taken from the operation and not from
// the operands. Otherwise the kind of a selects the path and b has to match it, or the unwrapping
// panics.
PoEval local_reduce_value(VectorLocalReduceOp op, const PoEval& a, const PoEval& b) {
  if (!is_calculated(a) || !is_calculated(b)) return uncalculated(is_float_reduce_op(op));
  if (const I* x = std::get_if<I>(&a)) {
    const std::int32_t y = i32_of(b, "next lane");
    switch (op) {
      case VectorLocalReduceOp::LocalReduceAddFxpSat: return I{saturate(std::int64_t{x->v} + y)};
      case VectorLocalReduceOp::LocalReduceMaxI: return I{std::max(x->v, y)};
      case VectorLocalReduceOp::LocalReduceMinI: return I{std::min(x->v, y)};
      default: throw NpuKernelError("not supported for i32");
    }
  }
  return F{vector_reduce_f32(op, std::get<F>(a).v, f32_of(b, "next lane"))};
}

// Decides the kind of the marker returned for unknown operands. A new integer operation has to be
// listed here as well as in the switch of global_reduce_value.
bool is_integer_global(VectorGlobalReduceOp op) {
  return op == VectorGlobalReduceOp::GlobalReduceAddFxp || op == VectorGlobalReduceOp::GlobalReduceAddFxpSat ||
         op == VectorGlobalReduceOp::GlobalReduceMaxI || op == VectorGlobalReduceOp::GlobalReduceMinI;
}

PoEval global_reduce_value(VectorGlobalReduceOp op, const PoEval& a, const PoEval& b) {
  if (!is_calculated(a) || !is_calculated(b)) return uncalculated(!is_integer_global(op));
  if (const I* x = std::get_if<I>(&a)) {
    const std::int32_t y = i32_of(b, "next lane");
    switch (op) {
      case VectorGlobalReduceOp::GlobalReduceAddFxp:
        // Adds as unsigned so that overflow wraps: 2147483647 + 1 gives -2147483648, where the
        // saturating case below stays at 2147483647.
        return I{static_cast<std::int32_t>(static_cast<std::uint32_t>(x->v) + static_cast<std::uint32_t>(y))};
      case VectorGlobalReduceOp::GlobalReduceAddFxpSat: return I{saturate(std::int64_t{x->v} + y)};
      case VectorGlobalReduceOp::GlobalReduceMaxI: return I{std::max(x->v, y)};
      case VectorGlobalReduceOp::GlobalReduceMinI: return I{std::min(x->v, y)};
      default: throw NpuKernelError("not supported for i32");
    }
  }
  return F{global_reduce_f32(op, std::get<F>(a).v, f32_of(b, "next lane"))};
}

// The kind of init fixes the kind for the whole group, and a value of the other kind panics.
// Floats are folded strictly left to right, since rounding makes the result depend on order;
// integers go to reduce_i32_wide in one call.
PoValue reduce_value_group(VectorLocalReduceOp op, const PoValue& init, std::span<const PoValue> values) {
  if (const F* f = init.get_if<F>()) {
    const std::vector<float> xs = values_to_f32(values);
    float acc = f->v;
    for (const float x : xs) acc = vector_reduce_f32(op, acc, x);
    return F{acc};
  }
  const std::vector<std::int32_t> xs = values_to_i32(values);
  return I{reduce_i32_wide(op, init.get_if<I>()->v, xs)};
}

std::vector<PoValue> local_reduce_values(VectorLocalReduceOp op, std::span<const PoEval> values,
                                         std::uint64_t group_size) {
  const std::uint64_t n = global_config().ve_half_access_width();
  const PoValue identity = local_reduce_identity_value(op);
  // A single unknown lane turns the whole row into identities, because PoValue has no way to mark
  // a lane as unknown.
  if (!std::ranges::all_of(values, is_calculated)) return std::vector<PoValue>(n, identity);
  // Float addition leaves before the checks below and hands the grouping to grouped_fp32_add, so
  // its result does not pass through the fold or the padding here.
  if (op == VectorLocalReduceOp::LocalReduceAddF) {
    const std::vector<float> xs = lane_values_to_f32(values);
    std::vector<PoValue> out;
    for (const float s : grouped_fp32_add(xs, group_size)) out.emplace_back(F{s});
    return out;
  }
  // Zero has to be ruled out first, as the remainder on the next line would otherwise divide by
  // zero.
  check(group_size != 0, "group_size != 0");
  check(n % group_size == 0, "row lanes % group_size == 0");
  const std::vector<PoValue> lanes = unwrap_lane_values(values);
  std::vector<PoValue> out;
  for (std::size_t start = 0; start + group_size <= lanes.size(); start += group_size)
    out.push_back(reduce_value_group(op, identity, std::span(lanes).subspan(start, group_size)));
  // Results are packed at the front and the rest is filled with identities. With 8 lanes and
  // groups of 4 there are 2 results and 8 - 8 / 4 = 6 identities, which keeps the row at 8.
  out.insert(out.end(), n - n / group_size, identity);
  return out;
}

std::vector<float> collect_po_values_f32(std::span<const PoValue> values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const PoValue& v : values) out.push_back(po_value_to_f32(v));
  return out;
}

std::vector<std::int32_t> collect_po_values_i32(std::span<const PoValue> values) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (const PoValue& v : values) out.push_back(po_value_to_i32(v));
  return out;
}

// Accepts f32 values only; an i32 throws before any narrowing takes place.
std::vector<bf16> collect_po_values_bf16(std::span<const PoValue> values) {
  std::vector<bf16> out;
  out.reserve(values.size());
  for (const PoValue& v : values) out.push_back(f32_to_bf16(po_value_to_f32(v)));
  return out;
}

std::vector<PoValue> to_po_values(std::span<const std::int32_t> elements) {
  std::vector<PoValue> out;
  out.reserve(elements.size());
  for (const std::int32_t v : elements) out.emplace_back(I{v});
  return out;
}

// Widening keeps the sign, so an int8 of -1 becomes an i32 of -1.
std::vector<PoValue> to_po_values(std::span<const std::int8_t> elements) {
  std::vector<PoValue> out;
  out.reserve(elements.size());
  for (const std::int8_t v : elements) out.emplace_back(I{v});
  return out;
}

std::vector<PoValue> to_po_values(std::span<const float> elements) {
  std::vector<PoValue> out;
  out.reserve(elements.size());
  for (const float v : elements) out.emplace_back(F{v});
  return out;
}

std::vector<PoValue> to_po_values(std::span<const bf16> elements) {
  std::vector<PoValue> out;
  out.reserve(elements.size());
  for (const bf16 v : elements) {
    // A bf16 holds the upper half of an f32, so a shift widens it exactly: 0x3F80 becomes
    // 0x3F800000, which is 1.0.
    float wide = std::bit_cast<float>(std::uint32_t{v.bits} << 16);
    // Sets the top mantissa bit so that a signaling NaN becomes quiet before normalization:
    // 0x7F810000 turns into 0x7FC10000.
    if (std::isnan(wide)) wide = std::bit_cast<float>(std::bit_cast<std::uint32_t>(wide) | 0x0040'0000U);
    out.emplace_back(F{normalize_npu_f32(wide)});
  }
  return out;
}

// Declaration order matters, since the first comparison that holds wins and later ones are not
// tried. No declarations, or none that holds, gives nullopt.
std::optional<std::uint32_t> branch_of(std::span<const BranchDecl> decls, const PoValue& value) {
  if (decls.empty()) return std::nullopt;
  // A NaN yields branch 0 without consulting the comparisons. Left to the loop, it would fail the
  // ordered tests yet pass any NotEqual with an f32 boundary.
  if (const F* f = value.get_if<F>(); f != nullptr && std::isnan(f->v)) return 0;
  for (const BranchDecl& decl : decls) {
    if (!holds(decl.cmp, value)) continue;
    // Checked before the cast because narrowing would wrap: an id of 4294967296 would come out as
    // branch 0.
    if (decl.id.inner > std::numeric_limits<std::uint32_t>::max())
      panic(fmt::format("branch id {} does not fit in 32 bits", decl.id.inner));
    return static_cast<std::uint32_t>(decl.id.inner);
  }
  return std::nullopt;
}

}  // namespace halcyte
