/*
 * Works out how long a row is in the shift register, lays the sliding window and the tilings over
 * it as a projection, and copies the shifted windows. output_projection takes the larger of
 * windowed_extent and shift_register_length as its row size, so its strides address a row long
 * enough for both. gather_shifted_windows reads a source through a projection, one lane per index
 * of the shift axis, handing out the operations in turn. Lengths and offsets count elements; the
 * copy multiplies by width to reach bytes.
 */
#include "tu_model/feed_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

// A slice may use up the whole row, as an offset equal to length gives 0; a larger one panics
// before the subtraction can wrap. Padding past the register's width is cut off.
std::uint64_t length_after(const InitialOperation& operation, std::uint64_t length, const ElementType& type) {
  if (const auto* slice = operation.get_if<InitialOperation::Slice>()) {
    check(slice->offset <= length, "offset <= len");
    return length - slice->offset;
  }
  const auto& pad = *operation.get_if<InitialOperation::ZeroPadLeft>();
  return std::min(add_or_panic(length, pad.amount), shift_register_width_in_elements(type));
}

std::uint64_t shift_register_length(const FeedBuffer& feed) {
  const BufferShape& input = stage_buffer_shape(feed.input_shape, "feed buffer input shape");
  check(input.last_tail_axis() != nullptr, "the input has a tail axis");
  check(!feed.operations.empty(), "!operations.is_empty()");
  const std::uint64_t t = input.aligned_tail_volume();
  // For a tail of 32 with Slice 4 followed by ZeroPadLeft 8, this branch gives 28 and the loop
  // below gives 40, provided the register holds 40 elements.
  if (global_config().architecture_kind().is_tavrin_like())
    return length_after(feed.operations.front(), t, feed.element_type);
  std::uint64_t longest = 0;
  for (const auto& op : feed.operations) longest = std::max(longest, length_after(op, t, feed.element_type));
  return longest;
}

// The extent ends where the last frame ends: window 8, step 4 and frame sizes {3} reach 8 + 2 * 4
// = 16.
std::uint64_t windowed_extent(const Sliding& sliding) {
  std::uint64_t frames = 1;
  for (std::uint64_t f : sliding.frame_sizes) frames = mul_or_panic(frames, f);
  if (sliding.frame_sizes.empty()) return sliding.window_size;
  return add_or_panic(sliding.window_size, mul_or_panic(frames - 1, sliding.step));
}

ProjectionShape output_projection(const FeedBuffer& feed) {
  const Sliding& sliding = feed.sliding;
  BufferShape shape = stage_buffer_shape(feed.input_shape, "feed buffer input shape");
  check(!shape.tail_shape.axes().empty(), "the input has a tail axis");
  const std::uint64_t s = std::max(windowed_extent(sliding), shift_register_length(feed));
  // The size is replaced before the conversion to a projection, so that the strides are laid out
  // for the new row length.
  shape.tail_shape.axes_mut().back().size = s;
  ProjectionShape p = shape.to_projection_shape();

  std::uint64_t frames = 1;
  for (std::uint64_t f : sliding.frame_sizes) frames = mul_or_panic(frames, f);
  Projection& tail = p.tail_shape;
  check(sliding.window_size != 0 && sliding.step != 0, "window_size != 0 && step != 0");
  tail.slide(AxisSelector::Last{}, sliding.window_size);
  const std::uint64_t positions = tail.axes.size() - 2;
  tail.coarsen(positions, sliding.step);
  tail.slice_axis(positions, 0, frames);

  // The frame axis joins the in-slice axes and splits into the frame grid.
  p.in_slice_shape.axes.push_back(tail.axes[0]);
  tail.axes.erase(0, 1);
  std::uint64_t k = 0;
  // Splits from the innermost frame size outwards. For {2, 3} the axis of 6 splits into 2 and 3,
  // and the next round finds the 2 already in place and stops. For {1, 3} the axis of 3 matches at
  // once, so no axis of size 1 is added.
  for (auto f = sliding.frame_sizes.rbegin(); f != sliding.frame_sizes.rend(); ++f, ++k) {
    const AxisSelector at = AxisSelector::NthFromLast{k};
    const AxisPosition pos = resolve_axis_position(at, p.in_slice_shape.axes.span());
    check(pos.found, "frame axis exists");
    if (p.in_slice_shape.axes[pos.position].size == *f) break;
    p.in_slice_shape.split_axis(at, *f);
  }
  // Stride 0 makes a tiling axis read the same elements again, so tiling repeats windows without
  // needing a longer row.
  for (std::uint64_t t : feed.tilings) p.in_slice_shape.axes.push_back(AxisTagSizeStride{AxisTag(), t, 0});
  p.tail_shape_alignment = mac_width_in_elements(feed.element_type);
  return p;
}

BufferShape output_shape(const FeedBuffer& feed) { return output_projection(feed).to_buffer_shape(); }

void gather_shifted_windows(std::uint64_t width, std::uint64_t shift_axis,
                            std::span<const InitialOperation> operations, std::uint64_t lane_count,
                            const Projection& base_shape, std::uint64_t base_start, std::uint64_t window_length,
                            std::span<const std::byte> source, std::span<std::byte> output,
                            std::span<const std::uint64_t> output_sizes) {
  check_index(shift_axis, output_sizes.size());
  const std::uint64_t lanes = output_sizes[shift_axis];
  // Without operations the shift axis has to be empty, which also keeps the modulo below from
  // dividing by zero.
  if (lanes != (operations.empty() ? 0 : lane_count))
    panic(fmt::format("{} lanes paired with {} operations", lanes, operations.empty() ? 0 : lane_count));
  // Dense row-major strides of the output, in elements.
  std::vector<std::uint64_t> strides(output_sizes.size(), 1);
  // Sizes {2, 3, 4} give strides {12, 4, 1}.
  for (std::size_t k = output_sizes.size(); k-- > 1;) strides[k - 1] = strides[k] * output_sizes[k];
  for (std::uint64_t i = 0; i < lanes; ++i) {
    const InitialOperation& op = operations[i % operations.size()];
    Projection lane = base_shape;
    lane.slice_axis(shift_axis, i, i + 1);
    std::uint64_t start = base_start;
    // With base_start 8, ZeroPadLeft 3 starts the window at 5 and Slice 2 starts it at 10.
    if (const auto* pad = op.get_if<InitialOperation::ZeroPadLeft>())
      start -= pad->amount;  // wraps below 0; the window check stops it
    else
      start += op.get_if<InitialOperation::Slice>()->offset;
    check(!lane.axes.empty(), "the base shape has axes");
    lane.slice_axis(lane.axes.size() - 1, start, start + window_length);
    check(source.size() % width == 0, "source holds whole elements");
    const std::uint64_t length = source.size() / width;
    halcops::OffsetSequence offsets = lane.offsets();
    std::vector<std::uint64_t> index(output_sizes.size(), 0);
    index[shift_axis] = i;
    std::uint64_t remaining = 1;
    for (std::size_t k = 0; k < output_sizes.size(); ++k)
      if (k != shift_axis) remaining *= output_sizes[k];
    for (std::uint64_t e = 0; e < remaining; ++e) {
      const auto o = offsets.next();
      if (!o) panic("the window's offsets ended before the lane's elements");
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < index.size(); ++k) at += index[k] * strides[k];
      const auto signed_offset = static_cast<std::int64_t>(*o);
      if (signed_offset >= 0 && *o < length) std::memcpy(&output[at * width], &source[*o * width], width);
      // Counts up like an odometer, innermost axis first, passing over the shift axis because it
      // stays at i for the whole lane.
      for (std::size_t k = index.size(); k-- > 0;) {
        if (k == shift_axis) continue;
        if (++index[k] < output_sizes[k]) break;
        index[k] = 0;
      }
    }
    if (offsets.next()) panic("the lane's elements ended before the window's offsets");
  }
}

}  // namespace halcyte
