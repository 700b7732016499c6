#pragma once
// `Buffer`: the bytes of a tensor. A buffer is a number of bytes in use
// (`size`) at the start of a shared block of storage (`nd::Memory`, the same
// blocks that n-d arrays hold), so a buffer and an array hand storage to each
// other without copying (`Buffer::from_array`, `std::move(b).into_memory()`
// into `nd::Array::from_storage`).
//
// Sharing follows the copy-on-write rule of nd/memory.hpp:
// - Copying a buffer shares the block (unless the block is exclusive: then
//   the copy gets bytes of its own).
// - Every write goes through `make_mut`, which gives the buffer a private copy
//   of the whole block (capacity, not only `size`) when another holder shares
//   it; on a buffer that holds its block alone it copies nothing.
// - What hands out a way to write later (make_mut, as_bytes_mut,
//   as_mut_slice, view_mut) also marks the block exclusive, so that a later
//   copy of the buffer never sees those writes.
//
// Blocks the system allocates are 4096-byte aligned and zero-filled; adopted
// vectors keep their own alignment (their spare capacity is zero-filled at
// adoption), so no access ever exposes bytes nobody wrote.
//
// Failures: broken invariants of the caller (a size beyond the capacity, a
// size that is not a multiple of the element width) panic; a typed view that
// reaches past the buffer throws BufferError.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "nd/memory.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte {

class BufferError : public Error {
 public:
  explicit BufferError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

// The geometry of a typed view: sizes and element strides (unsigned; an
// empty stride list means row-major).
struct ShapeWithStride {
  nd::Shape shape;
  nd::Shape stride;

  // Elements from the first to one past the last reachable one: the product
  // of the sizes for row-major, 0 when a size is 0, else
  // 1 + sum (size - 1) * stride. Panics when `stride` is neither empty nor
  // as long as `shape` and no size is 0; nullopt when the count leaves
  // 64 bits.
  std::optional<std::uint64_t> checked_span() const;
  std::uint64_t span() const;
  // The array strides; panics on a stride list of the wrong length or a
  // stride beyond the signed range.
  nd::Strides element_strides() const;

  friend bool operator==(const ShapeWithStride&, const ShapeWithStride&) = default;
};

// The element types a buffer is read as: any array element of 1, 2, 4 or 8
// bytes.
template <typename T>
concept BufferElement = nd::StorageType<T>;

class Buffer;

struct BufferMemory {
  static constexpr std::uint64_t ALIGNMENT = nd::Memory::ALIGNMENT;

  // A zero-filled, 4096-aligned block of `size` bytes and a buffer using all
  // of it. Panics above 2^63 - 4096 bytes; throws std::bad_alloc when the
  // system has no memory.
  static Buffer allocate(std::uint64_t size);
  // A new, unshared, 4096-aligned block holding all capacity bytes of
  // `memory`.
  static std::shared_ptr<nd::Memory> clone(const nd::Memory& memory);
  // The whole block, also the bytes beyond a buffer's size.
  static std::span<const std::byte> as_bytes(const nd::Memory& memory) noexcept {
    return {memory.data(), static_cast<std::size_t>(memory.capacity())};
  }
};

class Buffer {
 public:
  // Size 0 on an empty block.
  Buffer();
  // Takes a share of `memory` (exclusive memory that another holder keeps
  // is copied). Panics when `size` exceeds the capacity.
  Buffer(std::shared_ptr<nd::Memory> memory, std::uint64_t size);
  Buffer(const Buffer& other);
  Buffer& operator=(const Buffer& other);
  // The moved-from buffer is left empty.
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() = default;

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t capacity() const noexcept { return mem_->capacity(); }
  const nd::Memory& memory() const noexcept { return *mem_; }
  // The block, for a new holder (an array): see nd/memory.hpp. The buffer is
  // left empty.
  std::shared_ptr<nd::Memory> into_memory() &&;

  // Panics "assertion failed: size <= self.mem.capacity" beyond the
  // capacity. Bytes that come into use keep what the block holds.
  void set_size(std::uint64_t size);

  // The block, held alone (copied when shared) and marked exclusive.
  nd::Memory& make_mut();

  // The first `size` bytes.
  std::span<const std::byte> as_bytes() const&;
  std::span<const std::byte> as_bytes() const&& = delete;
  std::span<std::byte> as_bytes_mut() &;
  std::span<std::byte> as_bytes_mut() && = delete;

  // The first size / sizeof(T) elements. Panic when size or capacity is not
  // a multiple of the width.
  template <BufferElement T>
  std::span<const T> as_slice() const& {
    const std::uint64_t n = slice_len(sizeof(T));
    return {reinterpret_cast<const T*>(mem_->data()), static_cast<std::size_t>(n)};
  }
  template <BufferElement T>
  std::span<const T> as_slice() const&& = delete;
  template <BufferElement T>
  std::span<T> as_mut_slice() & {
    check_width_multiple(size_, sizeof(T));
    std::byte* data = make_mut().data_mut();
    const std::uint64_t n = slice_len(sizeof(T));
    return {reinterpret_cast<T*>(data), static_cast<std::size_t>(n)};
  }
  template <BufferElement T>
  std::span<T> as_mut_slice() && = delete;

  // Takes over the vector's storage without copying: size = length x width,
  // capacity = vector capacity x width.
  template <BufferElement T>
  requires(!std::is_same_v<T, bool>) static Buffer from_vec(std::vector<T> values) {
    const std::size_t len = values.size();
    // Zero the spare capacity so that a later set_size shows no stale bytes.
    values.resize(values.capacity());
    const std::uint64_t capacity = static_cast<std::uint64_t>(values.size()) * sizeof(T);
    if (capacity == 0) return Buffer();
    auto owner = std::make_shared<std::vector<T>>(std::move(values));
    auto* data = reinterpret_cast<std::byte*>(owner->data());
    return Buffer(nd::Memory::adopt(data, capacity, [owner]() mutable { owner.reset(); }), len * sizeof(T));
  }
  // A new block holding a copy of the elements.
  template <BufferElement T>
  static Buffer from_slice(std::span<const T> values) {
    Buffer b = BufferMemory::allocate(values.size_bytes());
    if (!values.empty()) std::memcpy(b.mem_->data_mut(), values.data(), values.size_bytes());
    return b;
  }
  // The array's elements in row-major order; shares the array's storage
  // when it is already in that order from the start of its block.
  template <BufferElement T>
  static Buffer from_array(nd::Array<T> array) {
    const std::uint64_t bytes = array.len() * sizeof(T);
    if (array.storage() == nullptr || array.is_empty()) return Buffer();
    // A buffer starts at its block's start: elements further in are copied.
    if (!array.is_standard_layout() || array.offset() != 0) array = array.view().as_standard_layout();
    check(array.offset() == 0, "array.offset() == 0");
    return Buffer(std::move(array).into_storage(), bytes);
  }

  // A copy of the `size` bytes.
  std::shared_ptr<const std::vector<std::byte>> into_bytes() &&;
  // A copy of the size / sizeof(T) elements. Panics when the size or the
  // capacity is not a multiple of the width.
  template <BufferElement T>
  std::vector<T> into_vec() && {
    check_width_multiple(size_, sizeof(T));
    const std::span<const T> elements = as_slice<T>();
    std::vector<T> out(elements.begin(), elements.end());
    *this = Buffer();
    return out;
  }

  // Typed views: `layout` placed `offset` elements into the block. Throw
  // BufferError "shape range exceeds the buffer(<size>):\n<layout>" when
  // (offset + span) x width exceeds the size. No element is copied;
  // view_mut copies the block only when it is shared and the range fits.
  template <BufferElement T>
  nd::ArrayView<T> view(const ShapeWithStride& layout, std::uint64_t offset) const& {
    check_view_range(layout, offset, sizeof(T));
    const nd::Strides strides = layout.element_strides();
    const std::span<const T> all{reinterpret_cast<const T*>(mem_->data()), static_cast<std::size_t>(size_ / sizeof(T))};
    return nd::ArrayView<T>::from_data(all, layout.shape, strides, offset);
  }
  template <BufferElement T>
  nd::ArrayView<T> view(const ShapeWithStride& layout, std::uint64_t offset) const&& = delete;
  template <BufferElement T>
  nd::ArrayViewMut<T> view_mut(const ShapeWithStride& layout, std::uint64_t offset) & {
    check_view_range(layout, offset, sizeof(T));
    const nd::Strides strides = layout.element_strides();
    const std::span<T> all{reinterpret_cast<T*>(make_mut().data_mut()), static_cast<std::size_t>(size_ / sizeof(T))};
    return nd::ArrayViewMut<T>::from_data(all, layout.shape, strides, offset);
  }
  template <BufferElement T>
  nd::ArrayViewMut<T> view_mut(const ShapeWithStride& layout, std::uint64_t offset) && = delete;
  // The packed 4-bit values (offset in values) as an owned array. Throws
  // BufferError "shape range exceeds the buffer".
  nd::Array<i4> view_i4(const ShapeWithStride& layout, std::uint64_t offset) const;
  // An owned copy of the 32-bit integers `layout` selects at `offset`; a
  // gap-free selection keeps its strides.
  nd::Array<std::int32_t> to_array(const ShapeWithStride& layout, std::uint64_t offset) const;

  // The 2 x size packed 4-bit values, low nibble first, sign-extended.
  std::vector<i4> unpack_int4() const;
  // For Int4: the unpacked values in a new block; otherwise this buffer's
  // block, shared.
  Buffer unpack_for_element_type(const ElementType& type) const;

  // Two values to a byte, the first in the low nibble; only the low four
  // bits of each value count. Values are i4 or integers.
  template <std::ranges::input_range R>
  static Buffer pack_int4(R&& values) {
    std::vector<std::uint8_t> packed;
    if constexpr (std::ranges::sized_range<R>) packed.reserve((std::ranges::size(values) + 1) / 2);
    bool high = false;
    for (auto&& v : values) {
      const std::uint8_t nibble = low_nibble(v);
      if (high)
        packed.back() = static_cast<std::uint8_t>(packed.back() | (nibble << 4));
      else
        packed.push_back(nibble);
      high = !high;
    }
    return from_vec(std::move(packed));
  }

  // "empty", or the bytes as decimal lists of 20 to a line, at most
  // BUFFER_TRACE_LINE_LIMIT lines (1000000 when unset) then "......\n"
  // when bytes are left. Panics on a limit that is not an unsigned number.
  std::string debug_text() const;

 private:
  std::shared_ptr<nd::Memory> mem_;
  std::uint64_t size_ = 0;

  template <typename V>
  static std::uint8_t low_nibble(const V& v) {
    if constexpr (std::is_same_v<std::remove_cvref_t<V>, i4>)
      return v.nibble();
    else
      return static_cast<std::uint8_t>(static_cast<std::uint8_t>(v) & 0x0F);
  }
  static void check_width_multiple(std::uint64_t bytes, std::size_t width);
  // size / width after the width and range checks of a typed access.
  std::uint64_t slice_len(std::size_t width) const;
  void check_view_range(const ShapeWithStride& layout, std::uint64_t offset, std::size_t width) const;
  // The block held alone, without the exclusive mark (for writes that end
  // before the caller returns).
  nd::Memory& writable();
};

// The array's elements in row-major order. Always a copy: a vector cannot
// adopt the array's storage (Buffer::from_array takes it over without one).
template <BufferElement T>
std::vector<T> array_into_vec(nd::Array<T> array) {
  return array.to_vec();
}

}  // namespace halcyte

template <>
struct fmt::formatter<halcyte::ShapeWithStride> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const halcyte::ShapeWithStride& s, Context& ctx) const {
    return fmt::format_to(ctx.out(), "ShapeWithStride {{ shape: {}, stride: {} }}", s.shape, s.stride);
  }
};

template <>
struct fmt::formatter<halcyte::Buffer> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const halcyte::Buffer& b, Context& ctx) const {
    const std::string text = b.debug_text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
