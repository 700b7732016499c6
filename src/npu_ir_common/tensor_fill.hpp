#pragma once
// A fresh block that a tensor routine fills before anyone else can see it.
// Writing through a mutable buffer view would mark the block exclusive, and
// every later copy of the tensor would then copy the bytes instead of
// sharing them; filling the block before it becomes a buffer keeps it
// shareable.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/checked.hpp"
#include "nd/array.hpp"
#include "nd/memory.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

// True when the layout's elements are exactly the block's bytes: each
// written once, none left over. A routine that writes every element of such
// a layout needs no zeroed block.
inline bool covers_block(const ArrayLayout& layout, std::uint64_t element_size, std::uint64_t bytes) {
  if (layout.offset != 0 || layout.strides.size() != layout.sizes.size()) return false;
  std::uint64_t step = 1;
  for (std::size_t i = layout.sizes.size(); i-- > 0;) {
    if (layout.sizes[i] != 1 && layout.strides[i] != step) return false;
    const std::optional<std::uint64_t> next = checked_mul(step, layout.sizes[i]);
    if (!next) return false;
    step = *next;
  }
  const std::optional<std::uint64_t> used = checked_mul(step, element_size);
  return used && *used == bytes;
}

class FreshBlock {
 public:
  // `zeroed` false: the caller writes every byte.
  FreshBlock(std::uint64_t bytes, bool zeroed)
      : memory_(zeroed ? nd::Memory::allocate(bytes) : nd::Memory::allocate_for_overwrite(bytes)), bytes_(bytes) {}

  // Throws nd::ShapeError when the layout reaches past the block.
  template <typename T>
  nd::ArrayViewMut<T> view(const ShapeWithStride& layout, std::uint64_t offset) {
    const std::span<T> all{reinterpret_cast<T*>(memory_->data_mut()), static_cast<std::size_t>(bytes_ / sizeof(T))};
    return nd::ArrayViewMut<T>::from_data(all, layout.shape, layout.element_strides(), offset);
  }

  Buffer into_buffer() && { return Buffer(std::move(memory_), bytes_); }

 private:
  std::shared_ptr<nd::Memory> memory_;
  std::uint64_t bytes_;
};

}  // namespace halcyte
