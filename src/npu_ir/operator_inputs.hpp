#pragma once
// Gathering the tensors an operator names before it is computed. Every
// routine keeps the order of the index list (repeats included) and stops at
// the first index the source lacks with that lookup's error: TensorError
// "no tensor exists for 9" from a TensorMap, LookupError "no element exists
// for TensorIndex(9)" from a hash map. Nothing partial survives a failure.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir/command_records.hpp"
#include "npu_ir/graph.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {

using TensorHashMap = TensorIndexMap<Tensor>;
using TensorRefs = std::vector<std::reference_wrapper<const Tensor>>;

TensorRefs try_get_many(const TensorMap& source, std::span<const TensorIndex> indices);
TensorRefs try_get_many(const TensorHashMap& source, std::span<const TensorIndex> indices);

// Owned copies whose buffers share the source's memory.
std::vector<Tensor> clone_input_tensors(const TensorMap& source, std::span<const TensorIndex> indices);
std::vector<Tensor> clone_input_tensors(const TensorHashMap& source, std::span<const TensorIndex> indices);

std::vector<std::reference_wrapper<const Buffer>> collect_input_buffers(const TensorMap& source,
                                                                        std::span<const TensorIndex> indices);

struct InputBuffersAndShapes {
  std::vector<std::reference_wrapper<const Buffer>> buffers;
  std::vector<std::reference_wrapper<const TensorShape>> shapes;
};
InputBuffersAndShapes collect_input_buffers_and_shapes(const TensorMap& source, std::span<const TensorIndex> indices);

// Shared copies (one more reference each), no data copied.
std::vector<Buffer> share_input_buffers(const TensorMap& source, std::span<const TensorIndex> indices);

// Fresh zero-filled buffers of each output tensor's size_in_bytes(), in slot
// order: main output, vacc outputs, branch-log output.
std::vector<Buffer> allocate_output_buffers(const TensorMap& source, const CommandOutputs& outputs);

// One computed output; `shape` replaces the tensor's shape when set.
struct OperatorOutput {
  TensorIndex index{};
  Buffer buffer;
  std::optional<TensorShape> shape;
};

// Pairs output indices with an interpreter's results up to the shortest of
// the three lists. Only outputs of a dynamic shape take the reported shape
// (as a determined DynamicShape of its logical sizes).
std::vector<OperatorOutput> outputs_from_interpreter_results(const TensorMap& source,
                                                             std::span<const TensorIndex> indices,
                                                             std::vector<Buffer> buffers,
                                                             std::vector<TensorShape> shapes);

}  // namespace halcyte
