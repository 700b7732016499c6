// LowLevelPassOps: tensors to pass-op values and back. The scratchpads take
// no part in the result.

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <vector>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/vector/vector_ops.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/po_values.hpp"

namespace halcyte {

namespace {

using K = ElementKind;

std::vector<PoValue> input_values(const Tensor& tensor) {
  const Buffer& b = tensor.buffer;
  switch (tensor.element_type.kind()) {
    case K::Float32: return to_po_values(b.as_slice<float>());
    case K::Int32: return to_po_values(b.as_slice<std::int32_t>());
    case K::Bfloat16: return to_po_values(b.as_slice<bf16>());
    // One value per byte, whatever the element's width.
    default: return to_po_values(b.as_slice<std::int8_t>());
  }
}

// Round to nearest even; a NaN keeps its upper half, made quiet; subnormals
// stay.
std::uint16_t narrow_to_bf16(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7FFFFFFFU) > 0x7F800000U) return static_cast<std::uint16_t>((bits >> 16) | 0x40U);
  const std::uint32_t round = 0x7FFFU + ((bits >> 16) & 1U);
  return static_cast<std::uint16_t>((bits + round) >> 16);
}

Buffer output_buffer(std::span<const PoValue> values, const ElementType& type) {
  switch (type.kind()) {
    case K::Float32: return Buffer::from_vec(collect_po_values_f32(values));
    case K::Int32: return Buffer::from_vec(collect_po_values_i32(values));
    case K::Bfloat16: {
      std::vector<std::uint16_t> out;
      out.reserve(values.size());
      for (const PoValue& v : values) out.push_back(narrow_to_bf16(po_value_to_f32(v)));
      return Buffer::from_vec(std::move(out));
    }
    default: {
      std::vector<std::int8_t> out;
      out.reserve(values.size());
      for (const PoValue& v : values) {
        const std::int32_t i = po_value_to_i32(v);
        if (i < std::numeric_limits<std::int8_t>::min() || i > std::numeric_limits<std::int8_t>::max())
          throw ExecutorError("out of range integral type conversion attempted");
        out.push_back(static_cast<std::int8_t>(i));
      }
      return Buffer::from_vec(std::move(out));
    }
  }
}

}  // namespace

Buffer calculate_low_level_pass_ops(const TensorLookup& tensors, std::span<const TensorIndex> inputs,
                                    TensorIndex output, const PassOps& ops) {
  const ElementType output_type = tensors.try_get(output).element_type;
  std::vector<std::vector<PoValue>> values;
  values.reserve(inputs.size());
  for (const TensorIndex index : inputs) values.push_back(input_values(tensors.try_get(index)));
  std::vector<BufferShape> shapes;
  shapes.reserve(inputs.size());
  for (const TensorIndex index : inputs) {
    const Tensor& input = tensors.try_get(index);
    std::optional<BufferShape> layout = input.shape.to_projection_shape();
    if (!layout)
      throw ExecutorError(fmt::format("LowLevelPassOps input {} has no buffer layout: {}", debug(index), input.shape));
    shapes.push_back(std::move(*layout));
  }
  PassOpsState state;
  const std::vector<PoValue> result = run_pass_ops(state, ops, values, shapes);
  return output_buffer(result, output_type);
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelPassOps>::calculate(const OO::LowLevelPassOps& op, const TensorLookup& tensors) {
  return calculate_low_level_pass_ops(tensors, op.inputs, op.output, op.ops);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

OperatorPlan Arm<OO::LowLevelPassOps>::plan(const OO::LowLevelPassOps&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
