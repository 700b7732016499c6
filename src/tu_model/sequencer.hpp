#pragma once
// The address sequencer every fetch and register-file stage embeds, and the
// element widths those stages share. Inner routines take the widths and the
// architecture as parameters; the entries without them read
// `global_config()`.
//
// Broken invariants of a compiled program (a zero alignment, a selector that
// names no axis, an element type a width table lacks) panic with the texts
// given per function; a source shape of the wrong kind is a TuModelError.
// Plain functions over plain values: safe from any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

// The in-slice and tail axes of a projection, copies in projection order.
struct ProjectionSplit {
  StridedAxes in_slice;
  StridedAxes tail;
};

// Two rules. `contiguous_tail` false (first generation, or no explicit fetch
// size): a partition by stride, an axis whose stride is a multiple of
// `alignment` is in-slice. `contiguous_tail` true: the tail is the innermost
// run of axes that continue each other without a gap and whose strides are
// not multiples of `alignment`; an innermost stride other than 1 leaves the
// tail empty. Sizes 4, 2, 4 with strides 8, 4, 1 split 1 + 2 at alignment 8
// and 0 + 3 at 16. Alignment 0 panics (remainder by zero) when an axis is
// tested.
ProjectionSplit split_projection_axes(std::span<const AxisTagSizeStride> axes, std::uint64_t alignment,
                                      bool contiguous_tail);
// The rule the configuration and `custom_fetch_size` choose.
ProjectionSplit split_projection_axes(const Sequencer& sequencer, ArchitectureKind architecture);
ProjectionSplit split_projection_axes(const Sequencer& sequencer);

// A stage record's shape as a buffer shape; TuModelError "<what> <shape>
// should be a buffer shape" for any other kind.
const BufferShape& stage_buffer_shape(const TensorShape& shape, std::string_view what);
// The source shape as a buffer shape ("sequencer source shape ...").
const BufferShape& sequencer_source_shape(const Sequencer& sequencer);

// The stream's shape: the source's partitioning axes, the split's in-slice and
// tail axes (strides dropped), alignment `target_tail_shape_alignment`.
// Panics "called `Result::unwrap()` on an `Err` value: ..." when the
// partitioning does not cover the configured slices.
BufferShape target_shape(const Sequencer& sequencer);

// The projection in bytes with the tail collapsed into one innermost run,
// keeping the `preserved` axes that lie in the tail apart. Panics when a
// preserved selector names no axis, or when one lies in an empty tail.
Projection byte_projection(const Sequencer& sequencer, std::vector<AxisSelector> preserved,
                           ArchitectureKind architecture);
Projection byte_projection(const Sequencer& sequencer, std::vector<AxisSelector> preserved);

// (found, position) of the first of `tags` equal to `tag` (the equality of a
// `Tag` selector); not found gives the number of tags.
AxisPosition find_axis_label(const AxisTag& tag, std::span<const AxisTag* const> tags);

// The second generation's shift range of an element type, as (lower, upper):
// 8-bit kinds (-7, 8), Int4 (-15, 16), Bfloat16 (-3, 4), DoubleInt4 the 4-bit
// range halved, (-7, 8). Another type panics "internal error: entered
// unreachable code"; a first-generation configuration panics in its range
// accessor.
std::pair<std::int64_t, std::int64_t> element_shift_range(const ElementType& type, const Config& config);
std::pair<std::int64_t, std::int64_t> element_shift_range(const ElementType& type);

// Elements of `type` in `width` bytes as the MAC row and shift register count
// them: Int8, the 8-bit floats and DoubleInt4 one per byte, Bfloat16 half,
// Int4 twice. Another type panics "internal error: entered unreachable code".
std::uint64_t elements_in_mac_bytes(const ElementType& type, std::uint64_t width);
std::uint64_t mac_width_in_elements(const ElementType& type, const Config& config);
std::uint64_t mac_width_in_elements(const ElementType& type);
std::uint64_t shift_register_width_in_elements(const ElementType& type, const Config& config);
std::uint64_t shift_register_width_in_elements(const ElementType& type);

}  // namespace halcyte
