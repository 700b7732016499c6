/*
 * Decodes an `enf` container and flattens its records into plain values: the IR's index wrappers
 * are unwrapped to integers, and input and output order is kept. Decoder errors pass through to
 * the caller.
 */
#include "sim/compiler_bridge/enf_graph.hpp"

#include "npu_ir/decoder.hpp"

namespace halcyte::sim {

EnfGraph decode_enf_graph(std::span<const std::uint8_t> bytes) {
  const Executable executable = expect_executable(decode_ir(bytes));
  const LowLevelIr& lir = executable.low_level_ir;
  EnfGraph graph;
  graph.config = executable.description.config;
  for (TensorIndex t : lir.inputs) graph.inputs.push_back(t.inner);
  for (TensorIndex t : lir.outputs) graph.outputs.push_back(t.inner);
  for (const auto& [index, tensor] : lir.tensors)
    graph.tensors.push_back({index.inner, tensor.element_type, tensor.shape});
  return graph;
}

}  // namespace halcyte::sim
