/*
 * Turns a primitive operator into the text meant for people. The public function visits the
 * variant held in the operator with one overload set: variants whose fields should be seen have an
 * overload of their own, and the rest share a template that writes the wire name. The two small
 * helpers above the overload set fix how optional bounds and number lists look.
 */
#include "npu_ir/primitive_operator.hpp"

#include <fmt/format.h>

namespace halcyte {

namespace {

// An absent bound stays distinct from zero: no value gives "None", while 0 gives "Some(0)".
std::string bound_text(const std::optional<std::int64_t>& bound) {
  return bound ? fmt::format("Some({})", *bound) : "None";
}

std::string list_text(const std::vector<std::uint64_t>& items) { return fmt::format("[{}]", fmt::join(items, ", ")); }

struct DisplayText {
  using Op = PrimitiveOperator;
  std::string operator()(const Op::Concat& v) const { return fmt::format("Concat\n axis: {}", v.axis); }
  std::string operator()(const Op::Gather& v) const { return fmt::format("Gather\n axis: {}", v.axis); }
  std::string operator()(const Op::Pad& v) const {
    return fmt::format("Pad\n axis: {} (left:({}) + right({}))", v.axis, v.left, v.right);
  }
  std::string operator()(const Op::Permute& v) const { return "Permute\n" + list_text(v.permutation); }
  std::string operator()(const Op::Reduce& v) const {
    return fmt::format("Reduce with {}\n{}", wire_name(v.op_kind), list_text(v.axes));
  }
  // The sizes are left out of this form, so two reshapes to different sizes print the same text.
  std::string operator()(const Op::Reshape&) const { return "Reshape"; }
  std::string operator()(const Op::Slice& v) const {
    return fmt::format("Slice\n axis: {}, start: {}, end: {}", v.axis, bound_text(v.start), bound_text(v.end));
  }
  std::string operator()(const Op::Slide& v) const {
    return fmt::format("Slide\n axis: {}, window: {}", v.axis, v.window);
  }
  std::string operator()(const Op::Stride& v) const {
    return fmt::format("Stride\n axis: {}, step: {}", v.axis, v.step);
  }
  std::string operator()(const Op::Tile& v) const { return fmt::format("Tile\n axis: {}, size: {}", v.axis, v.size); }
  // Every other variant has no fields and writes its name.
  template <typename V>
  std::string operator()(const V&) const {
    // Overload resolution prefers the exact non-template overloads above, so this is a fallback. A
    // new variant with fields but no overload would still compile and print just its name.
    return std::string(V::WIRE_NAME);
  }
};

}  // namespace

std::string display(const PrimitiveOperator& op) { return op.value.visit(DisplayText{}); }

HALCYTE_WIRE_DEFINE(PrimitiveOperator)

}  // namespace halcyte
