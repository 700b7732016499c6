// The two contraction workers: int8 into wrapping 32-bit accumulators, and the
// float forms through the NPU-ordered lanes of float_lane.cpp.

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/tu/contraction.hpp"
#include "npu_alu/float_conversion_loops.hpp"
#include "npu_alu/mac_tree.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"
#include "npu_utils/einsum.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

// Labels a view's axes 0 to n - 1, so that an axis's label equals its global position and the
// position lists can serve directly as einsum labels.
EinsumLabels labels_up_to(std::size_t n) {
  EinsumLabels labels(n);
  std::iota(labels.begin(), labels.end(), std::uint64_t{0});
  return labels;
}

// The filter's lengths are never compared with the contraction's sizes; an
// axis both operands hold must still agree, or the engine would stop.
template <typename T>
void check_operand_extents(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter) {
  // The ranks are compared first because the loop indexes both shapes with the input's rank.
  if (input.ndim() != filter.ndim())
    throw ExecutorError(fmt::format("the contraction's operands have {} and {} axes", input.ndim(), filter.ndim()));
  // An axis one operand lacks was inserted with its listed size, so this also catches a held axis
  // that differs from the listing: if the input lacks an axis listed as 8 and the filter holds it
  // with length 4, the comparison is 8 against 4 and throws.
  for (std::size_t k = 0; k < input.ndim(); ++k)
    if (input.shape()[k] != filter.shape()[k])
      throw ExecutorError(fmt::format("axis {} of the contraction is {} long in the input but {} in the filter", k,
                                      input.shape()[k], filter.shape()[k]));
}

// Every contracted axis must have elements: a sum over nothing is no value the
// tensor unit computes.
template <typename T>
void check_contracted_extents(const nd::ArrayView<T>& input, std::span<const std::uint64_t> output_labels) {
  // An output axis of size 0 passes, since it merely leaves the result without elements.
  for (std::size_t k = 0; k < input.ndim(); ++k)
    if (input.shape()[k] == 0 && std::find(output_labels.begin(), output_labels.end(), k) == output_labels.end())
      throw ExecutorError(fmt::format("contracted axis {} of the contraction has size 0", k));
}

// The vector-op program over the contraction's values (and the bias), read
// back as T.
template <typename T>
nd::Array<T> run_vector_ops(const VectorOps& ops, const nd::Array<T>& values, ElementType type, const Tensor& output,
                            const std::optional<Tensor>& bias) {
  // The accumulators take the output's shape but the type of the arithmetic, so the program works
  // on unnarrowed values.
  Tensor accumulators(output.shape, std::move(type));
  accumulators.assign_array(values);
  // The order is positional: accumulators first, then the bias if there is one. The pointers
  // borrow from this frame and the caller.
  std::vector<const Tensor*> inputs{&accumulators};
  if (bias) inputs.push_back(&*bias);
  const Tensor result = calculate(ops, std::span<const Tensor* const>(inputs), nullptr);
  // The view borrows from `result`, which ends with this function, so the elements are copied out.
  return result.array_view<T>().to_owned();
}

// Whether `shape` keeps its elements in row-major order of `sizes` from the
// buffer's start, with no gap and nothing after them.
bool stores_row_major(const TensorShape& shape, const nd::Shape& sizes) {
  const ArrayLayout layout = shape.array_layout();
  // Comparing the storage volume with the element count rules out padding that offset and sizes
  // alone would not show.
  if (layout.offset != 0 || layout.sizes != sizes || shape.storage_volume() != nd::checked_len(sizes)) return false;
  if (layout.strides.empty()) return true;
  if (layout.strides.size() != sizes.size()) return false;
  std::uint64_t step = 1;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    // The stride of a unit axis is ignored, because its index is always 0. Sizes [2, 3, 4] need
    // strides 12, 4 and 1.
    if (sizes[i] != 1 && layout.strides[i] != step) return false;
    step *= sizes[i];
  }
  return true;
}

// The output holding `values`, as assign_array lays them out; where that
// layout is the values' own row-major order, their storage becomes the
// buffer as it stands instead of being copied into a fresh one.
template <typename T>
Tensor store(const Tensor& output, nd::Array<T> values) {
  Tensor out = output.clone();
  // The sizes are set on a separate copy, so `out` keeps its own shape if the copying path below
  // is taken.
  TensorShape shape = out.shape;
  shape.set_sizes(values.shape().span());
  // Both sides have to be dense: the values must start at their storage's beginning in row-major
  // order, and the output must expect that same order. If either fails, assign_array places the
  // elements one layout into the other.
  if (values.is_standard_layout() && values.offset() == 0 && stores_row_major(shape, values.shape())) {
    out.shape = std::move(shape);
    // Gives up the storage of `values`, so nothing may read them afterwards; hence the return
    // inside this branch.
    out.set_buffer(Buffer::from_array(std::move(values)));
    return out;
  }
  out.assign_array(values);
  return out;
}

template <typename T, typename Convert>
Tensor store_converted(const Tensor& output, const nd::Array<float>& values, Convert convert) {
  // The conversion reads a flat span from data(), which matches the shape just when the elements
  // lie in row-major order without gaps.
  const nd::Array<float> dense = values.as_standard_layout();
  std::vector<T> converted(dense.view().len());
  convert(std::span<const float>(dense.data(), converted.size()), std::span<T>(converted));
  return store(output, nd::Array<T>::from_vec(dense.shape(), converted));
}

// An empty list gives 1, the element count of an output without axes.
std::uint64_t product(std::span<const std::uint64_t> sizes) {
  std::uint64_t p = 1;
  for (const std::uint64_t s : sizes) p *= s;
  return p;
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

template <typename T>
constexpr bool EIGHT_BIT = sizeof(T) == 1;

// The tree holds 32 words of each operand and 32 results; everything it would
// silently drop or refuse is refused here, before any step runs.
template <typename T>
void check_lane_limits(std::uint64_t n, std::uint64_t chunk_len, std::uint64_t group_size, std::uint64_t steps) {
  // Has to come first: the checks below divide by `n`.
  if (n < 1 || n > FP_ACC_WIDTH)
    throw ExecutorError(fmt::format("TU contraction lane width {} is outside 1..={}", n, FP_ACC_WIDTH));
  if (chunk_len % n != 0)
    throw ExecutorError(
        fmt::format("TU contraction chunk of {} elements is no multiple of the lane width {}", chunk_len, n));
  // With n = 8 a chunk of 32 gives ratio 4 and passes, while 24 gives 3 and throws. An empty chunk
  // passes the remainder check but has ratio 0, so it is refused here.
  if (!is_power_of_two(chunk_len / n))
    throw ExecutorError(
        fmt::format("TU contraction chunk of {} elements over lane width {} is no power-of-two ratio", chunk_len, n));
  // Two 8-bit elements share a word, so those types may bring 64 elements per operand where
  // bfloat16 may bring 32.
  const std::uint64_t limit = EIGHT_BIT<T> ? 2 * FP_ACC_WIDTH : FP_ACC_WIDTH;
  if (chunk_len > limit)
    throw ExecutorError(
        fmt::format("TU contraction chunk of {} elements exceeds the tree's {} per operand", chunk_len, limit));
  // tu_contract_position panics on a group size of 0 or a lane without steps; throwing here turns
  // both into an ordinary error.
  if (group_size < 1) throw ExecutorError("TU contraction accumulation group size is 0");
  if (steps < 1) throw ExecutorError("TU contraction lane has no step");
}

template <typename T>
nd::Array<float> contract_float_lanes(Tensor& input, const Tensor& filter, const TuContraction& c,
                                      const AxisPositionTable& table, ArchitectureKind kind) {
  const auto [input_view, filter_view] = prepare_tu_contraction_operands<T>(input, filter, c);
  check_operand_extents(input_view, filter_view);
  const std::size_t rank = input_view.ndim();

  const std::vector<std::uint64_t> head_output = head_output_axis_positions(c);
  const std::vector<std::uint64_t> head_contraction = head_contraction_axis_positions(c);
  const std::vector<std::uint64_t> tail = collect_axis_positions(c, table);
  // The tail goes last, output axes included, because tu_contract_position takes the last W axes
  // before the trailing unit axis as the chunk and walks the ones before them as steps.
  EinsumLabels order = head_contraction;
  order.insert(order.end(), tail.begin(), tail.end());

  // A tag repeated across the tail leaves an earlier axis unnamed: refuse it
  // as the description's fault rather than stopping in the engine.
  std::vector<bool> named(rank, false);
  // If two tail axes at 8 and 9 share a tag, `order` holds 9 twice, `named[8]` stays false and the
  // contraction is refused below.
  for (const std::vector<std::uint64_t>* labels : {&head_output, static_cast<const EinsumLabels*>(&order)})
    for (const std::uint64_t l : *labels)
      if (l < rank) named[l] = true;
  if (std::find(named.begin(), named.end(), false) != named.end())
    throw ExecutorError(fmt::format("the contraction's tags do not name each of its {} axes: output [{}], order [{}]",
                                    rank, fmt::join(head_output, ", "), fmt::join(order, ", ")));

  const std::uint64_t n = tail_non_contraction_volume(c);
  const std::uint64_t group_size = middle_contraction_volume(c);
  std::uint64_t chunk_len = 1;
  // The lengths are read from the input's view; the filter's would give the same, as
  // check_operand_extents has passed.
  for (const std::uint64_t l : tail) chunk_len *= input_view.shape()[l];
  std::uint64_t steps = 1;
  for (const std::uint64_t l : head_contraction) steps *= input_view.shape()[l];
  check_lane_limits<T>(n, chunk_len, group_size, steps);

  const EinsumLabels labels = labels_up_to(rank);
  Einsum<T, T> einsum =
      Einsum<T, T>(EinsumOperand<T>(input_view, labels), EinsumOperand<T>(filter_view, labels), head_output)
          .with_contraction_order(order);
  const LaneParams params{n, group_size, tail.size(), kind};
  // `params` is captured by reference and outlives the calls, which happen inside
  // einsum_contract_grouped. Lanes may run on several pool threads at once, so the callback must
  // not write to shared state.
  const auto lane = [&params](const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, std::span<float> out) {
    tu_contract_position<T>(lhs, rhs, params, out);
  };
  return einsum_contract_grouped<T>(std::move(einsum), lane, n);
}

}  // namespace

Tensor tu_contract_int8(Tensor& input, const Tensor& filter, std::optional<Tensor> bias, const Tensor& output,
                        const TuContraction& c, const std::optional<VectorOps>& vector_ops) {
  const std::int32_t input_zero_point = input.element_type.zero_point();
  const std::int32_t filter_zero_point = filter.element_type.zero_point();
  // May drop unit axes from the shape of `input`, so the caller has to pass a tensor it can let
  // change.
  const auto [input_view, filter_view] = prepare_tu_contraction_operands<std::int8_t>(input, filter, c);
  check_operand_extents(input_view, filter_view);
  const AxisPositionTable table = build_axis_position_table(c);
  // The labels follow the output projection's order, so the einsum's result already lies in the
  // output's axis order and needs no permutation, unlike the float form.
  const std::vector<std::uint64_t> output_labels = collect_axis_positions(output.shape.as_projection(), table);
  check_contracted_extents(input_view, output_labels);

  const EinsumLabels labels = labels_up_to(input_view.ndim());
  Einsum<std::int8_t> einsum(EinsumOperand<std::int8_t>(input_view, labels),
                             EinsumOperand<std::int8_t>(filter_view, labels), output_labels);
  nd::Array<std::int32_t> values = einsum_contract(
      std::move(einsum), ZeroPointProductSum{ZeroPointProduct{input_zero_point, filter_zero_point}, {}}, 0);
  // Runs on the 32-bit values before any saturation: an accumulator of 300 reaches the program as
  // 300, not as 127.
  if (vector_ops) values = run_vector_ops(*vector_ops, values, ElementType::new_i32(1.0), output, bias);

  if (output.element_type.kind() == ElementKind::Int8) return store(output, saturate_to_i8(values.view()));
  return store(output, std::move(values));
}

Tensor tu_contract_float(Tensor& input, const Tensor& filter, std::optional<Tensor> bias, const Tensor& output,
                         const TuContraction& c, const std::optional<VectorOps>& vector_ops, ArchitectureKind kind) {
  const AxisPositionTable table = build_axis_position_table(c);
  nd::Array<float> lanes;
  switch (input.element_type.kind()) {
    // The input's type alone picks the instantiation; the filter is then viewed as the same type.
    // The output's type is looked at separately, after the arithmetic.
    case ElementKind::Bfloat16: lanes = contract_float_lanes<bf16>(input, filter, c, table, kind); break;
    case ElementKind::Float8e4m3: lanes = contract_float_lanes<f8_e4>(input, filter, c, table, kind); break;
    case ElementKind::Float8e5m2: lanes = contract_float_lanes<f8_e5>(input, filter, c, table, kind); break;
    default: panic("not yet implemented: unsupported input & output element type for LowLevelTuContraction");
  }

  // Head output sizes and n -> every output axis in global order -> the
  // output projection's order.
  const std::vector<std::uint64_t> sizes = output_axis_sizes(c);
  // The lanes come from the views' lengths, the sizes from the contraction's listing; the reshape
  // needs both to give the same count.
  if (product(sizes) != lanes.view().len())
    throw ExecutorError(fmt::format("the contraction's output sizes [{}] do not hold its {} values",
                                    fmt::join(sizes, ", "), lanes.view().len()));
  // Splitting the lanes this way is possible because head axes precede tail axes in the global
  // order: head outputs [4, 3] and a tail output [8] give 12 lanes of n = 8, and the 96 values
  // become [4, 3, 8].
  const nd::Array<float> shaped = lanes.reshape(nd::Shape(sizes));
  const std::vector<std::uint64_t> projection_positions = collect_axis_positions(output.shape.as_projection(), table);
  // With output positions [0, 5, 11] and a projection asking for [11, 0, 5], the axes are taken in
  // the order 2, 0, 1, so a shape of [4, 3, 8] becomes [8, 4, 3].
  const Permutation p = permutation_between(output_axis_positions(c), projection_positions);
  // Permuting just rearranges strides; making the result row-major again lets `store` adopt its
  // buffer instead of copying.
  nd::Array<float> values =
      shaped.view().permuted_axes(std::vector<std::size_t>(p.begin(), p.end())).as_standard_layout();
  if (vector_ops) values = run_vector_ops(*vector_ops, values, ElementType(ElementKind::Float32), output, bias);

  // Narrowing is the last step, so the vector ops see full 32-bit floats whatever the output type
  // is.
  switch (output.element_type.kind()) {
    case ElementKind::Float32: return store(output, std::move(values));
    case ElementKind::Bfloat16:
      return store_converted<bf16>(output, values, [](auto in, auto out) { f32_to_bf16(in, out); });
    case ElementKind::Float8e4m3:
      return store_converted<f8_e4>(output, values, [](auto in, auto out) { f8_e4_from_f32(in, out); });
    case ElementKind::Float8e5m2:
      return store_converted<f8_e5>(output, values, [](auto in, auto out) { f8_e5_from_f32(in, out); });
    default: panic("not yet implemented: unsupported input & output element type for LowLevelTuContraction");
  }
}

}  // namespace halcyte
