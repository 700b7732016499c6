#pragma once
// Halo rows and row masks of partitioned layouts (lowered activations and
// projections), and the tag lookup of the trim.

#include <cstdint>
#include <optional>
#include <span>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Grows the slice outermost axis by `top` and `bottom` rows and fills them
// with the neighbouring slices' boundary rows (the pad value past the first
// and last slice). Nothing happens when both are 0.
void low_level_pad(Tensor& tensor, std::uint64_t top, std::uint64_t bottom);
// Sets `size` rows, counted across the slices from `offset`, to the fill
// value; gives the tensor's buffer.
Buffer low_level_mask(Tensor tensor, std::uint64_t offset, std::uint64_t size);
// The first entry whose tag equals `tag` (strides compared).
std::optional<std::uint64_t> position_of_axis_tag(std::span<const AxisTagSize> axes, const AxisTag& tag);

}  // namespace halcyte
