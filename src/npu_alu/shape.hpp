#pragma once
// Size arithmetic of sliding windows, shared by the convolution-like
// computations and the window output shapes of labeled tensor shapes. Pure.
//
// Broken preconditions panic, in this order: a kernel of 0 ("kernel(0) >
// 0"), an input smaller than the dilated kernel ("input(4) >= kernel(5)",
// the dilated extent), a stride of 0 ("attempt to divide by zero"). A dilated
// extent past 64 bits panics "attempt to multiply with overflow" (or "add").

#include <cstdint>
#include <utility>

namespace halcyte {

// dilation * (kernel - 1) + 1: the input positions one window spans.
std::uint64_t dilated_kernel_size(std::uint64_t kernel, std::uint64_t dilation);

// (output size, remainder) = ((input - d) / stride + 1, (input - d) % stride)
// with d the dilated kernel: the window positions along one axis and the
// trailing input positions no window reaches. Callers pass the padded input.
std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride, std::uint64_t dilation);

}  // namespace halcyte
