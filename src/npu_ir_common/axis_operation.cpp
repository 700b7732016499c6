/*
 * Turns axis operations into text, either a compact display line or a debug record in the
 * requested form. Both functions for a single operation visit its variant: the permutation has its
 * own branch because it carries a list, and debug reads the remaining kinds through fields_of,
 * which reduces them to a name and two named numbers. The list functions call the single-operation
 * ones per element and join the results.
 */
#include "npu_ir_common/axis_operation.hpp"

#include <fmt/format.h>

namespace halcyte {
namespace {

using Op = AxisOperation;

std::string number(std::uint64_t v) { return std::to_string(v); }

std::string permutation_list(const std::vector<std::uint64_t>& permutation, DebugForm form) {
  return debug_list(permutation, number, form);
}

// The variant's name and its two number fields.
struct Fields {
  const char* name;
  const char* first_name;
  std::uint64_t first;
  const char* second_name;
  std::uint64_t second;
};

Fields fields_of(const Op::Pad& o) { return {"Pad", "axis", o.axis, "padding", o.padding}; }
Fields fields_of(const Op::Split& o) { return {"Split", "axis", o.axis, "inner_size", o.inner_size}; }
Fields fields_of(const Op::Slice& o) { return {"Slice", "axis", o.axis, "slicing", o.slicing}; }
Fields fields_of(const Op::Merge& o) { return {"Merge", "outer_axis", o.outer_axis, "inner_size", o.inner_size}; }
Fields fields_of(const Op::Tile& o) { return {"Tile", "axis", o.axis, "amount", o.amount}; }
Fields fields_of(const Op::Untile& o) { return {"Untile", "axis", o.axis, "amount", o.amount}; }

}  // namespace

std::string display(const AxisOperation& operation) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        // The choice must be made at compile time: fields_of has no overload for Permute, so an
        // ordinary if would not compile for it.
        if constexpr (std::is_same_v<T, Op::Permute>) {
          return "Permute " + permutation_list(o.permutation, DebugForm::Plain);
        } else if constexpr (std::is_same_v<T, Op::Merge>) {
          // Only the outer axis is stored; the inner one is taken to be the next, so outer_axis 2
          // with inner_size 8 prints as A2 A3 8.
          return fmt::format("Merge A{} A{} {}", o.outer_axis, o.outer_axis + 1, o.inner_size);
        } else {
          const Fields f = fields_of(o);
          return fmt::format("{} A{} {}", f.name, f.first, f.second);
        }
      },
      operation.variant());
}

std::string debug(const AxisOperation& operation, DebugForm form) {
  return std::visit(
      [form](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Op::Permute>) {
          return DebugRecord("Permute").field("permutation", permutation_list(o.permutation, form)).finish(form);
        } else {
          const Fields f = fields_of(o);
          return DebugRecord(f.name)
              .field(f.first_name, number(f.first))
              .field(f.second_name, number(f.second))
              .finish(form);
        }
      },
      operation.variant());
}

std::string display(const AxisOperations& operations) {
  std::string out;
  // The terminator follows the last operation too, so a non-empty list ends in a newline and an
  // empty one gives an empty string.
  for (const auto& operation : operations.inner) out += display(operation) + " \n";
  return out;
}

std::string debug(const AxisOperations& operations, DebugForm form) {
  const std::string inner = debug_list(
      operations.inner, [form](const AxisOperation& o) { return debug(o, form); }, form);
  return DebugRecord("AxisOperations").field("inner", inner).finish(form);
}

}  // namespace halcyte
