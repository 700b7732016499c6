#pragma once
// Batch and layer normalization, and the lowered 8-bit and float
// normalizations whose arms live beside them.

#include <cstdint>
#include <span>

#include "nd/array.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// y = ((x - mean[c]) / sqrt(var[c] + epsilon)) * scale[c] + bias[c] over runs
// of `channels` consecutive elements of x in row-major order, every step
// rounded to T (bfloat16: epsilon rounded first). Throws ExecutorError when a
// parameter (checked in the order scale, bias, mean, var) holds other than
// `channels` elements, or when `channels` is 0. Instances: float, bf16.
template <typename T>
nd::Array<T> calculate_batch_normalization(const nd::ArrayView<T>& input, const nd::ArrayView<T>& mean,
                                           const nd::ArrayView<T>& var, const nd::ArrayView<T>& scale,
                                           const nd::ArrayView<T>& bias, float epsilon, std::uint64_t channels);
// The same on dequantized 64-bit values of every tensor.
nd::Array<double> calculate_quantized_batch_normalization(const Tensor& input, const Tensor& mean, const Tensor& var,
                                                          const Tensor& scale, const Tensor& bias, float epsilon,
                                                          std::uint64_t channels);

// Each group of the axes from `axis` on brought to mean 0 and variance 1 in
// 32-bit floats (two sequential passes), then scaled and shifted. Throws
// ExecutorError for an `axis` beyond the rank or a scale or bias of another
// element count than a group's.
Buffer calculate_layer_normalization(Tensor input, Tensor output, const Tensor& scale, const Tensor& bias,
                                     std::uint64_t axis, float epsilon);

// The lowered forms: one row of a lowered 8-bit activation at a time.
template <typename T>
Buffer calculate_low_level_l2_normalization(const Tensor& input, std::int32_t output_zero_point);

// The lowered float form over the chain positions `reduced` of `shape`.
Buffer calculate_low_level_layer_normalization(const Tensor& input, const BufferShape& shape, Tensor output,
                                               std::span<const std::uint64_t> reduced, float count, float epsilon);

}  // namespace halcyte
