#pragma once
// Builders for the tensor tests: a value of every element representation
// from a small integer, an element type each representation accepts, every
// element type (quantized ones with one parameter) and short shapes.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

#include "npu_ir_common/tensor.hpp"

namespace halcyte::tensor_fixtures {

// Limits several test tables are written against.
inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Distinct values for small i (bit patterns for the float kinds that have
// no arithmetic here).
template <typename T>
T value_of(int i) {
  if constexpr (std::is_same_v<T, bool>)
    return i % 2 == 1;
  else if constexpr (std::is_same_v<T, i4>)
    return i4{static_cast<std::int8_t>(i % 16 - 8)};
  else if constexpr (std::is_same_v<T, di4>)
    return di4{static_cast<std::uint8_t>(i * 7 + 1)};
  else if constexpr (std::is_same_v<T, bf16> || std::is_same_v<T, f16>)
    return T{static_cast<std::uint16_t>(0x3C00 + i * 37)};
  else if constexpr (std::is_same_v<T, f8_e4> || std::is_same_v<T, f8_e5>)
    return T{static_cast<std::uint8_t>(i * 3 + 1)};
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(i * 0.5 - 1.0);
  else
    return static_cast<T>(i * 3 - 5);
}

inline QuantizationInfo one_parameter() {
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter::create(-1.0, 1.0));
  return info;
}

inline ElementType type_of_kind(ElementKind kind) {
  if (traits(kind).is_quantized) return ElementType(kind, one_parameter());
  return ElementType(kind);
}

// An element type that a view of T shows.
template <typename T>
ElementType accepted_type() {
  using K = ElementKind;
  if constexpr (std::is_same_v<T, std::uint8_t>) return K::RawUint8;
  if constexpr (std::is_same_v<T, std::int8_t>) return K::RawInt8;
  if constexpr (std::is_same_v<T, std::int16_t>) return K::RawInt16;
  if constexpr (std::is_same_v<T, std::int32_t>) return K::RawInt32;
  if constexpr (std::is_same_v<T, std::int64_t>) return K::RawInt64;
  if constexpr (std::is_same_v<T, float>) return K::Float32;
  if constexpr (std::is_same_v<T, double>) return K::Float64;
  if constexpr (std::is_same_v<T, f16>) return K::Float16;
  if constexpr (std::is_same_v<T, bf16>) return K::Bfloat16;
  if constexpr (std::is_same_v<T, f8_e4>) return K::Float8e4m3;
  if constexpr (std::is_same_v<T, f8_e5>) return K::Float8e5m2;
  if constexpr (std::is_same_v<T, bool>) return K::Bool;
  if constexpr (std::is_same_v<T, i4>) return type_of_kind(K::Int4Decoded);
  if constexpr (std::is_same_v<T, di4>) return type_of_kind(K::DoubleInt4);
}

inline TensorShape unlabeled(std::initializer_list<std::uint64_t> sizes) { return UnlabeledShape{nd::Shape(sizes)}; }

template <typename T>
nd::Array<T> counting(const nd::Shape& shape, int from = 0) {
  std::vector<T> values;
  for (std::uint64_t i = 0; i < nd::checked_len(shape); ++i) values.push_back(value_of<T>(from + static_cast<int>(i)));
  return nd::Array<T>::from_vec(shape, values);
}

template <typename T>
std::vector<T> elements(const nd::ArrayView<T>& view) {
  return view.to_vec();
}

template <typename T>
Buffer bytes(std::vector<T> values) {
  return Buffer::from_vec(std::move(values));
}

}  // namespace halcyte::tensor_fixtures
