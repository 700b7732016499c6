#pragma once
// Decoding of a kernel read's elements into the accumulator type: floats of
// every width become 32-bit floats in a new buffer (Float32 keeps its own),
// in buffer order, the shape untouched.
//
// Stops: an element type that is no float, and a 16-bit buffer of odd size.

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Bfloat16 subnormals become signed zeros and NaNs the quiet NaN, as the
// NPU converts them. The tensor takes `target` as its element type.
void decode_to_f32(Tensor& tensor, const ElementType& target);

}  // namespace halcyte
