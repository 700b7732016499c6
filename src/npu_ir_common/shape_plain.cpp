#include "npu_ir_common/shape_plain.hpp"

#include <fmt/format.h>

namespace halcyte {
namespace {

std::string size_list(const nd::Shape& sizes, DebugForm form) {
  return debug_list(
      sizes, [](std::uint64_t s) { return std::to_string(s); }, form);
}

}  // namespace

const nd::Shape* DynamicShape::sizes() const noexcept {
  const auto* d = std::get_if<Determined>(&value_);
  return d ? &d->sizes : nullptr;
}

std::string display(const UnlabeledShape& shape) { return size_list(shape.sizes, DebugForm::Plain); }

std::string debug(const UnlabeledShape& shape, DebugForm form) {
  return DebugRecord("UnlabeledShape").field("sizes", size_list(shape.sizes, form)).finish(form);
}

std::string display(const DynamicShape& shape) {
  if (const nd::Shape* sizes = shape.sizes()) return size_list(*sizes, DebugForm::Plain) + " (dynamic)";
  const auto ndim = std::get<DynamicShape::Undetermined>(shape.variant()).ndim;
  std::string out = "[";
  for (std::uint64_t i = 0; i < ndim; ++i) out += i == 0 ? "?" : ", ?";
  return out + "] (dynamic)";
}

std::string debug(const DynamicShape& shape, DebugForm form) {
  if (const nd::Shape* sizes = shape.sizes())
    return DebugRecord("Determined").field("sizes", size_list(*sizes, form)).finish(form);
  const auto ndim = std::get<DynamicShape::Undetermined>(shape.variant()).ndim;
  return DebugRecord("Undetermined").field("ndim", std::to_string(ndim)).finish(form);
}

std::string display(const WrappedScalarShape&) { return "WrappedScalarShape"; }
std::string debug(const WrappedScalarShape&, DebugForm) { return "WrappedScalarShape"; }

}  // namespace halcyte
