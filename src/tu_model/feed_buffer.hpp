#pragma once
// The second generation's feed buffer: the shift register through which the
// fetched rows pass (initial operations), the sliding window over a row and
// the tilings, expressed as one projection whose strides address a virtual
// padded input. Entries read `global_config()`.
//
// Broken invariants of the program data (no operations, a zero window or
// step, a slice offset past the row, a window wider than the row, an input
// without a tail axis) panic; unsupported element types panic "internal
// error: entered unreachable code".

#include <cstdint>
#include <span>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

// The row length after one initial operation: `Slice` drops `offset`
// elements, `ZeroPadLeft` adds `amount` up to the shift-register width.
std::uint64_t length_after(const InitialOperation& operation, std::uint64_t length, const ElementType& type);

// The row length after the initial operations: the first one's on a
// first-generation-like configuration, the longest of all otherwise.
std::uint64_t shift_register_length(const FeedBuffer& feed);

// window_size + (frames - 1) * step, frames the product of `frame_sizes`.
std::uint64_t windowed_extent(const Sliding& sliding);

ProjectionShape output_projection(const FeedBuffer& feed);
// The windowed layout of both generations: the innermost tail axis of
// `shape` set to `span`, laid out densely, slid by the window, stepped and
// cut to the frames, its position axis moved into the slice and split into
// the frame grid, one stride-0 axis per tiling, aligned to the MAC width.
ProjectionShape windowed_projection(BufferShape shape, std::uint64_t span, const Sliding& sliding,
                                    std::span<const std::uint64_t> tilings, const ElementType& type);

// The row copy both generations end with, on the fed rows `t` (padded and
// cut to the shift register): each row padded by `left` zero points in front
// and after it to `need` plus the largest slice offset, then to
// `tail_alignment`; row q of axis `shift_axis` of `p` reads its window
// through operation q mod their number, starting at `left` - amount or
// `left` + offset.
struct FeedRows {
  std::span<const InitialOperation> operations;
  const ElementType& type;
  std::uint64_t tail_alignment = 0;
  std::uint64_t need = 0;
  std::uint64_t left = 0;
  std::uint64_t shift_axis = 0;
};
Tensor feed_windows(Tensor t, const ProjectionShape& p, const FeedRows& rows);

// The feed buffers' row copy, once for every element width: lane i of
// `output` (sizes `output_sizes`, element strides `output_strides`, elements
// of `width` bytes)
// along `shift_axis` takes the window [start, start + window_length) of the
// last axis of `base_shape` with its shift axis fixed at i; start is
// base_start - amount (ZeroPadLeft) or base_start + offset (Slice) of
// operation i mod their number. A source offset outside the source leaves
// its element as it was. Lane or element counts that differ, and windows
// outside the axis, panic.
void gather_shifted_windows(std::uint64_t width, std::uint64_t shift_axis, std::span<const InitialOperation> operations,
                            std::uint64_t lane_count, const Projection& base_shape, std::uint64_t base_start,
                            std::uint64_t window_length, std::span<const std::byte> source, std::span<std::byte> output,
                            std::span<const std::uint64_t> output_sizes, std::span<const std::uint64_t> output_strides);

// The windows of every fetched row in the output shape's dense layout.
// Throws the errors of the tensor steps (padding, slicing, reshaping);
// `Int4` moves through its decoded form.
Tensor calculate(const FeedBuffer& feed, const Buffer& input);
BufferShape output_shape(const FeedBuffer& feed);

}  // namespace halcyte
