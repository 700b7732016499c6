/*
 * Works out the shape a feed buffer produces and builds its data. The fed width and the extent of
 * the sliding windows are merged into one span, which goes both into the projection and into the
 * rows handed on, so the two agree. calculate_tavrin decodes the input, fits its tail axis to the
 * hardware widths and leaves the windowing itself to feed_windows.
 */
#include <algorithm>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/feed_windows.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

const BufferShape& fed_input(const tavrin::FeedBuffer& feed) {
  return stage_buffer_shape(feed.input_shape, "feed buffer input shape");
}

std::uint64_t span_of(const tavrin::FeedBuffer& feed) {
  return std::max(windowed_extent(feed.sliding), fed_width(feed));
}

}  // namespace

std::uint64_t fed_width(const tavrin::FeedBuffer& feed) {
  // The width comes from the first operation alone, and front() on an empty list would be
  // undefined.
  check(!feed.operations.empty(), "!operations.is_empty()");
  return length_after(feed.operations.front(), fed_input(feed).aligned_tail_volume(), feed.element_type);
}

ProjectionShape output_shape(const tavrin::FeedBuffer& feed) {
  return windowed_projection(fed_input(feed), span_of(feed), feed.sliding, feed.tilings, feed.element_type);
}

Tensor calculate_tavrin(const tavrin::FeedBuffer& feed, const Buffer& fed) {
  const Config& config = global_config();
  const ProjectionShape p = output_shape(feed);
  const BufferShape& in_shape = fed_input(feed);
  const ElementType& type = feed.element_type;
  Tensor t = Tensor::with_buffer(in_shape, type, fed).decode_int4();
  const AxisIndex d = AxisIndex::from_usize(in_shape.ndim() - 1);
  t.pad_axis({d, type.elements_in_bytes(config.fetch_network_width)}, true);
  const std::uint64_t width = shift_register_width_in_elements(type);
  const auto* rows = t.shape.get_if<BufferShape>();
  check(rows != nullptr && rows->last_tail_axis() != nullptr, "the input has a tail axis");
  // Only a tail longer than the shift register is cut, to its first `width` elements.
  if (rows->last_tail_axis()->size > width) t.slice({SliceSpec{d, 0, width, 1}});
  // A ZeroPadLeft row is the row shifted right by its amount with zero
  // points in front: every row gets the largest amount of them before it
  // and starts its window that much less the row's own amount earlier.
  std::uint64_t left = 0;
  for (const InitialOperation& op : feed.operations)
    if (const auto* pad = op.get_if<InitialOperation::ZeroPadLeft>()) left = std::max(left, pad->amount);
  const std::uint64_t counts = feed.tilings.size() + feed.sliding.frame_sizes.size();
  check(feed.tilings.size() <= 255 && feed.sliding.frame_sizes.size() <= 255, "tilings and frames fit 8 bits");
  // The row axis stands two places before the tilings and frames: 6 axes with one tiling and one
  // frame give 6 - 2 - 2 = 2. With too few axes the subtraction wraps, so 3 axes give 255, which
  // the check below refuses unless such an axis exists.
  const std::uint64_t row_axis = (p.ndim() - counts - 2) % 256;
  check(p.axis(row_axis) != nullptr, "the output has the row axis");
  return feed_windows(std::move(t), p,
                      FeedRows{feed.operations, type, in_shape.tail_shape_alignment, span_of(feed), left, row_axis});
}

}  // namespace halcyte
