// Whether a shape fits the layout it is about to be lowered into.

#include <algorithm>

#include <fmt/format.h>

#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

// Only batch, height and channel are compared; the width is whatever the
// lowering makes of it.
void check_lowered_activation_target(const TensorShape& source, const LoweredActivationShape& target) {
  if (source.is_unlabeled() || source.is_tagged())
    throw TensorShapeError("cannot lower unlabeled tensor into LoweredActivationShape");
  std::optional<std::uint64_t> batch;
  try {
    batch = source.axis_size(AxisLabel::N);
  } catch (const TensorShapeError&) {
    // A source without a batch axis fits any target batch.
  }
  if (batch && target.batch() != *batch)
    throw TensorShapeError(fmt::format("target batch: {} ==  orig batch: {}", target.batch(), *batch));
  const std::uint64_t heights = target.heights();
  const std::uint64_t h = source.axis_size(AxisLabel::H);
  if (heights < h) throw TensorShapeError(fmt::format("target h: {} >= h: {}", heights, h));
  const std::uint64_t channels = target.channels();
  const std::uint64_t c = source.axis_size(AxisLabel::C);
  if (channels < c) throw TensorShapeError(fmt::format("target c: {} >= c: {}", channels, c));
}

// Unit axes need no cover: they vanish in any layout.
void check_projection_target(const TensorShape& source, const ProjectionShape& target) {
  const TaggedAxes covered = target.covered_axes();
  const OriginalShape original = OriginalShape::from_shape(source);
  for (const AxisTagSize& axis : original.axes) {
    if (axis.size == 1) continue;
    const bool found = std::any_of(covered.begin(), covered.end(),
                                   [&](const AxisTagSize& c) { return c.tag == axis.tag && c.size >= axis.size; });
    if (!found)
      throw TensorShapeError(fmt::format("lowered shape({}) should cover original shape({})",
                                         debug(TaggedShape(covered)), debug(TaggedShape(original.axes))));
  }
}

}  // namespace

void TensorShape::check_lowering_target(const TensorShape& target) const {
  if (!is_labeled() && !is_unlabeled() && !is_tagged() && !is_strided())
    throw TensorShapeError(fmt::format("original shape({}) is not suitable shape for lowering.", display(*this)));
  if (const auto* lowered = target.get_if<LoweredActivationShape>())
    return check_lowered_activation_target(*this, *lowered);
  if (const auto* projection = target.get_if<ProjectionShape>()) return check_projection_target(*this, *projection);
  throw TensorShapeError(fmt::format("unsupported lowering target shape: {}", display(target)));
}

}  // namespace halcyte
