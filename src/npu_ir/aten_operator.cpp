#include "npu_ir/aten_operator.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

std::string display(const Scalar& scalar) {
  struct Text {
    std::string operator()(const Scalar::Int& v) const { return fmt::format("Int({})", v.inner); }
    std::string operator()(const Scalar::Float& v) const { return "Float(" + display_f64(v.inner) + ")"; }
    std::string operator()(const Scalar::Bool& v) const { return v.inner ? "Bool(true)" : "Bool(false)"; }
  };
  return scalar.value.visit(Text{});
}

HALCYTE_WIRE_DEFINE(AtenOperator)

}  // namespace halcyte
