#pragma once
// Small tensors and maps for the executor's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte::executor_testing {

inline TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }

template <typename T>
Tensor plain(std::initializer_list<std::uint64_t> sizes, ElementType type, std::vector<T> values) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(sizes)}), std::move(type),
                             Buffer::from_vec(std::move(values)));
}

// Shape and type only, no data.
inline Tensor declared(std::initializer_list<std::uint64_t> sizes, ElementType type) {
  return Tensor(TensorShape(UnlabeledShape{nd::Shape(sizes)}), std::move(type));
}
// The same over a labelled shape.
inline Tensor labelled(LabeledShape shape, ElementType type) {
  return Tensor(TensorShape(std::move(shape)), std::move(type));
}

// How one computation ends, as text: "panic: <text>", "error: <text>", or
// the result's 32-bit words, each followed by a blank (its bytes, for a
// result whose size is no multiple of four).
template <typename F>
std::string arm_ending(F&& compute) {
  try {
    const Buffer b = compute();
    std::string out;
    if (b.size() % sizeof(std::int32_t) != 0) {
      for (const std::uint8_t v : b.as_slice<std::uint8_t>()) out += std::to_string(v) + " ";
      return out;
    }
    for (const std::int32_t v : b.as_slice<std::int32_t>()) out += std::to_string(v) + " ";
    return out;
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// How one dispatch ends.
inline std::string outcome(const OperatorOption& op, const TensorLookup& tensors) {
  return arm_ending([&] { return calculate_operator_option(op, tensors); });
}

// The arm prepared over `map` itself (every tensor with data a constant),
// then computed over it.
inline Buffer prepared_result(const OperatorOption& op, const TensorMap& map) {
  return prepare_operator_option(op, map)->compute(TensorMapLookup(map));
}

// The dispatch's result over `map`, checked to be the arm's prepared over
// the same map too.
inline Buffer dispatched_and_prepared(const OperatorOption& op, const TensorMap& map) {
  Buffer direct = calculate_operator_option(op, TensorMapLookup(map));
  const Buffer prepared = prepared_result(op, map);
  EXPECT_TRUE(std::ranges::equal(direct.as_bytes(), prepared.as_bytes())) << "the prepared arm gives other bytes";
  return direct;
}

// How one dispatch over `map` ends, checked against the arm prepared over
// the same map: a difference is the outcome.
inline std::string outcome(const OperatorOption& op, const TensorMap& map) {
  const std::string direct = outcome(op, TensorMapLookup(map));
  const std::string prepared = arm_ending([&] { return prepared_result(op, map); });
  if (prepared != direct) return "the prepared arm ends in \"" + prepared + "\", the arm in \"" + direct + "\"";
  return direct;
}

// Every operator kind built from its defaults, in variant order.
template <typename Variant>
struct AllKinds;
template <std::size_t L, typename... Alts>
struct AllKinds<BasicWireUnion<L, Alts...>> {
  static std::vector<OperatorOption> make() { return {OperatorOption(Alts{})...}; }
};
inline std::vector<OperatorOption> every_kind() { return AllKinds<OperatorOption::Variant>::make(); }

inline constexpr double INF = std::numeric_limits<double>::infinity();

inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
inline const ElementType F32 = ElementKind::Float32;

// A buffer's elements, as T.
template <typename T>
inline std::vector<T> elements(const Buffer& b) {
  const auto s = b.as_slice<T>();
  return {s.begin(), s.end()};
}

// An element type and the bytes of one element of its fill value.
struct TypeWithFill {
  ElementType type;
  std::vector<std::uint8_t> fill;
};

// A type of each element width (1, 2, 4, 8 bytes), quantized ones with
// non-zero zero points among them, and raw ones, whose fill is 0.
inline std::vector<TypeWithFill> types_of_every_width() {
  return {
      {ElementType::new_i8(-3, 0.5), {0xFD}},
      {ElementType::new_u8(128, 0.25), {0x80}},
      {ElementKind::Bfloat16, {0, 0}},
      {ElementKind::RawInt16, {0, 0}},
      {ElementType::new_i32(2.0), {0, 0, 0, 0}},
      {ElementKind::Float32, {0, 0, 0, 0}},
      {ElementKind::Float64, {0, 0, 0, 0, 0, 0, 0, 0}},
      {ElementKind::RawInt64, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
}

inline bool shares_memory(const Buffer& a, const Buffer& b) { return &a.memory() == &b.memory(); }

// Axis positions of a reduction.
inline std::vector<AxisIndex> axis_list(std::initializer_list<std::uint8_t> positions) {
  std::vector<AxisIndex> out;
  for (const std::uint8_t v : positions) out.push_back(AxisIndex{v});
  return out;
}

// Reference bfloat16 conversions for the float tests, written out apart from
// the code under test: widening quiets a NaN and keeps subnormals; narrowing
// rounds to nearest even and keeps a NaN's upper half with the quiet bit.
inline float widen_bf16_bits(std::uint16_t bits) {
  std::uint32_t b = bits;
  if ((b & 0x7FFFU) > 0x7F80U) b |= 0x40U;
  return std::bit_cast<float>(b << 16);
}
inline std::uint16_t narrow_bf16_bits(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (std::isnan(x)) return static_cast<std::uint16_t>((b >> 16) | 0x40U);
  const bool up = (b & 0x8000U) != 0 && (b & 0x17FFFU) != 0;
  return static_cast<std::uint16_t>((b >> 16) + (up ? 1 : 0));
}

inline float widen_bf16(bf16 v) { return widen_bf16_bits(v.bits); }
inline bf16 narrow_bf16(float x) { return bf16{narrow_bf16_bits(x)}; }

// The bit patterns of floats, so that NaNs and signed zeros compare exactly.
inline std::vector<std::uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// A tensor of `shape` whose logical elements, in row-major order, are
// `values`; storage padding holds zeros.
template <typename T>
Tensor tensor_of_logical(const TensorShape& shape, ElementType type, const std::vector<T>& values) {
  Tensor t = Tensor::zeros(shape, std::move(type));
  const nd::ArrayViewMut<T> view = t.array_view_mut<T>();
  view.assign(nd::ArrayView<T>::from_data(values, view.shape()));
  return t;
}

}  // namespace halcyte::executor_testing
