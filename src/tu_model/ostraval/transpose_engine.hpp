#pragma once
// The second generation's transpose engine: the tail padding removed, the
// last in-slice axes merged into one (fragment axes joining the tail), the
// tail cropped to the output's trailing in-slice volume, and the stored
// elements re-read under the output shape. Values are not computed on.

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Throws TuModelError for a crop beyond the tail ("sliced size must be
// smaller or equal to original size"), a re-read beyond the stored slice, and
// the tensor validation errors; more target axes than in-slice axes panic.
Tensor calculate(const TransposeEngine& engine, const Buffer& input);

// The type with every per-axis quantization axis rank - 2 (the merged
// in-slice axis) renumbered rank - 1 (the tail axis); the elements do not
// move. Other types are returned as they are.
ElementType quantization_axis_to_last(const ElementType& type, std::uint64_t rank);

}  // namespace halcyte
