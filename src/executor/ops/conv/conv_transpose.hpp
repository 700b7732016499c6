#pragma once
// The quantized transposed 2-D convolution as an ordinary one: the input is
// spread a stride apart with zero-point cells, bordered by the kernel size
// minus one, convolved at stride 1 with the kernels flipped along H and W,
// and the output's window cropped from the full result at the padding's
// (top, left); its bottom and right play no part.
//
// Errors (Error subclasses), nothing written on failure: a dilation other
// than 1 x 1 ("TODO: transpose conv dilation HeightWidth { height: 2, width:
// 1 }"), the views' and labels' errors, an input zero point outside T, the
// convolution's channel and overflow errors; and, before any kernel runs
// (ExecutorError naming the values): a stride, kernel size, input height or
// width of 0, an output-channel count that is not a positive multiple of
// `groups`, a bias shorter than the output channels, a crop window outside
// the full result, an output without H and W, a spread input past
// MAX_PADDED_ELEMENTS or past what the input and the kept outputs' windows
// justify (padded_past_reads; checked with the crop before the input is
// spread).

#include <cstdint>

#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// Instances: u8, i8 input, filter and output with an i32 bias.
template <typename T>
Buffer calculate_conv2d_transpose(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const Conv2dGeometry& geometry);

}  // namespace halcyte
