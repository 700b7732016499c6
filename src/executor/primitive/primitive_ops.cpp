#include "executor/primitive/primitive_ops.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/binary/primitive.hpp"
#include "executor/primitive/words.hpp"
#include "npu_ir_common/tensor_slide.hpp"
#include "npu_kernels/primitive_reduce.hpp"
#include "npu_utils/slice.hpp"
#include "tracing/span.hpp"

namespace halcyte {

namespace {

using OO = OperatorOption;
using PO = PrimitiveOperator;
using K = ElementKind;

// The arity a variant takes: exactly 1 or 2, at least 1 (`Noop`), any
// (`Concat`), or exactly 1 with its own message (`Slide`, `Stride`).
enum class Arity : std::uint8_t { One, Two, AtLeastOne, Any, OneChecked };

Arity arity(const PrimitiveOperator& op) {
  if (op.is<PO::Noop>()) return Arity::AtLeastOne;
  if (op.is<PO::Concat>()) return Arity::Any;
  if (op.is<PO::Slide>() || op.is<PO::Stride>()) return Arity::OneChecked;
  if (op.is<PO::Add>() || op.is<PO::BitAnd>() || op.is<PO::Div>() || op.is<PO::Gather>() || op.is<PO::Max>() ||
      op.is<PO::Min>() || op.is<PO::Mul>() || op.is<PO::Pow>() || op.is<PO::Sub>())
    return Arity::Two;
  return Arity::One;
}

void check_arity(const PrimitiveOperator& op, std::size_t n) {
  switch (arity(op)) {
    case Arity::One:
      if (n != 1) break;
      return;
    case Arity::Two:
      if (n != 2) break;
      return;
    case Arity::AtLeastOne:
      if (n == 0) break;
      return;
    case Arity::Any: return;
    case Arity::OneChecked:
      if (n != 1) throw ExecutorError(fmt::format("inputs.len() ({}) != 1 (1)", n));
      return;
  }
  throw ExecutorError("could not convert slice to array");
}

void check_axis(std::string_view variant, std::uint64_t axis, std::uint64_t rank) {
  if (axis >= rank)
    throw ExecutorError(fmt::format("{} axis {} out of range for an input of {} axes", variant, axis, rank));
}

Buffer reduce(const Tensor& x, const PO::Reduce& r) {
  const std::span<const std::uint64_t> axes(r.axes);
  switch (x.element_type.kind()) {
    case K::Float32: return reduce_with_identity<float>(x, axes, r.op_kind);
    case K::Uint8: return reduce_with_identity<std::uint8_t>(x, axes, r.op_kind);
    case K::Int8: return reduce_with_identity<std::int8_t>(x, axes, r.op_kind);
    case K::Int32: return reduce_with_identity<std::int32_t>(x, axes, r.op_kind);
    case K::Bfloat16: return reduce_with_identity<bf16>(x, axes, r.op_kind);
    case K::Int16: return reduce_with_identity<std::int16_t>(x, axes, r.op_kind);
    case K::Float16: return reduce_with_identity<f16>(x, axes, r.op_kind);
    case K::Float64: return reduce_with_identity<double>(x, axes, r.op_kind);
    case K::RawInt64: return reduce_with_identity<std::int64_t>(x, axes, r.op_kind);
    case K::Bool:
    case K::Int4:
    case K::Int4Decoded:
    case K::Float8e4m3:
    case K::Float8e5m2:
    case K::DoubleInt4: not_implemented("Performed reduce on type " + debug(x.element_type));
    default: panic("not yet implemented");
  }
}

// 0 - x over a private map: the zeros carry x's quantization, so for a
// quantized x they are the zero point, the real value 0.
Buffer negate(const Tensor& x, bool then_exp) {
  TensorHashMap map;
  map.reserve(then_exp ? 4 : 3);
  map.emplace(TensorIndex{0}, x.clone());
  Tensor zeros = x.empty_like();
  if (x.element_type.is_quantized()) {
    zeros.allocate_buffer();
  } else {
    zeros.allocate_dense_buffer();
  }
  map.emplace(TensorIndex{1}, std::move(zeros));
  map.emplace(TensorIndex{2}, x.empty_like());
  if (then_exp) map.emplace(TensorIndex{3}, x.empty_like());
  const TensorHashMapLookup lookup(map);
  Buffer difference = calculate_operator_option(OO::Sub{TensorIndex{1}, TensorIndex{0}, TensorIndex{2}}, lookup);
  if (!then_exp) return difference;
  map.at(TensorIndex{2}).set_buffer(std::move(difference));
  return calculate_operator_option(OO::Exp{TensorIndex{2}, TensorIndex{3}}, lookup);
}

OperatorOption pad_option(const TensorLookup& tensors, TensorIndex x, TensorIndex o, const PO::Pad& p) {
  const std::uint64_t rank = tensors.try_get(x).shape.ndim();
  check_axis("Pad", p.axis, rank);
  std::vector<UsizePair> pairs(rank);
  pairs[p.axis] = UsizePair{p.left, p.right};
  return OO::Pad{x, o, std::move(pairs), PadValue::Zero};
}

OperatorOption slice_option(const TensorLookup& tensors, TensorIndex x, TensorIndex o, const PO::Slice& s) {
  const UnlabeledShape& shape = tensors.try_get(x).shape.as_unlabeled();
  const std::uint64_t rank = shape.sizes.size();
  check_axis("Slice", s.axis, rank);
  const std::uint64_t len = shape.sizes[AxisIndex::from_usize(s.axis).to_usize()];
  std::vector<std::uint64_t> offset(rank, 0);
  offset[s.axis] = resolve_slice_bounds(s.start, s.end, len).first;
  return OO::Slice{x, o, std::move(offset), std::vector<std::int64_t>(rank, 1)};
}

// The elements `size` copies of `input` make; saturating.
std::uint64_t tiled_elements(const Tensor& input, std::uint64_t size) {
  return multiply_amounts({tensor_elements(input), size});
}

// The copies become the output's data, whatever it declares: more of them
// than it holds can never be, and their count comes from the record.
void check_tile_fits(const TensorLookup& tensors, const Tensor& input, TensorIndex output, std::uint64_t size) {
  const Tensor* o = tensors.try_get_optional(output);
  if (o == nullptr) return;
  const std::uint64_t tiled = tiled_elements(input, size);
  if (tiled > tensor_elements(*o))
    throw ExecutorError(fmt::format("Tile makes {} copies of {} elements: {} elements, more than the output's {}", size,
                                    tensor_elements(input), tiled, tensor_elements(*o)));
}

Buffer slide(const TensorLookup& tensors, TensorIndex input, TensorIndex output, const PO::Slide& s) {
  const Tensor& x = tensors.try_get(input);
  const Tensor& o = tensors.try_get(output);
  if (x.element_type.size_in_bits() != o.element_type.size_in_bits())
    throw ExecutorError(fmt::format("Slide output element width ({} bits) differs from the input's ({} bits)",
                                    o.element_type.size_in_bits(), x.element_type.size_in_bits()));
  check_axis("Slide", s.axis, x.shape.array_layout().sizes.size());
  check_axis("Slide", s.axis, o.shape.array_layout().sizes.size());
  Tensor fresh = o.empty_like();
  fresh.allocate_dense_buffer();
  return primitive_detail::by_word(
      x.element_type, [&]<typename Word>() { return slide_along_axis<Word>(x, std::move(fresh), s.axis, s.window); });
}

Buffer bit_cast(const TensorLookup& tensors, TensorIndex input, TensorIndex output) {
  const std::uint64_t a = tensors.try_get(input).element_type.size_in_bits();
  const std::uint64_t b = tensors.try_get(output).element_type.size_in_bits();
  if (a != b)
    throw ExecutorError(fmt::format(
        "input.element_type.size_in_bits() ({}) != tensors.try_get(output)?.element_type.size_in_bits() ({})", a, b));
  return tensors.try_get(input).buffer;
}

// The twenty variants with a counterpart among the operator options, or
// nothing for the rest.
std::optional<OperatorOption> lowered(const PrimitiveOperator& op, std::span<const TensorIndex> in, TensorIndex o) {
  const auto x = [&] { return in[0]; };
  const auto y = [&] { return in[1]; };
  if (op.is<PO::Add>()) return OO::Add{x(), y(), o};
  if (op.is<PO::Sub>()) return OO::Sub{x(), y(), o};
  if (op.is<PO::Mul>()) return OO::Mul{x(), y(), o};
  if (op.is<PO::Div>()) return OO::Div{x(), y(), o};
  if (op.is<PO::Pow>()) return OO::Pow{x(), y(), o};
  if (op.is<PO::Cast>()) return OO::Cast{x(), o};
  if (op.is<PO::Cos>()) return OO::Cos{x(), o};
  if (op.is<PO::Erf>()) return OO::Erf{x(), o};
  if (op.is<PO::Exp>()) return OO::Exp{x(), o};
  if (op.is<PO::Log>()) return OO::Log{x(), o};
  if (op.is<PO::Sigmoid>()) return OO::Sigmoid{x(), o};
  if (op.is<PO::Sin>()) return OO::Sin{x(), o};
  if (op.is<PO::Sqrt>()) return OO::Sqrt{x(), o};
  if (op.is<PO::Tanh>()) return OO::Tanh{x(), o};
  if (op.is<PO::Reshape>()) return OO::Reshape{x(), o};
  if (const auto* c = op.get_if<PO::Concat>())
    return OO::Concatenation{std::vector<TensorIndex>(in.begin(), in.end()), o, AxisIndex::from_usize(c->axis)};
  if (const auto* g = op.get_if<PO::Gather>()) return OO::Gather{x(), y(), o, g->axis};
  if (const auto* p = op.get_if<PO::Permute>()) return OO::Permute{x(), p->permutation, o};
  return std::nullopt;
}

}  // namespace

std::string primitive_op_message(std::span<const TensorIndex> inputs, TensorIndex output, const PrimitiveOperator& op) {
  std::string list = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) list += (i == 0 ? "" : ", ") + debug(inputs[i]);
  list += "]";
  return fmt::format("calculate PrimitiveOp(inputs:{}, output:{}, {})", list, debug(output),
                     Wire<PrimitiveOperator>::debug(op));
}

Buffer calculate_primitive_op(const TensorLookup& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                              const PrimitiveOperator& op) {
  HALCYTE_EVENT(tracing::Level::Debug, PRIMITIVE_TRACE_TARGET, "{}", primitive_op_message(inputs, output, op));
  check_arity(op, inputs.size());
  if (std::optional<OperatorOption> option = lowered(op, inputs, output))
    return calculate_operator_option(*option, tensors);
  if (op.is<PO::Noop>()) return tensors.try_get(inputs[0]).buffer;
  if (op.is<PO::BitCast>()) return bit_cast(tensors, inputs[0], output);
  if (op.is<PO::BitAnd>() || op.is<PO::Max>() || op.is<PO::Min>()) {
    const Tensor& lhs = tensors.try_get(inputs[0]);
    const Tensor& rhs = tensors.try_get(inputs[1]);
    const Tensor& out = tensors.try_get(output);
    return calculate_primitive_binary(op, lhs, rhs, out);
  }
  if (op.is<PO::Neg>()) return negate(tensors.try_get(inputs[0]), false);
  if (op.is<PO::NegExp>()) return negate(tensors.try_get(inputs[0]), true);
  if (const auto* p = op.get_if<PO::Pad>())
    return calculate_operator_option(pad_option(tensors, inputs[0], output, *p), tensors);
  if (const auto* s = op.get_if<PO::Slice>())
    return calculate_operator_option(slice_option(tensors, inputs[0], output, *s), tensors);
  if (const auto* r = op.get_if<PO::Reduce>()) return reduce(tensors.try_get(inputs[0]), *r);
  if (const auto* s = op.get_if<PO::Slide>()) return slide(tensors, inputs[0], output, *s);
  if (const auto* s = op.get_if<PO::Stride>()) return stride_along_axis(inputs[0], output, s->axis, s->step, tensors);
  if (const auto* t = op.get_if<PO::Tile>()) {
    const Tensor& input = tensors.try_get(inputs[0]);
    check_tile_fits(tensors, input, output, t->size);
    return tile_along_axis(input, t->axis, t->size);
  }
  panic("internal error: entered unreachable code");
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::Primitive>::calculate(const OO::Primitive& op, const TensorLookup& tensors) {
  return calculate_primitive_op(tensors, op.inputs, op.output, op.inner);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The option a variant runs as, when it runs as one; none for the others
// and where its arm would fail first.
std::optional<OperatorOption> planned_option(const OO::Primitive& op, const TensorLookup& tensors) {
  try {
    check_arity(op.inner, op.inputs.size());
    if (std::optional<OperatorOption> option = lowered(op.inner, op.inputs, op.output)) return option;
    if (const auto* p = op.inner.get_if<PO::Pad>()) return pad_option(tensors, op.inputs[0], op.output, *p);
    if (const auto* s = op.inner.get_if<PO::Slice>()) return slice_option(tensors, op.inputs[0], op.output, *s);
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A variant run as an operator option does what that option does; Neg and
// NegExp a zero tensor, a subtraction and an exponential over the input's
// copies; Tile its copies, whatever the output declares. The others read
// their inputs and write their output once.
// As the operator it stands for.
CalledFor Arm<OO::Primitive>::calls_for(const OO::Primitive& op, const TensorLookup& tensors) {
  if (const std::optional<OperatorOption> option = planned_option(op, tensors))
    return operator_calls_for(*option, tensors);
  return {};
}

OperatorPlan Arm<OO::Primitive>::plan(const OO::Primitive& op, const TensorLookup& tensors) {
  if (const std::optional<OperatorOption> option = planned_option(op, tensors)) return operator_plan(*option, tensors);
  const Tensor* input = op.inputs.empty() ? nullptr : find_tensor(tensors, op.inputs[0]);
  if (input == nullptr) return LINEAR_ONLY;
  const std::uint64_t elements = tensor_elements(*input), bytes = stored_size(*input);
  if (op.inner.is<PO::Neg>() || op.inner.is<PO::NegExp>()) {
    const std::uint64_t steps = op.inner.is<PO::NegExp>() ? 3 : 2;
    return {multiply_amounts({steps, elements}), multiply_amounts({add_amounts({steps, 1}), bytes})};
  }
  if (const auto* t = op.inner.get_if<PO::Tile>()) {
    const std::uint64_t tiled = tiled_elements(*input, t->size);
    return {tiled, multiply_amounts({tiled, bytes_per_element(*input)})};
  }
  return LINEAR_ONLY;
}

}  // namespace halcyte::arms
