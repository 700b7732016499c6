/*
 * Reduces layouts to their tag sequences and leaves the matching, along with its errors, to
 * permutation_between; sizes matter only for separating unit in-slice axes from the others.
 */
#include "npu_ir_common/in_slice_order.hpp"

#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

std::vector<AxisTag> tags_of(const BufferShape& shape) {
  std::vector<AxisTag> tags;
  for (const AxisTagSize* axis : shape.axes()) tags.push_back(axis->tag);
  return tags;
}

}  // namespace

std::vector<std::uint64_t> projection_permutation(const BufferShape& from, const BufferShape& to) {
  return permutation_between(tags_of(from), tags_of(to));
}

std::vector<std::uint64_t> permutation_to_in_slice_order(const BufferShape& a, const BufferShape& b) {
  std::vector<AxisTag> source;
  for (const TaggedShape* part : {&a.partitioning_shape, &a.in_slice_shape, &a.tail_shape})
    for (const AxisTagSize& axis : *part) source.push_back(axis.tag);
  std::vector<AxisTag> target;
  for (const AxisTagSize& axis : a.partitioning_shape) target.push_back(axis.tag);
  // Unit axes come from a and the others from b, so a size-1 axis of b never enters the target.
  // With a in-slice [X=1, Y=4, Z=2], b in-slice [Z=2, Y=4] and no other axes, the target is X, Z,
  // Y and the result [0, 2, 1].
  for (const AxisTagSize& axis : a.in_slice_shape)
    if (axis.size == 1) target.push_back(axis.tag);
  for (const AxisTagSize& axis : b.in_slice_shape)
    if (axis.size != 1) target.push_back(axis.tag);
  for (const AxisTagSize& axis : a.tail_shape) target.push_back(axis.tag);
  return permutation_between(source, target);
}

std::vector<AxisAddressTerms> axis_decompositions(const BufferShape& layout, std::span<const AxisTagSize> axes) {
  return layout.axis_decompositions(axes);
}

}  // namespace halcyte
