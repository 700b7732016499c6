#pragma once
// The executor's 2-D convolution core over labeled tensors: the tensors'
// labels N, H, W, C (any order) bring them to NHWC, the input is padded,
// convolved by the arithmetic model's kernels and the result laid out in the
// output tensor's own label order. Of the output tensor only its labels (and,
// quantized, its quantization) are read; its sizes are not compared.
//
// Errors (Error subclasses), nothing written on failure: the tensors' view,
// label and permutation errors; a bias of another rank than 1 (nd::ShapeError);
// an input zero point outside the element type ("out of range integral type
// conversion attempted"); the kernels' channel and overflow errors; and,
// checked before any kernel runs, the geometry the kernels would stop on
// (ExecutorError naming the values): a kernel, stride, dilation or `groups`
// of 0, an output-channel count that is not a positive multiple of `groups`,
// a padded input smaller than the dilated kernel, a bias shorter than the
// output channels, a padded input past MAX_PADDED_ELEMENTS, a padding past
// what the output's windows read or than the input and the windows' reads
// justify (check_padding_allowed).
//
// Of each convolution (here, conv_nd.hpp, depthwise.hpp and the band
// forms), calculate_* is the float form and compute_* the quantized one.
//
// Thread-safety: no state; concurrent calls are fine.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/small_types.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

template <typename T>
struct ConvWeights;

// The fast path's weights of one operator, for the element type they were
// made for (at most one is set).
struct TypedConvWeights {
  std::shared_ptr<const ConvWeights<float>> f32;
  std::shared_ptr<const ConvWeights<bf16>> b16;
  std::shared_ptr<const ConvWeights<std::int8_t>> i8;
  std::shared_ptr<const ConvWeights<std::uint8_t>> u8;

  bool empty() const { return !f32 && !b16 && !i8 && !u8; }
  template <typename T>
  const ConvWeights<T>* get() const {
    if constexpr (std::is_same_v<T, float>) return f32.get();
    if constexpr (std::is_same_v<T, bf16>) return b16.get();
    if constexpr (std::is_same_v<T, std::int8_t>) return i8.get();
    if constexpr (std::is_same_v<T, std::uint8_t>) return u8.get();
  }
  template <typename T>
  void set(std::shared_ptr<const ConvWeights<T>> w) {
    if constexpr (std::is_same_v<T, float>) f32 = std::move(w);
    if constexpr (std::is_same_v<T, bf16>) b16 = std::move(w);
    if constexpr (std::is_same_v<T, std::int8_t>) i8 = std::move(w);
    if constexpr (std::is_same_v<T, std::uint8_t>) u8 = std::move(w);
  }
};

// Float convolution: f32 and bf16, all four tensors of that type. The input
// is padded with +0.0; taps with a zero input or weight are skipped.
// `weights`, when given, come from prepare_conv2d_weights over a filter and
// bias of the same values (conv_fast.hpp).
template <typename T>
Buffer calculate_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                        const Padding& padding, const Conv2dGeometry& geometry,
                        const ConvWeights<T>* weights = nullptr);

// Quantized convolution: u8 and i8 input, filter and output, i32 bias.
// Input and output must be labeled shapes; a G axis is folded into C
// (channel g * C + c). Padded with the input zero point; requantized per
// output channel.
template <typename T>
Buffer compute_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                      const Padding& padding, const Conv2dGeometry& geometry, const ConvWeights<T>* weights = nullptr);

// The fast path's weights for calculate_conv2d (f32, bf16) or
// compute_conv2d (u8, i8) over these tensors, of which `filter` and `bias`
// hold data; null where the fast path would not use them. Throws what
// reading the tensors throws.
template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_conv2d_weights(const Tensor& input, const Tensor& filter,
                                                             const Tensor& bias, const Tensor& output,
                                                             std::uint64_t groups);

// The bytes compute_conv2d holds besides its result at most, for `input`,
// `filter` (its sizes, labels and type; no data is read) and `output` as
// they lie, with `padding` and `geometry`, where the call lays the weights
// out itself: the padded input where it is copied, and the fast path's record
// (conv_fast.hpp) or the model's loop's, whichever holds more, or a result
// in another layout than N, H, W, C copied into it. Nothing for an input
// that is not of 8 bits or not labelled N, H, W, C, or sizes that go to the
// model's errors. Never throws.
std::optional<std::uint64_t> quantized_conv2d_held(const Tensor& input, const Tensor& filter, const Tensor& output,
                                                   const Padding& padding, const Conv2dGeometry& geometry);

// N, H, W, C with the four sizes in order.
LabeledShape labeled_shape_4d(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c);
// C, H, W, N with the four sizes in order.
LabeledShape labeled_shape_4d_chwn(std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t n);

// The geometry checks above for an NHWC input [N, H, W, C] before padding,
// a filter [O, KH, KW, Cf] and a bias of `bias_len` entries, and the padding
// against the tensors' sizes (check_padding_allowed; `output` the output
// tensor's height and width, where it has them). Skips the window and
// channel checks when C != Cf * groups with groups > 0, so the kernel
// reports its own channel error.
void check_conv2d_geometry(const nd::Shape& input, const nd::Shape& filter, std::uint64_t bias_len,
                           const Padding& padding, const Conv2dGeometry& g,
                           std::optional<HeightWidth> output = std::nullopt);

}  // namespace halcyte
