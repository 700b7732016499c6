#include "executor/ops/vector/vector_ops.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_ir_common/in_slice_order.hpp"
#include "npu_kernels/read_decoding.hpp"
#include "npu_kernels/type_checker.hpp"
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

std::uint64_t shape_elements(const TensorShape& shape) {
  try {
    return volume_of(shape.sizes());
  } catch (const Error&) {
    return 0;
  } catch (const Panic&) {
    return 0;
  }
}

namespace {

// The lanes every value is stored in.
constexpr std::uint64_t LANE_BYTES = 4;

using StepShapes = std::unordered_map<VectorOperand, TensorShape, OperandHash, OperandEqual>;

class ProgramWalker {
 public:
  // The steps in order, each value bound under its def; false where the
  // program cannot go on.
  bool steps(std::span<const VectorOpInstruction> instructions, StepShapes& shapes) {
    for (const VectorOpInstruction& instruction : instructions) {
      std::optional<TensorShape> value = expression(instruction.expr, shapes);
      if (!value) return false;
      shapes.insert_or_assign(instruction.def, std::move(*value));
    }
    return true;
  }

  std::optional<TensorShape> expression(const Expression& e, const StepShapes& shapes) {
    try {
      return evaluate(e, shapes);
    } catch (const Error&) {
      return std::nullopt;
    } catch (const Panic&) {
      return std::nullopt;
    }
  }

  const OperatorPlan& plan() const { return plan_; }

 private:
  const TensorShape* find(const StepShapes& shapes, const VectorOperand& operand) const {
    const auto it = shapes.find(operand);
    return it == shapes.end() ? nullptr : &it->second;
  }

  // A step's value of `elements`, with `copies` more elements copied on
  // the way.
  void count(std::uint64_t elements, std::uint64_t copies) {
    plan_.work = add_amounts({plan_.work, elements, copies});
    plan_.scratch = add_amounts({plan_.scratch, multiply_amounts({add_amounts({elements, copies}), LANE_BYTES})});
  }

  std::optional<TensorShape> evaluate(const Expression& e, const StepShapes& shapes) {
    const auto operand_shape = [&](const VectorOperand& operand) -> std::optional<TensorShape> {
      const TensorShape* shape = find(shapes, operand);
      if (shape == nullptr) return std::nullopt;
      return *shape;
    };
    const auto same_as = [&](const VectorOperand& operand) -> std::optional<TensorShape> {
      std::optional<TensorShape> shape = operand_shape(operand);
      if (shape) count(shape_elements(*shape), 0);
      return shape;
    };
    if (const auto* identity = e.get_if<Expression::Identity>()) return same_as(identity->inner);
    if (const auto* unary = e.get_if<Expression::Unary>()) return same_as(unary->operand);
    if (const auto* conversion = e.get_if<Expression::Conversion>()) return same_as(conversion->operand);
    if (const auto* binary = e.get_if<Expression::Binary>()) {
      const bool lhs_tensor = binary->lhs.is<VectorOperand::Tensor>();
      const bool rhs_tensor = binary->rhs.is<VectorOperand::Tensor>();
      if (!lhs_tensor || !rhs_tensor) return lhs_tensor ? same_as(binary->lhs) : same_as(binary->rhs);
      const std::optional<TensorShape> lhs = operand_shape(binary->lhs);
      const std::optional<TensorShape> rhs = operand_shape(binary->rhs);
      if (!lhs || !rhs) return std::nullopt;
      TensorShape target = binary_output_shape(*lhs, *rhs);
      // An operand the broadcast stretches is copied row-major first.
      const std::uint64_t elements = shape_elements(target);
      std::uint64_t copies = 0;
      for (const TensorShape* operand : {&*lhs, &*rhs})
        if (shape_elements(*operand) != elements) copies = add_amounts({copies, elements});
      count(elements, copies);
      return target;
    }
    if (const auto* reduce = e.get_if<Expression::Reduce>()) {
      const std::optional<TensorShape> operand = operand_shape(reduce->operand);
      if (!operand) return std::nullopt;
      TensorShape kept = reduce_output_shape(*operand, reduce->axes);
      // The operand's lanes, their mask and the grouped rows.
      count(shape_elements(kept), multiply_amounts({3, shape_elements(*operand)}));
      return kept;
    }
    const auto& branch = *e.get_if<Expression::Branch>();
    for (const ExprBlock* block : {&branch.true_branch, &branch.false_branch}) {
      StepShapes scope = shapes;
      if (!steps(block->first, scope) || !expression(*block->second, scope)) return std::nullopt;
    }
    const std::optional<TensorShape> condition = operand_shape(branch.condition.lhs);
    if (!condition) return std::nullopt;
    // The three operands' lanes, the selected ones, and their float form.
    const std::uint64_t elements = shape_elements(*condition);
    count(elements, multiply_amounts({4, elements}));
    return condition;
  }

  OperatorPlan plan_;
};

}  // namespace

ProgramWalk walk_vector_program(const VectorOps& program, std::span<const TensorShape> inputs) {
  ProgramWalker walker;
  StepShapes shapes;
  for (std::size_t i = 0; i < program.inputs.size() && i < inputs.size(); ++i)
    shapes.insert_or_assign(program.inputs[i], inputs[i]);
  ProgramWalk walk;
  if (program.inputs.size() == inputs.size() && walker.steps(program.insts, shapes) && !program.insts.empty())
    if (const auto it = shapes.find(program.insts.back().def); it != shapes.end()) walk.value = it->second;
  walk.plan = walker.plan();
  return walk;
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

namespace {

// The tensors of `indices` that the lookup holds and their shapes.
struct ProgramTensors {
  std::vector<TensorShape> shapes;
  std::uint64_t elements = 0;  // of the inputs
  bool complete = true;
};

ProgramTensors program_tensors(std::span<const TensorIndex> inputs, const TensorLookup& tensors) {
  ProgramTensors out;
  for (const TensorIndex index : inputs) {
    const Tensor* t = find_tensor(tensors, index);
    if (t == nullptr) {
      out.complete = false;
      continue;
    }
    out.shapes.push_back(t->shape);
    out.elements = add_amounts({out.elements, tensor_elements(*t)});
  }
  return out;
}

// Each input's widened copy, the program, and the value's conversion into
// the output's type (its lanes read out, converted and stored).
OperatorPlan program_plan(const ProgramWalk& walk, std::uint64_t copied) {
  const std::uint64_t value = walk.value ? shape_elements(*walk.value) : 0;
  return {add_amounts({walk.plan.work, copied, multiply_amounts({3, value})}),
          add_amounts({walk.plan.scratch,
                       multiply_amounts({add_amounts({copied, multiply_amounts({3, value})}), LANE_BYTES})})};
}

}  // namespace

OperatorPlan Arm<OO::LowLevelVectorOps>::plan(const OO::LowLevelVectorOps& op, const TensorLookup& tensors) {
  const ProgramTensors t = program_tensors(op.inputs, tensors);
  if (!t.complete) return LINEAR_ONLY;
  return program_plan(walk_vector_program(op.inner, t.shapes), t.elements);
}

// The pre-processes, the combine step (a broadcast of the two) and the
// post-process, each a program of its own.
OperatorPlan Arm<OO::LowLevelBinaryOp>::plan(const OO::LowLevelBinaryOp& op, const TensorLookup& tensors) {
  const ProgramTensors t = program_tensors(std::vector<TensorIndex>{op.lhs, op.rhs}, tensors);
  if (!t.complete) return LINEAR_ONLY;
  OperatorPlan plan;
  const auto stage = [&](const VectorOps& program, std::span<const TensorShape> inputs) -> std::optional<TensorShape> {
    const ProgramWalk walk = walk_vector_program(program, inputs);
    plan = {add_amounts({plan.work, walk.plan.work}), add_amounts({plan.scratch, walk.plan.scratch})};
    return walk.value;
  };
  std::optional<TensorShape> left = t.shapes[0], right = t.shapes[1];
  if (!op.lhs_pre_process.empty()) left = stage(clone_instructions(op.lhs_pre_process), std::span(&*left, 1));
  if (left && !op.rhs_pre_process.empty()) right = stage(clone_instructions(op.rhs_pre_process), std::span(&*right, 1));
  std::optional<TensorShape> value;
  if (left && right) {
    const VectorOpInstruction combine[] = {new_binary(2, op.bin_op, 0, 1)};
    const TensorShape both[] = {*left, *right};
    value = stage(clone_instructions(combine), both);
  }
  if (value && !op.post_process.empty()) value = stage(clone_instructions(op.post_process), std::span(&*value, 1));
  ProgramWalk whole{plan, value};
  return program_plan(whole, t.elements);
}

// The program over the inputs (widened copies of those not f32 or i32), the
// value brought into the output's layout.
OperatorPlan Arm<OO::LowLevelReduceOp>::plan(const OO::LowLevelReduceOp& op, const TensorLookup& tensors) {
  const ProgramTensors t = program_tensors(op.inputs, tensors);
  if (!t.complete) return LINEAR_ONLY;
  ProgramWalk walk = walk_vector_program(op.inner, t.shapes);
  return program_plan(walk, t.elements);
}

}  // namespace halcyte::arms
