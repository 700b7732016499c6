#pragma once
// Small axis and element routines the tensor-unit stages share: runs of axes
// merged between kept axes, axis lookup and insertion by selector, tag
// filters, and the fetch sequencer's key expansion and dequantization.
// Broken invariants panic with the texts given per function; nothing throws.

#include <cstdint>
#include <span>
#include <vector>

#include "base/small_types.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_tagged.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Drops the unit axes of every run between the axes the selectors name (and
// before the first, after the last) and, with `merge`, merges contiguous
// neighbours inside each run; the named axes stay as they are. A selector
// that names nothing adds no boundary. Runs are handled from the innermost
// out: named positions 1 and 3 of five axes merge [4, 5), [2, 3), [0, 1).
void merge_untagged_runs(Projection& shape, bool merge, std::span<const AxisSelector> selectors);

// The axis the selector names. Panics with the unwrap text when it names none
// and with the index-out-of-bounds text for `End`.
const AxisTagSizeStride& axis_at(const Projection& shape, const AxisSelector& selector);

// The axis the selector names, or null when it names none (`End` included).
const AxisTagSizeStride* find_axis(std::span<const AxisTagSizeStride> axes, const AxisSelector& selector);

// Inserts {Label `label`, size, stride 0} where the selector points, or after
// the last axis when it names none; the offset stays. Returns `shape`.
Projection& insert_labeled_axis(Projection& shape, const AxisSelector& selector, std::uint64_t size,
                                std::string_view label);

// Removes the selectors that are the tag `Label` "interleave" exactly.
void remove_interleave_tags(std::vector<AxisSelector>& selectors);

// Removes every axis whose tag equals one of `tags`.
void remove_axes_with_tags(TaggedAxes& axes, std::span<const AxisTag> tags);

// A range of the axis that carries `tag`.
struct TaggedRange {
  AxisTag tag;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// Slices `tensor` range by range (step 1), each range's axis being the
// position of the first axis of `shape` tagged like it, looked up when the
// range is reached. A tag `shape` lacks panics with the unwrap text; the
// tensor's slicing errors end the operation, the tensor in the state the
// slicing left it.
void slice_by_tagged_ranges(Tensor& tensor, std::span<const TaggedRange> ranges, const BufferShape& shape);

// The axes from the first whose stride is not a multiple of `divisor` (signed
// remainder) to the end. Divisor 0 panics (remainder by zero), the stride
// -2^63 with divisor -1 panics "attempt to calculate the remainder with
// overflow".
std::span<const AxisTagSizeStride> first_misaligned_stride_axes(std::span<const AxisTagSizeStride> axes,
                                                                std::int64_t divisor);

// `initial` times the sizes of the axes from position n on.
std::uint64_t axes_volume_from(std::span<const AxisTagSizeStride> axes, std::uint64_t n, std::uint64_t initial);

// The count of outer axes left when the innermost run whose sizes multiply
// to `width` is taken off; none when no run does.
std::optional<std::uint64_t> mac_row_split(std::span<const AxisTagSizeStride> axes, std::uint64_t width);

// The first n axes, or those after the first n, as (tag, size).
TaggedShape strided_axes_to_tag_sizes_take(std::span<const AxisTagSizeStride> axes, std::uint64_t n);
TaggedShape strided_axes_to_tag_sizes_skip(std::span<const AxisTagSizeStride> axes, std::uint64_t n);

// For each key (one byte, or two little-endian bytes with `key_bytes` 2) the
// `value_size` table bytes from key * value_size. A key past the table panics
// with the index-out-of-bounds text.
std::vector<std::uint8_t> table_lookup_expand(std::span<const std::uint8_t> keys, std::uint64_t key_bytes,
                                              std::span<const std::uint8_t> table, std::uint64_t value_size);

// values[i] widened to 32 bits minus zero_points[((start + i) / group) mod 2].
// One template for i8, i4 (one sign-extended value per byte) and i16. Group 0
// panics "attempt to divide by zero"; a zero point past the list panics with
// the index-out-of-bounds text.
template <typename T>
std::vector<std::int32_t> dequantize_fetched(std::span<const T> values, std::uint64_t start, std::uint64_t group,
                                             std::span<const std::int32_t> zero_points);

}  // namespace halcyte
