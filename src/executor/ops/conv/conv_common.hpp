#pragma once
// Helpers the convolution and matrix-product operators share: labeled views
// in NHWC order, the bias view, requantization records read from element
// types, the rows of element types that choose an instance, the
// window-geometry checks that keep model data away from the kernels' stops,
// and the NHWC result laid out in an output's label order (with the moves
// between channel planes and pixels of conv_layout.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "base/small_types.hpp"
#include "executor/ops/conv/conv_layout.hpp"
#include "nd/array.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// Cells a padded input may hold: padding amounts come from the model.
inline constexpr std::uint64_t MAX_PADDED_ELEMENTS = std::uint64_t{1} << 32;

// The float element types of the convolutions' rows.
template <typename T>
inline constexpr bool FLOAT_ELEMENT = std::is_same_v<T, float> || std::is_same_v<T, bf16>;

// The rows of element types the convolutions take: f32 or bf16 in all four
// tensors, or u8 or i8 input, filter and output with an Int32 bias. Returns
// f(T{}) for the input's storage type T where the tensors match a row, and
// otherwise() where they match none.
template <typename F, typename G>
auto by_conv_types(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output, const F& f,
                   const G& otherwise) {
  using K = ElementKind;
  const K in = input.element_type.kind();
  const K bias_kind = in == K::Uint8 || in == K::Int8 ? K::Int32 : in;
  if (filter.element_type.kind() == in && bias.element_type.kind() == bias_kind && output.element_type.kind() == in) {
    switch (in) {
      case K::Float32: return f(float{});
      case K::Bfloat16: return f(bf16{});
      case K::Uint8: return f(std::uint8_t{});
      case K::Int8: return f(std::int8_t{});
      default: break;
    }
  }
  return otherwise();
}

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
// ExecutorError for an input or output that is not quantized or is per
// channel, a filter without parameters, and a factor s_w * s_in / s_out that is negative, NaN or too
// large for a multiplier.
ConvRequantParams conv_requant_params(const Tensor& input, const Tensor& filter, const Tensor& output);

// ExecutorError for a kernel, stride or dilation of 0, and for a `padded`
// input smaller than the dilated kernel on either axis.
void check_window_geometry(const HeightWidth& padded, const Window2d& window);

// ExecutorError when the NHWC input [N, H, W, C] padded by `p` would hold
// more than MAX_PADDED_ELEMENTS cells.
void check_padded_size(const nd::Shape& input, const Padding& p);

// Padded images up to this many elements are made as the model says,
// whatever their windows read: there the waste is bounded anyway.
inline constexpr std::uint64_t SMALL_PADDED_IMAGE = std::uint64_t{1} << 24;

// Whether a padded image of `padded` elements holds more than its `input`
// elements plus the `reads` of every window and more than
// SMALL_PADDED_IMAGE: most of it would then never be read. An image count
// past 64 bits (none) is refused; a bound past 64 bits bounds nothing.
bool padded_past_reads(std::optional<std::uint64_t> padded, std::optional<std::uint64_t> input,
                       std::optional<std::uint64_t> reads);

// One spatial axis of a padded window operation, as the checks before the
// padded input is made see it.
struct PaddedAxis {
  std::string name;  // "height", "width", "spatial axis 0"
  std::uint64_t size = 0;
  std::uint64_t before = 0, after = 0;
  std::uint64_t kernel = 1, stride = 1, dilation = 1;
  // The output tensor's extent, where its shape gives one.
  std::optional<std::uint64_t> output;
};

// ExecutorError when a padding amount of `axis` passes the positions its
// output's windows span, (E - 1) * stride + dilated kernel for an output
// extent E: those windows read nothing of it, and the result would outgrow
// the output. Nothing is checked without an output extent, or where a
// kernel, stride or dilation of 0 or a window past the padded input leaves
// the geometry to the window checks.
void check_padding_reach(const PaddedAxis& axis);

// The padding of a window operation over an input of `batch` x (the axes) x
// `channels` elements, whose `output_channels` results per position read
// `channels_read` channels at each kernel tap, against what the tensors'
// sizes allow, before the padded input is made: check_padding_reach for
// every axis, then ExecutorError naming the values when the padded input
// holds more than its input plus every kept window's reads
// (padded_past_reads).
// An axis with a kernel, stride or dilation of 0, or a window past its
// padded input, is left to the window checks: it counts no reads here.
void check_padding_allowed(std::span<const PaddedAxis> axes, std::uint64_t batch, std::uint64_t channels,
                           std::uint64_t output_channels, std::uint64_t channels_read);

// The H and W sizes of a labeled shape that has both; none otherwise.
std::optional<HeightWidth> labeled_height_width(const TensorShape& shape);

// check_padding_allowed for an NHWC input [N, H, W, C] padded by `p`.
void check_padding_allowed_nhwc(const nd::Shape& input, const Padding& p, const Window2d& window,
                                std::uint64_t output_channels, std::uint64_t channels_read,
                                std::optional<HeightWidth> output);

// The NHWC input with `top`/`bottom` rows and `left`/`right` columns of
// `fill`; check_padded_size's error first. Instances: f32, bf16, u8, i8.
template <typename T>
nd::Array<T> pad_nhwc(const nd::ArrayView<T>& input, const Padding& padding, T fill);

// The pixels a kernel reads of `input` with `padding`: the input itself
// where it has no padding and lies in row-major order, else its copy by
// pad_nhwc, kept in `copy`.
template <typename T>
nd::ArrayView<T> padded_pixels(const nd::ArrayView<T>& input, const Padding& padding, T fill, nd::Array<T>& copy) {
  if (padding == Padding{} && input.is_standard_layout()) return input;
  copy = pad_nhwc<T>(input, padding, fill);
  return copy.view();
}

// Pixels (y * sh, x * sw), y < out_h and x < out_w, of channel planes
// `input` (lies_as_planes) into row-major pixels [N, out_h, out_w, C], on
// the pool: a 1x1 convolution of those strides reads them alone, and then
// runs as one of stride 1. Instances: u8, i8.
template <typename T>
nd::Array<T> strided_pixels(const nd::ArrayView<T>& input, std::uint64_t out_h, std::uint64_t out_w, std::uint64_t sh,
                            std::uint64_t sw);

// pad_nhwc of f32 with zeros, and in `finite` whether no element of the input
// is infinite or NaN: the scan rides on the copy, where a pass of its own
// read the padded input again.
nd::Array<float> pad_nhwc_scanned(const nd::ArrayView<float>& input, const Padding& padding, bool& finite);

// Whether the [N, H, W, C] view lies as one contiguous N, C, H, W block: an
// NCHW tensor's channel planes. Instances as pad_nhwc.
template <typename T>
bool lies_as_planes(const nd::ArrayView<T>& v);

// Whether a result laid out in `order` (which must hold N, H, W, C) lies
// as channel planes N, C, H, W: the kernels may then write it so.
bool planes_order(const AxisMap& order);

// The NHWC result permuted to `order` (which must hold N, H, W, C) and
// collected row-major into a buffer.
template <typename T>
Buffer nhwc_result_in_order(nd::Array<T> result, const AxisMap& order);

// The row-major pixels [N, H, W, C] of `shape` into channel planes [N, C,
// H, W], on the pool. Instances as pad_nhwc.
template <typename T>
void pixels_into_planes_on_pool(const T* pixels, T* planes, const nd::Shape& shape);

}  // namespace halcyte
