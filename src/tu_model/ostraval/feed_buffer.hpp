#pragma once
// The second generation's feed buffer: the shift register through which the
// fetched rows pass (initial operations), the sliding window over a row and
// the tilings, expressed as one projection whose strides address a virtual
// padded input, on the windows of feed_windows.hpp. Entries read
// `global_config()`.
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

// The row length after the initial operations: the first one's on a
// first-generation-like configuration, the longest of all otherwise.
std::uint64_t shift_register_length(const FeedBuffer& feed);

ProjectionShape output_projection(const FeedBuffer& feed);

// The windows of every fetched row in the output shape's dense layout.
// Throws the errors of the tensor steps (padding, slicing, reshaping);
// `Int4` moves through its decoded form.
Tensor calculate(const FeedBuffer& feed, const Buffer& input);
BufferShape output_shape(const FeedBuffer& feed);

}  // namespace halcyte
