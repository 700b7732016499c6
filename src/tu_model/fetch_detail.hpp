#pragma once
// Internal to the fetch sequencer's files.

#include "npu_ir_common/element_type.hpp"

namespace halcyte {

// The conversion between a fetched and a target element type: 0 for the
// same variant, 1 DoubleInt4 -> Int32, 2 Int8/Bool -> Int32, 3 Int16 ->
// Int32, 4 Float8e4m3, 5 Float8e5m2, 6 Bfloat16, 7 Float16 -> Float32, 8
// Float32 -> Bfloat16. Throws "fetch conversion not supported in tavrin" on a
// first-generation configuration, "unsupported fetch type conversion" for
// any other pair.
int fetch_conversion_kind(const ElementType& fetched, const ElementType& target);

}  // namespace halcyte
