// Row-wise L1 and L2 normalization of plain tensors.

#include <cmath>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/ops/softmax/row_axis.hpp"
#include "executor/ops/softmax/softmax.hpp"
#include "npu_alu/softmax.hpp"

namespace halcyte {

// Divides each row of a tensor along one chosen axis by its L1 or L2 norm, for 32-bit floats and
// 8-bit quantized codes. Both operators meet in calculate_lp_normalization, which moves the axis
// to the end, picks a path from the pair of element kinds, and has that path read the result back
// through the same permutation. The float path works in place on a contiguous copy, while the
// 8-bit path hands its rows and both zero points to quantized_lp_normalization. Separately,
// lp_plan estimates the cost for the same kind pairs without computing anything.
void l1_normalize_lanes(std::span<float> data, std::uint64_t n) {
  if (n == 0) return;
  // Only whole rows are visited: 10 floats with n = 4 give rows at 0 and 4, and the last two
  // floats stay as they are.
  for (std::size_t start = 0; start + n <= data.size(); start += n) {
    float* row = data.data() + start;
    float s = 0.0F;
    for (std::uint64_t i = 0; i < n; ++i) s += std::fabs(row[i]);
    // A second loop, because the quotients overwrite the row and the sum needs the original
    // values.
    for (std::uint64_t i = 0; i < n; ++i) row[i] /= s;
  }
}

void l2_normalize_lanes(std::span<float> data, std::uint64_t n) {
  // With n = 0 the start would never advance and the loop below would not end.
  if (n == 0) return;
  for (std::size_t start = 0; start + n <= data.size(); start += n) {
    float* row = data.data() + start;
    float s = 0.0F;
    for (std::uint64_t i = 0; i < n; ++i) {
      const float square = row[i] * row[i];
      s += square;
    }
    // The root is taken once per row, after the last square: a row {3, 4} sums to 25, so t = 5 and
    // the row becomes {0.6, 0.8}.
    const float t = std::sqrt(s);
    for (std::uint64_t i = 0; i < n; ++i) row[i] /= t;
  }
}

namespace {

using K = ElementKind;

// Expects the normalized axis to be last already. The standard layout makes each row one run of n
// adjacent floats, which the in-place lane functions rely on.
Buffer float_lp(const Tensor& permuted, const std::vector<std::uint64_t>& permutation, std::uint64_t p) {
  nd::Array<float> y = permuted.aligned_array_view<float>().as_standard_layout();
  const std::uint64_t n = y.shape()[y.ndim() - 1];
  const std::span<float> data(y.data_mut(), y.len());
  if (p == 1) {
    l1_normalize_lanes(data, n);
  } else {
    l2_normalize_lanes(data, n);
  }
  // Exchanging two axes is its own inverse, so the permutation that moved the axis to the end also
  // restores the input's order.
  return Buffer::from_vec(permuted_elements(y.view(), permutation));
}

// T has to be the storage type of both element kinds, which the caller's kind checks ensure before
// choosing the instance.
template <typename T>
Buffer quantized_lp(const Tensor& permuted, const ElementType& in, const ElementType& out,
                    const std::vector<std::uint64_t>& permutation, std::uint64_t p) {
  // The L1 form reads the logical layout and the L2 form the aligned one,
  // as the NPU's two programs do.
  nd::Array<T> rows = p == 1 ? permuted.to_array<T>() : permuted.to_aligned_array<T>();
  const nd::Array<T> q = quantized_lp_normalization<T>(std::move(rows), in.zero_point(), out.zero_point(), p);
  return Buffer::from_vec(permuted_elements(q.view(), permutation));
}

// Here p is 1 or 2; it selects the norm as well as the operator name used in errors.
Buffer calculate_lp_normalization(const TensorLookup& tensors, TensorIndex input_index, TensorIndex output_index,
                                  std::uint64_t axis, std::uint64_t p) {
  const std::string_view name = p == 1 ? "L1Normalization" : "L2Normalization";
  const Tensor& input = tensors.try_get(input_index);
  const Tensor& output = tensors.try_get(output_index);
  const K in = input.element_type.kind();
  const K out = output.element_type.kind();
  const std::vector<std::uint64_t> permutation = last_axis_exchange(input.shape.ndim(), axis, name);
  const Tensor permuted = permuted_clone(input, permutation);
  if (in == K::Float32 && out == K::Float32) return float_lp(permuted, permutation, p);
  // Input and output kinds must agree: a Uint8 input with an Int8 output matches no branch and
  // ends in not_implemented.
  if (in == K::Uint8 && out == K::Uint8)
    return quantized_lp<std::uint8_t>(permuted, input.element_type, output.element_type, permutation, p);
  if (in == K::Int8 && out == K::Int8)
    return quantized_lp<std::int8_t>(permuted, input.element_type, output.element_type, permutation, p);
  if (p == 1 && in == K::Bfloat16 && out == K::Bfloat16) not_implemented("L1Normalization");
  not_implemented(p == 1 ? "calculate L1Normalization" : "calculate L2Normalization");
}

}  // namespace

Buffer calculate_l1_normalization(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                  std::uint64_t axis) {
  return calculate_lp_normalization(tensors, input, output, axis, 1);
}

Buffer calculate_l2_normalization(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                  std::uint64_t axis) {
  return calculate_lp_normalization(tensors, input, output, axis, 2);
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::L1Normalization>::calculate(const OO::L1Normalization& op, const TensorLookup& tensors) {
  return calculate_l1_normalization(tensors, op.input, op.output, op.axis);
}

Buffer Arm<OO::L2Normalization>::calculate(const OO::L2Normalization& op, const TensorLookup& tensors) {
  return calculate_l2_normalization(tensors, op.input, op.output, op.axis);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The input copied with its axis last, then its rows copied once more (in
// 32-bit floats, or as 8-bit codes), a norm and a quotient per element, and
// read out in the input's order into the result.
OperatorPlan lp_plan(const Tensor* input, const Tensor* output) {
  if (input == nullptr || output == nullptr) return {};
  const ElementKind kind = input->element_type.kind();
  // Kind pairs that the calculation turns down get an empty plan.
  if (kind != output->element_type.kind() ||
      (kind != ElementKind::Float32 && kind != ElementKind::Uint8 && kind != ElementKind::Int8))
    return {};
  const std::uint64_t elements = tensor_elements(*input);
  const std::uint64_t row_bytes = kind == ElementKind::Float32 ? sizeof(float) : 1;
  // For 1000 Float32 elements this gives 5000 as the first amount, and 4000 bytes of row copy on
  // top of the input's stored size as the second; 8-bit codes need 1000 bytes for that copy.
  return {multiply_amounts({5, elements}), add_amounts({stored_size(*input), multiply_amounts({elements, row_bytes})})};
}

}  // namespace

OperatorPlan Arm<OO::L1Normalization>::plan(const OO::L1Normalization& op, const TensorLookup& tensors) {
  return lp_plan(find_tensor(tensors, op.input), find_tensor(tensors, op.output));
}

OperatorPlan Arm<OO::L2Normalization>::plan(const OO::L2Normalization& op, const TensorLookup& tensors) {
  return lp_plan(find_tensor(tensors, op.input), find_tensor(tensors, op.output));
}

}  // namespace halcyte::arms
