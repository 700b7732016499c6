/*
 * Evaluates vector-op programs on tensors, one instruction at a time. Bindings map each operand to
 * a borrowed input or an owned result; each instruction reads its operands there and stores its
 * value for the ones that follow. Expressions are dispatched by kind, and branches run their
 * blocks recursively in copied bindings. Arithmetic on two tensors and branch selection work on
 * raw 32-bit lanes, whose meaning comes from the operator or the constant compared with, and the
 * result is then stored under the proper element type.
 */
#include "npu_kernels/vector_ops_calculator.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/type_checker.hpp"
#include "npu_kernels/vector_ops_loops.hpp"
#include "npu_kernels/vector_ops_reduce.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

// Inputs are bound as pointers and computed values as owned tensors; both come back as a reference
// to the tensor itself. For an owned tensor, that reference must not be used after its operand is
// bound again.
const Tensor& tensor_of(const BoundTensor& bound) {
  if (const auto* borrowed = std::get_if<const Tensor*>(&bound)) return **borrowed;
  return std::get<Tensor>(bound);
}

const Tensor& look_up(const Bindings& bindings, const VectorOperand& operand) {
  auto it = bindings.find(operand);
  if (it == bindings.end()) panic(fmt::format("unbound operand {}", display(operand)));
  return tensor_of(it->second);
}

// Lanes whatever the element type: the shape's layout over 32-bit words.
nd::ArrayView<std::int32_t> raw_view(const Tensor& tensor) { return tensor.buffer_view<std::int32_t>(); }

// A shape whose elements lie row-major from the buffer's start, at `sizes`.
std::optional<TensorShape> dense_at(const TensorShape& shape, const nd::Shape& sizes) {
  TensorShape next = shape;
  next.set_sizes(sizes.span());
  const ArrayLayout layout = next.array_layout();
  // Rejects a shape whose storage holds more than the elements themselves or whose layout does not
  // start at 0, since a plain row-major buffer could not stand in for it.
  if (layout.offset != 0 || layout.sizes != sizes || next.storage_volume() != nd::checked_len(sizes)) return {};
  std::uint64_t step = 1;
  for (std::size_t k = sizes.size(); k-- > 0;) {
    // Strides are checked from the last axis backwards: sizes {2, 3} need strides {3, 1}. An axis
    // of size 1 is exempt because its stride is not used to reach any element.
    if (sizes[k] != 1 && layout.strides[k] != step) return {};
    step *= sizes[k];
  }
  return next;
}

// The array stored as the tensor's elements; a row-major array under a dense
// shape becomes the buffer without a copy.
template <typename T>
Tensor stored_like(const Tensor& like, nd::Array<T> array) {
  if (array.is_standard_layout() && array.offset() == 0 && like.element_type.kind() != ElementKind::Int4) {
    if (std::optional<TensorShape> shape = dense_at(like.shape, array.shape())) {
      Tensor result = like.empty_like();
      result.shape = std::move(*shape);
      // `array` is moved from only once this test has passed. If it fails, the array is still
      // intact for the copying path below, which starts again from the original shape.
      if (accepts<T>(like.element_type.kind()) && !array.is_empty()) {
        result.buffer = Buffer::from_array(std::move(array));
        result.validate();
        return result;
      }
    }
  }
  Tensor result = like.empty_like();
  result.assign_array(array);
  return result;
}

// Lanes kept bit for bit under `element_type`, stored through an i32 tensor.
Tensor stored_as(TensorShape shape, nd::Array<std::int32_t> lanes, const ElementType& element_type) {
  // The i32 tensor matches the lanes' own type, so they are stored as they are; setting the
  // element type afterwards relabels the bits without converting any value.
  Tensor result = stored_like(Tensor(std::move(shape), ElementType::new_i32(1.0)), std::move(lanes));
  result.element_type = element_type;
  return result;
}

// Applies `op` to two lanes, read as floats or as signed integers according to `is_float`, and
// returns the result's bits. `kind` matters to the float path alone.
Lane binary_lane(VectorBinaryOp op, bool is_float, Lane lhs, Lane rhs, ArchitectureKind kind) {
  return alu_or_stop([&] {
    if (is_float)
      return std::bit_cast<Lane>(vector_alu_f32(op, std::bit_cast<float>(lhs), std::bit_cast<float>(rhs), kind));
    return std::bit_cast<Lane>(vector_alu_i32(op, std::bit_cast<std::int32_t>(lhs), std::bit_cast<std::int32_t>(rhs)));
  });
}

Tensor binary_of_tensors(const Expression::Binary& e, const Bindings& bindings) {
  // The operator, not the tensors' element types, decides how the lanes are read, which is why
  // both operands are taken as raw words.
  const bool is_float = is_float_alu_op(e.operator_);
  const Tensor& lhs = look_up(bindings, e.lhs);
  const nd::ArrayView<std::int32_t> lhs_raw = raw_view(lhs);
  const Tensor& rhs = look_up(bindings, e.rhs);
  const nd::ArrayView<std::int32_t> rhs_raw = raw_view(rhs);
  TensorShape target = binary_output_shape(lhs.shape, rhs.shape);
  // Aligning comes before broadcasting: broadcast works by axis position, so each operand's axes
  // must first stand in the target's order, with size 1 where it lacks an axis.
  const nd::ArrayView<std::int32_t> lhs_view = align_operand(lhs_raw, lhs.shape, target);
  const nd::ArrayView<std::int32_t> rhs_view = align_operand(rhs_raw, rhs.shape, target);
  const nd::Shape sizes = target.sizes();
  const auto lhs_full = lhs_view.broadcast(sizes);
  const auto rhs_full = rhs_view.broadcast(sizes);
  if (!lhs_full || !rhs_full) panic(fmt::format("operands do not broadcast to {}", display(target)));
  // Operands already row-major over the target are read in place.
  nd::Array<std::int32_t> lhs_copy;
  // The copies are declared outside the tests below because `l` and `r` may point into them until
  // the loop ends.
  nd::Array<std::int32_t> rhs_copy;
  const std::int32_t* l = lhs_full->data();
  const std::int32_t* r = rhs_full->data();
  // The loop uses one flat index for both operands and the output, which is valid only for
  // row-major data. A permuted operand, or one repeated along a broadcast axis, is therefore
  // written out in full first.
  if (!lhs_full->is_standard_layout()) {
    lhs_copy = lhs_full->as_standard_layout();
    l = lhs_copy.data();
  }
  if (!rhs_full->is_standard_layout()) {
    rhs_copy = rhs_full->as_standard_layout();
    r = rhs_copy.data();
  }
  const ArchitectureKind kind = global_config().architecture_kind();
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(sizes);
  std::int32_t* y = out.data_mut();
  for (std::uint64_t i = 0; i < out.len(); ++i)
    y[i] = std::bit_cast<std::int32_t>(
        binary_lane(e.operator_, is_float, std::bit_cast<Lane>(l[i]), std::bit_cast<Lane>(r[i]), kind));
  // `target` is given up only here, after its sizes and the error message have been taken from it.
  // The result carries the left operand's element type.
  return stored_as(std::move(target), std::move(out), lhs.element_type);
}

Tensor binary(const Expression::Binary& e, const Bindings& bindings) {
  using F = VectorOperand::ConstFloat;
  using I = VectorOperand::ConstInt;
  const bool lhs_tensor = e.lhs.is<VectorOperand::Tensor>();
  const bool rhs_tensor = e.rhs.is<VectorOperand::Tensor>();
  if (lhs_tensor && rhs_tensor) return binary_of_tensors(e, bindings);
  if (!lhs_tensor && !rhs_tensor)
    panic(fmt::format("unexpected {} operands - {} {}", wire_names(e.operator_)[static_cast<std::size_t>(e.operator_)],
                      Wire<VectorOperand>::debug(e.lhs), Wire<VectorOperand>::debug(e.rhs)));
  // A constant on the left has its own mapping because operand order matters for operators such as
  // subtraction. The result keeps the shape and element type of the tensor operand.
  if (const F* c = e.lhs.get_if<F>()) {
    const Tensor& x = look_up(bindings, e.rhs);
    return stored_like(x, map_alu_f32_const_lhs(x.array_view<float>(), e.operator_, c->inner));
  }
  if (const I* c = e.lhs.get_if<I>()) {
    const Tensor& x = look_up(bindings, e.rhs);
    return stored_like(x, map_alu_i32_const_lhs(raw_view(x), e.operator_, c->inner));
  }
  // From here on the left operand is a tensor and the right one a constant. Once a float has been
  // ruled out the constant is an integer, so the last lookup cannot be null.
  const Tensor& x = look_up(bindings, e.lhs);
  if (const F* c = e.rhs.get_if<F>())
    return stored_like(x, map_alu_f32_const_rhs(x.array_view<float>(), e.operator_, c->inner));
  return stored_like(x, map_alu_i32_const_rhs(x.array_view<std::int32_t>(), e.operator_, e.rhs.get_if<I>()->inner));
}

Tensor block_value(const ExprBlock& block, const Bindings& bindings, const TaggedShape* valid_shape) {
  // The block runs in a copy of the bindings, so its definitions stay invisible to the other block
  // and to the code after the branch, matching the scopes used by free_operands.
  Bindings scope = bindings;
  run_instructions(block.first, scope, valid_shape);
  return vector_ops_calculate(*block.second, scope, valid_shape);
}

Tensor branch(const Expression::Branch& e, const Bindings& bindings, const TaggedShape* valid_shape) {
  // Both blocks are evaluated in full whatever the condition holds, and the choice is made lane by
  // lane afterwards. A panic in either block therefore stops the program even if none of its lanes
  // would be picked.
  const Tensor t = block_value(e.true_branch, bindings, valid_shape);
  const Tensor f = block_value(e.false_branch, bindings, valid_shape);
  const Tensor& c = look_up(bindings, e.condition.lhs);
  // Lanes are paired by their position in each view's order, not by axis tags. With condition
  // lanes {1, 0} tested for not equal to 0, {10, 20} and {30, 40} give {10, 40}.
  const std::vector<std::int32_t> cv = raw_view(c).to_vec();
  const std::vector<std::int32_t> tv = raw_view(t).to_vec();
  const std::vector<std::int32_t> fv = raw_view(f).to_vec();
  const std::size_t n = std::min({cv.size(), tv.size(), fv.size()});
  // The minimum differs from the condition's count exactly when one of the blocks produced too few
  // lanes.
  if (n != cv.size())
    panic(fmt::format("branch results of {} and {} lanes do not fill the condition's {}", tv.size(), fv.size(),
                      cv.size()));
  std::vector<std::int32_t> lanes(n);
  for (std::size_t i = 0; i < n; ++i)
    lanes[i] = std::bit_cast<std::int32_t>(select_by_condition(e.condition, std::bit_cast<Lane>(cv[i]),
                                                               std::bit_cast<Lane>(tv[i]), std::bit_cast<Lane>(fv[i])));
  const nd::Shape dims = c.shape.sizes();
  // The selected words are raw bits. For a Float32 result they are reinterpreted as floats first,
  // so that the array's type matches the tensor's and the bits are not taken for integer values.
  if (t.element_type.kind() == ElementKind::Float32) {
    std::vector<float> floats(n);
    std::ranges::transform(lanes, floats.begin(), [](std::int32_t v) { return std::bit_cast<float>(v); });
    return stored_like(t, nd::Array<float>::from_vec(dims, floats));
  }
  return stored_like(t, nd::Array<std::int32_t>::from_vec(dims, lanes));
}

Tensor conversion(const Expression::Conversion& e, const Bindings& bindings) {
  const Tensor& x = look_up(bindings, e.operand);
  if (const auto* c = e.conversion.get_if<ConversionOp::FpToFxp>()) {
    Tensor result(x.shape, ElementType::new_i32(1.0));
    result.assign_array(map_fp_to_fxp(x.array_view<float>(), c->int_width));
    return result;
  }
  if (const auto* c = e.conversion.get_if<ConversionOp::FxpToFp>()) {
    Tensor result(x.shape, ElementType(ElementKind::Float32));
    result.assign_array(map_fxp_to_fp(x.array_view<std::int32_t>(), c->int_width));
    return result;
  }
  // The remaining conversions reinterpret rather than compute: the clone keeps its bits and gets a
  // new element type. The lane 0x3F800000 reads as 1.0 when viewed as a float and as 1065353216
  // when viewed as an integer.
  Tensor result = x.clone();
  result.element_type =
      e.conversion.is<ConversionOp::FxpAsFp>() ? ElementType(ElementKind::Float32) : ElementType::new_i32(1.0);
  return result;
}

std::uint32_t magnitude_bits(Lane v) { return v & 0x7FFF'FFFFU; }

}  // namespace

Lane apply_binary_lane(VectorBinaryOp op, bool is_float, Lane lhs, Lane rhs) {
  // The architecture kind is looked up on each call here, whereas binary_of_tensors reads it once
  // before its loop.
  return binary_lane(op, is_float, lhs, rhs, global_config().architecture_kind());
}

Lane select_by_condition(const Condition& condition, Lane c, Lane t, Lane f) {
  using Op = ConditionOperator;
  bool holds = false;
  // The constant's type decides how the condition lane is read. `t` and `f` are passed through as
  // bits, so their own type plays no part.
  if (const auto* k = condition.rhs.get_if<VectorOperand::ConstFloat>()) {
    const float x = std::bit_cast<float>(c);
    const float y = k->inner;
    const float ax = std::bit_cast<float>(magnitude_bits(c));
    const float ay = std::bit_cast<float>(magnitude_bits(std::bit_cast<Lane>(y)));
    // The unsigned operators compare magnitudes: for x = -3 and y = 2, GreaterOrEqualUnsigned
    // holds and GreaterOrEqual does not. If either side is NaN, NotEqual holds and the other four
    // fail, which selects `f`.
    switch (condition.operator_) {
      case Op::NotEqual: holds = x != y; break;
      case Op::LessOrEqual: holds = x <= y; break;
      case Op::GreaterOrEqual: holds = x >= y; break;
      case Op::LessOrEqualUnsigned: holds = ax <= ay; break;
      case Op::GreaterOrEqualUnsigned: holds = ax >= ay; break;
    }
  } else if (const auto* k = condition.rhs.get_if<VectorOperand::ConstInt>()) {
    const auto x = std::bit_cast<std::int32_t>(c);
    const std::int32_t y = k->inner;
    // Wrapping absolute values: |i32 min| stays i32 min.
    auto wrapping_abs = [](std::int32_t v) {
      // Negating in unsigned arithmetic avoids signed overflow. As i32 min stays negative, it
      // compares below every other absolute value.
      return v < 0 ? static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(v)) : v;
    };
    switch (condition.operator_) {
      case Op::NotEqual: holds = x != y; break;
      case Op::LessOrEqual: holds = x <= y; break;
      case Op::GreaterOrEqual: holds = x >= y; break;
      case Op::LessOrEqualUnsigned: holds = wrapping_abs(x) <= wrapping_abs(y); break;
      case Op::GreaterOrEqualUnsigned: holds = wrapping_abs(x) >= wrapping_abs(y); break;
    }
  } else {
    panic(fmt::format("condition rhs should be a constant, not {}", display(condition.rhs)));
  }
  return holds ? t : f;
}

// Rearranges a view of the operand so that its axes line up one to one with the target's. For
// operand [P, B, A] and target [P, A, C, B] with one partitioning axis P, the last two axes are
// swapped and a size-1 axis is inserted at index 2 for C.
nd::ArrayView<std::int32_t> align_operand(const nd::ArrayView<std::int32_t>& view, const TensorShape& operand_shape,
                                          const TensorShape& target_shape) {
  const std::uint64_t n = operand_shape.partitioning_ndim();
  const std::uint64_t m = target_shape.partitioning_ndim();
  const std::vector<const AxisTag*> own = operand_shape.axis_tags();
  const std::vector<const AxisTag*> target = target_shape.axis_tags();
  bool compatible = n == m && n <= own.size() && m <= target.size();
  // Partitioning axes are matched by position and must agree in size. An operand axis without a
  // tag is accepted against any target tag, but a tagged one must match it exactly.
  for (std::uint64_t i = 0; compatible && i < n; ++i)
    compatible = operand_shape.size_of_tag(*own[i]) == target_shape.size_of_tag(*target[i]) &&
                 (own[i]->is_none() || *own[i] == *target[i]);
  if (!compatible)
    throw NpuKernelError(fmt::format("partitioning shapes are not compatible(input: {}, target: {})",
                                     display(operand_shape), display(target_shape)));
  std::vector<AxisTag> rest(own.size() - n);
  std::ranges::transform(own.begin() + static_cast<std::ptrdiff_t>(n), own.end(), rest.begin(),
                         [](const AxisTag* t) { return *t; });
  std::vector<AxisTag> order;
  // Lists the operand's remaining tags in target order, leaving out target tags it lacks; those
  // get their axes at the end.
  for (std::size_t i = m; i < target.size(); ++i)
    if (std::ranges::find(rest, *target[i]) != rest.end()) order.push_back(*target[i]);
  const Permutation p = permutation_between(rest, order);
  std::vector<std::size_t> axes(n);
  for (std::size_t i = 0; i < n; ++i) axes[i] = i;
  // The permutation counts from the first axis after the partitioning ones, so it is shifted by
  // `n`, while the partitioning axes keep their places.
  for (const std::uint64_t k : p) axes.push_back(n + k);
  nd::ArrayView<std::int32_t> out = view.permuted_axes(axes);
  // Insertion has to run in ascending order: when index i is reached, all axes before it are
  // already in their final places.
  for (std::size_t i = m; i < target.size(); ++i)
    if (std::ranges::find(rest, *target[i]) == rest.end()) out = out.insert_axis(i);
  return out;
}

// Evaluates one expression and returns a new tensor, leaving the bindings unchanged. `valid_shape`
// is used by reductions alone and is otherwise just handed down through branches.
Tensor vector_ops_calculate(const Expression& expression, const Bindings& bindings, const TaggedShape* valid_shape) {
  if (const auto* e = expression.get_if<Expression::Identity>()) return look_up(bindings, e->inner).clone();
  if (const auto* e = expression.get_if<Expression::Unary>()) {
    const Tensor& x = look_up(bindings, e->operand);
    return stored_like(x, map_unary_f32(x.array_view<float>(), e->operator_));
  }
  if (const auto* e = expression.get_if<Expression::Binary>()) return binary(*e, bindings);
  if (const auto* e = expression.get_if<Expression::Branch>()) return branch(*e, bindings, valid_shape);
  if (const auto* e = expression.get_if<Expression::Conversion>()) return conversion(*e, bindings);
  const auto& e = *expression.get_if<Expression::Reduce>();
  return calculate_reduce(look_up(bindings, e.operand), e.operator_, e.axes, valid_shape);
}

void run_instructions(std::span<const VectorOpInstruction> instructions, Bindings& bindings,
                      const TaggedShape* valid_shape) {
  // The value is computed before its binding is replaced, so an instruction may redefine an
  // operand that it reads, as in %0 = %0 + %1.
  for (const VectorOpInstruction& instruction : instructions)
    bindings.insert_or_assign(instruction.def, vector_ops_calculate(instruction.expr, bindings, valid_shape));
}

// Tensors are matched to `ops.inputs` by position, so they must come in that list's order. They
// are borrowed for the duration of the call, and the value of the last instruction is the result.
Tensor calculate(const VectorOps& ops, std::span<const Tensor* const> tensors, const TaggedShape* valid_shape) {
  check_eq(ops.inputs.size(), tensors.size(), "inputs and tensors");
  if (ops.insts.empty()) panic("a vector-op program without instructions");
  Bindings bindings;
  for (std::size_t i = 0; i < tensors.size(); ++i) bindings.insert_or_assign(ops.inputs[i], tensors[i]);
  run_instructions(ops.insts, bindings, valid_shape);
  auto it = bindings.find(ops.insts.back().def);
  if (it == bindings.end()) panic("the last instruction's value is unbound");
  // The bindings are about to be destroyed, so an owned result is moved out instead of copied.
  if (auto* owned = std::get_if<Tensor>(&it->second)) return std::move(*owned);
  return std::get<const Tensor*>(it->second)->clone();
}

Tensor calculate(const VectorOps& ops, std::span<const Tensor> tensors, const TaggedShape* valid_shape) {
  std::vector<const Tensor*> borrowed;
  for (const Tensor& t : tensors) borrowed.push_back(&t);
  return calculate(ops, borrowed, valid_shape);
}

}  // namespace halcyte
