#pragma once
// Steps that walk a list of axes and produce a new list, shared by the shape
// operations: stride lists, positional tags, runs of equal tags, dropping
// unit axes, the position of a tag. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nd/dims.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/axis_list.hpp"

namespace halcyte {

// The strides of the axes in order. Panics "Only supports stride >= 0, but
// got -2" at the first negative stride.
nd::Shape non_negative_strides(std::span<const AxisTagSizeStride> axes);

// Row-major strides of the sizes: the last axis 1, each earlier one the
// product of the sizes behind it, wrapping like unsigned 64-bit arithmetic
// (only past an axis of size 0 can it wrap, where no stride is used).
nd::Shape row_major_strides(std::span<const std::uint64_t> sizes);

// Axis i gets the tag `LabelStride` { "first + i", 1 } and size i.
TaggedAxes positional_tags(std::span<const std::uint64_t> sizes, std::uint64_t first);

// Consecutive axes with equal tags (sizes and strides do not matter), one
// run each, in order.
std::vector<std::span<const AxisTagSizeStride>> equal_tag_runs(std::span<const AxisTagSizeStride> axes);

// Copies of the axes of size above 1, and of the unit axes tagged `Label`
// "acc_row" (a `LabelStride` "acc_row" does not save a unit axis).
TaggedAxes drop_unit_axes(std::span<const AxisTagSize> axes);

// The position of the first axis whose tag equals `tag`.
std::optional<std::uint64_t> position_of_tag(std::span<const AxisTagSize> axes, const AxisTag& tag);

}  // namespace halcyte
