// The arms of the element-wise arithmetic operators: the three element types
// pick the routine; any other combination stops naming the operator.

#include <algorithm>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/common/element_maps.hpp"

namespace halcyte {

// Prepares one operand for the zip by shrinking each axis on which it has to be stretched. Height
// and channel are judged by the labelled shapes, the last axis by the tensors' own lowered shapes.
// An operand of height 1 against an output of height 8 keeps index 0 of Ho, and the later
// broadcast repeats that row. The operand is changed in place, so callers pass a copy.
void broadcast_lowered_operands(Tensor& operand, const Tensor& output, const LabeledShape& operand_shape,
                                const LabeledShape& output_shape) {
  // Every lookup comes before the first cut, so a failure leaves the operand
  // as it was.
  std::vector<SliceSpec> cuts;
  // Start 0, end 1, step 1: the axis stays in the shape with length 1, which is what lets a
  // broadcast stretch it.
  const auto first_only = [](AxisIndex axis) { return SliceSpec{axis, 0, 1, 1}; };
  if (operand_shape.axis_size_map.height() != output_shape.axis_size_map.height())
    cuts.push_back(first_only(operand.shape.axis_index(AxisLabel::Ho)));
  if (operand_shape.axis_size_map.channel() != output_shape.axis_size_map.channel())
    cuts.push_back(first_only(operand.shape.axis_index(AxisLabel::Co)));
  // The label of the last axis depends on the operand's layout, so it is asked of the shape
  // instead of being fixed like Ho and Co above.
  if (operand.shape.as_lowered_activation().last_axis_size() != output.shape.as_lowered_activation().last_axis_size())
    cuts.push_back(first_only(operand.shape.axis_index(operand.shape.last_axis_label())));
  // The list is empty when the operand already matches the output on all three sizes.
  operand.slice(cuts);
}

}  // namespace halcyte

namespace halcyte::arms {

namespace {

using K = ElementKind;

// The operation is kept apart from the element types, so the high-level and low-level arms share
// one dispatch in compute.
enum class Arith : std::uint8_t { Add, Sub, Mul, Div };

// Holds references only, so the tensors must outlive it. In low_level they are local copies, which
// live until compute has returned its buffer.
struct Operands {
  const Tensor& lhs;
  const Tensor& rhs;
  const Tensor& output;
  // All three kinds must match exactly, in the order lhs, rhs, output; no kind is converted to
  // make a match.
  bool is(K l, K r, K o) const {
    return lhs.element_type.kind() == l && rhs.element_type.kind() == r && output.element_type.kind() == o;
  }
};

// Div leaves the switch for the return below it, so every path returns a routine while the switch
// still lists each operation without a default.
BinaryZip<float, float> f32_zip(Arith op) {
  switch (op) {
    case Arith::Add: return zip_add_f32;
    case Arith::Sub: return zip_sub_f32;
    case Arith::Mul: return zip_mul_f32;
    case Arith::Div: break;
  }
  return zip_div_f32;
}

// These routines widen each pair to float, compute there and narrow the result, so every element
// is rounded back to bf16 once.
BinaryZip<bf16, bf16> bf16_zip(Arith op) {
  switch (op) {
    case Arith::Add: return zip_add_bf16;
    case Arith::Sub: return zip_sub_bf16;
    case Arith::Mul: return zip_mul_bf16;
    case Arith::Div: break;
  }
  return zip_div_bf16;
}

// `name` is the operator's kind; low-level kinds compute with `low_level`.
Buffer compute(Arith op, const char* name, const Operands& t, bool low_level) {
  if (t.is(K::Float32, K::Float32, K::Float32))
    return elementwise_binary(t.lhs, t.rhs, t.output, f32_zip(op), low_level);
  if (t.is(K::Bfloat16, K::Bfloat16, K::Bfloat16))
    return elementwise_binary(t.lhs, t.rhs, t.output, bf16_zip(op), low_level);
  // The one mixed float form: the sum is made in float and narrowed on writing. A Sub or Mul with
  // these kinds matches nothing below and is refused.
  if (op == Arith::Add && t.is(K::Float32, K::Float32, K::Bfloat16))
    return elementwise_binary(t.lhs, t.rhs, t.output, BinaryZip<float, bf16>(zip_add_f32_to_bf16), low_level);
  // An Int8 pair into Int32 is taken for Sub at both levels but for Add only at the low level; the
  // high-level Add falls through to the refusal at the end.
  if (op == Arith::Add || op == Arith::Sub) {
    const QuantizedOp q = op == Arith::Add ? QuantizedOp::Add : QuantizedOp::Sub;
    if (t.is(K::Uint8, K::Uint8, K::Uint8))
      return quantized_add_sub<std::uint8_t, std::uint8_t>(q, t.lhs, t.rhs, t.output, low_level);
    if (t.is(K::Int8, K::Int8, K::Int8))
      return quantized_add_sub<std::int8_t, std::int8_t>(q, t.lhs, t.rhs, t.output, low_level);
    // The high-level addition has no widening form.
    if (t.is(K::Int8, K::Int8, K::Int32) && !(op == Arith::Add && !low_level))
      return quantized_add_sub<std::int8_t, std::int32_t>(q, t.lhs, t.rhs, t.output, low_level);
    // The operands are Int32 in both of these forms, so the template argument names just the
    // output's type.
    if (t.is(K::Int32, K::Int32, K::Int32))
      return elementwise_binary_quantized<std::int32_t>(q, t.lhs, t.rhs, t.output, low_level);
    if (t.is(K::Int32, K::Int32, K::Int8))
      return elementwise_binary_quantized<std::int8_t>(q, t.lhs, t.rhs, t.output, low_level);
  }
  // Unlike the addition, the product widens Int8 into Int32 at both levels.
  if (op == Arith::Mul) {
    if (t.is(K::Uint8, K::Uint8, K::Uint8))
      return calculate_mul_quantized<std::uint8_t, std::uint8_t>(t.lhs, t.rhs, t.output, low_level);
    if (t.is(K::Int8, K::Int8, K::Int8))
      return calculate_mul_quantized<std::int8_t, std::int8_t>(t.lhs, t.rhs, t.output, low_level);
    if (t.is(K::Int8, K::Int8, K::Int32))
      return calculate_mul_quantized<std::int8_t, std::int32_t>(t.lhs, t.rhs, t.output, low_level);
  }
  // The quantized quotient takes no level, since Div is reached through high_level alone.
  if (op == Arith::Div) {
    if (t.is(K::Uint8, K::Uint8, K::Uint8)) return calculate_div_quantized<std::uint8_t>(t.lhs, t.rhs, t.output);
    if (t.is(K::Int8, K::Int8, K::Int8)) return calculate_div_quantized<std::int8_t>(t.lhs, t.rhs, t.output);
  }
  not_implemented(name);
}

// The tensors are read where they are, without copies, because nothing on this path cuts an
// operand.
template <typename Op>
Buffer high_level(Arith arith, const char* name, const Op& op, const TensorLookup& tensors) {
  const Tensor& lhs = tensors.try_get(op.lhs);
  const Tensor& rhs = tensors.try_get(op.rhs);
  const Tensor& output = tensors.try_get(op.output);
  return compute(arith, name, Operands{lhs, rhs, output}, false);
}

// The operands are cloned because broadcast_lowered_operands slices in place, and the tensors
// behind the lookup must keep their shape for other operators.
template <typename Op>
Buffer low_level(Arith arith, const char* name, const Op& op, const TensorLookup& tensors) {
  Tensor lhs = tensors.try_get(op.lhs).clone();
  Tensor rhs = tensors.try_get(op.rhs).clone();
  const Tensor output = tensors.try_get(op.output).clone();
  // Equal original shapes need no cuts. Otherwise each operand is compared with the output
  // separately: with heights 1 and 8 into 8, lhs is cut on Ho and rhs is not.
  if (!(op.original_lhs_shape == op.original_rhs_shape)) {
    broadcast_lowered_operands(lhs, output, op.original_lhs_shape, op.original_output_shape);
    broadcast_lowered_operands(rhs, output, op.original_rhs_shape, op.original_output_shape);
  }
  // The flag also makes elementwise_binary, on the Ostraval architecture, insert missing axes
  // after the partitioning axes instead of at the front.
  return compute(arith, name, Operands{lhs, rhs, output}, true);
}

}  // namespace

// The text serves only the refusal message; the Arith value picks the routine.
Buffer Arm<OO::Add>::calculate(const OO::Add& op, const TensorLookup& tensors) {
  return high_level(Arith::Add, "Add", op, tensors);
}
Buffer Arm<OO::Sub>::calculate(const OO::Sub& op, const TensorLookup& tensors) {
  return high_level(Arith::Sub, "Sub", op, tensors);
}
Buffer Arm<OO::Mul>::calculate(const OO::Mul& op, const TensorLookup& tensors) {
  return high_level(Arith::Mul, "Mul", op, tensors);
}
Buffer Arm<OO::Div>::calculate(const OO::Div& op, const TensorLookup& tensors) {
  return high_level(Arith::Div, "Div", op, tensors);
}
Buffer Arm<OO::LowLevelAdd>::calculate(const OO::LowLevelAdd& op, const TensorLookup& tensors) {
  return low_level(Arith::Add, "LowLevelAdd", op, tensors);
}
Buffer Arm<OO::LowLevelSub>::calculate(const OO::LowLevelSub& op, const TensorLookup& tensors) {
  return low_level(Arith::Sub, "LowLevelSub", op, tensors);
}
Buffer Arm<OO::LowLevelMul>::calculate(const OO::LowLevelMul& op, const TensorLookup& tensors) {
  return low_level(Arith::Mul, "LowLevelMul", op, tensors);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The operands broadcast against each other, right-aligned, as the quotient
// counts them before it refuses an output that does not hold them.
OperatorPlan broadcast_plan(TensorIndex lhs, TensorIndex rhs, const TensorLookup& tensors) {
  const Tensor* l = find_tensor(tensors, lhs);
  const Tensor* r = find_tensor(tensors, rhs);
  // An unknown tensor gives an empty plan instead of an error here; the same holds for sizes that
  // cannot be told.
  if (l == nullptr || r == nullptr) return {};
  const std::optional<nd::Shape> a = tensor_sizes(*l), b = tensor_sizes(*r);
  if (!a || !b) return {};
  // Shapes [4, 1] and [3] broadcast to [4, 3], so 12 elements are counted although the operands
  // hold 4 and 3.
  const std::uint64_t elements = broadcast_elements(*a, *b);
  // The second amount is in bytes: two copies of the broadcast result at the wider operand type,
  // so 12 Float32 elements give 2 * 12 * 4 = 96.
  return {elements, multiply_amounts({2, elements, std::max(bytes_per_element(*l), bytes_per_element(*r))})};
}

}  // namespace

OperatorPlan Arm<OO::Add>::plan(const OO::Add& op, const TensorLookup& tensors) {
  return broadcast_plan(op.lhs, op.rhs, tensors);
}
OperatorPlan Arm<OO::Sub>::plan(const OO::Sub& op, const TensorLookup& tensors) {
  return broadcast_plan(op.lhs, op.rhs, tensors);
}
OperatorPlan Arm<OO::Mul>::plan(const OO::Mul& op, const TensorLookup& tensors) {
  return broadcast_plan(op.lhs, op.rhs, tensors);
}
OperatorPlan Arm<OO::Div>::plan(const OO::Div& op, const TensorLookup& tensors) {
  return broadcast_plan(op.lhs, op.rhs, tensors);
}

namespace {

// The operands cut (copies no larger than they are) and broadcast to the
// output's elements, one result each, laid into the output's stored layout:
// up to three copies of the output's cells at the widest of the three types
// (an Int32 sum is made, read out and requantized into Int8).
OperatorPlan low_level_plan(TensorIndex lhs, TensorIndex rhs, TensorIndex out, const TensorLookup& tensors) {
  const Tensor* l = find_tensor(tensors, lhs);
  const Tensor* r = find_tensor(tensors, rhs);
  const Tensor* o = find_tensor(tensors, out);
  if (l == nullptr || r == nullptr || o == nullptr) return {};
  // Cells come from the stored size, so alignment padding counts too, unlike in tensor_elements.
  const std::uint64_t cells = stored_size(*o) / bytes_per_element(*o);
  const std::uint64_t widest = std::max({bytes_per_element(*l), bytes_per_element(*r), bytes_per_element(*o)});
  const std::uint64_t operands = add_amounts({tensor_elements(*l), tensor_elements(*r)});
  // Two Int32 operands of 16 elements (64 bytes each) into 16 unpadded Int8 cells give 32 + 16 +
  // 16 = 64 elements and 64 + 64 + 3 * 16 * 4 = 320 bytes.
  return {add_amounts({operands, tensor_elements(*o), cells}),
          add_amounts({stored_size(*l), stored_size(*r), multiply_amounts({3, cells, widest})})};
}

}  // namespace

// The operands are measured as stored, before low_level cuts them, so an operand about to be
// broadcast still counts in full.
OperatorPlan Arm<OO::LowLevelAdd>::plan(const OO::LowLevelAdd& op, const TensorLookup& tensors) {
  return low_level_plan(op.lhs, op.rhs, op.output, tensors);
}
OperatorPlan Arm<OO::LowLevelSub>::plan(const OO::LowLevelSub& op, const TensorLookup& tensors) {
  return low_level_plan(op.lhs, op.rhs, op.output, tensors);
}
OperatorPlan Arm<OO::LowLevelMul>::plan(const OO::LowLevelMul& op, const TensorLookup& tensors) {
  return low_level_plan(op.lhs, op.rhs, op.output, tensors);
}

}  // namespace halcyte::arms
