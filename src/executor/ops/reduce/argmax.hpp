#pragma once
// The index reductions: ArgMax on logical tensors and TopOne on lowered ones.

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The lane kernels of ArgMax: for every lane of `view` along `axis`, the
// position of its maximum as a T, in an array of the view's shape without
// `axis`. The first-index form scans from the lane's end, counting down from
// `last_index` (the lane's length less 1 for its callers), so a tie or a NaN
// moves the result earlier; the last-index form scans from the front, so
// they move it later. A NaN is never greater and always takes over. An empty
// lane, or a negative `last_index`, panics "called `Option::unwrap()` on a
// `None` value". Instances: E float, i8, bf16; T i8, i16, i32, i64.
template <typename E, typename T>
nd::Array<T> argmax_first_index_lanes(const nd::ArrayView<E>& view, std::size_t axis, T last_index);
template <typename E, typename T>
nd::Array<T> argmax_last_index_lanes(const nd::ArrayView<E>& view, std::size_t axis);

// The bytes of one index of an output of `kind`; 0 for a kind ArgMax does
// not write.
std::uint64_t argmax_index_bytes(ElementKind kind);

// The position of each lane's maximum along `axis` (the first, or the last
// with `select_last_index`), as integers of the output's index type. Throws
// ExecutorError for an axis past the rank and an axis too long for the index
// type ("argmax axis size(<n>) can't be converted into i8"); other element
// types panic "not implemented: argmax calculate with ...".
Buffer calculate_argmax(const Tensor& input, const Tensor& output, std::uint64_t axis, bool select_last_index);

// ArgMax on a lowered activation whose model shape is `original_shape`; an
// Int8 tensor reduced over C with N and C its only real axes is read in place
// and yields one 64-bit index per batch position, every other tensor is
// unlowered first and goes through calculate_argmax. A four-axis model shape
// without one of N, C, H and W is an ExecutorError.
Buffer calculate_top_one(const Tensor& input, const Tensor& output, std::uint64_t axis, bool select_last_index,
                         const LabeledShape& original_shape);

// The fast road's scans, one per lowered axis order (N, Ho, Co, H, C, W and
// N, Ho, Co, H, W, C): the first channel below C's model size holding the
// largest value, for each of the model's N batch positions.
std::vector<std::int64_t> top_one_lowered_hcw(const nd::ArrayView<std::int8_t>& input,
                                              const LoweredActivationShape& shape, const LabeledShape& original_shape);
std::vector<std::int64_t> top_one_lowered_hwc(const nd::ArrayView<std::int8_t>& input,
                                              const LoweredActivationShape& shape, const LabeledShape& original_shape);

}  // namespace halcyte
