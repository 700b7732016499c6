#pragma once
// Helpers the convolution and matrix-product operators share: labeled views
// in NHWC order, the bias view, requantization records read from element
// types, the window-geometry checks that keep model data away from the
// kernels' stops, and the NHWC result laid out in an output's label order.

#include <cstdint>

#include "nd/array.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// Cells a padded input may hold: padding amounts come from the model.
inline constexpr std::uint64_t MAX_PADDED_ELEMENTS = std::uint64_t{1} << 32;

// The tensor's aligned view with its axes permuted from its labels to N, H,
// W, C. Throws the view's, axis map's and permutation's errors.
template <typename T>
nd::ArrayView<T> nhwc_view(const Tensor& t);

// The tensor's aligned view; nd::ShapeError unless it has exactly one axis.
template <typename T>
nd::ArrayView<T> bias_view(const Tensor& t);

// The zero point as T, or ExecutorError "out of range integral type
// conversion attempted". Instances: u8, i8.
template <typename T>
T zero_point_as(std::int32_t zero_point);

// The quantized convolution's record from the three element types: the
// input's and output's single parameter and the filter's per-channel ones.
// ExecutorError for a per-channel input or output, a filter without
// parameters, and a factor s_w * s_in / s_out that is negative, NaN or too
// large for a multiplier.
ConvRequantParams conv_requant_params(const Tensor& input, const Tensor& filter, const Tensor& output);

// One spatial window of a convolution or pooling over 2 axes.
struct WindowGeometry {
  HeightWidth padded{};
  HeightWidth kernel{};
  HeightWidth stride{};
  HeightWidth dilation{};
};

// ExecutorError for a kernel, stride or dilation of 0, and for a padded
// input smaller than the dilated kernel on either axis.
void check_window_geometry(const WindowGeometry& g);

// ExecutorError when the NHWC input [N, H, W, C] padded by `p` would hold
// more than MAX_PADDED_ELEMENTS cells.
void check_padded_size(const nd::Shape& input, const Padding& p);

// The NHWC input with `top`/`bottom` rows and `left`/`right` columns of
// `fill` (check_padded_size first). Instances: f32, bf16, u8, i8.
template <typename T>
nd::Array<T> pad_nhwc(const nd::ArrayView<T>& input, const Padding& padding, T fill);

// The NHWC result permuted to `order` (which must hold N, H, W, C) and
// collected row-major into a buffer.
template <typename T>
Buffer nhwc_result_in_order(nd::Array<T> result, const AxisMap& order);

}  // namespace halcyte
