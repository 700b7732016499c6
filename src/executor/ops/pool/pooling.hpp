#pragma once
// Pooling over labeled four-axis tensors (labels N, H, W, C in any order).
// The output sizes come from the output tensor's shape; every window of them
// must lie in the padded input.
//
// Errors (Error subclasses), nothing written on failure: the views', labels'
// and padding's errors; and, before any window is read (ExecutorError naming
// the values), a kernel, stride or dilation of 0, a window past the padded
// input, output batches or channels beyond the input's, a padded input past
// MAX_PADDED_ELEMENTS, and, before the padded input is made, a padding past
// what the output's windows read or than the input and the windows' reads
// justify (check_padding_allowed). Thread-safety: no state.

#include <cstdint>

#include "nd/array.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// Max pooling of an N, H, W, C array padded with `pad_value`; the result has
// the output shape's sizes in its label order.
nd::Array<double> calculate_max_pool2d(nd::Array<double> input, const TensorShape& output_shape, const Padding& padding,
                                       const Window2d& window, double pad_value);

// The mean of the dense kh x kw window at (n, i, j, c) of a padded N, H, W, C
// array, whatever the window's dilation: window rows summed from zero in
// column order, the row sums added in row order, in T's arithmetic
// (bfloat16: every addition rounded to nearest even); then divided by
// kh * kw in double precision and narrowed to T (bfloat16 on the upper half
// of the double). Panics on a window past the array. Instances: f32, bf16.
template <typename T>
T average_pool_window_mean(const nd::ArrayView<T>& padded, const Window2d& window, std::uint64_t n, std::uint64_t i,
                           std::uint64_t j, std::uint64_t c);

// The quantized average pooling: a depthwise convolution with a constant
// filter of real value 1 / (kh * kw) and a zero bias. ExecutorError for a
// per-channel quantized input; the filter type's scale errors ("abnormal
// scale: inf" for an empty kernel) and the convolution's. Instances: u8, i8.
template <typename T>
Buffer average_pool2d_as_depthwise_conv(const Tensor& input, const Tensor& output, const Padding& padding,
                                        const Window2d& window);

}  // namespace halcyte
