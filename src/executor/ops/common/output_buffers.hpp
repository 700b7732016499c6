#pragma once
// How computed elements become an operator's output buffer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nd/array.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// 32-bit float results in `output`'s float type (Bfloat16, Float16,
// Float8e4m3 or Float8e5m2) by the arithmetic model's conversions. Panics
// for another kind: callers choose it from those four.
Buffer buffer_from_mapped_slice(std::span<const float> values, ElementKind output);

// `values` as Float8e4m3 codes, saturating at +-448.
std::vector<f8_e4> f32_array_to_f8e4m3(std::span<const float> values);

// One output element per index byte (read unsigned, so an Int8 -1 reads
// entry 255): the table's entry. Throws ExecutorError naming `operation` when
// the table has other than one axis or an index reaches past it.
// Instances: every storage type of a lookup output but bool and i4, and the
// unsigned words of 2, 4 and 8 bytes (tables of any type seen by width).
template <typename T>
Buffer buffer_from_table_lookup(std::span<const std::uint8_t> indices, const nd::ArrayView<T>& table,
                                std::string_view operation);

// The DoubleInt4 form: index b reads entry b / 2, its upper 4-bit value for
// odd b and its lower one for even b, sign-extended to a byte. Throws as
// above.
Buffer buffer_from_double_int4_lookup(std::span<const std::uint8_t> indices, const nd::ArrayView<di4>& table,
                                      std::string_view operation);

// Replaces the tensor's data by the array's elements in row-major order; its
// shape and element type stay. The byte count is checked first: on the
// validation error (TensorError "Invalid buffer length(...") the tensor is
// left unchanged. Instances for the 1-, 2-, 4- and 8-byte storage types.
template <typename T>
void set_tensor_data_from_array(Tensor& tensor, nd::Array<T> array);

// Checks before a result whose sizes the model sets is allocated: throws
// ExecutorError "<operation> output [?, ?] (dynamic) has no sizes to take a
// result of shape [..]" when `output` has an undetermined dynamic shape, so
// that nothing bounds the result.
void check_output_has_sizes(const Tensor& output, const nd::Shape& result, std::string_view operation);

}  // namespace halcyte
