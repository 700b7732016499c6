#pragma once
// The road between a tensor and an ElementGrid for the multi-step
// lowerings, and the arithmetic helpers whose failures the lowerings
// specify as stops. Internal to the tensor lowering files.

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "npu_ir_common/element_grid.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte::lowering {

// The tensor's logical elements under its axis-size map (kinds without one
// panic "AxisSizeMap cannot be retreived"), new cells holding the element
// type's first zero point (0 for the unquantized types). Packed 4-bit data
// come one value per byte; RawInt4 throws the typed view's error.
// `map` replaces the shape's map (same volume) when given.
ElementGrid grid_of(const Tensor& tensor, const std::optional<AxisSizeMap>& map = std::nullopt);
// The grid as the tensor's data under `shape` (packed again for Int4), then
// validated.
void store(Tensor& tensor, ElementGrid grid, TensorShape shape);
// Whether the type stores two values a byte (the grid unpacks them).
bool is_packed(const ElementType& type);
// The bit pattern of the value new cells get: the first zero point, 0 for
// the unquantized types.
std::uint64_t fill_bits(const ElementType& type);

// Reshapes to the listed axes in order.
void reshape_to(ElementGrid& grid, std::initializer_list<AxisSizeEntry> entries);
// The labeled shape of a map, both flags false.
TensorShape labeled(const AxisSizeMap& map);
// The size of `label`; panics "called `Option::unwrap()` on a `None` value"
// when absent.
std::uint64_t required(const AxisSizeMap& map, AxisLabel label);
// a / b; b = 0 panics "attempt to divide by zero".
std::uint64_t div(std::uint64_t a, std::uint64_t b);
// a / b when exact; b = 0 panics "attempt to calculate the remainder with a
// divisor of zero", a remainder "called `Option::unwrap()` on a `None`
// value".
std::uint64_t exact_div(std::uint64_t a, std::uint64_t b);
// 1 below 2, else the smallest power of two not below x.
std::uint64_t np2(std::uint64_t x);
// Panics with both maps unless equal.
void check_map(const AxisSizeMap& actual, const AxisSizeMap& expected);

}  // namespace halcyte::lowering
