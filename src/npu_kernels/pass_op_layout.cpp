// The lane layout of a pass-op program after each node.
#include <algorithm>

#include <fmt/format.h>

#include "npu_kernels/error.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/pass_op_detail.hpp"

namespace halcyte {

using namespace pass_op_detail;

namespace {

// local_reduce_shape inserts an axis with this label and remove_acc_row finds it again by the
// label alone, so both must use this constant.
constexpr std::string_view ACC_ROW = "acc_row";

bool is_acc_row(const AxisTagSize& axis) { return axis.tag.label_str() == ACC_ROW; }

// The reference points into the shape's own axis list, so it must not be used after axes are
// inserted, erased or split.
AxisTagSize& first_tail_axis(BufferShape& s, std::string_view rule) {
  if (s.tail_shape.ndim() == 0) throw NpuKernelError(fmt::format("{} needs a tail axis", rule));
  return s.tail_shape.axes_mut()[0];
}

// Drops the trailing in-slice axes of size 1 and splits the innermost one
// into (ceil(s / 2), 2); returns the inner part.
AxisTagSize split_pair_axis(BufferShape& s) {
  auto& in_slice = s.in_slice_shape.axes_mut();
  while (!in_slice.empty() && in_slice.back().size == 1) in_slice.erase(in_slice.size() - 1);
  if (in_slice.empty()) throw NpuKernelError("buffering concat needs an in-slice axis above size 1");
  s.in_slice_shape.split_ceil(in_slice.size() - 1, 2);
  // Copied before the erase removes it. The outer part stays behind: an axis of 5 becomes (3, 2)
  // and leaves 3 in the slice.
  AxisTagSize inner = in_slice.back();
  in_slice.erase(in_slice.size() - 1);
  return inner;
}

void concat_buffering_shape(BufferShape& s, std::uint64_t w, std::uint64_t h) {
  // With a single in-slice position there is no pair to join, so the tail is only cut to half an
  // access and aligned to a full one.
  if (s.in_slice_shape.volume() == 1) {
    auto& axis = first_tail_axis(s, "buffering concat");
    axis.size = std::min(axis.size, h);
    s.tail_shape_alignment = w;
    return;
  }
  const std::uint64_t tail = s.tail_shape.volume();
  // The pair moves from the slice to the front of the tail. With w = 8 and h = 4, in-slice 6 and
  // tail 4 become in-slice 3 and tail 2 x 4, a full access.
  if (tail == h) {
    AxisTagSize pair = split_pair_axis(s);
    s.tail_shape.axes_mut().insert(0, std::move(pair));
    s.tail_shape_alignment = w;
  } else if (tail == w) {
    // The tail already fills an access, so the pair is dropped: the slice is halved, rounding up,
    // and the tail and its alignment stay as they are.
    split_pair_axis(s);
  } else {
    throw NpuKernelError("buffering concat on an input with reduced tail shape is not allowed");
  }
}

void split_shape(BufferShape& s, SplitConcatMode mode, std::uint64_t w, std::uint64_t h) {
  nonzero(w, "ve_max_access_width");
  // A single tail axis is needed here, because the split below works on axis 0 and treats the
  // outer part as the number of accesses.
  if (s.tail_shape.ndim() > 1) s.tail_shape.merge_all(AxisTag{}, false);
  first_tail_axis(s, "split");
  s.tail_shape.split(0, w);
  // The outer part becomes the innermost in-slice axis. With w = 8 and h = 4, a tail of 32 gives
  // in-slice 4 and tail 8; buffering then splits the 8 again into in-slice 2 and tail 4, with the
  // alignment still 8.
  s.in_slice_shape.axes_mut().push_back(s.tail_shape.axes()[0]);
  s.tail_shape.axes_mut().erase(0);
  if (mode == SplitConcatMode::Buffering) {
    s.tail_shape.split(0, nonzero(h, "ve_half_access_width"));
    s.in_slice_shape.axes_mut().push_back(s.tail_shape.axes()[0]);
    s.tail_shape.axes_mut().erase(0);
  }
  s.tail_shape_alignment = w;
}

// Removes axes from `from` (innermost partitioning axes, or outermost
// in-slice axes moved to the partitioning axes) while the counter, divided
// by each removed size, stays 2 or more.
void global_reduce_shape(BufferShape& s, std::uint64_t ratio) {
  std::uint64_t c = ratio;
  // The body runs before the test, so at least one axis goes. For ratio 4, innermost sizes 2 and 2
  // are both removed (4, 2, 1), while a single 8 ends it at once, as 4 / 8 is 0.
  do {
    auto& part = s.partitioning_shape.axes_mut();
    if (part.empty()) throw NpuKernelError(fmt::format("global reduce by {} runs out of partitioning axes", ratio));
    c /= nonzero(part.back().size, "global reduce axis size");
    part.erase(part.size() - 1);
  } while (c >= 2);
  // The counter starts again from the full ratio, now taking outermost in-slice axes to refill the
  // partitioning. Appending them one by one keeps their order.
  c = ratio;
  do {
    auto& in_slice = s.in_slice_shape.axes_mut();
    if (in_slice.empty()) throw NpuKernelError(fmt::format("global reduce by {} runs out of in-slice axes", ratio));
    AxisTagSize axis = in_slice[0];
    in_slice.erase(0);
    c /= nonzero(axis.size, "global reduce axis size");
    s.partitioning_shape.axes_mut().push_back(std::move(axis));
  } while (c >= 2);
}

}  // namespace

void pass_op_detail::remove_acc_row(BufferShape& shape, std::string_view what) {
  for (TaggedShape* part : {&shape.partitioning_shape, &shape.in_slice_shape, &shape.tail_shape}) {
    auto& axes = part->axes_mut();
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (is_acc_row(axes[i])) {
        axes.erase(i);
        return;
      }
    }
  }
  throw NpuKernelError(fmt::format("{} without an acc_row axis", what));
}

// Walks outwards from the innermost axis in two phases: it passes over reduction_inner_stride
// lanes, then collapses the next outer / inner positions to size 1, and puts the accumulator axis
// where the walk ended. With h = 4, in-slice 6, tail 8 and strides 8/4, the tail is cut to 4 and
// passed over, 6 splits into 3 and a collapsed 2, and the slice becomes (3, acc_row, 1).
BufferShape local_reduce_shape(const BufferShape& layout, std::uint64_t num_ops, std::uint64_t reduction_outer_stride,
                               std::uint64_t reduction_inner_stride) {
  const auto [w, h] = access_widths();
  BufferShape s = layout;
  auto& first = first_tail_axis(s, "local reduce");
  first.size = std::min(first.size, h);
  std::uint64_t inner = reduction_inner_stride;
  // The zero test comes first because the remainder would divide by it. An outer stride of 0
  // passes here and is refused by nonzero below.
  if (inner == 0 || reduction_outer_stride % inner != 0)
    throw NpuKernelError(fmt::format("local reduce strides {}/{} do not divide", reduction_outer_stride, inner));
  std::uint64_t q = nonzero(reduction_outer_stride / inner, "local reduce outer stride");

  // Innermost first: tail axes, then in-slice axes.
  bool in_tail = true;
  // Stands one past the axis to visit next; the step at the top of the loop lowers it before use.
  std::uint64_t index = s.tail_shape.ndim();
  bool move_out = true;
  bool visited_in_slice = false;
  std::uint64_t acc_position = 0;
  while (!(inner == 1 && q == 1)) {
    if (move_out) {
      if (in_tail && index == 0) {
        in_tail = false;
        index = s.in_slice_shape.ndim();
      }
      if (index == 0)
        throw NpuKernelError(
            fmt::format("local reduce by {}/{} runs out of axes", reduction_outer_stride, reduction_inner_stride));
      --index;
    }
    TaggedShape& part = in_tail ? s.tail_shape : s.in_slice_shape;
    const std::uint64_t size = part.axes()[index].size;
    bool split = false;
    if (inner >= 2) {
      if (inner < size) {
        part.split(index, inner);
        inner = 1;
        split = true;
        // The outer part of the split now sits at this index and has not been visited, so the walk
        // stays. For inner 2 on an axis of 8, the remaining 4 is the next candidate for
        // collapsing.
        move_out = false;
      } else {
        inner /= nonzero(size, "local reduce axis size");
        move_out = true;
      }
    } else if (q < size) {
      part.split(index, q);
      part.axes_mut()[index + 1].size = 1;
      q = 1;
      split = true;
    } else {
      q /= nonzero(size, "local reduce axis size");
      part.axes_mut()[index].size = 1;
      move_out = true;
    }
    if (!in_tail) {
      visited_in_slice = true;
      // After a split the accumulator axis goes between the two parts, otherwise just outside the
      // axis visited.
      acc_position = split ? index + 1 : index;
    }
  }
  AxisTagSize acc_row{AxisTag::make_label(AxisTagLabel::from_static(ACC_ROW)), num_ops};
  auto& in_slice = s.in_slice_shape.axes_mut();
  // A walk that ended within the tail never set a position, so the accumulator axis becomes the
  // innermost in-slice axis.
  in_slice.insert(visited_in_slice ? acc_position : in_slice.size(), std::move(acc_row));
  s.tail_shape_alignment = h;
  return s;
}

BufferShape node_output_shape(const PassNode& node, const BufferShape& layout) {
  const auto [w, h] = access_widths();
  BufferShape s = layout;
  // Stays true for nodes without a layout rule of their own, including a local reduce that is not
  // blocking and a global reduce that broadcasts; for these the ALU's width alone decides the
  // tail.
  bool alu_rule = true;
  if (const auto* split = node.pass_op.get_if<PassOp::Split>()) {
    split_shape(s, split->mode, w, h);
    alu_rule = false;
  } else if (const auto* concat = node.pass_op.get_if<PassOp::Concat>()) {
    if (concat->mode == SplitConcatMode::Bypass)
      s.tail_shape_alignment = w;
    else
      concat_buffering_shape(s, w, h);
    alu_rule = false;
  } else if (const auto* reduce = node.pass_op.get_if<PassOp::LocalReduce>()) {
    if (reduce->store_mode == StoreMode::Blocking) {
      s = local_reduce_shape(s, reduce->ops.size(), reduce->reduction_outer_stride, reduce->reduction_inner_stride);
      alu_rule = false;
    }
  } else if (const auto* global = node.pass_op.get_if<PassOp::GlobalReduce>()) {
    if (!global->broadcast) {
      if (global->reduction_ratio > 1) global_reduce_shape(s, global->reduction_ratio);
      alu_rule = false;
    }
  }
  if (alu_rule && node.alu_id && is_half_width(checked_alu(node.alu_id->inner))) {
    auto& first = first_tail_axis(s, "a half-width ALU");
    first.size = std::min(first.size, h);
    s.tail_shape_alignment = h;
  }
  auto& in_slice = s.in_slice_shape.axes_mut();
  // Runs backwards so that an erase does not shift axes still to be visited. An accumulator axis
  // of size 1 is kept, since remove_acc_row throws when it finds none.
  for (std::size_t i = in_slice.size(); i-- > 0;)
    if (in_slice[i].size == 1 && !is_acc_row(in_slice[i])) in_slice.erase(i);
  if (s.tail_shape.ndim() > 1) {
    // Copied first because the merge replaces the axes it lives in; the merged tail carries the
    // innermost axis's tag.
    AxisTag tag = s.tail_shape.axes().back().tag;
    s.tail_shape.merge_all(std::move(tag), false);
  }
  return s;
}

}  // namespace halcyte
