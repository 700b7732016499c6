/*
 * Builds the windowed projection of a fed row and copies the windows it describes into a new
 * tensor. feed_windows pads the rows, rescales the projection's row strides to the padded length
 * and calls gather_shifted_windows, which fixes the shift axis at one lane after another and moves
 * the window start by that lane's operation. A lane is first tried in blocks by copy_lane_blocks;
 * if that declines, an element-wise walk does the copy or panics with the precise cause. The
 * projection passed in must have been laid out for rows of need elements rounded up to
 * tail_alignment, since the stride rescaling relies on it.
 */
#include "tu_model/feed_windows.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

// The offset is checked first because the subtraction is unsigned and would wrap. The padded sum
// is checked for overflow before it is capped, so an absurd amount panics instead of turning into
// a short row.
std::uint64_t length_after(const InitialOperation& operation, std::uint64_t length, const ElementType& type) {
  if (const auto* slice = operation.get_if<InitialOperation::Slice>()) {
    check(slice->offset <= length, "offset <= len");
    return length - slice->offset;
  }
  const auto& pad = *operation.get_if<InitialOperation::ZeroPadLeft>();
  return std::min(add_or_panic(length, pad.amount), shift_register_width_in_elements(type));
}

// Window 4, step 2 and frame sizes {2, 3} make 6 frames and reach 4 + 5 * 2 = 14. Without frame
// sizes there is one frame and the step plays no part.
std::uint64_t windowed_extent(const Sliding& sliding) {
  std::uint64_t frames = 1;
  for (std::uint64_t f : sliding.frame_sizes) frames = mul_or_panic(frames, f);
  if (sliding.frame_sizes.empty()) return sliding.window_size;
  return add_or_panic(sliding.window_size, mul_or_panic(frames - 1, sliding.step));
}

ProjectionShape windowed_projection(BufferShape shape, std::uint64_t span, const Sliding& sliding,
                                    std::span<const std::uint64_t> tilings, const ElementType& type) {
  check(!shape.tail_shape.axes().empty(), "the input has a tail axis");
  // shape is taken by value, so resizing its innermost axis leaves the caller's shape alone.
  shape.tail_shape.axes_mut().back().size = span;
  ProjectionShape p = shape.to_projection_shape();

  std::uint64_t frames = 1;
  for (std::uint64_t f : sliding.frame_sizes) frames = mul_or_panic(frames, f);
  Projection& tail = p.tail_shape;
  check(sliding.window_size != 0 && sliding.step != 0, "window_size != 0 && step != 0");
  tail.slide(AxisSelector::Last{}, sliding.window_size);
  // Sliding replaces the last axis by a position axis and, behind it, the window axis, so the
  // positions are second from the end.
  const std::uint64_t positions = tail.axes.size() - 2;
  tail.coarsen(positions, sliding.step);
  // A span longer than the frames need offers more start positions than there are frames; the
  // surplus is cut here.
  tail.slice_axis(positions, 0, frames);

  // The frame axis joins the in-slice axes and splits into the frame grid.
  p.in_slice_shape.axes.push_back(tail.axes[0]);
  tail.axes.erase(0, 1);
  std::uint64_t k = 0;
  // The k-th frame size from the end belongs to the k-th in-slice axis from the end. A match means
  // that what is left of the axis is already the size wanted, and splitting it again would add an
  // axis of size 1.
  for (auto f = sliding.frame_sizes.rbegin(); f != sliding.frame_sizes.rend(); ++f, ++k) {
    const AxisSelector at = AxisSelector::NthFromLast{k};
    const AxisPosition pos = resolve_axis_position(at, p.in_slice_shape.axes.span());
    check(pos.found, "frame axis exists");
    if (p.in_slice_shape.axes[pos.position].size == *f) break;
    p.in_slice_shape.split_axis(at, *f);
  }
  for (std::uint64_t t : tilings) p.in_slice_shape.axes.push_back(AxisTagSizeStride{AxisTag(), t, 0});
  p.tail_shape_alignment = mac_width_in_elements(type);
  return p;
}

namespace {

// A row-major walk over sizes and strides (elements), stepped in blocks
// along its innermost axis; offsets wrap in 64 bits like the sequences.
struct BlockWalk {
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> strides;
  // Position along the axes; step keeps it and at in agreement, so at needs no recomputing from
  // the strides.
  std::vector<std::uint64_t> index;
  std::uint64_t at = 0;

  // Axes of size 1 dropped and neighbours that step as one merged, so the
  // innermost axis is as long as the layout allows.
  void add(std::uint64_t size, std::uint64_t stride) {
    if (size == 1) return;
    // An outer axis of 4 with stride 8 followed by an inner axis of 8 with stride 1 covers 32
    // consecutive elements, so the pair becomes one axis of 32 with stride 1. Axes have to be
    // added from the outermost inwards for this test to hold.
    if (!sizes.empty() && strides.back() == size * stride && size != 0) {
      sizes.back() *= size;
      strides.back() = stride;
      return;
    }
    sizes.push_back(size);
    strides.push_back(stride);
  }
  // When every axis was dropped the walk still covers one element, and step needs an innermost
  // axis to work on, hence the placeholder.
  void start(std::uint64_t offset) {
    if (sizes.empty()) {
      sizes.push_back(1);
      strides.push_back(0);
    }
    index.assign(sizes.size(), 0);
    at = offset;
  }
  // block must divide the innermost size: the carry below tests for equality, and a block that
  // jumped past the end would never trigger it.
  void step(std::uint64_t block) {
    std::size_t k = sizes.size() - 1;
    index[k] += block;
    at += block * strides[k];
    // Undoes the full run along the finished axis and moves one place along the next outer one.
    // The outermost axis is left at its end, which is where the walk stands after the last block.
    while (index[k] == sizes[k] && k > 0) {
      at -= sizes[k] * strides[k];
      index[k] = 0;
      --k;
      ++index[k];
      at += strides[k];
    }
  }
};

// One lane's window copied in blocks that are contiguous along both walks,
// when the counts agree and every output position lies inside the output;
// otherwise false with nothing written, for the element-wise walk to report.
bool copy_lane_blocks(std::uint64_t width, const Projection& lane, std::span<const std::byte> source,
                      std::span<std::byte> output, std::span<const std::uint64_t> output_sizes,
                      std::span<const std::uint64_t> output_strides, std::uint64_t shift_axis, std::uint64_t i,
                      std::uint64_t remaining) {
  BlockWalk from, to;
  std::uint64_t count = 1;
  for (const AxisTagSizeStride& a : lane.axes) {
    if (__builtin_mul_overflow(count, a.size, &count)) return false;
    from.add(a.size, static_cast<std::uint64_t>(a.stride));
  }
  if (count != remaining) return false;
  // With nothing to copy the lane is done. Past this line none of the sizes is zero, so the size -
  // 1 below cannot wrap.
  if (count == 0) return true;
  // Grows into the highest output position the lane touches. Sizes {2, 3, 4} with strides {12, 4,
  // 1}, shift axis 0 and i = 1 give 12 + 8 + 3 = 23, so the output must hold at least 24 elements.
  std::uint64_t last = 0;
  if (__builtin_mul_overflow(i, output_strides[shift_axis], &last)) return false;
  const std::uint64_t base = last;
  for (std::size_t k = 0; k < output_sizes.size(); ++k) {
    if (k == shift_axis) continue;
    std::uint64_t reach = 0;
    if (__builtin_mul_overflow(output_sizes[k] - 1, output_strides[k], &reach) ||
        __builtin_add_overflow(last, reach, &last))
      return false;
    to.add(output_sizes[k], output_strides[k]);
  }
  if (last >= output.size() / width) return false;
  from.start(static_cast<std::uint64_t>(lane.offset));
  to.start(base);
  // The greatest common divisor keeps a block within one run of both walks: innermost sizes 12 and
  // 8 give blocks of 4. It also divides count, so the loop ends exactly there.
  const std::uint64_t block = std::gcd(from.sizes.back(), to.sizes.back());
  const std::uint64_t s = from.strides.back(), t = to.strides.back();
  const std::uint64_t length = source.size() / width;
  for (std::uint64_t e = 0; e < count; e += block) {
    const std::uint64_t o = from.at;
    // A whole block moves at once if both sides are dense and the source covers it; o <= length is
    // tested first so that length - o cannot wrap. Otherwise the elements are tested singly, as a
    // block may lie partly outside the source.
    if (s == 1 && t == 1 && static_cast<std::int64_t>(o) >= 0 && o <= length && block <= length - o) {
      std::memcpy(&output[to.at * width], &source[o * width], block * width);
    } else {
      for (std::uint64_t j = 0; j < block; ++j) {
        const std::uint64_t oj = o + j * s;
        if (static_cast<std::int64_t>(oj) >= 0 && oj < length)
          std::memcpy(&output[(to.at + j * t) * width], &source[oj * width], width);
      }
    }
    from.step(block);
    to.step(block);
  }
  return true;
}

}  // namespace

void gather_shifted_windows(std::uint64_t width, std::uint64_t shift_axis, std::span<const InitialOperation> operations,
                            std::uint64_t lane_count, const Projection& base_shape, std::uint64_t base_start,
                            std::uint64_t window_length, std::span<const std::byte> source, std::span<std::byte> output,
                            std::span<const std::uint64_t> output_sizes,
                            std::span<const std::uint64_t> output_strides) {
  check_index(shift_axis, output_sizes.size());
  check_eq(output_sizes.size(), output_strides.size(), "output sizes and strides");
  const std::uint64_t lanes = output_sizes[shift_axis];
  // An empty operation list is accepted only with zero lanes, so the modulo in the loop never sees
  // a zero divisor.
  if (lanes != (operations.empty() ? 0 : lane_count))
    panic(fmt::format("{} lanes paired with {} operations", lanes, operations.empty() ? 0 : lane_count));
  const std::span<const std::uint64_t> strides = output_strides;
  for (std::uint64_t i = 0; i < lanes; ++i) {
    const InitialOperation& op = operations[i % operations.size()];
    Projection lane = base_shape;
    lane.slice_axis(shift_axis, i, i + 1);
    std::uint64_t start = base_start;
    if (const auto* pad = op.get_if<InitialOperation::ZeroPadLeft>())
      start -= pad->amount;  // wraps below 0; the window check stops it
    else
      start += op.get_if<InitialOperation::Slice>()->offset;
    check(!lane.axes.empty(), "the base shape has axes");
    lane.slice_axis(lane.axes.size() - 1, start, start + window_length);
    check(source.size() % width == 0, "source holds whole elements");
    const std::uint64_t length = source.size() / width;
    std::uint64_t remaining = 1;
    for (std::size_t k = 0; k < output_sizes.size(); ++k)
      if (k != shift_axis) remaining *= output_sizes[k];
    // A refusal has written nothing, so the walk below can start the lane from the beginning.
    if (copy_lane_blocks(width, lane, source, output, output_sizes, strides, shift_axis, i, remaining)) continue;
    halcops::OffsetSequence offsets = lane.offsets();
    std::vector<std::uint64_t> index(output_sizes.size(), 0);
    index[shift_axis] = i;
    for (std::uint64_t e = 0; e < remaining; ++e) {
      const auto o = offsets.next();
      if (!o) panic("the window's offsets ended before the lane's elements");
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < index.size(); ++k) at += index[k] * strides[k];
      check(at < output.size() / width, "output element inside the output");
      const auto signed_offset = static_cast<std::int64_t>(*o);
      if (signed_offset >= 0 && *o < length) std::memcpy(&output[at * width], &source[*o * width], width);
      for (std::size_t k = index.size(); k-- > 0;) {
        if (k == shift_axis) continue;
        if (++index[k] < output_sizes[k]) break;
        index[k] = 0;
      }
    }
    // The loop has used as many offsets as the lane has elements; one more means the window and
    // the output shape disagree.
    if (offsets.next()) panic("the lane's elements ended before the window's offsets");
  }
}

// The size is read from the current shape, so a value taken before padding is out of date
// afterwards.
std::uint64_t last_axis_size(const Tensor& t) {
  const auto* shape = t.shape.get_if<BufferShape>();
  check(shape != nullptr && shape->last_tail_axis() != nullptr, "the input has a tail axis");
  return shape->last_tail_axis()->size;
}

Tensor feed_windows(Tensor t, const ProjectionShape& p, const FeedRows& rows) {
  const BufferShape out_shape = p.to_buffer_shape();
  const auto* in_shape = t.shape.get_if<BufferShape>();
  check(in_shape != nullptr && in_shape->ndim() != 0, "the fed rows are a buffer shape with axes");
  const AxisIndex a = AxisIndex::from_usize(in_shape->ndim() - 1);
  const ElementType& type = rows.type;
  const std::uint64_t need = rows.need, left = rows.left, shift_axis = rows.shift_axis;
  std::uint64_t max_offset = 0;
  for (const auto& op : rows.operations)
    if (const auto* slice = op.get_if<InitialOperation::Slice>()) max_offset = std::max(max_offset, slice->offset);
  const std::uint64_t current = last_axis_size(t);
  // The furthest window starts max_offset late, so the row needs that much room behind need. With
  // need 16, current 12, left 8 and a largest offset of 4, after is 8 and the row grows to 28
  // before alignment.
  const std::uint64_t after = (need > current ? need - current : 0) + max_offset;
  t.pad(Tensor::AxisPadding{a, static_cast<std::int64_t>(left), static_cast<std::int64_t>(after)}, false);
  t.pad_axis({a, rows.tail_alignment}, false);
  const std::uint64_t row = last_axis_size(t);
  const std::uint64_t lanes = p.axis(shift_axis)->size;

  Projection source = p.flatten();
  halcops::round_up_size(source.axes[source.axes.size() - 1], row);
  // The projection's rows are l elements apart, while the padded rows are row apart. A stride that
  // is a multiple of l steps over whole rows and is rescaled: with l 32 and row 48, stride 64
  // becomes 96. Stride 1 inside a row stays, and so does the 0 of a tiling.
  const std::uint64_t l = align_up(need, rows.tail_alignment);
  for (auto& axis : source.axes)
    if (axis.stride % static_cast<std::int64_t>(l) == 0)
      axis.stride = axis.stride / static_cast<std::int64_t>(l) * static_cast<std::int64_t>(row);

  // The copy moves whole bytes, which a four-bit element does not fill, so Int4 is copied decoded
  // and encoded again at the end. The source is read at the same width, so its buffer has to be
  // decoded by then as well.
  const ElementType stored = type.kind() == ElementKind::Int4 ? ElementType::new_i4_decoded(0, 1.0) : type;
  const std::uint64_t element = stored.size_in_bytes();
  const std::uint64_t size = out_shape.size_in_bytes(stored);
  std::shared_ptr<nd::Memory> block = nd::Memory::allocate(size);
  const ArrayLayout layout = out_shape.dims_and_strides();
  const std::vector<std::uint64_t> sizes(layout.sizes.begin(), layout.sizes.end());
  const std::vector<std::uint64_t> strides(layout.strides.begin(), layout.strides.end());
  const std::uint64_t window = p.tail_shape.axes[p.tail_shape.axes.size() - 1].size;
  gather_shifted_windows(element, shift_axis, rows.operations, lanes, source, left, window, t.buffer.as_bytes(),
                         {block->data_mut(), size}, sizes, strides);
  Tensor result = Tensor::with_buffer(out_shape, stored, Buffer(std::move(block), size));
  if (type.kind() == ElementKind::Int4) result = std::move(result).encode_int4();
  return result;
}

}  // namespace halcyte
