#pragma once
// Halo rows and row masks of partitioned layouts (lowered activations and
// projections), and the tag lookup of the trim.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// One element's bytes of a fill value, and its width.
struct FillPattern {
  std::array<std::byte, 8> bytes{};
  std::uint64_t width = 1;
};
// The fill value of new or blanked cells: the first zero point, 0 for the
// float and raw kinds, false for bool.
FillPattern fill_pattern(const ElementType& type);
// `count` elements of the pattern from `dst` on.
void fill_elements(std::byte* dst, std::uint64_t count, const FillPattern& f);

// The bytes of `tensor` grown along `axis` by `top` and `bottom` rows (one
// row of the axis times its new height); none past 64 bits, or for a margin
// past 2^63 - 1.
std::optional<std::uint64_t> low_level_padded_bytes(const Tensor& tensor, AxisIndex axis, std::uint64_t top,
                                                    std::uint64_t bottom);
// Grows the slice outermost axis by `top` and `bottom` rows and fills them
// with the neighbouring slices' boundary rows (the pad value past the first
// and last slice). Nothing happens when both are 0. A padded tensor of more
// than `max_bytes` bytes is refused before it is allocated.
void low_level_pad(Tensor& tensor, std::uint64_t top, std::uint64_t bottom,
                   std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
// Sets `size` rows, counted across the slices from `offset`, to the fill
// value; gives the tensor's buffer.
Buffer low_level_mask(Tensor tensor, std::uint64_t offset, std::uint64_t size);
// The first entry whose tag equals `tag` (strides compared).
std::optional<std::uint64_t> position_of_axis_tag(std::span<const AxisTagSize> axes, const AxisTag& tag);

}  // namespace halcyte
