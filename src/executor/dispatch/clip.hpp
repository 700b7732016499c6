#pragma once
// The execution entry's clipping of a result to its operator's range,
// computed in the result's element type.
//
// The values are those of requantizing the result from its type to itself
// with the range (requantize, ops/quantize/requantize.hpp), which stays the
// reference and the path of every case not listed here. Float32, Bfloat16,
// Float16 and Float64 compare each element with the range's bounds rounded
// into the type, put the bound's own conversion in place of one outside,
// and give every other element the reference's way back from 64 bits (which
// quietens f32 NaNs, flushes bf16 subnormals, makes 16-bit NaNs canonical).
// Per-tensor Uint8 and Int8 map each code through a table of the 256 codes,
// made by the reference itself. Where nothing would change (a Float32 or
// Float64 range that is unbounded or reaches past every value of the type,
// a table that maps every code to itself) the buffer is returned as it is,
// without a pass: a signalling f32 NaN then keeps its bits.
//
// Thread-safety: no state; the pass may run on the data-parallel pool.

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// `tensor`'s buffer (sized for its shape) with every value limited to [min,
// max]; min <= max and neither is NaN (check_clipping). The buffer is
// written in place when nothing else holds it. Errors and stops are those of
// the reference on the same tensor.
Buffer clip_in_element_type(Tensor tensor, double min, double max);

}  // namespace halcyte
