#pragma once
// Internal to the fetch sequencer's files.

#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

// The conversion between a fetched and a target element type: 0 for the
// same variant, 1 DoubleInt4 -> Int32, 2 Int8/Bool -> Int32, 3 Int16 ->
// Int32, 4 Float8e4m3, 5 Float8e5m2, 6 Bfloat16, 7 Float16 -> Float32, 8
// Float32 -> Bfloat16. Throws "fetch conversion not supported in tavrin" on a
// first-generation configuration, "unsupported fetch type conversion" for
// any other pair.
int fetch_conversion_kind(const ElementType& fetched, const ElementType& target);

// Innermost in-slice axes (split where needed) join the tail until it holds
// whole words of w elements; the alignment becomes w. Throws
// TensorShapeError "can't perform split_tail_by_word".
void split_tail_by_word(BufferShape& shape, std::uint64_t w);

}  // namespace halcyte
