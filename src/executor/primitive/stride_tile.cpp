// Stride and tile only move words; one body per word width.

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/primitive/primitive_ops.hpp"
#include "executor/primitive/words.hpp"

namespace halcyte {

namespace {

using primitive_detail::by_word;

void check_axis(std::uint64_t axis, std::size_t rank, std::string_view which) {
  if (axis >= rank)
    throw ExecutorError(fmt::format("axis {} out of range for the {} of {} axes", axis, which, rank));
}

template <typename Word>
Buffer stride_words(const Tensor& input, const Tensor& output, std::uint64_t axis, std::int64_t step) {
  Tensor result = output.empty_like();
  result.allocate_dense_buffer();
  const nd::ArrayView<Word> source = input.buffer_view<Word>();
  check(step != 0, "step != 0");
  const nd::ArrayViewMut<Word> target = result.buffer_view_mut<Word>();
  check_axis(axis, source.ndim(), "input");
  check_axis(axis, target.ndim(), "output");
  const std::uint64_t n = source.shape()[axis];
  const std::uint64_t s = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  const std::uint64_t kept = n == 0 ? 0 : (n - 1) / s + 1;
  const std::uint64_t slabs = target.shape()[axis];
  if (kept != slabs)
    panic(fmt::format("the kept sub-arrays ({}) and the output's sub-arrays ({}) differ in number", kept, slabs));
  for (std::uint64_t j = 0; j < kept; ++j) {
    const std::uint64_t i = step > 0 ? j * s : n - 1 - j * s;
    target.index_axis(axis, j).assign(source.index_axis(axis, i));
  }
  return std::move(result.buffer);
}

template <typename Word>
Buffer tile_words(const Tensor& input, std::uint64_t axis, std::uint64_t size) {
  const nd::ArrayView<Word> source = input.buffer_view<Word>();
  const nd::Shape& sizes = source.shape();
  if (axis > sizes.size())
    panic(fmt::format("assertion failed: index <= self.ndim() (an axis inserted at {} of {} axes)", axis, sizes.size()));
  if (size == 0) throw ExecutorError(fmt::format("cannot tile 0 times: no copy to join along axis {}", axis));
  std::uint64_t outer = 1;
  std::uint64_t block = 1;
  for (std::size_t k = 0; k < sizes.size(); ++k) (k < axis ? outer : block) *= sizes[k];
  const std::uint64_t count = outer * block;
  if (count != 0 && size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / count)
    throw ExecutorError(fmt::format("tiled shape overflows: {} elements times {}", count, size));
  // A dense row-major copy first, so every block is one run of words.
  const nd::Array<Word> dense = source.as_standard_layout();
  const Word* from = dense.data();
  std::vector<Word> out(count * size);
  Word* to = out.data();
  for (std::uint64_t o = 0; o < outer; ++o, from += block) {
    for (std::uint64_t k = 0; k < size; ++k, to += block) std::memcpy(to, from, block * sizeof(Word));
  }
  return Buffer::from_vec(std::move(out));
}

}  // namespace

Buffer stride_along_axis(TensorIndex input, TensorIndex output, std::uint64_t axis, std::int64_t step,
                         const TensorLookup& tensors) {
  const Tensor& x = tensors.try_get(input);
  const Tensor& o = tensors.try_get(output);
  if (x.element_type.size_in_bits() != o.element_type.size_in_bits())
    throw ExecutorError(fmt::format("Stride output element width ({} bits) differs from the input's ({} bits)",
                                    o.element_type.size_in_bits(), x.element_type.size_in_bits()));
  return by_word(x.element_type, [&]<typename Word>() { return stride_words<Word>(x, o, axis, step); });
}

Buffer tile_along_axis(const Tensor& input, std::uint64_t axis, std::uint64_t size) {
  return by_word(input.element_type, [&]<typename Word>() { return tile_words<Word>(input, axis, size); });
}

}  // namespace halcyte
