/*
 * Brings a tensor shape into the lowered-activation form. A shape that is already lowered is
 * copied and its group partitions merged, while a projection is cut into groups of axes around its
 * height axis and each group is multiplied into one size. Other shapes are refused. The checks
 * come before the products, and the products before the constructor call.
 */
#include "npu_ir/reheight.hpp"

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "base/checked.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {

namespace {

// Sizes come from the file: a product past 64 bits is refused, not wrapped,
// naming the lowered axis it was to be (`what`: "C, the product of the
// in-slice sizes after H") and its sizes.
std::uint64_t volume(std::span<const AxisTagSizeStride> axes, std::string_view what) {
  // Starting at 1 makes an empty group count as size 1, which happens when Ho is the first or the
  // last partitioning axis.
  std::uint64_t product = 1;
  for (const auto& axis : axes) {
    const auto next = checked_mul(product, axis.size);
    if (!next) {
      std::string sizes;
      for (const auto& each : axes) sizes += fmt::format("{}{}", sizes.empty() ? "" : ", ", each.size);
      throw TensorShapeError(fmt::format("{} [{}], overflows 64 bits", what, sizes));
    }
    product = *next;
  }
  return product;
}

}  // namespace

LoweredActivationShape reheight_shape(const TensorShape& shape, std::uint64_t element_size) {
  if (const auto* lowered = shape.get_if<LoweredActivationShape>()) {
    // The input is const, so the merge below works on a copy and the caller's shape keeps its
    // partitions.
    LoweredActivationShape out = *lowered;
    out.merge_group_partitions();
    return out;
  }
  if (const auto* projection = shape.get_if<ProjectionShape>())
    return reheight_projection_shape(*projection, element_size);
  throw TensorShapeError("unsupported shape");
}

LoweredActivationShape reheight_projection_shape(const ProjectionShape& shape, std::uint64_t element_size) {
  if (element_size != 1 || shape.tail_shape_alignment != global_config().mac_width)
    throw TensorShapeError("cannot convert to LoweredActivationShape");
  const std::span<const AxisTagSizeStride> partitioning(shape.partitioning_shape.axes.begin(),
                                                        shape.partitioning_shape.axes.end());
  const std::span<const AxisTagSizeStride> in_slice(shape.in_slice_shape.axes.begin(), shape.in_slice_shape.axes.end());
  // This must come before the front() call below, which is undefined on an empty span.
  if (in_slice.empty()) throw TensorShapeError("invalid projection shape");
  const AxisTag root = in_slice.front().tag.base();
  // Finds the first partitioning axis under the same root as H. With partitioning sizes [2, 4, 3]
  // where the second matches, in-slice sizes [8, 5, 7] and a tail of [32], outer is 1 and the
  // result is N=2, Ho=4, Co=3, H=8, C=35, W=32. A later axis that also matches is simply
  // multiplied into Co.
  std::size_t outer = 0;
  while (outer < partitioning.size() && !root.matches(partitioning[outer].tag)) ++outer;
  if (outer == partitioning.size()) throw TensorShapeError("no outer partitining axis");

  const std::uint64_t n = volume(partitioning.first(outer), "N, the product of the partitioning sizes before Ho");
  const std::uint64_t ho = partitioning[outer].size;
  // outer is below the partitioning size here, so outer + 1 is at most that size and the subspan
  // is valid, though perhaps empty.
  const std::uint64_t co =
      volume(partitioning.subspan(outer + 1), "Co, the product of the partitioning sizes after Ho");
  const std::uint64_t h = in_slice.front().size;
  const std::uint64_t c = volume(in_slice.subspan(1), "C, the product of the in-slice sizes after H");
  const std::uint64_t w =
      volume({shape.tail_shape.axes.begin(), shape.tail_shape.axes.end()}, "W, the product of the tail sizes");
  return LoweredActivationShape::new_hcw(n, ho, co, h, c, w);
}

}  // namespace halcyte
