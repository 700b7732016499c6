#pragma once
// Small sequence helpers of the operator arms.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir_common/axis.hpp"

namespace halcyte {

// base[i] ^ exponent[i] by the math library's pow, up to the shorter list.
std::vector<double> pow_elements(std::span<const double> base, std::span<const double> exponent);

// Positions, ascending, of the axes whose tag `target` matches
// (AxisTag::matches).
std::vector<std::uint64_t> axis_tag_positions(const AxisTag& target, std::span<const AxisTagSizeStride> axes);

}  // namespace halcyte
