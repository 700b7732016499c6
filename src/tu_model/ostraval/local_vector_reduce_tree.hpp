#pragma once
// The second generation's local vector reduce tree: every slice's elements
// folded to one value (padding positions hold the reduction's identity),
// emitted per slice padded to the tail alignment. Entries read
// `global_config()`.

#include <span>

#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// One group of four normalized floats summed by the NPU's grouped adder:
// the grouped sum of the first `width` values. A group other than four
// values or a width above 4 panics with the adder's assertion; width 0
// panics "assertion failed: size != 0".
float sum_group_f32(std::uint64_t width, std::span<const float> group);

// Throws TuModelError "unsupported contraction <mode> for element type
// <type>", and the errors of the valid counts and the output tensor.
Tensor calculate(const LocalVectorReduceTree& tree, const Buffer& input);

}  // namespace halcyte
