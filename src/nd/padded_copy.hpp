#pragma once
// An element copy that also pads each row of its destination, kept apart
// from kernels.hpp so that the few callers that pad rows carry it alone.

#include <cstddef>
#include <cstdint>

#include "nd/dims.hpp"

namespace halcyte::nd::detail {

// As copy_elements, and writes the `width` bytes at `value` into the `tail`
// elements that follow every row of `dst` along `row_axis` (indices
// shape[row_axis] .. shape[row_axis] + tail - 1 there), which must not
// overlap `src`. A row axis with destination stride 1 takes the fill with
// the row, so a padded row is written in one go.
void copy_elements_padded(std::size_t width, std::byte* dst, const Strides& dst_strides, const std::byte* src,
                          const Strides& src_strides, const Shape& shape, std::size_t row_axis, std::uint64_t tail,
                          const void* value);

}  // namespace halcyte::nd::detail
