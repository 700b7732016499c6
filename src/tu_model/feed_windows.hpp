#pragma once
// The windowed layout and the row copy both generations' feed buffers are
// built on: the row length after an initial operation, the sliding window
// and tilings as one projection, and the copy of every row's windows.
//
// Broken invariants of the program data (a slice offset past the row, an
// input without a tail axis, windows outside their row, lane or element
// counts that differ) panic.

#include <cstdint>
#include <span>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The row length after one initial operation: `Slice` drops `offset`
// elements, `ZeroPadLeft` adds `amount` up to the shift-register width.
std::uint64_t length_after(const InitialOperation& operation, std::uint64_t length, const ElementType& type);

// window_size + (frames - 1) * step, frames the product of `frame_sizes`.
std::uint64_t windowed_extent(const Sliding& sliding);

// The windowed layout of both generations: the innermost tail axis of
// `shape` set to `span`, laid out densely, slid by the window, stepped and
// cut to the frames, its position axis moved into the slice and split into
// the frame grid, one stride-0 axis per tiling, aligned to the MAC width.
ProjectionShape windowed_projection(BufferShape shape, std::uint64_t span, const Sliding& sliding,
                                    std::span<const std::uint64_t> tilings, const ElementType& type);

// The size of the innermost tail axis of a buffer-shaped tensor; a tensor
// without one panics.
std::uint64_t last_axis_size(const Tensor& t);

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

}  // namespace halcyte
