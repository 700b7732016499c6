// ArgMax: the position of each lane's maximum along one axis, as an integer
// of the output's index type. Lanes cover the axis's logical extent only, so
// alignment padding never wins.

#include <fmt/format.h>

#include <limits>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/reduce/argmax.hpp"

namespace halcyte {

namespace {

// Unordered values (NaN) are never greater, so they always take over.
bool greater(float a, float b) { return a > b; }
bool greater(bf16 a, bf16 b) { return bf16_widen(a) > bf16_widen(b); }
bool greater(std::int8_t a, std::int8_t b) { return a > b; }

// Forwards from x[0], an equal element moving the result later; or
// backwards from x[n-1], an equal element moving it earlier.
template <typename E, typename T>
T scan_lane(const E* lane, std::int64_t stride, std::uint64_t n, bool last) {
  if (last) {
    E best = lane[0];
    T result = 0;
    for (std::uint64_t k = 1; k < n; ++k) {
      const E x = lane[static_cast<std::int64_t>(k) * stride];
      if (!greater(best, x)) {
        best = x;
        result = static_cast<T>(k);
      }
    }
    return result;
  }
  E best = lane[static_cast<std::int64_t>(n - 1) * stride];
  T result = static_cast<T>(n - 1);
  for (std::uint64_t k = n - 1; k-- > 0;) {
    const E x = lane[static_cast<std::int64_t>(k) * stride];
    if (!greater(best, x)) {
      best = x;
      result = static_cast<T>(k);
    }
  }
  return result;
}

template <typename E, typename T>
Buffer argmax_lanes(const Tensor& input, std::size_t axis, std::uint64_t n, bool last) {
  const nd::ArrayView<E> view = input.aligned_array_view<E>();
  const nd::Shape& sizes = view.shape();
  std::vector<std::uint64_t> others;
  std::vector<std::int64_t> steps;
  std::uint64_t lanes = 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i == axis) continue;
    others.push_back(sizes[i]);
    steps.push_back(view.strides()[i]);
    lanes *= sizes[i];
  }
  const std::uint64_t length = std::min<std::uint64_t>(n, sizes[axis]);
  std::vector<T> out;
  out.reserve(lanes);
  std::vector<std::uint64_t> index(others.size(), 0);
  for (std::uint64_t l = 0; l < lanes; ++l) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < others.size(); ++i) offset += static_cast<std::int64_t>(index[i]) * steps[i];
    out.push_back(scan_lane<E, T>(view.data() + offset, view.strides()[axis], length, last));
    for (std::size_t i = others.size(); i-- > 0;) {
      if (++index[i] < others[i]) break;
      index[i] = 0;
    }
  }
  return Buffer::from_vec(std::move(out));
}

template <typename E>
Buffer with_index_type(const Tensor& input, const Tensor& output, std::size_t axis, bool last) {
  const ElementKind kind = output.element_type.kind();
  std::uint64_t largest = 0;
  const char* name = "";
  switch (kind) {
    case ElementKind::Int8:
      largest = 127;
      name = "i8";
      break;
    case ElementKind::Int16:
      largest = 32767;
      name = "i16";
      break;
    case ElementKind::Int32:
      largest = 2147483647;
      name = "i32";
      break;
    case ElementKind::RawInt64:
      largest = std::numeric_limits<std::int64_t>::max();
      name = "i64";
      break;
    default: not_implemented("argmax calculate with output " + debug(output.element_type));
  }
  const nd::Shape logical = input.shape.logical_sizes();
  if (axis >= logical.size())
    throw ExecutorError(fmt::format("ArgMax axis {} is out of range for rank {}", axis, logical.size()));
  const std::uint64_t n = logical[axis];
  if (n - 1 > largest) throw ExecutorError(fmt::format("argmax axis size({}) can't be converted into {}", n, name));
  switch (kind) {
    case ElementKind::Int8: return argmax_lanes<E, std::int8_t>(input, axis, n, last);
    case ElementKind::Int16: return argmax_lanes<E, std::int16_t>(input, axis, n, last);
    case ElementKind::Int32: return argmax_lanes<E, std::int32_t>(input, axis, n, last);
    default: return argmax_lanes<E, std::int64_t>(input, axis, n, last);
  }
}

}  // namespace

Buffer calculate_argmax(const Tensor& input, const Tensor& output, std::uint64_t axis, bool select_last_index) {
  switch (input.element_type.kind()) {
    case ElementKind::Float32: return with_index_type<float>(input, output, axis, select_last_index);
    case ElementKind::Int8: return with_index_type<std::int8_t>(input, output, axis, select_last_index);
    case ElementKind::Bfloat16: return with_index_type<bf16>(input, output, axis, select_last_index);
    default: not_implemented("argmax calculate with input " + debug(input.element_type));
  }
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer calculate(const OO::ArgMax& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  return calculate_argmax(input, output, op.axis, op.select_last_index);
}

}  // namespace halcyte::arms
