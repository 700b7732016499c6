#pragma once
// Stages of the first generation's tensor unit built beside the second
// generation's: fetch and TRF sequencers, feed buffer, fetch network,
// register-file load, dot-product engine, global adder tree, transpose
// engine and commit unit. Entries read `global_config()`.
//
// Errors: TuModelError with the texts given per function, and the tensor
// library's errors. Stops: the invariants of the program data named per
// function. Plain functions: safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nd/dims.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The input's slices rearranged into the sequencer's target layout, byte by
// byte along the projection; then, under LastAxisPad, the padded axis's
// first position loses its `pad_count` leading lanes and its last two
// positions the lanes past the valid count v (second last: min(max(v - w, 0),
// w), w the SRAM access width), counted over the whole buffer. Throws
// "invalid last axis <tag>" and "out of range integral type conversion
// attempted" for a negative offset. Stops: buffers that do not split into
// slices of the shapes' sizes, walks of different lengths, offsets past a
// slice, 4-bit types, a padded axis or innermost axis of size 0.
Tensor calculate_tavrin(const tavrin::FetchSequencer& fetch, const Buffer& input);

// Projection axes outside one MAC row: the innermost axes whose sizes
// multiply to the MAC width form the row. Throws "invalid output tail shape"
// when no innermost run does.
std::uint64_t num_in_slice_axes(const tavrin::TensorRegisterFileSequencer& trf);

namespace tavrin {
// The sequenced filter's layout: the source's partitioning axes, the
// projection axes outside one MAC row (and "mac_rows" when there are several
// rows) in the slice, the MAC row's axes as the tail, aligned to the MAC
// width. Throws "invalid output tail shape" when no innermost run of axes
// fills the MAC width exactly, and the partitioning error with the shape as
// context.
BufferShape output_shape(const TensorRegisterFileSequencer& sequencer);
}  // namespace tavrin

// The filter in MAC-row order, always labelled Int8 (zero point 0, scale 1):
// per slice, the projection with a row axis (size `mac_rows`, stride one
// row of the file in the sequencer's elements) inserted before the MAC row,
// copied byte by byte into the output shape's layout. Throws the output
// shape's errors and "out of range integral type conversion attempted" for a
// row stride past the signed range or a negative offset. Stops: `mac_rows`
// 0, buffers that do not split into the slices, walks of different lengths,
// offsets past a slice.
Tensor calculate_tavrin(const tavrin::TensorRegisterFileSequencer& trf, const Buffer& register_file);
// Strides that read the elements of a view (sizes `from`, strides
// `strides`) in the same row-major order under the sizes `to` of the same
// nonzero count, without moving them; none when an axis of `to` would span
// axes of `from` that are not laid out one inside the other.
std::optional<nd::Strides> restride_walk(const nd::Shape& from, const nd::Strides& strides, const nd::Shape& to);

// The same filter for the dot-product engine, read where it lies when it
// can be: `in_place` and, over the register file, the sizes and byte strides
// [slices, the walk's axes with the row axis], whose row-major order is the
// output's; otherwise the copied output in `buffer`. Throws and stops as
// calculate_tavrin.
struct TavrinFilter {
  Buffer buffer;
  bool in_place = false;
  nd::Shape sizes;
  nd::Strides strides;
  std::uint64_t offset = 0;
};
TavrinFilter filter_tavrin(const tavrin::TensorRegisterFileSequencer& trf, const Buffer& register_file);

// Elements a row offers after the first initial operation: the aligned tail
// volume less a Slice offset, or plus a ZeroPadLeft amount up to the shift
// register. Stops: no operations, an offset past the row.
std::uint64_t fed_width(const tavrin::FeedBuffer& feed);
// The fed layout: the innermost tail axis widened to the span (the larger of
// the windowed extent and the fed width), slid, stepped and cut to the
// frames, the positions moved into the slice and split into the frame grid,
// one stride-0 axis per tiling, aligned to the MAC width.
ProjectionShape output_shape(const tavrin::FeedBuffer& feed);
// Rows padded with the lowest value to the fetch network width and cut to
// the shift register, then padded with zero points for the windows; row q
// of the output reads its window through operation q mod their number. A
// ZeroPadLeft row is shifted right by its amount, zero points in front.
// Throws the tensor steps' errors. Stops: no operations, an offset past the
// row, more than 255 tilings or frames, a window outside its row.
Tensor calculate_tavrin(const tavrin::FeedBuffer& feed, const Buffer& fed);

// In-slice positions the head contraction reduces: Add's list, Max the
// innermost in-slice axis (panics without one), None nothing.
std::vector<std::uint64_t> head_contraction_axes(const tavrin::DotProductEngine& engine);
// The input shape with a "mac_rows" axis inside the in-slice axes when
// mac_rows is 2 or more.
BufferShape filter_shape(const tavrin::DotProductEngine& engine);
// The filter's in-slice axes without the head's (last listed first), the
// tail without the contracted axes, aligned to the MAC width shifted right
// by the trailing zero bits of the contracted volume, rounded up to the adder
// tree's data width. Stops: a head position past the in-slice axes, a data
// width of 0, a partitioning that misses the slices.
BufferShape output_shape(const tavrin::DotProductEngine& engine);
// Both operands read as signed bytes less their zero points, the fed input
// shared by the MAC rows; products wrap in 32 bits, summed (or, for a Max
// head, combined by maximum) along the head positions and summed along
// `num_axes` innermost axes for either tail mode. An Int32 tensor in the
// output shape. Throws TuModelError for an operand layout beyond its buffer
// and the output's error when the result has another number of axes. Stops:
// a head position past the in-slice axes, a Max head over an empty axis.
Tensor calculate_tavrin(const tavrin::DotProductEngine& engine, const Buffer& input, const Buffer& filter);
// The same on a filter from filter_tavrin. Sum heads contract the operands
// in place (broadcast axes unread); a Max head, or a walk that does not
// reshape into the filter shape, goes through the copied filter.
Tensor calculate_tavrin(const tavrin::DotProductEngine& engine, const Buffer& input, const TavrinFilter& filter);

// The first generation's global adder tree output: the partitioning axes
// without the last `num_contraction_axes`, then the promoted in-slice axes in
// list order; those leave the in-slice axes. A promoted position past the
// in-slice axes panics with the index-out-of-bounds text.
BufferShape output_shape_tavrin(const tavrin::GlobalAdderTree& tree);

// Slices grouped by the innermost `num_contraction_axes` partitioning axes
// and combined (32-bit wrapping sum or signed maximum); the promoted in-slice
// axes padded with -2147483648 to powers of two and moved after the
// remaining partitioning axes. Throws "unsupported contraction <mode> for
// element type <type>" for a type other than Int32, and a shape error when
// the sums do not fit the layout. Stops: a group of 0 slices, volumes that
// the group does not divide, a buffer shorter than the slices read or not a
// whole number of 32-bit values.
Tensor calculate_tavrin(const tavrin::GlobalAdderTree& tree, const Buffer& input);

// Disabled: the input under input_shape. Enabled: the innermost axis cropped
// to the output's last in-slice size, a per-axis quantization axis moved from
// the second-last to the last axis, stored again with the output's tail
// alignment; the input's axes stay. Throws "sliced size must be smaller or
// equal to original size". Stops: an output shape without in-slice axes.
Tensor calculate_tavrin(const tavrin::TransposeEngine& engine, const Buffer& input);

std::string debug_text(const tavrin::TransposeEngine& engine);

// The input's slice-memory layout with the broadcast applied (Inner/Outer:
// copies of the last/first n partitioning axes join the in-slice axes and
// the originals lose their tag and get stride 0; Transpose: the partitioning
// axes rotated right by n), aligned to the elements of one flit. Stops: a
// count past the partitioning axes.
ProjectionShape output_shape_tavrin(const tavrin::FetchNetwork& network);
// Every element of that layout read from the input through its strides,
// stored under its buffer shape. Throws "fetch network reads past its input"
// for a read outside the input. Stops: 4-bit element types.
Tensor calculate_tavrin(const tavrin::FetchNetwork& network, const Buffer& input);

// Elements [start, start + count) of every slice's fetched stream (the
// fetch network's output, flit padding as zeros) written row by row into
// `destination`, one row of `count` per slice, read from `source` (the
// network's input) through the projection `fetched`. Throws "fetch network
// reads past its input" for a read outside the source. Stops: a range past
// the slice, a destination of another size. T: one unsigned type per width.
template <typename T>
void write_register_file_elements(std::span<T> destination, std::span<const std::byte> source,
                                  const ProjectionShape& fetched, std::uint64_t start, std::uint64_t count);
// Those rows as a tensor of the network's element type: one untagged
// partitioning axis over the network's slices, a tail of `count`. Throws the
// partitioning error (the shape as context) when the slices do not round up
// to the configured count, and the reads' error.
Tensor register_file_tensor_tavrin(const tavrin::FetchNetwork& network, const Buffer& source, std::uint64_t start,
                                   std::uint64_t count);
// The loaded data's packed layout: the input's partitioning axes over one
// untagged tail of the kept flits' elements, aligned to one aligned
// fetch-network width. Stops: a width or period of 0, 4-bit types, a kept
// size or width that holds no whole number of elements, a partitioning that
// misses the slices.
BufferShape output_shape_tavrin(const WriteToRegisterFile& write);
// The network's range [data_offset, data_offset + rf_size) of every slice's
// stream through the flit filter, packed from byte 0 of each slice. Throws
// the network's errors. Stops: byte counts that hold no whole elements, and
// the write stage's stops.
Tensor calculate_tavrin(const tavrin::LoadRegisterFile& load, const Tensor& operand);

// Entry i's extent in the output: its paddings plus the in-slice size of a
// leaf or the product of a merged entry's two sizes. Stops: an index past
// either map or, for a leaf, past the in-slice axes.
std::uint64_t axis_size_tavrin(const tavrin::CommitUnit& unit, std::uint64_t entry);
// The input's partitioning and tail axes around one in-slice axis per entry
// of axis_order, tagged "0", "1", ... (stride 1); the partitioning check's
// error with the shape as context.
BufferShape output_shape_tavrin(const tavrin::CommitUnit& unit);
// The input slice's walk with each in-slice axis restrided to its place in
// the output slice (paddings shift the offset); tail axes keep theirs.
Projection output_strides_tavrin(const tavrin::CommitUnit& unit);
// Copies every element's bytes of each input slice to its place in the
// output slice; positions no element reaches keep their bytes. Throws the
// shape's errors and "out of range integral type conversion attempted" for a
// negative offset. Stops: buffers that do not split into the configured
// slices, walks of different lengths, offsets past a slice, 4-bit types.
void calculate_tavrin(const tavrin::CommitUnit& unit, const Buffer& input, Buffer& output);

}  // namespace halcyte
