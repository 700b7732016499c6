#pragma once
// Decoding of a kernel read's elements into the accumulator type: floats of
// every width become 32-bit floats in a new buffer (Float32 keeps its own),
// in buffer order, the shape untouched; quantized integers and booleans
// become 32-bit integers with their channel's zero point taken off, in a
// dense strided layout that keeps axes broadcast in both the data and the
// parameters broadcast (stride 0, computed once).
//
// Errors: the typed-view and quantization-view errors, the Int8 range of
// Bool, the final validation. Stops: an element type of the other family,
// DoubleInt4 ("not implemented"), a 16-bit buffer of odd size, Bool without
// quantization, and a decoded value outside 32 bits.

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Bfloat16 subnormals become signed zeros and NaNs the quiet NaN, as the
// NPU converts them. The tensor takes `target` as its element type.
void decode_to_f32(Tensor& tensor, const ElementType& target);
// Int4 is unpacked first (on an error the tensor is unchanged); Bool reads
// as Int8 of scale 1 and zero point 0.
void decode_to_i32(Tensor& tensor, const ElementType& target);

// The axis (tag, size, stride 0) before the axis at `position`, or after the
// last one when `position` is not below the number of axes.
void insert_broadcast_axis(StridedShape& shape, std::uint64_t position, std::uint64_t size, AxisTag tag);

}  // namespace halcyte
