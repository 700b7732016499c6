#pragma once
// Storage types: the in-memory type of one tensor element, and the one
// dispatcher from an element type to it. Routines written once over the
// element type are templates over the storage type, reached through
// `visit_storage`; nothing else switches over element types.
//
// Fill values: cells a routine creates hold the element type's zero point
// converted to the storage type (`zero_point_as`), or the storage type's
// lowest value when the caller asks for it (`padding_value`). The storage
// types of the unquantized kinds (floats, bf16, f16, f8, bool) are filled
// with zero and never consult the element type.

#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte {

// One of the types in HALCYTE_FOR_EACH_STORAGE_TYPE.
#define HALCYTE_X(S) || std::same_as<T, S>
template <typename T>
concept ElementStorage = false HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_X);
#undef HALCYTE_X

#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw) \
  static_assert(ElementStorage<storage>, #variant " is stored in a listed storage type");
HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X

// The storage type of each element kind: StorageOf<ElementKind::Int4>::type is i4.
template <ElementKind K>
struct StorageOf;
#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw) \
  template <>                                                                    \
  struct StorageOf<ElementKind::variant> {                                       \
    using type = storage;                                                        \
  };
HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X

// Calls `f.template operator()<T>()` with the storage type T of `kind`, for
// example `visit_storage(type, []<typename T>() { return sizeof(T); })`.
// Every instance must return the same type.
template <typename F>
decltype(auto) visit_storage(ElementKind kind, F&& f) {
  switch (kind) {
#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw) \
  case ElementKind::variant: return std::forward<F>(f).template operator()<storage>();
    HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X
  }
  panic(fmt::format("element kind {} out of range", static_cast<unsigned>(kind)));
}

template <typename F>
decltype(auto) visit_storage(const ElementType& type, F&& f) {
  return visit_storage(type.kind(), std::forward<F>(f));
}

// The element type's first zero point (zero_points()[0]; per-channel types
// use their first channel's) in storage type T:
// - uint8, int8, int16: panics ("assertion failed: ...") when it does not fit;
// - int32 unchanged, int64 sign-extended;
// - i4 clamped to [-8, 7], silently; di4 that clamped value in both halves;
// - the float, f8 and bool storage types: zero, the element type unread.
// Raw element types panic in zero_points(); an empty parameter list panics
// with an index-out-of-range failure.
template <ElementStorage T>
T zero_point_as(const ElementType& type);

// The lowest value of T: 0, -128, i4 -8 (0xF8), di4 0x88, -32768,
// -2^31, -2^63, -infinity for f32/f64/bf16/f16, f8_e4 0xFE (-448, the format
// has no infinity), f8_e5 0xFC (-infinity), false.
template <ElementStorage T>
T lowest_value();

// lowest_value<T>() when `use_lowest` (the element type is not consulted, so
// raw types work), else zero_point_as<T>(type).
template <ElementStorage T>
T padding_value(const ElementType& type, bool use_lowest);

// The instances built in storage.cpp, one set per storage type; PREFIX is
// `extern` for the declarations here and empty for the definitions.
#define HALCYTE_STORAGE_VALUE_INSTANCES(PREFIX, T)        \
  PREFIX template T zero_point_as<T>(const ElementType&); \
  PREFIX template T lowest_value<T>();                    \
  PREFIX template T padding_value<T>(const ElementType&, bool);
#define HALCYTE_STORAGE_VALUE_EXTERN(T) HALCYTE_STORAGE_VALUE_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_STORAGE_VALUE_EXTERN)
#undef HALCYTE_STORAGE_VALUE_EXTERN

// Each element of `data`, in row-major order of its indices (whatever the
// view's layout), sign-extended and minus the element type's zero_point(),
// wrapping in 32 bits. The operand's per-tensor zero point is read once: a
// raw type or one with other than one parameter panics in zero_point().
std::vector<std::int32_t> offsets_from_zero_point(const nd::ArrayView<std::int8_t>& data, const ElementType& type);

}  // namespace halcyte
