// Stride and tile only move words; one body per word width.

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/primitive/primitive_ops.hpp"
#include "executor/primitive/words.hpp"
#include "npu_ir_common/tensor_fill.hpp"

namespace halcyte {

namespace {

using primitive_detail::by_word;

void check_axis(std::uint64_t axis, std::size_t rank, std::string_view which) {
  if (axis >= rank) throw ExecutorError(fmt::format("axis {} out of range for the {} of {} axes", axis, which, rank));
}

template <typename Word>
Buffer stride_words(const Tensor& input, const Tensor& output, std::uint64_t axis, std::int64_t step) {
  // As a dense allocation of the output does.
  const ElementKind kind = output.element_type.kind();
  if (kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2) panic("not yet implemented");
  ArrayLayout layout = output.shape.array_layout();
  const std::uint64_t offset = layout.offset;
  const std::uint64_t bytes = buffer_bytes(output.element_type, output.shape.volume());
  // Every element of the output is written below: zeroing first would cost
  // about a third of the call when the layout leaves no byte unwritten.
  FreshBlock block(bytes, !covers_block(layout, sizeof(Word), bytes));
  const nd::ArrayView<Word> source = input.buffer_view<Word>();
  if (step == 0) throw ExecutorError(fmt::format("Stride step 0 along axis {}", axis));
  const nd::ArrayViewMut<Word> target =
      block.view<Word>(ShapeWithStride{std::move(layout.sizes), std::move(layout.strides)}, offset);
  check_axis(axis, source.ndim(), "input");
  check_axis(axis, target.ndim(), "output");
  const std::uint64_t n = source.shape()[axis];
  const std::uint64_t s = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  const std::uint64_t kept = n == 0 ? 0 : (n - 1) / s + 1;
  const std::uint64_t slabs = target.shape()[axis];
  // The output's shape comes from the model: a mismatch is refused before
  // anything is copied.
  if (kept != slabs)
    throw ExecutorError(fmt::format("Stride keeps {} sub-arrays along axis {}, the output has {}", kept, axis, slabs));
  if (kept != 0 && !source.index_axis(axis, 0).broadcast(target.index_axis(axis, 0).shape()))
    throw ExecutorError(fmt::format("Stride sub-arrays of shape {} do not broadcast to the output's {}",
                                    source.index_axis(axis, 0).shape(), target.index_axis(axis, 0).shape()));
  if (kept == 0) return std::move(block).into_buffer();
  const auto index_of = [&](std::uint64_t j) { return step > 0 ? j * s : n - 1 - j * s; };
  const nd::ArrayView<Word> first_in = source.index_axis(axis, 0);
  const nd::ArrayViewMut<Word> first_out = target.index_axis(axis, 0);
  if (first_in.shape() == first_out.shape() && first_in.is_standard_layout() && first_out.is_standard_layout()) {
    // Dense sub-arrays of one shape: one block copy each, no view per slab.
    const std::int64_t in_step = source.strides()[axis];
    const std::int64_t out_step = target.strides()[axis];
    const std::size_t run_bytes = first_in.len() * sizeof(Word);
    for (std::uint64_t j = 0; j < kept; ++j)
      std::memcpy(first_out.data() + static_cast<std::int64_t>(j) * out_step,
                  first_in.data() + static_cast<std::int64_t>(index_of(j)) * in_step, run_bytes);
    return std::move(block).into_buffer();
  }
  for (std::uint64_t j = 0; j < kept; ++j) target.index_axis(axis, j).assign(source.index_axis(axis, index_of(j)));
  return std::move(block).into_buffer();
}

template <typename Word>
Buffer tile_words(const Tensor& input, std::uint64_t axis, std::uint64_t size) {
  const nd::ArrayView<Word> source = input.buffer_view<Word>();
  const nd::Shape& sizes = source.shape();
  if (axis > sizes.size())
    panic(
        fmt::format("assertion failed: index <= self.ndim() (an axis inserted at {} of {} axes)", axis, sizes.size()));
  if (size == 0) throw ExecutorError(fmt::format("cannot tile 0 times: no copy to join along axis {}", axis));
  std::uint64_t outer = 1;
  std::uint64_t block = 1;
  for (std::size_t k = 0; k < sizes.size(); ++k) (k < axis ? outer : block) *= sizes[k];
  const std::uint64_t count = outer * block;
  // Counted in bytes: a count that fits 63 bits may still wrap once times the
  // width, and the block would be too small for the copies.
  if (count != 0 && size > nd::Memory::MAX_CAPACITY / sizeof(Word) / count)
    throw ExecutorError(fmt::format("tiled shape overflows: {} elements times {}", count, size));
  // Nothing to copy, however many times: no loop over the copies.
  if (count == 0) return Buffer();
  // Row-major words, so that every block is one run: the input's own when
  // they already are, else a dense copy.
  nd::Array<Word> dense;
  if (!source.is_standard_layout()) dense = source.as_standard_layout();
  const Word* from = source.is_standard_layout() ? source.data() : dense.data();
  // Every byte is written below, before the block becomes a buffer (which
  // keeps it shareable).
  const std::uint64_t bytes = count * size * sizeof(Word);
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
  Word* to = reinterpret_cast<Word*>(memory->data_mut());
  for (std::uint64_t o = 0; o < outer; ++o, from += block) {
    for (std::uint64_t k = 0; k < size; ++k, to += block) std::memcpy(to, from, block * sizeof(Word));
  }
  return Buffer(std::move(memory), bytes);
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
