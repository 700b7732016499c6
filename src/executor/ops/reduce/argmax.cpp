// ArgMax: the position of each lane's maximum along one axis, as an integer
// of the output's index type. Lanes cover the axis's logical extent only, so
// alignment padding never wins.

#include <fmt/format.h>

#include <limits>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/reduce/argmax.hpp"
#include "executor/ops/reduce/reduce_plan.hpp"

namespace halcyte {

namespace {

// Unordered values (NaN) are never greater, so they always take over.
bool greater(float a, float b) { return a > b; }
bool greater(bf16 a, bf16 b) { return bf16_widen(a) > bf16_widen(b); }
bool greater(std::int8_t a, std::int8_t b) { return a > b; }

// Forwards from x[0], an equal element moving the result later.
template <typename E, typename T>
T last_index_scan(const E* lane, std::int64_t stride, std::uint64_t n) {
  // Without this check the read of lane[0] below would touch memory an empty lane does not have.
  if (n == 0) panic(std::string(UNWRAP_NONE));
  E best = lane[0];
  T result = 0;
  // k repeats `at` in the index type T. calculate_argmax admits only axes whose last position fits
  // T, so this count cannot overflow on that path.
  T k = 0;
  for (std::uint64_t at = 1; at < n; ++at) {
    ++k;
    const E x = lane[static_cast<std::int64_t>(at) * stride];
    // Testing "best is not greater" rather than "x is greater" is what moves ties and NaN later.
    // The lane 3, 5, 5, 2 gives 2. With 1, NaN, 0 the NaN takes over at 1 and the 0 then replaces
    // it, since no value compares against NaN as greater, so the result is 2.
    if (!greater(best, x)) {
      best = x;
      result = k;
    }
  }
  return result;
}

// Backwards from x[n-1], counting down from `last_index` in T, an equal
// element moving the result earlier; ends when the lane or the indices do.
template <typename E, typename T>
T first_index_scan(const E* lane, std::int64_t stride, std::uint64_t n, T last_index) {
  // The length is tested before n - 1 is formed below, which would wrap for an empty lane.
  if (n == 0 || last_index < 0) panic(std::string(UNWRAP_NONE));
  E best = lane[static_cast<std::int64_t>(n - 1) * stride];
  T result = last_index;
  T i = last_index;
  // The test compares `at` before lowering it, so the body sees n-2 down to 0 and the unsigned
  // counter never indexes below the lane. The test on i keeps the result from going negative: a
  // `last_index` below n - 1 leaves the front of the lane unread. With 3, 5, 5, 2 and last_index
  // 3, the result goes 3, 2, 1 and stays at 1.
  for (std::uint64_t at = n - 1; at-- > 0 && i > 0;) {
    --i;
    const E x = lane[static_cast<std::int64_t>(at) * stride];
    if (!greater(best, x)) {
      best = x;
      result = i;
    }
  }
  return result;
}

// scan(first element, stride, length) of every lane along `axis`, row-major
// over the other axes.
template <typename T, typename E, typename Scan>
nd::Array<T> map_lanes(const nd::ArrayView<E>& view, std::size_t axis, Scan&& scan) {
  const nd::Shape& sizes = view.shape();
  std::vector<std::uint64_t> others;
  std::vector<std::int64_t> steps;
  // The product starts at 1 so that a view with `axis` as its only axis still has one lane. If
  // another axis has size 0 there are no lanes, scan is never called and the result is empty.
  std::uint64_t lanes = 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i == axis) continue;
    others.push_back(sizes[i]);
    steps.push_back(view.strides()[i]);
    lanes *= sizes[i];
  }
  std::vector<T> out;
  out.reserve(lanes);
  std::vector<std::uint64_t> index(others.size(), 0);
  for (std::uint64_t l = 0; l < lanes; ++l) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < others.size(); ++i) offset += static_cast<std::int64_t>(index[i]) * steps[i];
    out.push_back(scan(view.data() + offset, view.strides()[axis], sizes[axis]));
    // Advances the index like an odometer, last axis fastest, which gives the row-major order
    // from_vec needs below. For other sizes 2 and 3 it runs 00, 01, 02, 10, 11, 12.
    for (std::size_t i = others.size(); i-- > 0;) {
      if (++index[i] < others[i]) break;
      index[i] = 0;
    }
  }
  return nd::Array<T>::from_vec(nd::Shape(others), std::move(out));
}

// Lanes cover the axis's logical extent `n` only.
template <typename E, typename T>
Buffer argmax_lanes(const Tensor& input, std::size_t axis, std::uint64_t n, bool last) {
  nd::ArrayView<E> view = input.aligned_array_view<E>();
  // Cuts the reduced axis alone, so an extent of 5 stored as 16 is scanned over 5 elements. The
  // other axes keep their aligned extents, and lanes lying in their padding are scanned too and
  // get an index in the result.
  if (view.shape()[axis] > n) view = view.slice_axis(axis, nd::Slice(0, static_cast<std::int64_t>(n)));
  if (last) return Buffer::from_array(argmax_last_index_lanes<E, T>(view, axis));
  // Taken after the cut, so the length is at most n and its last position fits T by the check in
  // with_index_type.
  const auto last_index = static_cast<T>(view.shape()[axis] - 1);
  return Buffer::from_array(argmax_first_index_lanes<E, T>(view, axis, last_index));
}

}  // namespace

// The kinds listed here must stay those with_index_type accepts, because the plan reads 0 as an
// output it cannot cost.
std::uint64_t argmax_index_bytes(ElementKind kind) {
  switch (kind) {
    case ElementKind::Int8: return 1;
    case ElementKind::Int16: return 2;
    case ElementKind::Int32: return 4;
    case ElementKind::RawInt64: return 8;
    default: return 0;
  }
}

namespace {

// Turns the runtime output kind into the static index type T. The checks run in a fixed order,
// output kind, then axis, then axis length, and so decide which error is reported when several
// apply.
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
  // The highest index is compared, not the length: for i8 a length of 128 passes with last index
  // 127, and 129 throws. A length of 0 wraps n - 1 to the largest 64-bit value and throws here
  // too, before the scans can panic on an empty lane.
  if (n - 1 > largest) throw ExecutorError(fmt::format("argmax axis size({}) can't be converted into {}", n, name));
  switch (kind) {
    case ElementKind::Int8: return argmax_lanes<E, std::int8_t>(input, axis, n, last);
    case ElementKind::Int16: return argmax_lanes<E, std::int16_t>(input, axis, n, last);
    case ElementKind::Int32: return argmax_lanes<E, std::int32_t>(input, axis, n, last);
    // Only RawInt64 arrives here, as the first switch has turned away the kinds without a case.
    default: return argmax_lanes<E, std::int64_t>(input, axis, n, last);
  }
}

}  // namespace

// One `last_index` serves every lane, which works because all lanes along an axis share its
// length.
template <typename E, typename T>
nd::Array<T> argmax_first_index_lanes(const nd::ArrayView<E>& view, std::size_t axis, T last_index) {
  return map_lanes<T>(view, axis, [&](const E* lane, std::int64_t stride, std::uint64_t n) {
    return first_index_scan<E, T>(lane, stride, n, last_index);
  });
}

template <typename E, typename T>
nd::Array<T> argmax_last_index_lanes(const nd::ArrayView<E>& view, std::size_t axis) {
  return map_lanes<T>(view, axis, [](const E* lane, std::int64_t stride, std::uint64_t n) {
    return last_index_scan<E, T>(lane, stride, n);
  });
}

// The two templates are defined in this source file, so other files can link only against the
// instances made here. A new element or index type needs its own line.
#define HALCYTE_ARGMAX_LANES(E, T)                                                               \
  template nd::Array<T> argmax_first_index_lanes<E, T>(const nd::ArrayView<E>&, std::size_t, T); \
  template nd::Array<T> argmax_last_index_lanes<E, T>(const nd::ArrayView<E>&, std::size_t);
#define HALCYTE_ARGMAX_INDEX_TYPES(E)   \
  HALCYTE_ARGMAX_LANES(E, std::int8_t)  \
  HALCYTE_ARGMAX_LANES(E, std::int16_t) \
  HALCYTE_ARGMAX_LANES(E, std::int32_t) \
  HALCYTE_ARGMAX_LANES(E, std::int64_t)
HALCYTE_ARGMAX_INDEX_TYPES(float)
HALCYTE_ARGMAX_INDEX_TYPES(std::int8_t)
HALCYTE_ARGMAX_INDEX_TYPES(bf16)
#undef HALCYTE_ARGMAX_INDEX_TYPES
#undef HALCYTE_ARGMAX_LANES

Buffer calculate_argmax(const Tensor& input, const Tensor& output, std::uint64_t axis, bool select_last_index) {
  // The input kind is settled before the output kind is looked at, so with both unsupported the
  // input is the one reported.
  switch (input.element_type.kind()) {
    case ElementKind::Float32: return with_index_type<float>(input, output, axis, select_last_index);
    case ElementKind::Int8: return with_index_type<std::int8_t>(input, output, axis, select_last_index);
    case ElementKind::Bfloat16: return with_index_type<bf16>(input, output, axis, select_last_index);
    default: not_implemented("argmax calculate with input " + debug(input.element_type));
  }
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::ArgMax>::calculate(const OO::ArgMax& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  return calculate_argmax(input, output, op.axis, op.select_last_index);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// One scan per lane of the aligned view along the axis's logical extent,
// each lane's start found over the other axes, the indices gathered in a
// vector before their array.
OperatorPlan Arm<OO::ArgMax>::plan(const OO::ArgMax& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const std::uint64_t index_bytes = argmax_index_bytes(output->element_type.kind());
  const std::optional<ArrayLayout> layout = aligned_layout_of(*input);
  const std::optional<nd::Shape> logical = logical_sizes_of(*input);
  // These tests come before any indexing by op.axis. An empty plan is returned where calculate
  // would throw or panic.
  if (index_bytes == 0 || !layout || !logical || op.axis >= logical->size() || op.axis >= layout->sizes.size())
    return {};
  std::uint64_t lanes = 1;
  for (std::size_t k = 0; k < layout->sizes.size(); ++k)
    if (k != op.axis) lanes = multiply_amounts({lanes, layout->sizes[k]});
  const std::uint64_t rank = layout->sizes.size();
  // Work is the axis's logical length plus the rank for each lane, the rank standing for the steps
  // that find the lane's start. Aligned sizes 2, 8, 16 reduced over the last axis with logical
  // length 5 make 16 lanes and 16 x (5 + 3) = 128. With i32 indices the gathered vector adds 64
  // bytes.
  return {multiply_amounts({lanes, add_amounts({(*logical)[op.axis], rank})}),
          add_amounts({multiply_amounts({lanes, index_bytes}), result_excess(output, lanes, index_bytes)})};
}

}  // namespace halcyte::arms
