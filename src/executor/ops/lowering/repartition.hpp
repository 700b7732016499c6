#pragma once
// What the repartition kinds do past their tensors: on the second
// generation the input is repeated along every axis only its output has,
// whole, one axis after another, before the part both layouts share is cut
// out of it.
//
// Thread-safety: stateless.

#include <cstdint>
#include <vector>

#include "npu_ir_common/shape.hpp"

namespace halcyte {

// The elements the input holds after each repetition, in the order they are
// made (each the one before times the output's axis), saturating; none when
// nothing is repeated (the first generation, two lowered activations, an
// axis without a label or a shape without a buffer layout: the arm's own
// errors). Never throws.
std::vector<std::uint64_t> repeated_elements(const TensorShape& input, const TensorShape& output,
                                             bool second_generation);

}  // namespace halcyte
