/*
 * Renders an operator by visiting its active variant: the wire name comes first, then a new "-
 * name: value" line for each field that visit_fields passes along.
 */
#include <string>

#include "npu_ir/aten_operator.hpp"
#include "npu_ir/wire.hpp"

namespace halcyte {

std::string display(const AtenOperator& op) {
  return op.value.visit([](const auto& variant) {
    using V = std::remove_cvref_t<decltype(variant)>;
    std::string out(V::WIRE_NAME);
    V::visit_fields(variant, [&out](std::string_view name, const auto& field) {
      out += "\n - ";
      out += wire_detail::field_name(name);
      out += ": ";
      out += Wire<std::remove_cvref_t<decltype(field)>>::debug(field);
    });
    return out;
  });
}

}  // namespace halcyte
