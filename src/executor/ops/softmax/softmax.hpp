#pragma once
// Row-wise softmax and Lp normalization of plain tensors, and the row
// kernels they share with the lowered forms. A row is a run of n consecutive
// floats; the kernels rewrite whole rows in place and leave a trailing
// partial row alone. Sums run strictly left to right from +0.0, and every
// quotient is a true division: the results are reproduced bit for bit.

#include <cstdint>
#include <span>
#include <vector>

#include "base/small_types.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

// m = the row maximum (softmax_row_max, float_rows.hpp: a NaN anywhere gives
// the first NaN; of equal values any, which no x - m tells apart), then
// softmax_exp(x - m) per element (float_rows.hpp), their sequential sum s,
// and x / s.
void softmax_lanes(std::span<float> data, std::uint64_t n);
// x / (sum of |x|); a zero row becomes NaN.
void l1_normalize_lanes(std::span<float> data, std::uint64_t n);
// x / sqrt(sum of x * x), each product rounded before its addition.
void l2_normalize_lanes(std::span<float> data, std::uint64_t n);

// Row-major results of one single-precision multiplication per element.
nd::Array<float> scale_f32(const nd::ArrayView<float>& values, float factor);
// Widened as the platform does (subnormals kept, a NaN quieted), then scaled.
nd::Array<float> scale_bf16_as_f32(const nd::ArrayView<bf16>& values, float factor);
// Rounded to nearest even; a NaN keeps its upper half with the quiet bit set.
std::vector<bf16> f32_array_to_bf16(std::span<const float> values);

// The operators over a tensor container: the output tensor's data, computed
// with `axis` brought last in a private copy (a Float32 softmax of a plain or
// labeled tensor reads its lanes in place instead). Throw ExecutorError for an
// `axis` not below the input's rank; stop with "not implemented: ..." for
// element types they lack.
// `table`, when given, is the exponential table of the quantized paths for an
// input of its scale; an input of another scale makes its own.
struct SoftmaxTable {
  double scale;
  nd::Array<std::int32_t> entries;
};
Buffer calculate_softmax(const TensorLookup& tensors, TensorIndex input, TensorIndex output, float beta,
                         std::uint64_t axis, const SoftmaxTable* table = nullptr);
Buffer calculate_l1_normalization(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                  std::uint64_t axis);
Buffer calculate_l2_normalization(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                  std::uint64_t axis);

// The lowered forms: one row of a lowered 8-bit activation at a time, and
// the float form over the chain positions `targets` of `shape`.
template <typename T>
Buffer calculate_low_level_softmax(const Tensor& input, const nd::ArrayView<std::int32_t>& table,
                                   std::uint64_t fraction_bits, std::span<const std::int32_t> dummy_counts);
Buffer calculate_low_level_softmax2(const Tensor& input, const BufferShape& shape, Tensor output,
                                    std::span<const std::uint64_t> targets, float beta);

}  // namespace halcyte
