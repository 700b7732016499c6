/*
 * Gives the text forms of a shape by visiting the held record, so each kind's own display and
 * debug functions do the work and this code adds only the kind's name.
 */
#include "npu_ir_common/shape.hpp"

#include <array>

namespace halcyte {
namespace {

// Indexed by the enumerator's value, so entries must stay in ShapeKind order.
constexpr std::array<std::string_view, SHAPE_KIND_COUNT> KIND_NAMES = {
    "LabeledShape",   "LoweredActivationShape", "LoweredFilterShape", "LoweredBiasShape", "LoweredTableShape",
    "UnlabeledShape", "DynamicShape",           "ProjectionShape",    "BufferShape",      "TaggedShape",
    "StridedShape",   "WrappedScalarShape",     "BufferStridedShape"};

}  // namespace

// No range check: the value must be a declared enumerator.
std::string_view kind_name(ShapeKind kind) noexcept { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

std::string display(const TensorShape& shape) {
  return std::visit([](const auto& record) { return display(record); }, shape.inner());
}

std::string debug(const TensorShape& shape, DebugForm form) {
  if (shape.is<WrappedScalarShape>()) return std::string(kind_name(shape.kind()));
  const std::string inner = std::visit([form](const auto& record) { return debug(record, form); }, shape.inner());
  return DebugRecord(kind_name(shape.kind())).field("inner", inner).finish(form);
}

}  // namespace halcyte
