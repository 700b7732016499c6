// Element-wise sum of several tensors broadcast to the output's sizes.
// Int32 inputs into an Int8 output stay in integers: wrapped sums rescaled by
// input 0's scale only (the other inputs' quantization is not read), as the
// NPU does; every other combination adds dequantized values in double
// precision and quantizes them with the output's parameters.

#include <fmt/format.h>

#include <algorithm>
#include <optional>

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
// that a lone -0.0 keeps its sign. Row-major over the accumulator's sizes.
template <typename T, typename Op>
void fold_broadcast(nd::Array<T>& acc, const nd::ArrayView<T>& input, std::size_t which, Op op) {
  const nd::ArrayView<T> stretched = *input.broadcast(acc.shape());
  T* to = acc.data_mut();
  if (which == 0) {
    nd::for_each(stretched, [&](T v) { *to++ = v; });
    return;
  }
  nd::for_each(stretched, [&](T v) {
    *to = op(*to, v);
    ++to;
  });
}

bool integer_path(const std::vector<const Tensor*>& inputs, const Tensor& output) {
  return std::ranges::all_of(inputs, [](const Tensor* t) { return t->element_type.kind() == ElementKind::Int32; }) &&
         output.element_type.kind() == ElementKind::Int8;
}

// What one Sum does, made by the arm's checks from its tensors' sizes and
// element types before anything is folded: the sizes every input is folded
// into, the path, and its loops and bytes besides its result. Every input is
// folded into an accumulator of the output's sizes, which the last step
// takes over. Integers: 32-bit sums, rescaled in place, made bytes.
// Reals: each input dequantized beside the accumulator of doubles (the
// first one before it is made), then the accumulator quantized into the
// result, each conversion holding what the tensor's own count of it says.
struct SumRecord {
  nd::Shape sizes;
  bool integer = false;
  // The accumulator's elements, each of the accumulator's type.
  std::uint64_t elements = 0;
  OperatorPlan amounts;
};

// The accumulator of the record's sizes, every element of which the first
// fold writes.
template <typename T>
nd::Array<T> accumulator(const SumRecord& r) {
  return nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(r.sizes, sizeof(T))),
                                    r.sizes);
}

// The arm's steps over the record's accumulator, each with the bytes it
// holds at once: on the integer path the accumulator beside the bytes it is
// made; on the real path each input's dequantization beside the accumulator
// (the first one's before it, its result after it), and the quantization
// beside it.
OperatorPlan sum_amounts(const std::vector<const Tensor*>& inputs, const Tensor& output, const SumRecord& r) {
  const std::uint64_t elements = r.elements;
  const std::uint64_t folds = multiply_amounts({elements, inputs.size()});
  const std::uint64_t accumulator = multiply_amounts({elements, r.integer ? sizeof(std::int32_t) : sizeof(double)});
  if (r.integer) {
    return {add_amounts({folds, multiply_amounts({3, elements})}),
            scratch_besides_result(add_amounts({accumulator, elements}), elements, stored_size(output))};
  }
  std::uint64_t read = 0, peak = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint64_t n = tensor_elements(*inputs[i]);
    read = add_amounts({read, n});
    const std::uint64_t dequantizing = multiply_amounts({n, inputs[i]->dequantizing_bytes_per_element()});
    peak = std::max(peak,
                    i == 0 ? std::max(dequantizing, add_amounts({multiply_amounts({n, sizeof(double)}), accumulator}))
                           : add_amounts({accumulator, dequantizing}));
  }
  peak =
      std::max(peak, add_amounts({accumulator, multiply_amounts({elements, output.quantizing_bytes_per_element()})}));
  const std::uint64_t codes = multiply_amounts({elements, bytes_per_element(output)});
  return {add_amounts({folds, multiply_amounts({3, read}), multiply_amounts({4, elements})}),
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
    r.elements = volume_of(r.sizes);
    r.amounts = sum_amounts(inputs, output, r);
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
  if (r.integer) {
    nd::Array<std::int32_t> acc = accumulator<std::int32_t>(r);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      fold_broadcast(acc, inputs[i]->array_view<std::int32_t>(), i, wrapping_add<std::int32_t>);
    const double s_in = inputs[0]->element_type.scale();
    const auto [zp_out, s_out] = result.element_type.zero_point_and_scale();
    const auto [multiplier, shift] = quantize_multiplier(s_in / s_out);
    std::int32_t* x = acc.data_mut();
    for (std::uint64_t k = 0; k < r.elements; ++k) x[k] = multiply_by_quantized_multiplier(x[k], multiplier, shift);
    const nd::Array<std::int32_t> shifted = add_scalar_i32(std::move(acc), zp_out);
    return Buffer::from_array(saturate_to_i8(shifted.view()));
  }
  std::optional<nd::Array<double>> acc;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const nd::Array<double> real = inputs[i]->dequantize_to_array();
    // Made after the first input's dequantization, as the record counts it.
    if (i == 0) acc.emplace(accumulator<double>(r));
    fold_broadcast(*acc, real.view(), i, [](double a, double b) { return a + b; });
  }
  result.quantize_from_array(*std::move(acc));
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
