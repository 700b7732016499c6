#pragma once
// The geometry of a 2-D convolution as the arithmetic model's kernels and
// the executor's convolutions above them take it; the padding is the
// executor's alone (the kernels see an input padded already).

#include <cstdint>

namespace halcyte {

// Strides and dilations of a convolution's windows, each (height, width).
struct ConvWindow {
  std::uint64_t stride_h = 1, stride_w = 1;
  std::uint64_t dilation_h = 1, dilation_w = 1;
};

// Strides, dilations and groups of one 2-D convolution.
struct Conv2dGeometry : ConvWindow {
  std::uint64_t groups = 1;
};

}  // namespace halcyte
