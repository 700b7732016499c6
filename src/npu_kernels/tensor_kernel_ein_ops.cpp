// The ein-op stage: element products folded over reduce axes.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/checked.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/tensor_kernel.hpp"
#include "npu_kernels/tensor_kernel_common.hpp"
#include "npu_utils/einsum.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

// Makes the maximum independent of the operand order. Of two zeros with different signs the
// positive one wins from either side. When one operand is NaN all three comparisons fail and the
// sum passes the NaN on, where std::max could drop it.
float max_f32(float acc, float v) {
  if (acc > v) return acc;
  if (v > acc) return v;
  if (acc == v) return std::signbit(acc) ? v : acc;
  return acc + v;
}
std::int32_t max_i32(std::int32_t acc, std::int32_t v) { return std::max(acc, v); }
float mul_f32(float acc, float v) { return acc * v; }
std::int32_t mul_i32(std::int32_t acc, std::int32_t v) { return wrapping_mul(acc, v); }

// Brings `t` into the target axis order by moving its strides only.
Tensor aligned(const Tensor& t, const std::vector<AxisTag>& target) {
  // Works on a strided copy that shares the buffer, so no elements move and t keeps its own axis
  // order.
  Tensor s = strided_copy(t);
  const Permutation p = permutation_between(axis_tags_of(s), target);
  s.permute(p);
  return s;
}

// Expects both operands in the same axis order, the first output_axes being kept and the rest
// reduced. Axis positions serve as the einsum labels, which is why the two orders must match.
template <typename T>
nd::Array<T> fold(const EinOps& ein_ops, const Tensor& lhs, const Tensor& rhs, std::uint64_t output_axes) {
  const ReduceMode mode = ein_ops.reduce.mode;
  const nd::ArrayView<T> a = lhs.array_view<T>();
  const nd::ArrayView<T> b = rhs.array_view<T>();
  const T init = [&] {
    if constexpr (std::is_same_v<T, float>)
      return identity_f32(mode);
    else
      return identity_i32(mode);
  }();
  nd::Shape out_sizes;
  for (std::uint64_t k = 0; k < output_axes; ++k) out_sizes.push_back(a.shape()[k]);
  // An empty contraction leaves every element at the identity, which the
  // fold engine does not do for a contracted axis of length 0.
  for (std::uint64_t k = output_axes; k < a.ndim(); ++k)
    if (a.shape()[k] == 0) return nd::Array<T>::from_elem(out_sizes, init);

  // An axis one operand only repeats (a tile, stride 0) is left to the
  // engine's own broadcasting, which then packs the two sides as rows and
  // columns; an axis both repeat stays, so that its length still counts.
  nd::ArrayView<T> lhs_view = a;
  nd::ArrayView<T> rhs_view = b;
  EinsumLabels lhs_labels;
  EinsumLabels rhs_labels;
  // Runs from the last axis down because index_axis removes an axis and shifts those after it; the
  // lower positions stay valid. Inserting at the front keeps the labels ascending. If only lhs
  // repeats axis 1 of 3, its labels become 0, 2 while rhs keeps 0, 1, 2. At most one side drops an
  // axis, so each label remains in at least one operand.
  for (std::uint64_t k = a.ndim(); k-- > 0;) {
    const bool lhs_repeats = a.strides()[k] == 0;
    const bool rhs_repeats = b.strides()[k] == 0;
    // An axis of length 0 has no index 0 to take, so it stays in the view.
    if (lhs_repeats && !rhs_repeats && a.shape()[k] > 0)
      lhs_view = lhs_view.index_axis(k, 0);
    else
      lhs_labels.insert(lhs_labels.begin(), k);
    if (rhs_repeats && !lhs_repeats && b.shape()[k] > 0)
      rhs_view = rhs_view.index_axis(k, 0);
    else
      rhs_labels.insert(rhs_labels.begin(), k);
  }
  EinsumLabels output;
  for (std::uint64_t k = 0; k < output_axes; ++k) output.push_back(k);
  // The engine's default order would follow the operands' labels, which no
  // longer list every reduce axis in order.
  EinsumLabels order;
  for (std::uint64_t k = output_axes; k < a.ndim(); ++k) order.push_back(k);
  EinsumLabels walked;
  // Collects the reduce labels by first appearance, lhs before rhs. With reduce axes 1 and 2 and
  // lhs labels 0, 2 this gives 2, 1 instead of 1, 2. The order is then set explicitly, because a
  // float sum depends on the order of its terms.
  for (const EinsumLabels* side : {&lhs_labels, &rhs_labels})
    for (const std::uint64_t k : *side)
      if (k >= output_axes && std::find(walked.begin(), walked.end(), k) == walked.end()) walked.push_back(k);
  Einsum<T> einsum(EinsumOperand<T>(lhs_view, std::move(lhs_labels)), EinsumOperand<T>(rhs_view, std::move(rhs_labels)),
                   std::move(output));
  if (walked != order) einsum = std::move(einsum).with_contraction_order(std::move(order));
  if (mode == ReduceMode::Add) return einsum_contract(std::move(einsum), ProductSum<T>{}, init);
  // Max and Mul share one step type that calls a function pointer of the form (acc, value); Add
  // has its own step type.
  ProductFold<T> step;
  if constexpr (std::is_same_v<T, float>)
    step.combine.combine = mode == ReduceMode::Max ? max_f32 : mul_f32;
  else
    step.combine.combine = mode == ReduceMode::Max ? max_i32 : mul_i32;
  return einsum_contract(std::move(einsum), step, init);
}

}  // namespace

std::string_view display(ReduceMode mode) {
  switch (mode) {
    case ReduceMode::Add: return "+";
    case ReduceMode::Max: return ">";
    case ReduceMode::Mul: return "*";
  }
  return "?";
}

// Add and Mul wrap on overflow instead of running into undefined signed overflow. The return after
// the switch is reached only by a value outside the enumerators.
std::int32_t combine_i32(ReduceMode mode, std::int32_t acc, std::int32_t value) {
  switch (mode) {
    case ReduceMode::Add: return wrapping_add(acc, value);
    case ReduceMode::Max: return max_i32(acc, value);
    case ReduceMode::Mul: return mul_i32(acc, value);
  }
  return acc;
}

float combine_f32(ReduceMode mode, float acc, float value) {
  switch (mode) {
    case ReduceMode::Add: return acc + value;
    case ReduceMode::Max: return max_f32(acc, value);
    case ReduceMode::Mul: return mul_f32(acc, value);
  }
  return acc;
}

std::int32_t identity_i32(ReduceMode mode) {
  switch (mode) {
    case ReduceMode::Add: return 0;
    case ReduceMode::Max: return std::numeric_limits<std::int32_t>::min();
    case ReduceMode::Mul: return 1;
  }
  return 0;
}

float identity_f32(ReduceMode mode) {
  switch (mode) {
    case ReduceMode::Add: return 0.0F;
    // Infinity rather than the lowest finite float, so that a maximum over nothing but negative
    // infinities stays negative infinity.
    case ReduceMode::Max: return -std::numeric_limits<float>::infinity();
    case ReduceMode::Mul: return 1.0F;
  }
  return 0.0F;
}

// Removes the axes from a copy one by one, checking each against what is left. A tag listed twice
// is therefore refused when the shape has it only once.
TaggedShape output_shape(const Reduce& reduce) {
  TaggedShape shape = reduce.input.shape;
  for (const AxisTag& tag : reduce.axes) {
    if (shape.axis_by_tag(tag) == nullptr)
      throw NpuKernelError(fmt::format("reduce axis {} is not an axis of {}", display(tag), display(shape)));
    shape.remove_axis(tag);
  }
  return shape;
}

ElementType ein_ops_element_type(const ElementType& lhs, const ElementType& rhs) {
  // A per-channel operand is put first, whichever side it came from, so that the code below
  // handles one case. If both are per-channel, the other one lands in second and is refused there.
  const bool exchanged = rhs.is_per_channel_quantized();
  const ElementType& first = exchanged ? rhs : lhs;
  const ElementType& second = exchanged ? lhs : rhs;
  if (first.kind() == ElementKind::Float32 && second.kind() == ElementKind::Float32)
    return ElementType(ElementKind::Float32);
  if (first.kind() != ElementKind::Int32 || second.kind() != ElementKind::Int32)
    throw NpuKernelError(fmt::format("unsupported element types:\n({}, {})", debug(first), debug(second)));

  std::vector<double> scales = first.scales();
  if (second.is_per_channel_quantized() || second.quantization_info()->quantization_parameters.size() != 1)
    throw NpuKernelError(
        fmt::format("the second ein-op operand needs one quantization parameter, not {}", debug(second)));
  const auto [zp, s] = second.zero_point_and_scale();
  // With a zero point the product a * (b - zp) would hold an extra term a * zp, which a scale
  // alone cannot express.
  if (zp != 0) throw NpuKernelError(fmt::format("input zeropoint should be 0: rhs_zero_point ({}) != 0 (0)", zp));
  // The product of two scaled integers has the product of their scales: 0.5 and 0.25 per channel
  // with a second scale of 0.5 give 0.25 and 0.125.
  for (double& scale : scales) scale *= s;
  const std::span<const AxisIndex> axes = first.quantization_axes().value_or(std::span<const AxisIndex>());
  if (axes.size() == 1) return ElementType::new_i32_per_channel(std::move(scales), axes[0]);
  if (axes.size() > 1) throw NpuKernelError("per-axis quantization is only supported on single axis");
  if (scales.empty()) throw NpuKernelError(fmt::format("the first ein-op operand {} has no scale", debug(first)));
  return ElementType::new_i32(scales[0]);
}

ElementType output_element_type(const Reduce& reduce, const ElementType& accumulated) {
  const std::span<const AxisIndex> axes = accumulated.quantization_axes().value_or(std::span<const AxisIndex>());
  // Without a quantized axis there is no position to renumber, so the type passes through.
  if (axes.empty()) return accumulated;
  std::vector<std::uint64_t> positions;
  for (const AxisTag& tag : reduce.axes) {
    // The last axis with the tag.
    std::optional<std::uint64_t> found;
    for (std::uint64_t p = 0; p < reduce.input.shape.ndim(); ++p)
      if (reduce.input.shape.axes()[p].tag == tag) found = p;
    if (!found)
      throw NpuKernelError(
          fmt::format("reduce axis {} is not an axis of {}", display(tag), display(reduce.input.shape)));
    positions.push_back(*found);
  }
  if (axes.size() > 1) throw NpuKernelError("reduction on multi quantized axes not supported");
  const std::uint64_t q = axes[0].value;
  // Entries along the quantized axis have different scales, so their integer sum would have no
  // single scale.
  if (std::find(positions.begin(), positions.end(), q) != positions.end())
    throw NpuKernelError("reduce on quantized axis not supported");
  // Each reduced axis before the quantized one moves it down by one: with q = 2 and reduced
  // positions 0 and 3, one lies below and the new index is 1.
  const auto below = static_cast<std::uint64_t>(
      std::count_if(positions.begin(), positions.end(), [q](std::uint64_t p) { return p < q; }));
  return ElementType::new_i32_per_channel(accumulated.scales(), AxisIndex::from_usize(q - below));
}

Tensor calculate(const EinOps& ein_ops, Tensor lhs, Tensor rhs) {
  const Reduce& reduce = ein_ops.reduce;
  // Also rejects reduce axes that the input shape does not have, before the operands are touched.
  const TaggedShape out = output_shape(reduce);
  check_kernel_elements(out, "contraction");
  // Kept axes first, then the reduce axes as listed: shape H, C, W reduced over H and W gives the
  // target C, H, W. The fold relies on this split.
  std::vector<AxisTag> target = out.tags();
  target.insert(target.end(), reduce.axes.begin(), reduce.axes.end());
  lhs = aligned(lhs, target);
  rhs = aligned(rhs, target);
  // Settled before the fold, so unsupported type pairs fail without computing anything. Past this
  // line both operands are Float32 or both Int32.
  const ElementType result_type = output_element_type(reduce, ein_ops_element_type(lhs.element_type, rhs.element_type));

  // Both operands now follow the target order.
  const nd::Shape lhs_sizes = lhs.shape.logical_sizes();
  const nd::Shape rhs_sizes = rhs.shape.logical_sizes();
  std::uint64_t count = 1;
  // The fold takes its sizes from lhs and applies the same positions to rhs, so they must agree on
  // each axis. The output volume is counted again from the operands, because the check above saw
  // only the declared shape.
  for (std::size_t k = 0; k < target.size(); ++k) {
    if (lhs_sizes[k] != rhs_sizes[k])
      throw NpuKernelError(
          fmt::format("ein-op operands differ on axis {}: {} and {}", display(target[k]), lhs_sizes[k], rhs_sizes[k]));
    // An overflow becomes one more than the limit, and any later nonzero size keeps it above, so
    // the check below refuses it. Reduce axes are left out because they add no output elements.
    if (k < out.ndim()) count = checked_mul(count, lhs_sizes[k]).value_or(MAX_KERNEL_ELEMENTS + 1);
  }
  check_kernel_elements(count, "contraction");

  // Testing lhs is enough, since the element type step has already refused mixed pairs.
  Buffer buffer = lhs.element_type.kind() == ElementKind::Int32
                      ? Buffer::from_array(fold<std::int32_t>(ein_ops, lhs, rhs, out.ndim()))
                      : Buffer::from_array(fold<float>(ein_ops, lhs, rhs, out.ndim()));
  return Tensor::with_buffer(StridedShape::from_tagged_shape(out), result_type, std::move(buffer));
}

}  // namespace halcyte
