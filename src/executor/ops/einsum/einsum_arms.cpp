#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/einsum_subscripts.hpp"
#include "executor/ops/einsum/einsum.hpp"

namespace halcyte {

Buffer arms::Arm<OperatorOption::Einsum>::calculate(const OperatorOption::Einsum& op, const TensorLookup& tensors) {
  if (op.inputs.size() != 2) throw ExecutorError("the number of inputs should be 2");
  const Tensor& lhs = tensors.try_get(op.inputs[0]);
  const Tensor& rhs = tensors.try_get(op.inputs[1]);
  const Tensor& output = tensors.try_get(op.output);
  if (op.input_equations.size() < 2)
    throw ExecutorError(fmt::format("Einsum has {} input equations for its 2 inputs", op.input_equations.size()));
  // A bias the container lacks is no bias, as the operator is specified.
  const Tensor* bias = op.bias_opt ? tensors.try_get_optional(*op.bias_opt) : nullptr;
  return calculate_einsum(lhs, rhs, output, op.input_equations[0], op.input_equations[1], op.output_equation, bias,
                          op.bias_equation);
}

Buffer arms::Arm<OperatorOption::LowLevelEinsum>::calculate(const OperatorOption::LowLevelEinsum& op,
                                                            const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& filter = tensors.try_get(op.filter);
  Tensor output = tensors.try_get(op.output).clone();
  const EinsumAxisLetters letters = einsum_axis_letters(op.input_equation, op.filter_equation, op.output_equation);
  const std::string input_letters = einsum_subscripts(op.input_equation, letters);
  const std::string filter_letters = einsum_subscripts(op.filter_equation, letters);
  const std::string output_letters = einsum_subscripts(op.output_equation, letters);
  // The result is dense over the output's sizes; the output's own layout may
  // pad or reorder them. The einsum gives as many elements as the output's
  // volume: sizes of another volume are refused before it is made.
  const TensorShape dense_shape(UnlabeledShape{output.shape.sizes()});
  if (dense_shape.volume() != output.shape.volume())
    throw ExecutorError("Given shape's length should match with self's length");
  const Buffer dense =
      calculate_einsum(input, filter, output, input_letters, filter_letters, output_letters, nullptr, "");
  if (dense.size() != output.element_type.bytes_for_elements(dense_shape.volume()))
    throw ExecutorError("Given shape's length should match with self's length");
  output.to_shape(dense_shape, dense);
  return output.take_buffer();
}

}  // namespace halcyte

namespace halcyte::arms {

namespace {

// Every combination of the subscripts' sizes once: the subscripts, not the
// tensors, say how many ("ij,kl->" sums i x j x k x l products). A name
// takes the largest size it meets; axes no name covers count once.
template <typename Name>
std::uint64_t combinations(const std::vector<std::pair<const Tensor*, std::vector<Name>>>& operands) {
  std::map<Name, std::uint64_t> sizes;
  std::uint64_t unnamed = 1;
  for (const auto& [tensor, names] : operands) {
    if (tensor == nullptr) continue;
    const std::optional<nd::Shape> s = tensor_sizes(*tensor);
    if (!s) continue;
    std::uint64_t rest = 1;
    for (std::size_t k = 0; k < s->size(); ++k) {
      if (k < names.size()) {
        std::uint64_t& size = sizes[names[k]];
        size = std::max(size, (*s)[k]);
      } else {
        rest = multiply_amounts({rest, (*s)[k]});
      }
    }
    unnamed = std::max(unnamed, rest);
  }
  std::uint64_t work = unnamed;
  for (const auto& [name, size] : sizes) work = multiply_amounts({work, size});
  return work;
}

std::vector<char> letters(const std::string& subscripts) {
  std::vector<char> out;
  for (const char c : subscripts)
    if (c != '.') out.push_back(c);
  return out;
}

template <typename Name>
bool repeats(const std::vector<Name>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(), names[i]) != names.end())
      return true;
  return false;
}

// The engine's terms, and the copies around them by the operands' type:
// Float32 is read in place and its result array read out into the result;
// Bfloat16 and the 8-bit floats are widened into f32 arrays (each through a
// copy in its own type and a vector) and the f32 result narrowed into the
// result; Int8 operands are widened into 32-bit arrays less their zero
// points, and the sums rescaled into a new array by one multiplier a
// position of the scales' own einsum (its vector, the vector's array and the
// fixed-point pairs: at most the rhs's parameters). An operand whose
// subscripts repeat a name has its diagonal copied out. `dense`: the result
// is then laid out in the output's own layout, so the einsum's buffer is
// scratch too. The engine's panels are per thread, bounded and kept.
template <typename Name>
OperatorPlan einsum_plan(const std::vector<std::pair<const Tensor*, std::vector<Name>>>& inputs,
                         const std::pair<const Tensor*, std::vector<Name>>& output, bool dense) {
  std::vector<std::pair<const Tensor*, std::vector<Name>>> operands = inputs;
  operands.push_back(output);
  OperatorPlan plan{combinations(operands), 0};
  if (output.first == nullptr || inputs.size() != 2 || inputs[0].first == nullptr || inputs[1].first == nullptr)
    return plan;
  const Tensor& lhs = *inputs[0].first;
  const Tensor& rhs = *inputs[1].first;
  const std::uint64_t results = tensor_elements(*output.first);
  const std::uint64_t elements = add_amounts({tensor_elements(lhs), tensor_elements(rhs)});
  std::uint64_t diagonals = 0;
  for (const auto& [tensor, names] : inputs)
    if (repeats(names)) diagonals = add_amounts({diagonals, tensor_elements(*tensor)});
  std::uint64_t work = 0, scratch = 0;
  switch (lhs.element_type.kind()) {
    case ElementKind::Float32:
      // Reading the result array out is writing the results.
      scratch = multiply_amounts({4, results});
      break;
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      work = add_amounts({multiply_amounts({2, elements}), multiply_amounts({2, results})});
      scratch = add_amounts(
          {multiply_amounts({add_amounts({8, bytes_per_element(lhs)}), elements}), multiply_amounts({4, results})});
      break;
    case ElementKind::Int8: {
      // The rhs's type comes from the file: one without parameters (raw, or
      // not quantized) is the arm's error, and counts one scale here.
      const QuantizationInfo* info = rhs.element_type.quantization_info();
      const std::uint64_t parameters = info != nullptr ? info->quantization_parameters.size() : 1;
      work = add_amounts({multiply_amounts({2, elements}), multiply_amounts({4, results}), parameters});
      scratch = add_amounts(
          {multiply_amounts({4, elements}), multiply_amounts({8, results}), multiply_amounts({29, parameters})});
      break;
    }
    default: return plan;
  }
  if (dense) {
    work = add_amounts({work, results});
    scratch = add_amounts({scratch, multiply_amounts({results, bytes_per_element(*output.first)})});
  }
  plan.work = add_amounts({plan.work, work});
  plan.scratch = add_amounts({scratch, multiply_amounts({4, diagonals})});
  return plan;
}

}  // namespace

OperatorPlan Arm<OO::Einsum>::plan(const OO::Einsum& op, const TensorLookup& tensors) {
  std::vector<std::pair<const Tensor*, std::vector<char>>> operands;
  for (std::size_t i = 0; i < op.inputs.size() && i < op.input_equations.size(); ++i)
    operands.push_back({find_tensor(tensors, op.inputs[i]), letters(op.input_equations[i])});
  const std::pair<const Tensor*, std::vector<char>> output{find_tensor(tensors, op.output),
                                                           letters(op.output_equation)};
  return einsum_plan(operands, output, false);
}

// Each subscript names an axis of two of its tensors (a matrix product's
// operands and result each give M x K x N); the sum over every pair of two
// operands' elements ("ij,kl->") calls for each operand's elements alone.
CalledFor Arm<OO::Einsum>::calls_for(const OO::Einsum& op, const TensorLookup& tensors) {
  ProductGeometry product;
  for (const TensorIndex index : op.inputs) product.tensors.push_back(find_tensor(tensors, index));
  product.tensors.push_back(find_tensor(tensors, op.output));
  return product;
}

CalledFor Arm<OO::LowLevelEinsum>::calls_for(const OO::LowLevelEinsum& op, const TensorLookup& tensors) {
  return ProductGeometry{
      {find_tensor(tensors, op.input), find_tensor(tensors, op.filter), find_tensor(tensors, op.output)}};
}

OperatorPlan Arm<OO::LowLevelEinsum>::plan(const OO::LowLevelEinsum& op, const TensorLookup& tensors) {
  const std::vector<std::pair<const Tensor*, std::vector<std::string>>> inputs{
      {find_tensor(tensors, op.input), op.input_equation}, {find_tensor(tensors, op.filter), op.filter_equation}};
  const std::pair<const Tensor*, std::vector<std::string>> output{find_tensor(tensors, op.output), op.output_equation};
  return einsum_plan(inputs, output, true);
}

}  // namespace halcyte::arms
