/*
 * Copies each slice of a commit unit's input into an output whose in-slice axes are reordered,
 * merged and padded. Two walks over the input's axes drive the copy: one has the input's strides,
 * the other the strides and offset derived from the padding and axis-info maps, so step k of one
 * pairs with step k of the other. The output shape comes first, because its aligned tail volume is
 * the stride from which the output walk is built. The copy moves whole runs when both walks stay
 * inside their slices, and single bytes otherwise.
 */
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/spread_loop.hpp"
#include "npu_config/global.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

const BufferShape& commit_input(const tavrin::CommitUnit& unit) {
  return stage_buffer_shape(unit.input_shape, "commit unit input shape");
}

const PaddingInfo& padding_of(const tavrin::CommitUnit& unit, std::uint64_t entry) {
  check_index(entry, unit.padding_info_map.size());
  return unit.padding_info_map[entry];
}

// Takes the same entry numbers as the padding map. An entry that is not merged is also the index
// of an in-slice axis of the input; `axis_size_tavrin` and `Placer` both rely on this.
const tavrin::AxisInfo& info_of(const tavrin::CommitUnit& unit, std::uint64_t entry) {
  check_index(entry, unit.axis_info_map.size());
  return unit.axis_info_map[entry];
}

// Every offset of the walk, signed, in row-major order.
std::vector<std::int64_t> signed_offsets(const Projection& walk) {
  std::uint64_t n = 1;
  for (const AxisTagSizeStride& a : walk) n = mul_or_panic(n, a.size);
  std::vector<std::int64_t> out;
  out.reserve(n);
  // A zero size leaves no offsets at all, while a walk without axes has n = 1 and yields just its
  // own offset.
  if (n == 0) return out;
  std::vector<std::uint64_t> index(walk.ndim(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::int64_t at = walk.offset;
    for (std::size_t d = 0; d < index.size(); ++d) at += static_cast<std::int64_t>(index[d]) * walk.axes[d].stride;
    out.push_back(at);
    // Counts up like an odometer from the innermost axis: with sizes 2 and 3, index (0, 2) is
    // followed by (1, 0).
    for (std::size_t d = index.size(); d-- > 0;) {
      if (++index[d] < walk.axes[d].size) break;
      index[d] = 0;
    }
  }
  return out;
}

// Lays entries out from the innermost outwards, rewriting the strides and offset of `walk` in
// place. `stride` is the distance between neighbouring positions of the next entry to be placed,
// so the order of the `place` calls decides the layout.
struct Placer {
  const tavrin::CommitUnit& unit;
  Projection& walk;
  std::uint64_t stride;

  void place(std::uint64_t entry) {
    const std::uint64_t s0 = stride;
    const PaddingInfo& pad = padding_of(unit, entry);
    // Left padding lies before the first element, so it moves the start of the whole walk and not
    // one axis.
    if (pad.left != 0) walk.shift_offset(static_cast<std::int64_t>(mul_or_panic(pad.left, s0)));
    if (const auto* merged = info_of(unit, entry).get_if<tavrin::AxisInfo::Merged>()) {
      // The inner part goes first because the stride it leaves behind is the outer part's step.
      place(merged->inner);
      place(merged->outer);
      // The merged entry's own padding is counted in steps of its inner part. Inner size 2 and
      // outer size 3 from stride 4 bring `stride` to 24; padding 1 + 1 adds 4 * 2, giving 32,
      // which is 4 times the padded size of 8.
      stride = stride + s0 * (pad.left + pad.right);
      return;
    }
    check_index(entry, walk.ndim());
    walk.axes[entry].stride = static_cast<std::int64_t>(s0);
    // Size 3 with padding 1 and 2 at stride 8 moves the offset by 8, keeps 8 as the axis stride
    // and leaves 48 for the next entry out.
    stride = s0 * (pad.left + walk.axes[entry].size + pad.right);
  }
};

// `count` runs of `length` bytes, run c from source + c * source_step to
// target + c * target_step.
struct CopyRuns {
  std::uint64_t source = 0, target = 0, length = 0, count = 0;
  std::int64_t source_step = 0, target_step = 0;

  // A length known at compile time lets the `memcpy` become a plain load and store, which pays off
  // for runs of one element.
  template <std::size_t N>
  void copy_fixed(const std::byte* from, std::byte* to) const {
    for (std::uint64_t c = 0; c < count; ++c)
      std::memcpy(to + target + static_cast<std::int64_t>(c) * target_step,
                  from + source + static_cast<std::int64_t>(c) * source_step, N);
  }
  void copy(const std::byte* from, std::byte* to) const {
    switch (length) {
      case 1: return copy_fixed<1>(from, to);
      case 2: return copy_fixed<2>(from, to);
      case 4: return copy_fixed<4>(from, to);
      case 8: return copy_fixed<8>(from, to);
      default: break;
    }
    for (std::uint64_t c = 0; c < count; ++c)
      std::memcpy(to + target + static_cast<std::int64_t>(c) * target_step,
                  from + source + static_cast<std::int64_t>(c) * source_step, length);
  }
};

// The least and greatest offset of a non-empty walk; none when one does not
// fit in 64 bits.
std::optional<std::pair<std::int64_t, std::int64_t>> offset_range(const Projection& walk) {
  // Each axis extends one end by its full reach, depending on the stride's sign: offset 10 with
  // size 4 and stride -2 gives 4 to 10. Both ends are offsets the walk really visits. A size of 0
  // would wrap in `a.size - 1`, hence the non-empty precondition.
  std::int64_t least = walk.offset, greatest = walk.offset;
  for (const AxisTagSizeStride& a : walk) {
    std::int64_t reach = 0;
    if (a.size - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(a.size - 1), a.stride, &reach) ||
        __builtin_add_overflow(reach < 0 ? least : greatest, reach, reach < 0 ? &least : &greatest))
      return std::nullopt;
  }
  return std::pair{least, greatest};
}

// The byte walks `from` and `to` (the same sizes, none 0, every offset
// inside its slice) as runs, in the walks' order: axes of size 1 left out,
// an axis merged into the one outside it where both walks step over it
// exactly, the innermost axis as the runs' bytes where both walks step by
// one, the next as the count of equal runs.
std::vector<CopyRuns> walk_runs(const Projection& from, const Projection& to) {
  struct Axis {
    std::uint64_t size;
    std::int64_t from, to;
  };
  std::vector<Axis> axes;
  for (std::size_t d = 0; d < from.ndim(); ++d) {
    const Axis a{from.axes[d].size, from.axes[d].stride, to.axes[d].stride};
    if (a.size == 1) continue;
    std::int64_t from_span = 0, to_span = 0;
    // Both walks must agree before an axis is merged. Sizes 2, 3, 4 with strides 12, 4, 1 and 16,
    // 4, 1 keep the outer 2 apart, since 16 is not 3 * 4, but join 3 and 4 into 12 bytes: one
    // entry with length 12, count 2 and steps 12 and 16.
    if (!axes.empty() && !__builtin_mul_overflow(static_cast<std::int64_t>(a.size), a.from, &from_span) &&
        !__builtin_mul_overflow(static_cast<std::int64_t>(a.size), a.to, &to_span) && axes.back().from == from_span &&
        axes.back().to == to_span) {
      axes.back() = {axes.back().size * a.size, a.from, a.to};
      continue;
    }
    axes.push_back(a);
  }
  // With every axis of size 1 nothing below changes this, and it stands for a single byte.
  CopyRuns run{0, 0, 1, 1, 0, 0};
  if (!axes.empty() && axes.back().from == 1 && axes.back().to == 1) {
    run.length = axes.back().size;
    axes.pop_back();
  }
  if (!axes.empty()) {
    run.count = axes.back().size;
    run.source_step = axes.back().from;
    run.target_step = axes.back().to;
    axes.pop_back();
  }
  // The axes still left become one entry per index combination, differing in nothing but the start
  // offsets.
  std::uint64_t groups = 1;
  for (const Axis& a : axes) groups *= a.size;
  std::vector<CopyRuns> out;
  out.reserve(groups);
  std::vector<std::uint64_t> index(axes.size(), 0);
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::int64_t source = from.offset, target = to.offset;
    for (std::size_t d = 0; d < axes.size(); ++d) {
      source += static_cast<std::int64_t>(index[d]) * axes[d].from;
      target += static_cast<std::int64_t>(index[d]) * axes[d].to;
    }
    run.source = static_cast<std::uint64_t>(source);
    run.target = static_cast<std::uint64_t>(target);
    out.push_back(run);
    for (std::size_t d = axes.size(); d-- > 0;) {
      if (++index[d] < axes[d].size) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace

// The padded size of an entry in elements. A merged entry multiplies the sizes of its parts, their
// own padding included, before adding its own; the recursion ends at entries that are in-slice
// axes.
std::uint64_t axis_size_tavrin(const tavrin::CommitUnit& unit, std::uint64_t entry) {
  const PaddingInfo& pad = padding_of(unit, entry);
  const tavrin::AxisInfo& info = info_of(unit, entry);
  std::uint64_t size;
  if (const auto* merged = info.get_if<tavrin::AxisInfo::Merged>()) {
    size = mul_or_panic(axis_size_tavrin(unit, merged->outer), axis_size_tavrin(unit, merged->inner));
  } else {
    const auto& in_slice = commit_input(unit).in_slice_shape.axes();
    check_index(entry, in_slice.size());
    size = in_slice[entry].size;
  }
  return size + pad.left + pad.right;
}

// Output axes are labelled by their position in `axis_order`, not by the input axes they come
// from, and a merged entry becomes one axis. Partitioning and tail axes are taken over from the
// input.
BufferShape output_shape_tavrin(const tavrin::CommitUnit& unit) {
  const BufferShape& in = commit_input(unit);
  TaggedShape in_slice;
  for (std::size_t j = 0; j < unit.axis_order.size(); ++j)
    in_slice.axes_mut().push_back(
        {AxisTag::make_label_stride(AxisTagLabel::from_index(j), 1), axis_size_tavrin(unit, unit.axis_order[j])});
  return BufferShape::create(in.partitioning_shape, std::move(in_slice), in.tail_shape,
                             unit.output_tail_shape_alignment);
}

// The walk keeps the input's axis order and sizes, and just strides and offset change; that is
// what lets `calculate_tavrin` pair it with the input walk. Axes that no entry reaches, such as
// the tail's, keep their input strides.
Projection output_strides_tavrin(const tavrin::CommitUnit& unit) {
  Projection walk = commit_input(unit).slice_strided_shape();
  const BufferShape out = output_shape_tavrin(unit);
  Placer placer{unit, walk, out.aligned_tail_volume()};
  // `axis_order` lists the outermost entry first, so it is placed from the back.
  for (std::size_t k = unit.axis_order.size(); k-- > 0;) placer.place(unit.axis_order[k]);
  return walk;
}

// The output shape is computed first and dropped, so a unit whose shape cannot be built fails
// before the buffers are looked at. Output bytes that no target offset reaches, such as padding,
// are not written here and keep what the caller put there.
void calculate_tavrin(const tavrin::CommitUnit& unit, const Buffer& input, Buffer& output) {
  (void)output_shape_tavrin(unit);
  const std::uint64_t b = unit.element_type.size_in_bytes();
  const std::uint64_t n = global_config().num_slices;
  if (n == 0) panic(std::string(REMAINDER_BY_ZERO));
  if (input.size() % n != 0 || output.size() % n != 0)
    panic(fmt::format("commit buffers of {} and {} bytes do not split into {} slices", input.size(), output.size(), n));
  const std::uint64_t in_slice = input.size() / n, out_slice = output.size() / n;
  // Tested ahead of the walks, so zero-length slices panic even when there is nothing to copy.
  if (in_slice == 0 || out_slice == 0) panic("chunk size must be non-zero");
  Projection source = commit_input(unit).slice_strided_shape();
  source.append_unit_axis(b);
  Projection target = output_strides_tavrin(unit);
  target.append_unit_axis(b);
  std::uint64_t from_count = 1, to_count = 1;
  for (const AxisTagSizeStride& a : source) from_count = mul_or_panic(from_count, a.size);
  for (const AxisTagSizeStride& a : target) to_count = mul_or_panic(to_count, a.size);
  check_eq(from_count, to_count, "commit walks of one length");
  const std::span<const std::byte> src = input.as_bytes();
  const std::span<std::byte> dst = output.as_bytes_mut();
  // `offset_range` and `walk_runs` both need non-zero sizes, so an empty walk has to leave before
  // them.
  if (from_count == 0) return;
  // Every slice takes the same walk: when all of it lies inside the slices,
  // it is copied as runs; otherwise byte by byte, so that the first bad
  // offset stops the copy where it always did.
  const auto from_range = offset_range(source), to_range = offset_range(target);
  // The upper ends can be cast to unsigned because they are no less than the lower ends, already
  // found to be non-negative.
  const bool inside = from_range && to_range && from_range->first >= 0 && to_range->first >= 0 &&
                      static_cast<std::uint64_t>(from_range->second) < in_slice &&
                      static_cast<std::uint64_t>(to_range->second) < out_slice;
  if (inside) {
    const std::vector<CopyRuns> runs = walk_runs(source, target);
    const SpreadLoop spread(tbb::this_task_arena::max_concurrency() > 1);
    // Tasks split between slices, and each slice writes just its own `out_slice` bytes, so no two
    // tasks touch the same output.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
      for (std::uint64_t slice = range.begin(); slice < range.end(); ++slice)
        for (const CopyRuns& r : runs) r.copy(src.data() + slice * in_slice, dst.data() + slice * out_slice);
    });
    return;
  }
  const std::vector<std::int64_t> from = signed_offsets(source), to = signed_offsets(target);
  for (std::uint64_t slice = 0; slice < n; ++slice)
    for (std::size_t k = 0; k < from.size(); ++k) {
      // A negative offset is a `TuModelError`, one past the slice a panic. Bytes copied before the
      // bad offset stay in the output.
      if (from[k] < 0 || to[k] < 0) throw TuModelError("out of range integral type conversion attempted");
      const auto s = static_cast<std::uint64_t>(from[k]), t = static_cast<std::uint64_t>(to[k]);
      if (s >= in_slice || t >= out_slice)
        panic(fmt::format("commit offsets {} and {} past slices of {} and {} bytes", s, t, in_slice, out_slice));
      dst[slice * out_slice + t] = src[slice * in_slice + s];
    }
}

}  // namespace halcyte
