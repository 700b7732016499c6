#pragma once
// Depthwise 2-D convolution over labeled tensors: every channel of the input
// meets its own kernel and bias, channels never mix. The input is read in
// N, H, W, C order and the filter in C, H, W, N order (its C axis at index 0:
// kernels [KH, KW, CH]); the result is laid out in the output tensor's label
// order, of which only the labels (and, quantized, the quantization) are
// read.
//
// Callers besides the DepthwiseConv2d arm: the quantized average pooling and
// mean, with filters of their own; they rely on this contract.
//
// Errors (Error subclasses), nothing written on failure: the tensors' view,
// label and permutation errors; a filter or bias of the wrong rank
// (nd::ShapeError); "filter depth(CH) is not equal to input depth(C)."
// (float); an input zero point outside T; the overflow error of the
// quantized kernel; and, before any kernel runs (ExecutorError naming the
// values): a kernel, stride or dilation of 0, a padded input smaller than the
// dilated kernel, a filter with an empty C axis, a bias shorter than the
// channels, fewer kernels than channels (quantized), a padded input past
// MAX_PADDED_ELEMENTS, a padding past what the output's windows read or than
// the input and the windows' reads justify (check_padding_allowed).
//
// Thread-safety: no state; concurrent calls are fine.

#include <cstdint>
#include <memory>
#include <optional>

#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

struct QuantizedDepthwiseWeights;

// The float form. Instances: f32, bf16 (all four tensors of that type). Taps
// with a zero input or weight are skipped.
template <typename T>
Buffer calculate_depthwise_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const ConvWindow& window);

// The quantized form. Instances: u8, i8 input, filter and output with an i32
// bias. Padded with the input zero point; requantized per channel (or by
// entry 0 of a per-tensor filter). `weights`, when given, come from
// prepare_depthwise_conv2d_weights over a filter and bias of the same
// values (conv_fast.hpp).
template <typename T>
Buffer compute_depthwise_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                const Padding& padding, const ConvWindow& window,
                                const QuantizedDepthwiseWeights* weights = nullptr);

// The fast path's weights for compute_depthwise_conv2d over these tensors,
// of which `filter` and `bias` hold data; null where the fast path would not
// use them. Throws what reading the tensors throws. Instances: u8, i8.
template <typename T>
std::shared_ptr<const QuantizedDepthwiseWeights> prepare_depthwise_conv2d_weights(const Tensor& input,
                                                                                  const Tensor& filter,
                                                                                  const Tensor& bias,
                                                                                  const Tensor& output);

// The bytes compute_depthwise_conv2d holds besides its result at most,
// for `input` and `output` as they lie and kernels [KH, KW, Cf] with
// `padding` and `window`, where the call lays the weights out itself: the
// fast path's record (conv_fast.hpp) or the model's loop's, whichever
// holds more, and a result in another layout than N, H, W, C copied into
// it. Nothing for an input that is not of 8 bits or not labelled N, H, W,
// C, or sizes the kernel takes no record of. Never throws.
std::optional<std::uint64_t> quantized_depthwise_held(const Tensor& input, const Tensor& output,
                                                      const nd::Shape& kernels, const Padding& padding,
                                                      const ConvWindow& window);

}  // namespace halcyte
