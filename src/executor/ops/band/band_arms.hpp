#pragma once
// Max pooling and convolutions of lowered activations, band by band (see
// band_assembly.hpp for the frame). Each returns the new buffer in the
// output's lowered layout; tensors are only read.
//
// Errors (Error subclasses): the shape-kind errors of input, output, filter
// and bias; a kernel axis missing from the original filter shape; the
// unlowering and view errors; an input without a single zero point (the
// quantized forms' pad value) or one outside the element type; a negative
// or NaN scale factor; a bias shorter than the band's channels (depthwise);
// the window machinery's, the kernels' and the assembly's errors, the first
// failing band's being reported.

#include <cstdint>
#include <optional>

#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Stored values are compared as they are, never requantized. Instances: u8,
// i8 (the input's zero point as the pad value), f32, bf16 (+0.0).
// Runs pool_bands_directly where it applies, the band frame otherwise.
template <typename T>
Buffer calculate_low_level_max_pool2d(const T& pad_value, const Tensor& input, const Tensor& output, std::uint64_t left,
                                      std::uint64_t right, const Window2d& window);

// The same pooling in one pass, reading every band where it lies and writing
// the output's lowered layout directly, bit for bit the band frame's result.
// Applies when input and output are partitioned N, Ho, Co (no Go) with H, W,
// C inside in any order, the output holds one height partition per band of
// exactly the pooled rows and columns and as many channels, the window fits
// and the padding passes padding_refusal; otherwise nothing is done (none)
// and the band frame, which reports every error, must run. Throws only the
// input's typed-view error.
// What the one-pass form keeps for each element of the window of a band it
// pools: the element's pointer and its run's source.
inline constexpr std::uint64_t POOL_POINTER_BYTES_PER_TAP = 3 * sizeof(void*);
template <typename T>
std::optional<Buffer> pool_bands_directly(const T& pad_value, const Tensor& input, const Tensor& output,
                                          std::uint64_t left, std::uint64_t right, const Window2d& window);

// One body per convolution for both paths, the window's kernel that of the
// filter before it was lowered. Float (f32, bf16): padded with +0.0, one
// dense convolution per band. Quantized (u8, i8, Int32 bias): padded with
// the input's zero point, requantized per output channel, the band's index
// as the parameters' setting; the convolution runs with the filter's group
// partitions.
template <typename T>
Buffer band_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                   std::uint64_t left, std::uint64_t right, const Window2d& window);
template <typename T>
Buffer band_depthwise_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                             std::uint64_t left, std::uint64_t right, const Window2d& window);

// The float forms (T f32, bf16) and the quantized forms (T u8, i8).
template <typename T>
inline constexpr auto* calculate_low_level_conv2d = &band_conv2d<T>;
template <typename T>
inline constexpr auto* compute_low_level_conv2d = &band_conv2d<T>;
template <typename T>
inline constexpr auto* calculate_low_level_depthwise_conv2d = &band_depthwise_conv2d<T>;
template <typename T>
inline constexpr auto* compute_low_level_depthwise_conv2d = &band_depthwise_conv2d<T>;

}  // namespace halcyte
