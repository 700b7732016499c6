#pragma once
// The second generation's tensor register-file sequencer: reads the tensor
// register file in the order the dot-product engine's MAC rows consume it.
// The common path returns a view sharing the register file's memory; only
// 4-bit contents are rewritten (unpacked for `decode_int4`, else gathered
// into the output layout and packed again). Entries read `global_config()`.
//
// Errors: TuModelError "invalid output tail shape", the partitioning error
// with the shape as context, "out of range integral type conversion
// attempted" for a negative offset, and the tensor's validation error.
// Unsupported element types panic "internal error: entered unreachable
// code"; other broken invariants panic. The record and the register file are
// never changed.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

ElementType output_element_type(const TensorRegisterFileSequencer& sequencer);
// The sequencer's projection; for a decoded DoubleInt4 file every value an
// element (strides and offset doubled, an innermost "type" axis of 2).
Projection output_projection(const TensorRegisterFileSequencer& sequencer);
// The count of outer projection axes left when the shortest innermost run
// whose sizes multiply to the MAC width (in output elements) forms the tail.
std::uint64_t num_in_slice_axes(const TensorRegisterFileSequencer& sequencer);
BufferShape output_shape(const TensorRegisterFileSequencer& sequencer);
// Row-major strides over the slices: the innermost partitioning axis steps by
// `per_slice` elements.
std::vector<std::int64_t> partition_strides(const BufferShape& shape, std::uint64_t per_slice);

Tensor calculate(const TensorRegisterFileSequencer& sequencer, const Buffer& register_file);
// The gather path of a packed Int4 file over `projection` (the output
// projection with its MAC-row axis).
Tensor calculate_int4(const TensorRegisterFileSequencer& sequencer, const Projection& projection,
                      const Buffer& register_file);

}  // namespace halcyte
