#pragma once
// A tensor's elements in logical (row-major) order over its layout: their
// offsets in its buffer, and their copy into another buffer shape. The
// vector-engine pass and the first generation's transpose engine re-lay
// their tensors with it.
//
// Errors: TuModelError as named per function, and the buffer's "shape range
// exceeds the buffer" for a layout beyond its buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nd/array.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// A row-major layout walks its elements in memory order.
bool row_major(const ArrayLayout& layout);
// Element offsets of a layout in logical (row-major) order.
std::vector<std::uint64_t> logical_offsets(const ArrayLayout& layout);
// A tensor's layout checked against its buffer of `width`-byte elements.
ArrayLayout checked_layout(const Tensor& t, std::size_t width);
// The logical offsets of a tensor's elements, checked as checked_layout.
std::vector<std::uint64_t> element_offsets(const Tensor& t, std::size_t width);

// The layout's logical elements of `source` laid into a new tensor of
// `shape` (same logical volume); TuModelError otherwise. Instances by
// element width: u8, i16, i32, i64.
template <typename T>
Tensor new_tensor_from_view(const BufferShape& shape, const ElementType& element_type, const nd::ArrayView<T>& view);

// new_tensor_from_view over the tensor's logical elements, by its element
// width (a byte for the 4-bit kinds).
Tensor relayout_logical(const Tensor& tensor, const BufferShape& shape);

}  // namespace halcyte
