#pragma once
// Slicing shared by the arms that cut a tensor.

#include <span>
#include <string>
#include <string_view>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// "[2, 3]".
std::string sizes_text(const nd::Shape& sizes);

// Tensor::slice on `copy`, except that a spec of an axis past the rank
// throws ExecutorError "<kind>: axis <a> is past the <n> axes of <sizes>",
// and one whose kept elements would leave their axis (the start clamped to
// the axis's last element) "<kind>: <n> elements from <start> by step <s>
// leave axis <a> of <sizes>", before anything is cut. Strided shapes only
// narrow and pass unchecked.
void checked_slice(Tensor& copy, std::string_view kind, std::span<const SliceSpec> specs);

// A slice of `input` keeps its elements as they are, so an `output` of
// elements of another width could never take it: throws ExecutorError
// "<kind>: its input's f32 elements of 32 bits cannot make its output of i8
// elements of 8 bits" before anything is cut. An output of no bytes takes
// any.
void check_slice_width(const Tensor& input, const Tensor& output, std::string_view kind);

}  // namespace halcyte
