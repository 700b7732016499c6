/*
 * Computes the shape and the contents of the windows cut from the fetched rows after these are
 * padded, trimmed and, if requested, transposed. The shape comes from one projection whose row
 * length is the larger of two extents: the row left by the initial operations and the reach of the
 * sliding window. The tensor path builds that projection first, prepares the rows, then passes
 * both to feed_windows with the same row length, so the two computations of it have to stay equal.
 */
#include "tu_model/ostraval/feed_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/feed_windows.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

std::uint64_t shift_register_length(const FeedBuffer& feed) {
  const BufferShape& input = stage_buffer_shape(feed.input_shape, "feed buffer input shape");
  check(input.last_tail_axis() != nullptr, "the input has a tail axis");
  check(!feed.operations.empty(), "!operations.is_empty()");
  // Each operation is measured from this same aligned tail volume, not from the result of the
  // operation before it.
  const std::uint64_t t = input.aligned_tail_volume();
  if (global_config().architecture_kind().is_tavrin_like())
    return length_after(feed.operations.front(), t, feed.element_type);
  std::uint64_t longest = 0;
  for (const auto& op : feed.operations) longest = std::max(longest, length_after(op, t, feed.element_type));
  return longest;
}

ProjectionShape output_projection(const FeedBuffer& feed) {
  const BufferShape& shape = stage_buffer_shape(feed.input_shape, "feed buffer input shape");
  check(!shape.tail_shape.axes().empty(), "the input has a tail axis");
  // The row has to hold a full window too: a window reaching 40 elements over a register row of 32
  // gives s = 40. calculate repeats this maximum as need.
  const std::uint64_t s = std::max(windowed_extent(feed.sliding), shift_register_length(feed));
  return windowed_projection(shape, s, feed.sliding, feed.tilings, feed.element_type);
}

BufferShape output_shape(const FeedBuffer& feed) { return output_projection(feed).to_buffer_shape(); }

namespace {

// Transpose group of an element type's half MAC rows.
std::uint64_t transpose_group(const ElementType& type) {
  switch (type.kind()) {
    case ElementKind::Int8:
    case ElementKind::Bfloat16: return 2;
    case ElementKind::Int4:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::DoubleInt4: return 4;
    default: panic("internal error: entered unreachable code");
  }
}

// Each half MAC row of X = (w / g) / 2 groups of g elements becomes g groups
// of X: split the tail axis into (n / X / g, g, X), swap the last two.
void transpose_half_rows(Tensor& t, const ElementType& type) {
  const std::uint64_t g = transpose_group(type);
  const std::uint64_t x = mac_width_in_elements(type) / g / 2;
  const BufferShape before = *t.shape.get_if<BufferShape>();
  BufferShape split = before;
  const std::uint64_t last = split.tail_shape.ndim() - 1;
  // With g = 2 and X = 4, the run 0 1 2 3 4 5 6 7 is viewed as 2 rows of 4 and comes out as 0 4 1
  // 5 2 6 3 7. The second split uses index last again because the first leaves the quotient there,
  // with X behind it.
  split.tail_shape.split(last, x);
  split.tail_shape.split(last, g);
  t.reshape(split);
  std::vector<std::uint64_t> perm(split.ndim());
  for (std::size_t k = 0; k < perm.size(); ++k) perm[k] = k;
  std::swap(perm[perm.size() - 1], perm[perm.size() - 2]);
  t.permute(perm);
  // Puts the incoming shape back over the reordered elements, so the caller sees the same axes.
  t.reshape(before);
}

}  // namespace

Tensor calculate(const FeedBuffer& feed, const Buffer& input) {
  const Config& config = global_config();
  const ProjectionShape p = output_projection(feed);
  const BufferShape& in_shape = stage_buffer_shape(feed.input_shape, "feed buffer input shape");
  const ElementType& type = feed.element_type;
  Tensor t = Tensor::with_buffer(in_shape, type, input).decode_int4();
  const AxisIndex a = AxisIndex::from_usize(in_shape.ndim() - 1);
  check(feed.num_channels != 0, "num_channels != 0");
  t.pad_axis({a, mul_or_panic(type.elements_in_bytes(config.fetch_network_width), feed.num_channels)}, true);
  const std::uint64_t width = shift_register_width_in_elements(type);
  // Shorter rows keep their length. Trimming before the transpose means that only elements the
  // register holds are rearranged.
  if (last_axis_size(t) > width) t.slice({SliceSpec{a, 0, width, 1}});
  if (feed.input_transpose) transpose_half_rows(t, type);

  const std::uint64_t need = std::max(shift_register_length(feed), windowed_extent(feed.sliding));
  // The range's lower bound is expected to be zero or negative: a range starting at -8 gives left
  // = 8.
  const std::uint64_t left =
      config.architecture_kind().is_ostraval() ? static_cast<std::uint64_t>(-element_shift_range(type).first) : 0;
  const std::uint64_t n_part = p.partitioning_shape.axes.size();
  // An explicit dimension counts from behind the partitioning axes. Otherwise 7 axes with one
  // tiling and one frame size give 7 - 1 - 1 - 2 = 3.
  const std::uint64_t shift_axis =
      (feed.initial_shift_dim ? n_part + feed.initial_shift_dim->initial_shift_dim
                              : p.ndim() - feed.tilings.size() - feed.sliding.frame_sizes.size() - 2) %
      256;
  return feed_windows(std::move(t), p,
                      FeedRows{feed.operations, type, in_shape.tail_shape_alignment, need, left, shift_axis});
}

}  // namespace halcyte
