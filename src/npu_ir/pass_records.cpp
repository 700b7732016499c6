/*
 * Defines the codecs for passes, programs and operands, and the text forms around them. The
 * operand codec works by visiting a variant: reading decodes the wire form and then maps it,
 * writing maps first and then encodes, and the debug text shows the held form. The displays nest,
 * from a value through a comparison to a branch entry, which the program listing joins.
 */
#include "npu_ir/pass_records.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(VePass)
HALCYTE_WIRE_DEFINE(PassOps)

// `Cached` and `CachedWithBranch` both read as `Cached`; a branch-less
// `Cached` writes back as the plain form.
RhsValue Wire<RhsValue>::read(PayloadReader& r) {
  auto wire = Wire<SerializedRhsValue>::read(r);
  struct Convert {
    RhsValue operator()(const SerializedRhsValue::Const& v) const { return RhsValue::Const{v.v}; }
    RhsValue operator()(const SerializedRhsValue::Cached&) const { return RhsValue::Cached{}; }
    // An empty branch becomes a Cached without one, which the writer emits as plain Cached, so
    // such an operand is not written back in the form it was read.
    RhsValue operator()(const SerializedRhsValue::CachedWithBranch& v) const { return RhsValue::Cached{v.branch}; }
    RhsValue operator()(const SerializedRhsValue::Load& v) const { return RhsValue::Load{v.id, v.tile, v.rest_tiles}; }
  };
  return wire.value.visit(Convert{});
}

void Wire<RhsValue>::write(PayloadWriter& w, const RhsValue& v) {
  struct Convert {
    SerializedRhsValue operator()(const RhsValue::Const& x) const { return SerializedRhsValue::Const{x.v}; }
    SerializedRhsValue operator()(const RhsValue::Cached& x) const {
      if (!x.branch) return SerializedRhsValue::Cached{};
      return SerializedRhsValue::CachedWithBranch{x.branch};
    }
    SerializedRhsValue operator()(const RhsValue::Load& x) const {
      return SerializedRhsValue::Load{x.id, x.tile, x.rest_tiles};
    }
  };
  Wire<SerializedRhsValue>::write(w, v.value.visit(Convert{}));
}

std::string Wire<RhsValue>::debug(const RhsValue& v) { return wire_detail::EnumCodec<RhsValue>::debug(v); }

std::string display(const PoValue& value) {
  if (const auto* i = value.get_if<PoValue::PoI32>()) return fmt::format("{}i", i->v);
  // The unchecked dereference relies on PoValue having just two alternatives: what is not PoI32
  // must be PoF32.
  return display_f32(value.get_if<PoValue::PoF32>()->v) + "f";
}

std::string display(const InputCmp& cmp) {
  struct Text {
    std::string operator()(const InputCmp::NotEqual& c) const { return "!= " + display(c.boundary); }
    std::string operator()(const InputCmp::LessOrEqual& c) const { return "<= " + display(c.boundary); }
    std::string operator()(const InputCmp::GreaterOrEqual& c) const { return ">= " + display(c.boundary); }
    std::string operator()(const InputCmp::LessOrEqualUnsigned& c) const {
      // The abs( ) is only text around the boundary; no absolute value is taken, so a boundary of
      // -3 prints "<= abs(-3i)".
      return "<= abs(" + display(c.boundary) + ")";
    }
    std::string operator()(const InputCmp::GreaterOrEqualUnsigned& c) const {
      return ">= abs(" + display(c.boundary) + ")";
    }
    std::string operator()(const InputCmp::True&) const { return "true"; }
  };
  return cmp.value.visit(Text{});
}

std::string display(const BranchDecl& decl) { return fmt::format("{}: {}", decl.id.inner, display(decl.cmp)); }

std::string wire_debug_text(const PassOps& program) {
  std::vector<std::string> branches;
  for (const BranchDecl& decl : program.branches) branches.push_back(display(decl));
  std::vector<std::string> types;
  for (const PoType type : program.input_types) types.push_back(Wire<PoType>::debug(type));
  std::vector<std::string> shapes;
  for (const BufferShape& shape : program.input_shapes) shapes.push_back(debug(shape));
  // Each shape gets its own line, and an empty list leaves a blank one.
  return fmt::format("branches: {}\ninput_types: {}\ninput_shapes:\n{}\noutput_initial_zero: {}\n",
                     fmt::join(branches, ", "), fmt::join(types, ", "), fmt::join(shapes, "\n"),
                     program.output_initial_zero);
}

std::string_view op_text(VectorUnaryOp op) {
  // Indexed by enumerator value, so the order must follow VectorUnaryOp: NegExp is 1 and gives
  // "neg_exp". The array grows with the variant count, so an enumerator added without a text would
  // give an empty string.
  static constexpr std::array<std::string_view, wire_variant_count<VectorUnaryOp>()> TEXT = {
      "exp", "neg_exp", "sqrt", "tanh", "sigmoid", "erf", "log", "sin", "cos", "neg_f"};
  return TEXT.at(static_cast<std::size_t>(op));
}

std::string_view op_text(VectorLocalReduceOp op) {
  static constexpr std::array<std::string_view, wire_variant_count<VectorLocalReduceOp>()> TEXT = {
      "+_fxp_sat", "+", "max_i", "max_f", "min_i", "min_f"};
  return TEXT.at(static_cast<std::size_t>(op));
}

}  // namespace halcyte
