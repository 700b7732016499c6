/*
 * Copies overlapping windows of an input tensor into successive slabs of an output tensor, reading
 * both through views of the same word type. Axis and extent checks come before any copying. A
 * block copy per window is used when counts, shapes and density allow it, and a view assignment
 * per window otherwise. The output comes in by value, and its buffer is moved out as the result.
 */
#include "npu_ir_common/tensor_slide.hpp"

#include <cstring>

#include "base/panic.hpp"

namespace halcyte {

template <typename Word>
Buffer slide_along_axis(const Tensor& input, Tensor output, std::uint64_t axis, std::uint64_t window) {
  const nd::ArrayView<Word> source = input.buffer_view<Word>();
  check_index(axis, source.ndim());
  for (std::size_t k = 0; k < source.ndim(); ++k)
    check((k == axis ? window : source.shape()[k]) != 0, "window extent != 0");
  const std::uint64_t length = source.shape()[axis];
  // The comparison keeps the unsigned subtraction from wrapping: length 5 with window 3 gives 3
  // windows, length 2 gives 0.
  const std::uint64_t windows = length >= window ? length - window + 1 : 0;

  const nd::ArrayViewMut<Word> target = output.buffer_view_mut<Word>();
  check_index(axis, target.ndim());
  const std::uint64_t slabs = target.shape()[axis];
  // Window j is a view of positions j .. j + window - 1; nothing of the input
  // is copied but into the output. Dense windows of the output's sub-array
  // shape are block copies, without a view per window.
  if (windows == slabs && windows != 0) {
    // Testing window 0 is enough, as the others differ only in where they start. Input [5, 4],
    // axis 0, window 2 copies 8 words per window, from word offsets 0, 4, 8 and 12 if the input is
    // dense.
    const nd::ArrayView<Word> first = source.slice_axis(axis, nd::Slice(0, static_cast<std::int64_t>(window)));
    const nd::ArrayViewMut<Word> first_out = target.index_axis(axis, 0);
    if (first.shape() == first_out.shape() && first.is_standard_layout() && first_out.is_standard_layout()) {
      const std::size_t bytes = first.len() * sizeof(Word);
      for (std::uint64_t j = 0; j < windows; ++j)
        std::memcpy(first_out.data() + static_cast<std::int64_t>(j) * target.strides()[axis],
                    first.data() + static_cast<std::int64_t>(j) * source.strides()[axis], bytes);
      return std::move(output.buffer);
    }
  }
  for (std::uint64_t j = 0; j < windows && j < slabs; ++j) {
    const auto start = static_cast<std::int64_t>(j);
    target.index_axis(axis, j).assign(
        source.slice_axis(axis, nd::Slice(start, start + static_cast<std::int64_t>(window))));
  }
  if (windows < slabs) panic("the windows ended before the output's sub-arrays");
  if (slabs < windows) panic("the output's sub-arrays ended before the windows");
  return std::move(output.buffer);
}

// The template body is visible only here, so a new word type needs a line both here and among the
// header's extern declarations.
template Buffer slide_along_axis<std::uint8_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);
template Buffer slide_along_axis<std::int16_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);
template Buffer slide_along_axis<std::int32_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);
template Buffer slide_along_axis<std::int64_t>(const Tensor&, Tensor, std::uint64_t, std::uint64_t);

}  // namespace halcyte
