// LowLevelPassOps: tensors to pass-op values and back. The scratchpads take
// no part in the result.

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <vector>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/commands/stage_plan.hpp"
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

namespace {

// A lane: its branch and its value.
constexpr std::uint64_t PASS_LANE_BYTES = 16;

// The lanes of the layout `layout_of` gives, none where the program has
// none to give (its own error comes with the call).
template <typename F>
std::optional<BufferShape> pass_layout(F&& layout_of) {
  try {
    return layout_of();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

}  // namespace

// The lanes follow the layout, pass by pass and node by node (a split
// doubles them); each node walks them, a pass may run twice (once more with
// the cache of its first run), and each pass's value is kept for the passes
// after it. A pass that starts from a stored value or the accumulator rows
// starts from the largest layout met so far (twice it for two rows).
OperatorPlan Arm<OO::LowLevelPassOps>::plan(const OO::LowLevelPassOps& op, const TensorLookup& tensors) {
  std::vector<BufferShape> shapes;
  std::uint64_t inputs = 0;
  for (const TensorIndex index : op.inputs) {
    const Tensor* t = find_tensor(tensors, index);
    if (t == nullptr) return LINEAR_ONLY;
    const std::optional<BufferShape> layout = pass_layout([&] { return t->shape.to_projection_shape(); });
    if (!layout) return LINEAR_ONLY;
    shapes.push_back(*layout);
    inputs = add_amounts({inputs, tensor_elements(*t)});
  }
  if (shapes.empty()) return LINEAR_ONLY;
  const PassOps& program = op.ops;
  std::uint64_t work = 0, kept = 0;
  BufferShape layout = shapes.front();
  std::uint64_t largest = stored_elements(layout);
  for (const Pass& pass : program.passes) {
    std::uint64_t lanes = stored_elements(layout);
    if (pass.vacc_input_info) {
      lanes = multiply_amounts({2, largest});
    } else if (pass.custom_input) {
      const auto* input = pass.custom_input->get_if<RhsId::Input>();
      const auto* interleaved = pass.custom_input->get_if<RhsId::Interleaved>();
      if (input != nullptr && input->inner.inner < shapes.size()) {
        layout = shapes[input->inner.inner];
        lanes = stored_elements(layout);
      } else if (interleaved != nullptr && interleaved->lhs.inner < shapes.size()) {
        layout = shapes[interleaved->lhs.inner];
        layout.in_slice_shape.axes_mut().push_back(AxisTagSize{AxisTag{}, 2});
        lanes = stored_elements(layout);
      } else {
        lanes = largest;
      }
    }
    std::uint64_t most = lanes;
    for (const PassNode& node : pass.nodes) {
      const std::optional<BufferShape> next = pass_layout([&] { return node_output_shape(node, layout); });
      if (!next) break;
      layout = *next;
      const std::uint64_t after = stored_elements(layout);
      const std::uint64_t walked = std::max(lanes, after);
      work = add_amounts({work, multiply_amounts({2, walked})});
      lanes = after;
      most = std::max(most, after);
    }
    kept = add_amounts({kept, most});
    largest = std::max(largest, most);
  }
  const std::uint64_t constants = multiply_amounts({program.const_vectors.size(), stored_elements(shapes.front())});
  // The inputs as values, their lanes and stored copies; the result read out.
  const std::uint64_t marshalled = multiply_amounts({4, inputs});
  return {
      add_amounts({work, constants, marshalled}),
      multiply_amounts({add_amounts({kept, multiply_amounts({3, largest}), constants, marshalled}), PASS_LANE_BYTES})};
}

}  // namespace halcyte::arms
