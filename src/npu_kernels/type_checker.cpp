/*
 * Works out the result shapes of binary expressions and reductions without touching element data.
 * A binary pair goes either to the buffer rule, which returns one of the two shapes whole, or to
 * the tagged rule, which merges both lists axis by axis. Reductions edit their own copy of the
 * shape, found by tag or by position. Incompatible operands and unknown axes throw NpuKernelError,
 * while reducing an unsupported kind by tags panics.
 */
#include "npu_kernels/type_checker.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_kernels/error.hpp"

namespace halcyte {

namespace {

// Tag -> size over the in-slice then the tail axes; a repeated tag keeps its
// last size.
std::vector<std::pair<AxisTag, std::uint64_t>> slice_sizes(const BufferShape& shape) {
  std::vector<std::pair<AxisTag, std::uint64_t>> out;
  for (const TaggedShape* part : {&shape.in_slice_shape, &shape.tail_shape})
    for (const AxisTagSize& axis : *part) {
      // The linear search keeps tags in order of first appearance and overwrites in place:
      // in-slice {A:4, B:2} followed by tail {A:3} gives {A:3, B:2}.
      auto it = std::ranges::find(out, axis.tag, &std::pair<AxisTag, std::uint64_t>::first);
      if (it == out.end())
        out.emplace_back(axis.tag, axis.size);
      else
        it->second = axis.size;
    }
  return out;
}

// True when every tag of `small` is also in `large`, with the same size or with size 1 in `small`.
// A size-1 axis still needs its tag there, so {A:1} does not fit into {B:4}.
bool fits_into(const std::vector<std::pair<AxisTag, std::uint64_t>>& small,
               const std::vector<std::pair<AxisTag, std::uint64_t>>& large) {
  return std::ranges::all_of(small, [&](const auto& entry) {
    auto it = std::ranges::find(large, entry.first, &std::pair<AxisTag, std::uint64_t>::first);
    return it != large.end() && (entry.second == 1 || entry.second == it->second);
  });
}

// The result points into `axes`, so it must not be held across a change to that list.
const AxisTagSize* first_with(const TaggedAxes& axes, const AxisTag& tag) {
  auto it = std::ranges::find(axes, tag, &AxisTagSize::tag);
  return it == axes.end() ? nullptr : &*it;
}

bool has_partitions(const TensorShape& shape) { return shape.is_projection() || shape.is_buffer_shape(); }

}  // namespace

BufferShape check_broadcast_shapes(BufferShape lhs, BufferShape rhs) {
  const auto& lp = lhs.partitioning_shape.axes();
  const auto& rp = rhs.partitioning_shape.axes();
  for (std::size_t i = 0; i < std::min(lp.size(), rp.size()); ++i)
    if (lp[i].size != rp[i].size)
      throw NpuKernelError(fmt::format("shape should be compatible(lhs: {}, rhs: {})", display(lhs), display(rhs)));
  // One side has to hold the whole answer, since nothing is merged here. With lhs {A:4, B:1} and
  // rhs {A:1, B:8} neither fits into the other and the call throws, whereas
  // broadcast_tagged_shapes turns the same axes into {A:4, B:8}.
  const auto l = slice_sizes(lhs);
  const auto r = slice_sizes(rhs);
  if (fits_into(r, l)) return lhs;
  if (fits_into(l, r)) return rhs;
  throw NpuKernelError(
      fmt::format("unable to calculate broadcasted shape(lhs: {}, rhs: {})", display(lhs), display(rhs)));
}

TaggedAxes broadcast_tagged_shapes(const TaggedAxes& lhs, const TaggedAxes& rhs) {
  const bool lhs_leads = rhs.size() <= lhs.size();
  const TaggedAxes& longer = lhs_leads ? lhs : rhs;
  const TaggedAxes& shorter = lhs_leads ? rhs : lhs;
  // The shorter list may not bring a tag of its own, so {A, B} with {A, C} throws even though both
  // have two axes.
  for (const AxisTagSize& axis : shorter)
    if (first_with(longer, axis.tag) == nullptr)
      throw NpuKernelError("one shape should include all axes in other shape");
  TaggedAxes out;
  // Appends one tag to `out` with its merged size. A tag already in `out` is skipped, so a
  // repeated tag counts once, with the size of its first entry in each list.
  auto merge = [&](const AxisTagSize& walked) {
    if (first_with(out, walked.tag) != nullptr) return;
    const AxisTagSize* l = first_with(lhs, walked.tag);
    const AxisTagSize* r = first_with(rhs, walked.tag);
    std::uint64_t size = l != nullptr ? l->size : r->size;
    if (l != nullptr && r != nullptr) {
      // Sizes may differ where one of them is 1: 1 and 8 give 8, while 4 and 8 throw.
      if (l->size != 1 && r->size != 1 && l->size != r->size)
        throw NpuKernelError(fmt::format("shape should be compatible(lhs: {}, rhs: {})", display(TaggedShape(lhs)),
                                         display(TaggedShape(rhs))));
      size = std::max(l->size, r->size);
    }
    out.push_back(AxisTagSize{walked.tag, size});
  };
  for (const AxisTagSize& axis : longer) merge(axis);
  for (const AxisTagSize& axis : shorter) merge(axis);
  return out;
}

TensorShape binary_output_shape(TensorShape lhs, TensorShape rhs) {
  if (lhs.is_projection() && rhs.is_projection())
    return ProjectionShape::from_buffer_shape(
        check_broadcast_shapes(*lhs.to_projection_shape(), *rhs.to_projection_shape()));
  if (lhs.is_buffer_shape() && rhs.is_buffer_shape())
    return check_broadcast_shapes(lhs.as_buffer_shape(), rhs.as_buffer_shape());
  return TaggedShape(broadcast_tagged_shapes(lhs.to_tagged_shape().axes(), rhs.to_tagged_shape().axes()));
}

TensorShape reduce_output_shape(TensorShape shape, const ReduceAxes& axes) {
  if (const auto* tags = axes.get_if<ReduceAxes::Tag>()) {
    if (!has_partitions(shape) && !shape.is_tagged() && !shape.is_strided())
      panic(fmt::format("not supported: reducing {} by tags", kind_name(shape.kind())));
    // These pointers refer to the tags inside `shape`, so they show later edits to it.
    const std::vector<const AxisTag*> present = shape.axis_tags();
    auto position = [&](const AxisTag& tag) -> std::optional<std::size_t> {
      auto it = std::ranges::find_if(present, [&](const AxisTag* t) { return *t == tag; });
      if (it == present.end()) return std::nullopt;
      return static_cast<std::size_t>(it - present.begin());
    };
    // Positions first: clearing a partitioning tag changes what `present` sees.
    std::vector<std::size_t> found;
    for (const AxisTag& tag : tags->inner) {
      const auto i = position(tag);
      if (!i) throw NpuKernelError("undefined axis to reduce");
      found.push_back(*i);
    }
    // Tagged and strided shapes count zero partitioning axes here, so all their reduced axes take
    // the size-1 path below. With two partitioning axes, position 1 loses its tag and position 3
    // gets size 1.
    const std::uint64_t partitioning = has_partitions(shape) ? shape.partitioning_ndim() : 0;
    for (const std::size_t i : found) {
      if (i < partitioning)
        *shape.axis_tags_mut()[i] = AxisTag{};
      else
        shape.size_mut(AxisIndex::from_usize(i)) = 1;
    }
  } else {
    const auto& positions = axes.get_if<ReduceAxes::Position>()->inner;
    // Checking the largest position covers all of them before any size is changed. An empty list
    // is checked as position 0, which passes for a shape with at least one axis.
    const std::uint64_t largest = positions.empty() ? 0 : std::ranges::max(positions);
    if (largest >= shape.ndim()) throw NpuKernelError("undefined axis to reduce");
    for (const std::uint64_t p : positions) shape.size_mut(AxisIndex::from_usize(p)) = 1;
  }
  if (shape.is_strided()) return shape.to_tagged_shape();
  return shape;
}

}  // namespace halcyte
