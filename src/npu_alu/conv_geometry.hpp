#pragma once
// The geometry of a 2-D window as the arithmetic model's kernels and the
// executor's poolings and convolutions above them take it; the padding is
// the executor's alone (the kernels see an input padded already).

#include <cstdint>

namespace halcyte {

// Strides and dilations of a convolution's windows, each (height, width): a
// convolution's filter gives the kernel's extent.
struct ConvWindow {
  std::uint64_t stride_h = 1, stride_w = 1;
  std::uint64_t dilation_h = 1, dilation_w = 1;
};

// A whole 2-D window: its strides and dilations and its kernel's extent,
// which a pooling has no filter to give.
struct Window2d : ConvWindow {
  std::uint64_t kernel_h = 1, kernel_w = 1;
};

// Strides, dilations and groups of one 2-D convolution.
struct Conv2dGeometry : ConvWindow {
  std::uint64_t groups = 1;
};

}  // namespace halcyte
