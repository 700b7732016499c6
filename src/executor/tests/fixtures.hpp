#pragma once
// Small tensors and maps for the executor's tests.

#include <initializer_list>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "npu_ir/operator.hpp"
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

// How one dispatch ends, as text: "panic: <text>", "error: <text>", or the
// result's 32-bit words, each followed by a blank.
inline std::string outcome(const OperatorOption& op, const TensorLookup& tensors) {
  try {
    const Buffer b = calculate_operator_option(op, tensors);
    std::string out;
    for (const std::int32_t v : b.as_slice<std::int32_t>()) out += std::to_string(v) + " ";
    return out;
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}
inline std::string outcome(const OperatorOption& op, const TensorMap& map) { return outcome(op, TensorMapLookup(map)); }

inline constexpr double INF = std::numeric_limits<double>::infinity();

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

inline bool shares_memory(const Buffer& a, const Buffer& b) { return &a.memory() == &b.memory(); }

// Axis positions of a reduction.
inline std::vector<AxisIndex> axis_list(std::initializer_list<std::uint8_t> positions) {
  std::vector<AxisIndex> out;
  for (const std::uint8_t v : positions) out.push_back(AxisIndex{v});
  return out;
}

}  // namespace halcyte::executor_testing
