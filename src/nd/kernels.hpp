#pragma once
// Data-movement kernels behind the array templates. They work on raw bytes and
// an element width of 1, 2, 4 or 8 bytes, so one instance per width serves
// every element type. Layouts passed in are valid (checked when the views were
// made); the kernels do not check them again.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "nd/dims.hpp"
#include "nd/memory.hpp"

namespace halcyte::nd {

// Element carriers: an unsigned integer of the width, allowed to alias the
// caller's element type, so a kernel moves floats, bf16 or bools as plain bits.
template <std::size_t W>
struct Carrier;
template <>
struct Carrier<1> {
  using type [[gnu::may_alias]] = std::uint8_t;
};
template <>
struct Carrier<2> {
  using type [[gnu::may_alias]] = std::uint16_t;
};
template <>
struct Carrier<4> {
  using type [[gnu::may_alias]] = std::uint32_t;
};
template <>
struct Carrier<8> {
  using type [[gnu::may_alias]] = std::uint64_t;
};

// Calls `f.template operator()<W>()` with the width in bytes as a constant, so
// a data-movement routine has one instance per width. Panics on any width but
// 1, 2, 4 or 8.
template <typename F>
void by_width(std::size_t width, F&& f) {
  switch (width) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 4: return f.template operator()<4>();
    case 8: return f.template operator()<8>();
    default: panic(fmt::format("no kernel for elements of {} bytes", width));
  }
}

}  // namespace halcyte::nd

namespace halcyte::nd::detail {

// Copies every element of `src` to the element with the same index in `dst`;
// both have `shape`. When the two regions of memory overlap, the result is as
// if every element were read before any is written.
void copy_elements(std::size_t width, std::byte* dst, const Strides& dst_strides, const std::byte* src,
                   const Strides& src_strides, const Shape& shape);

// Writes the `width` bytes at `value` into every element of `dst`.
void fill_elements(std::size_t width, std::byte* dst, const Strides& strides, const Shape& shape, const void* value);

// New storage holding a copy of the elements of `src`: the element at index 0
// lies `offset` elements into `memory`, and `strides` lay out the rest.
struct OwnedParts {
  std::shared_ptr<Memory> memory;
  std::uint64_t offset = 0;
  Strides strides;
};

// With `keep_contiguous`, a source whose elements fill one contiguous block is
// copied as that block and keeps its strides; any other source (and every
// source without the flag) is copied into row-major order.
OwnedParts owned_copy(std::size_t width, const std::byte* src, const Shape& shape, const Strides& strides,
                      bool keep_contiguous);

}  // namespace halcyte::nd::detail
