#pragma once
// Joins of tensors along one axis (layout_join.cpp).

#include <span>

#include "executor/arm/tensor_lookup.hpp"

namespace halcyte {

// The inputs joined along `axis` into a new tensor of `element_type`. Same
// element types and only unit axes before `axis`: the inputs' bytes appended
// in order (the rest zero; more bytes than `shape` holds is "failed to write
// whole buffer"), `shape` kept. Otherwise typed: the first input's type picks
// the element arrays, the result takes the joined sizes; no inputs is an
// error, and so are inputs of more elements than `shape` holds (unless it is
// dynamic or strided), before anything is copied.
Tensor concatenate(const TensorRefs& inputs, TensorShape shape, ElementType element_type, AxisIndex axis);

// Whether `shape` stores its elements of `width` bytes row-major from the
// buffer's start, without gaps and in exactly the buffer's bytes.
bool is_row_major_storage(const TensorShape& shape, const ElementType& type, std::uint64_t width);

// `height` rows of the input from `start` along H, in `output_labels`' order.
Tensor slice_alias_input(const TensorLookup& tensors, TensorIndex input, std::uint64_t height, std::uint64_t start,
                         const AxisMap& output_labels);

}  // namespace halcyte
