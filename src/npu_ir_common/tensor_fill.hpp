#pragma once
// A fresh block that a tensor routine fills before anyone else can see it.
// Writing through a mutable buffer view would mark the block exclusive, and
// every later copy of the tensor would then copy the bytes instead of
// sharing them; filling the block before it becomes a buffer keeps it
// shareable.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "nd/array.hpp"
#include "nd/memory.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {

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
