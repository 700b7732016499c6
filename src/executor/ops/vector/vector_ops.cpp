#include "executor/ops/vector/vector_ops.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_ir_common/in_slice_order.hpp"
#include "npu_kernels/read_decoding.hpp"
#include "npu_kernels/vector_ops.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"

namespace halcyte {

namespace {

using K = ElementKind;

Tensor run_program(const VectorOps& program, std::span<const Tensor* const> inputs,
                   const TaggedShape* shape = nullptr) {
  return calculate(program, inputs, shape);
}

Tensor run_instructions(std::span<const VectorOpInstruction> instructions, const Tensor& input) {
  const Tensor* one[] = {&input};
  return run_program(clone_instructions(instructions), one);
}

// `convert` takes one element: the names that also have span forms are
// called through a lambda, which picks the element form.
template <typename From, typename To, typename F>
Buffer convert_into(const Tensor& value, const Tensor& output, F&& convert) {
  const nd::ArrayView<From> view = value.array_view<From>();
  std::vector<To> converted;
  converted.reserve(view.len());
  for (const From& v : view.to_vec()) converted.push_back(convert(v));
  Tensor fresh = output.empty_like();
  fresh.assign_array(nd::Array<To>::from_vec(view.shape(), converted));
  return std::move(fresh.buffer);
}

[[noreturn]] void unsupported_output(const ElementType& type) {
  throw ExecutorError(fmt::format("unsupported output element type: {}", display(type)));
}

// The program and the operator's tensors come from the model; the program
// runner takes a binding for each program input and a last instruction for
// granted.
void check_program(std::string_view op, const VectorOps& program, std::size_t inputs) {
  if (program.inputs.size() != inputs)
    throw ExecutorError(
        fmt::format("{}: its program reads {} inputs, the operator gives {}", op, program.inputs.size(), inputs));
  if (program.insts.empty()) throw ExecutorError(fmt::format("{}: its program has no instructions", op));
}

}  // namespace

Tensor prepare_vector_ops_input(const Tensor& input) {
  Tensor copy = input.clone();
  switch (input.element_type.kind()) {
    case K::Float32: return copy;
    case K::Bfloat16: decode_to_f32(copy, ElementType(K::Float32)); return copy;
    case K::Int8:
    case K::Int32:
    case K::Bool: decode_to_i32(copy, ElementType::new_i32(1.0)); return copy;
    default: panic("not yet implemented: not implemented");
  }
}

Tensor prepare_binary_op_operand(const Tensor& operand) {
  const ElementType accumulator = operand.element_type.accumulator_type();
  Tensor copy = operand.clone();
  if (accumulator.kind() == K::Float32) {
    decode_to_f32(copy, accumulator);
  } else {
    decode_to_i32(copy, accumulator);
  }
  return copy;
}

const Tensor* prepare_reduce_op_input(const Tensor& input, Tensor& copy) {
  const K kind = input.element_type.kind();
  if (input.element_type.is_f32_or_i32()) return nullptr;
  switch (kind) {
    case K::Bfloat16:
    case K::Float8e4m3:
    case K::Float8e5m2:
    case K::Float16:
      copy = input.clone();
      decode_to_f32(copy, ElementType(K::Float32));
      return &copy;
    case K::Float64: throw ExecutorError("LowLevelReduceOp does not take f64 inputs");
    default: panic("not yet implemented: handle integer input");
  }
}

Buffer cast_vector_op_elements(Tensor value, const Tensor& output) {
  const K out = output.element_type.kind();
  switch (value.element_type.kind()) {
    case K::Float32:
      switch (out) {
        case K::Float32: return std::move(value.buffer);
        case K::Bfloat16: return convert_into<float, bf16>(value, output, [](float v) { return f32_to_bf16(v); });
        case K::Float8e4m3: return convert_into<float, f8_e4>(value, output, [](float v) { return f8_e4_from_f32(v); });
        case K::Float8e5m2: return convert_into<float, f8_e5>(value, output, [](float v) { return f8_e5_from_f32(v); });
        case K::Float16: return convert_into<float, f16>(value, output, f32_to_f16);
        default: unsupported_output(output.element_type);
      }
    case K::Int32:
      switch (out) {
        case K::Int32: return std::move(value.buffer);
        case K::Int8:
          return convert_into<std::int32_t, std::int8_t>(value, output,
                                                         [](std::int32_t v) { return static_cast<std::int8_t>(v); });
        case K::Int16:
          return convert_into<std::int32_t, std::int16_t>(value, output,
                                                          [](std::int32_t v) { return static_cast<std::int16_t>(v); });
        case K::Bool: return convert_into<std::int32_t, bool>(value, output, [](std::int32_t v) { return v != 0; });
        case K::Int4: {
          const Tensor packed = Tensor::with_buffer(value.shape, output.element_type,
                                                    Buffer::pack_int4(value.array_view<std::int32_t>().to_vec()));
          return packed.buffer;
        }
        default: unsupported_output(output.element_type);
      }
    default: throw ExecutorError(fmt::format("unsupported input element type: {}", display(value.element_type)));
  }
}

Buffer calculate_low_level_vector_ops(const OperatorOption::LowLevelVectorOps& op, const TensorLookup& tensors) {
  const TensorRefs inputs = try_get_many(tensors, op.inputs);
  const Tensor& output = tensors.try_get(op.output);
  if (inputs.empty()) throw ExecutorError("at least 1 input should be exist");
  check_program("LowLevelVectorOps", op.inner, inputs.size());
  std::vector<Tensor> prepared;
  prepared.reserve(inputs.size());
  for (const Tensor& input : inputs) prepared.push_back(prepare_vector_ops_input(input));
  return cast_vector_op_elements(calculate(op.inner, std::span<const Tensor>(prepared), nullptr), output);
}

Buffer calculate_low_level_binary_op(const OperatorOption::LowLevelBinaryOp& op, const TensorLookup& tensors) {
  const Tensor& lhs = tensors.try_get(op.lhs);
  const Tensor& rhs = tensors.try_get(op.rhs);
  const Tensor& output = tensors.try_get(op.output);
  Tensor left = prepare_binary_op_operand(lhs);
  Tensor right = prepare_binary_op_operand(rhs);
  if (!op.lhs_pre_process.empty()) left = run_instructions(op.lhs_pre_process, left);
  if (!op.rhs_pre_process.empty()) right = run_instructions(op.rhs_pre_process, right);
  const VectorOpInstruction combine[] = {new_binary(2, op.bin_op, 0, 1)};
  const Tensor* operands[] = {&left, &right};
  Tensor value = run_program(clone_instructions(combine), operands);
  if (!op.post_process.empty()) value = run_instructions(op.post_process, value);
  return cast_vector_op_elements(std::move(value), output);
}

Buffer calculate_low_level_reduce_op(const OperatorOption::LowLevelReduceOp& op, const TensorLookup& tensors) {
  const TensorRefs inputs = try_get_many(tensors, op.inputs);
  const Tensor& output = tensors.try_get(op.output);
  check_program("LowLevelReduceOp", op.inner, inputs.size());
  std::vector<Tensor> copies(inputs.size());
  std::vector<const Tensor*> prepared;
  prepared.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Tensor* widened = prepare_reduce_op_input(inputs[i], copies[i]);
    prepared.push_back(widened != nullptr ? widened : &inputs[i].get());
  }
  Tensor value = run_program(op.inner, prepared, &op.original_shape);
  if (!(value.shape == output.shape)) {
    const std::optional<BufferShape> from = value.shape.to_projection_shape();
    const std::optional<BufferShape> to = output.shape.to_projection_shape();
    if (!from || !to)
      throw ExecutorError(
          fmt::format("the value's shape {} cannot be brought to the output's shape {}", value.shape, output.shape));
    value.permute(projection_permutation(*from, *to));
  }
  const ElementType& v = value.element_type;
  const ElementType& o = output.element_type;
  if (!v.is_f32_or_i32())
    throw ExecutorError(fmt::format("only f32 or i32 inputs are supported (current: {})", display(v)));
  if (v == o) return std::move(value.buffer);
  if (v.kind() != K::Float32) panic("not yet implemented: handle integer input");
  if (!o.is_float()) throw ExecutorError(fmt::format("it({}) should be possible to convert from f32", display(o)));
  if (o.kind() == K::Float64) throw ExecutorError("LowLevelReduceOp has no conversion from f32 to f64");
  return buffer_from_mapped_slice(value.buffer.as_slice<float>(), o.kind());
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelVectorOps>::calculate(const OO::LowLevelVectorOps& op, const TensorLookup& tensors) {
  return calculate_low_level_vector_ops(op, tensors);
}
Buffer Arm<OO::LowLevelBinaryOp>::calculate(const OO::LowLevelBinaryOp& op, const TensorLookup& tensors) {
  return calculate_low_level_binary_op(op, tensors);
}
Buffer Arm<OO::LowLevelReduceOp>::calculate(const OO::LowLevelReduceOp& op, const TensorLookup& tensors) {
  return calculate_low_level_reduce_op(op, tensors);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

OperatorPlan Arm<OO::LowLevelVectorOps>::plan(const OO::LowLevelVectorOps&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::LowLevelBinaryOp>::plan(const OO::LowLevelBinaryOp&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::LowLevelReduceOp>::plan(const OO::LowLevelReduceOp&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
