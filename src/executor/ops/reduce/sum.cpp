// Element-wise sum of several tensors broadcast to the output's sizes.
// Int32 inputs into an Int8 output stay in integers: wrapped sums rescaled by
// input 0's scale only (the other inputs' quantization is not read), as the
// NPU does; every other combination adds dequantized values in double
// precision and quantizes them with the output's parameters.

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.hpp"
#include "executor/arm/arm_record.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte::arms {

namespace {

// Whether an array of `from` broadcasts to `to`: the trailing sizes equal,
// or 1 where they differ.
bool broadcasts(const nd::Shape& from, const nd::Shape& to) {
  if (from.size() > to.size()) return false;
  const std::size_t lead = to.size() - from.size();
  for (std::size_t k = 0; k < from.size(); ++k)
    if (from[k] != to[lead + k] && from[k] != 1) return false;
  return true;
}

// Each input is folded into an accumulator of the output's sizes: one that
// cannot reach them is refused before anything is folded.
void check_broadcasts(const std::vector<const Tensor*>& inputs, const nd::Shape& sizes) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const nd::Shape from = inputs[i]->shape.array_layout().sizes;
    if (!broadcasts(from, sizes))
      throw ExecutorError(
          fmt::format("Sum input {} of sizes {} cannot be broadcast to the output's {}", i, from, sizes));
  }
}

// The first input is copied, the others combined with `op` in list order, so
// that a lone -0.0 keeps its sign. Row-major over `sizes`.
template <typename T, typename Op>
void fold_broadcast(std::vector<T>& acc, const nd::ArrayView<T>& input, const nd::Shape& sizes, std::size_t which,
                    Op op) {
  const nd::ArrayView<T> stretched = *input.broadcast(sizes);
  if (which == 0) {
    acc = stretched.to_vec();
    return;
  }
  std::size_t i = 0;
  nd::for_each(stretched, [&](T v) {
    acc[i] = op(acc[i], v);
    ++i;
  });
}

// The accumulator as an array, its vector let go before the next step
// allocates.
template <typename T>
nd::Array<T> into_array(const nd::Shape& sizes, std::vector<T>& acc) {
  nd::Array<T> array = nd::Array<T>::from_vec(sizes, acc);
  std::vector<T>().swap(acc);
  return array;
}

bool integer_path(const std::vector<const Tensor*>& inputs, const Tensor& output) {
  return std::ranges::all_of(inputs, [](const Tensor* t) { return t->element_type.kind() == ElementKind::Int32; }) &&
         output.element_type.kind() == ElementKind::Int8;
}

// What one Sum does, made by the arm's checks from its tensors' sizes and
// element types before anything is folded: the sizes every input is folded
// into, the path, and its loops and bytes besides its result. Every input is
// folded into an accumulator of the output's sizes, then copied into an
// array for the last step. Integers: 32-bit sums, rescaled, made bytes.
// Reals: each input dequantized (its stored values read out, then widened
// into a vector that becomes an array) beside the accumulator of doubles;
// the accumulator's array is read out once more by the quantization, which
// writes a vector of codes (and for quantized types its array) before the
// result.
struct SumRecord {
  nd::Shape sizes;
  bool integer = false;
  OperatorPlan amounts;
};

// The bytes a dequantization holds at most for each element: its values
// widened into a vector and copied into an array, a float type's stored
// values read out first.
std::uint64_t dequantizing_bytes(const Tensor& t) {
  return 2 * sizeof(double) + (t.element_type.is_quantized() ? 0 : bytes_per_element(t));
}

// The arm's steps, each with the bytes it holds at once: on the integer
// path the accumulator and its array; on the real path each input's
// dequantization beside the accumulator (the first one's before it, its
// stretch after it), the accumulator's array beside it, the quantization's
// reading of that array beside the codes it writes, and their copy.
OperatorPlan sum_amounts(const std::vector<const Tensor*>& inputs, const Tensor& output, std::uint64_t elements,
                         bool integer) {
  const std::uint64_t folds = multiply_amounts({elements, inputs.size()});
  if (integer) {
    const std::uint64_t peak = multiply_amounts({2, elements, sizeof(std::int32_t)});
    return {add_amounts({folds, multiply_amounts({4, elements})}),
            scratch_besides_result(peak, elements, stored_size(output))};
  }
  const std::uint64_t accumulator = multiply_amounts({elements, sizeof(double)});
  std::uint64_t read = 0, peak = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint64_t n = tensor_elements(*inputs[i]);
    read = add_amounts({read, n});
    const std::uint64_t widening = multiply_amounts({n, dequantizing_bytes(*inputs[i])});
    peak = std::max(peak, i == 0 ? std::max(widening, add_amounts({multiply_amounts({n, sizeof(double)}), accumulator}))
                                 : add_amounts({accumulator, widening}));
  }
  const std::uint64_t codes = multiply_amounts({elements, bytes_per_element(output)});
  peak = std::max({peak, add_amounts({accumulator, accumulator, codes}), add_amounts({accumulator, codes, codes})});
  return {add_amounts({folds, multiply_amounts({3, read}), multiply_amounts({5, elements})}),
          scratch_besides_result(peak, codes, stored_size(output))};
}

// The record, or the first of the arm's errors: no inputs, an output
// without sizes; on the real path an output or input of raw integers; an
// input that does not broadcast to the output.
ArmRecord<SumRecord> sum_record(const std::vector<const Tensor*>& inputs, const Tensor& output) {
  try {
    if (inputs.empty()) throw ExecutorError("Sum has no inputs");
    SumRecord r;
    r.sizes = output.shape.sizes();
    r.integer = integer_path(inputs, output);
    if (!r.integer) {
      require_real_values("Sum", "output", output.element_type, true);
      for (const Tensor* input : inputs) require_real_values("Sum", "input", input->element_type, false);
    }
    check_broadcasts(inputs, r.sizes);
    r.amounts = sum_amounts(inputs, output, volume_of(r.sizes), r.integer);
    return r;
  } catch (const Error&) {
    return ArmRecord<SumRecord>::refused_in_flight();
  }
}

}  // namespace

Buffer Arm<OO::Sum>::calculate(const OO::Sum& op, const TensorLookup& tensors) {
  std::vector<const Tensor*> inputs;
  for (const TensorIndex index : op.inputs) inputs.push_back(&tensors.try_get(index));
  Tensor result = tensors.try_get(op.output).clone();
  const ArmRecord<SumRecord> record = sum_record(inputs, result);
  const SumRecord& r = record.get();
  const nd::Shape& sizes = r.sizes;
  if (r.integer) {
    std::vector<std::int32_t> acc;
    for (std::size_t i = 0; i < inputs.size(); ++i)
      fold_broadcast(acc, inputs[i]->array_view<std::int32_t>(), sizes, i, wrapping_add<std::int32_t>);
    const double s_in = inputs[0]->element_type.scale();
    const auto [zp_out, s_out] = result.element_type.zero_point_and_scale();
    const auto [multiplier, shift] = quantize_multiplier(s_in / s_out);
    for (std::int32_t& x : acc) x = multiply_by_quantized_multiplier(x, multiplier, shift);
    const nd::Array<std::int32_t> shifted = add_scalar_i32(into_array(sizes, acc), zp_out);
    return Buffer::from_vec(saturate_to_i8(shifted.view()).to_vec());
  }
  std::vector<double> acc;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const nd::Array<double> real = inputs[i]->dequantize_to_array();
    fold_broadcast(acc, real.view(), sizes, i, [](double a, double b) { return a + b; });
  }
  result.quantize_from_array(into_array(sizes, acc));
  return result.buffer;
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The record's amounts.
OperatorPlan Arm<OO::Sum>::plan(const OO::Sum& op, const TensorLookup& tensors) {
  const Tensor* output = find_tensor(tensors, op.output);
  if (output == nullptr) return {};
  std::vector<const Tensor*> inputs;
  for (const TensorIndex index : op.inputs) {
    const Tensor* input = find_tensor(tensors, index);
    if (input == nullptr) return {};
    inputs.push_back(input);
  }
  const ArmRecord<SumRecord> record = sum_record(inputs, *output);
  const SumRecord* r = record.get_if();
  return r == nullptr ? OperatorPlan{} : r->amounts;
}

}  // namespace halcyte::arms
