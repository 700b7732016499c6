#pragma once
// Sliding windows along one axis (the primitive `Slide`): every run of
// `window` consecutive positions along `axis` of the input becomes one entry
// of the output along that axis, followed by an axis of length `window`:
//   input [2, 5], axis 1, window 3 -> output [2, 3, 3],
//   output[i, j, k] = input[i, j + k].
// The routine only moves elements: one instance per storage word, chosen by
// the caller from the input's element width (4- and 8-bit types: u8,
// 16: i16, 32: i32, 64: i64). Both tensors are viewed with that word over
// their shapes' layouts, as `Tensor::buffer_view` does; the element types are
// not compared.
//
// Errors: the buffer view's BufferError "shape range exceeds the buffer(...)"
// for either tensor (the input is viewed first). Stops (panic): `axis` not
// below the input's or the output's rank (the index-out-of-bounds text), a
// zero window extent ("assertion failed: window extent != 0": `window` 0, or
// another input axis of length 0), a number of windows other than the
// output's length along `axis` (after the windows before that point are
// copied), a window that does not broadcast to its output sub-array.
// The output tensor is consumed; its buffer, made exclusive before the first
// write, is returned. The input is only read.

#include <cstdint>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

template <typename Word>
Buffer slide_along_axis(const Tensor& input, Tensor output, std::uint64_t axis, std::uint64_t window);

extern template Buffer slide_along_axis<std::uint8_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);
extern template Buffer slide_along_axis<std::int16_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);
extern template Buffer slide_along_axis<std::int32_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);
extern template Buffer slide_along_axis<std::int64_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);

}  // namespace halcyte
