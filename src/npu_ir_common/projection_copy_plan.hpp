#pragma once
// The plan of an element-by-element copy between a tensor on a projection
// and a plain layout given by tagged axes (Tensor::projection_copy_plan):
// walk the index product and, for each tuple, copy one element between its
// running position in the plain layout and the position the decompositions
// give in the projection's dense layout.

#include <cstdint>
#include <utility>
#include <vector>

#include "npu_utils/align.hpp"

namespace halcyte {

// One target axis spread over the projection's axes with its tag: (size,
// stride) pieces, innermost first.
using AxisDecomposition = std::vector<std::pair<std::uint64_t, std::int64_t>>;

struct ProjectionCopyPlan {
  // Every index tuple of the target axes, row-major.
  MultiProduct product;
  // One per target axis, in target order.
  std::vector<AxisDecomposition> decompositions;
};

}  // namespace halcyte
