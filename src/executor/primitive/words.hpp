#pragma once
// The storage word of the routines that only move elements: one byte for
// the 4- and 8-bit types, else the element's width.

#include <cstdint>

#include "base/panic.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte::primitive_detail {

template <typename F>
decltype(auto) by_word(const ElementType& type, F&& f) {
  switch (type.size_in_bits()) {
    case 4:
    case 8: return f.template operator()<std::uint8_t>();
    case 16: return f.template operator()<std::int16_t>();
    case 32: return f.template operator()<std::int32_t>();
    case 64: return f.template operator()<std::int64_t>();
    default: panic("internal error: entered unreachable code");
  }
}

}  // namespace halcyte::primitive_detail
