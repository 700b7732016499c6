#pragma once
// The quantized transposed 2-D convolution, as the Parts lay it out an
// ordinary one: the input spread a stride apart with zero-point cells,
// bordered by the kernel size minus one, convolved at stride 1 with the
// kernels flipped along H and W, and the output's window cropped from the
// full result at the padding's (top, left); its bottom and right play no
// part. Where no sum can leave 32 bits it is computed phase by phase
// instead: the kept outputs of one phase (Y mod stride) take that phase's
// kernel rows and columns alone, over the input itself, so no zero cell is
// multiplied and no output outside the crop is computed; each output's terms
// are the spread form's but for its zero cells, so its bits are the same.
// Elsewhere the spread form's checked sums find the first that overflows.
//
// Errors (Error subclasses), nothing written on failure: a dilation other
// than 1 x 1 ("TODO: transpose conv dilation HeightWidth { height: 2, width:
// 1 }"), the views' and labels' errors, an input zero point outside T, the
// convolution's channel and overflow errors; and, before any kernel runs
// (ExecutorError naming the values): a stride, kernel size, input height or
// width of 0, an output without H and W, a crop window outside the full
// result, an output-channel count that is not a positive multiple of
// `groups`, a bias shorter than the output channels; on the checked path a
// spread input past MAX_PADDED_ELEMENTS or past what the input and the kept
// outputs' windows justify (padded_past_reads), before it is spread.

#include <cstdint>

#include "nd/dims.hpp"

#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// What the phased form does for an NHWC input [N, H, W, C] and a KH x KW
// kernel of `out_channels` outputs reading `channel_taps` channels a tap,
// kept window `kept` at the crop's (top, left): its multiply-adds, and the
// cells of the input bordered for its phases. Nothing for an input that is
// not of four axes or a stride of 0.
struct TransposePlan {
  std::uint64_t work = 0;
  std::uint64_t padded_cells = 0;
};
TransposePlan transpose_plan(const nd::Shape& input, std::uint64_t kh, std::uint64_t kw, const HeightWidth& stride,
                             const Padding& crop, const HeightWidth& kept, std::uint64_t out_channels,
                             std::uint64_t channel_taps);

// Instances: u8, i8 input, filter and output with an i32 bias.
template <typename T>
Buffer calculate_conv2d_transpose(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const Conv2dGeometry& geometry);

}  // namespace halcyte
