/*
 * Turns a lowered activation into floats, replaces each element by the maximum or sum of its
 * group, and stores floats back in the output's element type. lowered_reduction supplies the dense
 * shape and the target positions, lowered_as_f32 the values; tail_contract needs both to follow
 * the same axis chain, and store_lowered_f32 ends the path. The size and plan helpers work from
 * shapes and types alone, so they can run before any element is computed. No state is kept between
 * calls.
 */
#include "executor/ops/softmax/tail_contract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_alu/padding.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_utils/reduce.hpp"

namespace halcyte {

namespace {

constexpr std::uint64_t GROUP_WIDTH = 4;

// A NaN on either side fails both comparisons and reaches a + b, so it carries into the result
// instead of being skipped.
float contract_max(float acc, float v) {
  const float a = normalize_npu_f32(acc);
  const float b = normalize_npu_f32(v);
  if (a > b) return a;
  if (a < b) return b;
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // Equal: +0 wins over -0.
  return !std::signbit(a) && std::signbit(b) ? a : b;
}

// Normalized after every addition, not once at the end, so the order of the additions can change
// the result.
float contract_sum(float acc, float v) { return normalize_npu_f32(acc + v); }

}  // namespace

nd::Array<float> tail_contract(const BufferShape& shape, const nd::ArrayView<float>& values,
                               std::span<const std::uint64_t> targets, ContractForm form) {
  const std::vector<const AxisTagSize*> chain = shape.axes();
  const std::uint64_t n = chain.size();
  // Chain positions from h on are tail axes; smaller ones are partitioning or in-slice axes.
  const std::uint64_t h = shape.partitioning_shape.ndim() + shape.in_slice_shape.ndim();
  std::vector<std::uint64_t> in_tail;
  for (const std::uint64_t t : targets) {
    if (t >= n) throw ExecutorError(fmt::format("target axis {} is beyond the {} axes of {}", t, n, display(shape)));
    if (t >= h) in_tail.push_back(t);
  }
  if (in_tail.size() > 1) throw ExecutorError("tail contract axis should be at most one");
  if (values.ndim() != n)
    throw ExecutorError(
        fmt::format("{} values of {} axes for the {} axes of {}", values.len(), values.ndim(), n, display(shape)));

  nd::Array<float> a = values.as_standard_layout();
  // Only a target on the innermost axis is grouped. A tail target further out goes straight to the
  // plain reduction below.
  if (in_tail.size() == 1 && in_tail[0] + 1 == n) {
    const std::uint64_t w = global_config().ve_half_access_width();
    if (w != GROUP_WIDTH) throw ExecutorError(fmt::format("the tail contraction needs a group width of 4, not {}", w));
    const std::uint64_t length = a.shape()[n - 1];
    if (length % w != 0) {
      if (shape.tail_shape.ndim() > 1) throw ExecutorError(fmt::format("not supported shape ({})", display(shape)));
      // A length of 10 gets 2 zeros and becomes 12, which gives 3 groups.
      a = pad_along_axis<float>(a.view(), n - 1, 0, w - length % w, 0.0F);
    }
    const std::uint64_t padded = a.shape()[n - 1];
    std::vector<float> sums;
    sums.reserve(a.len() / w);
    const float* cells = a.data();
    // The axis length is now a multiple of w and its elements are contiguous, so no group runs
    // over into the next row.
    for (std::uint64_t i = 0; i + w <= a.len(); i += w) sums.push_back(grouped_fp32_add({cells + i, w}, w)[0]);
    // One group left keeps the axis at size 1, so the result still lines up
    // with the chain position by position.
    nd::Shape sizes = a.shape();
    sizes[n - 1] = padded / w;
    a = nd::Array<float>::from_vec(sizes, sums);
  }
  std::vector<std::uint64_t> axes(targets.begin(), targets.end());
  // In the maximum form the inputs here may already be group sums: 1, 2, 3, 4, 5, 0, 0, 0 gives
  // max(10, 5) = 10, not 5.
  const nd::Array<float> reduced = form == ContractForm::Maximum
                                       ? reduce_array(a.view(), axes, -3.40282347e38F, contract_max, std::nullopt, true)
                                       : reduce_array(a.view(), axes, 0.0F, contract_sum, std::nullopt, true);
  // The sizes come from the chain, not from the padded array, so the padding vanishes: 10 is
  // padded to 12, grouped to 3, reduced to 1 and spread to 10 again.
  nd::Shape full(n, 0);
  for (std::uint64_t k = 0; k < n; ++k) full[k] = chain[k]->size;
  const std::optional<nd::ArrayView<float>> spread = reduced.view().broadcast(full);
  // Only the number of axes was checked above; an untargeted axis whose size cannot be broadcast
  // to the chain's ends here.
  if (!spread) throw ExecutorError(fmt::format("the reduction cannot be spread over {}", display(shape)));
  return spread->as_standard_layout();
}

std::vector<std::uint64_t> covered_positions(const BufferShape& shape, const AxisTag& reduced) {
  std::vector<std::uint64_t> positions;
  const std::vector<const AxisTagSize*> chain = shape.axes();
  for (std::uint64_t k = 0; k < chain.size(); ++k)
    if (reduced.matches(chain[k]->tag)) positions.push_back(k);
  return positions;
}

LoweredReduction lowered_reduction(const Tensor& input, std::span<const AxisTagSize> original, std::uint64_t index,
                                   std::string_view op, std::string_view field) {
  if (index >= original.size())
    throw ExecutorError(fmt::format("{}: {} {} is beyond the {} original axes", op, field, index, original.size()));
  LoweredReduction r{input.shape.as_projection().to_buffer_shape(), {}};
  // `index` counts in the original axes, not in the chain. The tag links the two, and one original
  // axis may cover several chain positions or none.
  r.targets = covered_positions(r.shape, original[index].tag);
  return r;
}

nd::Array<float> lowered_as_f32(const Tensor& input) {
  const ElementType& type = input.element_type;
  // Quantized types are taken first, since their kind alone would fall through to the panic.
  if (type.quantization_info() != nullptr) {
    const nd::Array<double> real = input.dequantize_to_array();
    std::vector<float> out;
    out.reserve(real.len());
    nd::for_each(real.view(), [&out](double v) { out.push_back(static_cast<float>(v)); });
    return nd::Array<float>::from_vec(real.shape(), out);
  }
  if (type.kind() == ElementKind::Float32) return input.array_view<float>().as_standard_layout();
  if (type.kind() == ElementKind::Bfloat16) {
    const nd::ArrayView<bf16> view = input.array_view<bf16>();
    std::vector<float> out;
    out.reserve(view.len());
    nd::for_each(view, [&out](bf16 v) { out.push_back(bf16_to_f32(v)); });
    return nd::Array<float>::from_vec(view.shape(), out);
  }
  panic(fmt::format("not implemented: {} is not yet supported", display(type)));
}

void check_result_bytes(const Tensor& output, std::uint64_t bytes) {
  // Both exits come before size_in_bytes, which is therefore not asked of a dynamic shape.
  if (bytes == 0 || output.shape.is_dynamic()) return;
  const std::uint64_t stored = output.size_in_bytes();
  if (bytes != stored)
    throw TensorError(fmt::format("Invalid buffer length({} B) != ({} B) for {} of {}", bytes, stored,
                                  display(output.shape), display(output.element_type)));
}

std::uint64_t stored_lowered_bytes(const Tensor& output, std::span<const std::uint64_t> sizes) {
  // The sizes are set on a copy, so `output` keeps its own.
  TensorShape next = output.shape;
  next.set_sizes(sizes);
  return output.element_type.bytes_for_elements(next.storage_volume());
}

OperatorPlan two_contractions_plan(const Tensor* input, const Tensor* output) {
  if (input == nullptr || output == nullptr) return {};
  const std::uint64_t elements = tensor_elements(*input);
  const bool codes = output->element_type.quantization_info() != nullptr;
  // For 1000 elements: 14000 of work, and 24000 bytes of scratch or 26000 with a quantized output.
  return {multiply_amounts({14, elements}), multiply_amounts({elements, codes ? 26U : 24U})};
}

Buffer store_lowered_f32(Tensor output, const nd::ArrayView<float>& values) {
  const ElementType& type = output.element_type;
  if (type.quantization_info() == nullptr) {
    output.assign_array(values);
    return std::move(output.buffer);
  }
  const ElementKind kind = type.kind();
  if (kind != ElementKind::Int8 && kind != ElementKind::Uint8)
    throw ExecutorError(fmt::format("not supported element type({})", display(type)));
  const auto [zero_point, scale] = type.zero_point_and_scale();
  if (kind == ElementKind::Int8) {
    output.assign_array(quantize_f32_to_i8(values, scale, zero_point));
    return std::move(output.buffer);
  }
  // An unsigned output takes the same steps with its own zero point and keeps
  // its whole range 0 ..= 255.
  const float inverse = 1.0F / static_cast<float>(scale);
  std::vector<std::uint8_t> codes;
  codes.reserve(values.len());
  nd::for_each(values, [&](float v) {
    // Saturating, so that a large value plus the zero point cannot wrap before the clamp: 300
    // becomes 255, where a bare cast would give 44.
    const std::int32_t q = saturating_add(fp_to_fxp(31, v * inverse), zero_point);
    codes.push_back(static_cast<std::uint8_t>(std::clamp<std::int32_t>(q, 0, 255)));
  });
  output.assign_array(nd::Array<std::uint8_t>::from_vec(values.shape(), codes));
  return std::move(output.buffer);
}

}  // namespace halcyte
