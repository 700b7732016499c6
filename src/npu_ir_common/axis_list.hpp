#pragma once
// The axis lists of the tagged and strided shape kinds: up to eight axes
// inside the object, so copying a shape of ordinary rank allocates nothing
// (label texts of up to fifteen characters stay in their strings too).

#include <cstddef>

#include "nd/dims.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/small_vector.hpp"

namespace halcyte {

inline constexpr std::size_t INLINE_SHAPE_AXES = nd::INLINE_AXES;

using TaggedAxes = SmallVector<AxisTagSize, INLINE_SHAPE_AXES>;
using StridedAxes = SmallVector<AxisTagSizeStride, INLINE_SHAPE_AXES>;

}  // namespace halcyte
