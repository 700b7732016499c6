#pragma once
// Size arithmetic of sliding windows, shared by the convolution-like
// computations and the window output shapes of labeled tensor shapes. Pure.
//
// Broken preconditions panic, in this order: a kernel of 0 ("kernel(0) >
// 0"), an input smaller than the dilated kernel ("input(4) >= kernel(5)",
// the dilated extent), a stride of 0 ("attempt to divide by zero"). A dilated
// extent past 64 bits panics "attempt to multiply with overflow" (or "add").

#include <cstdint>
#include <span>
#include <utility>

#include "nd/dims.hpp"

namespace halcyte {

// dilation * (kernel - 1) + 1: the input positions one window spans.
std::uint64_t dilated_kernel_size(std::uint64_t kernel, std::uint64_t dilation);

// (output size, remainder) = ((input - d) / stride + 1, (input - d) % stride)
// with d the dilated kernel: the window positions along one axis and the
// trailing input positions no window reaches. Callers pass the padded input.
std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride, std::uint64_t dilation);

// conv_output_size per position of the four lists, up to the shortest one;
// the remainders are dropped. Callers pass the spatial axes only.
nd::Shape conv_output_shape(std::span<const std::uint64_t> input, std::span<const std::uint64_t> kernel,
                            std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations);

// Steps `index` to the next one in row-major order (last axis fastest)
// below `limits`; false, with the index back at all zeros, after the last.
bool next_row_major(std::span<std::uint64_t> index, std::span<const std::uint64_t> limits);

// a * b; a product past 64 bits panics "attempt to multiply with overflow".
std::uint64_t mul_sizes(std::uint64_t a, std::uint64_t b);

// One axis of an activation shape: height is axis 0 of rank 2 or 3 and axis
// 1 of rank 4, width the next one, channel axis 2 of rank 3 and axis 3 of
// rank 4, batch axis 0 of rank 4. Any other rank panics ("activation shape
// [..] has no height axis", likewise width, channel, batch).
std::uint64_t shape_height(std::span<const std::uint64_t> shape);
std::uint64_t shape_width(std::span<const std::uint64_t> shape);
std::uint64_t shape_channel(std::span<const std::uint64_t> shape);
std::uint64_t shape_batch(std::span<const std::uint64_t> shape);

}  // namespace halcyte
