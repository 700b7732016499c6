#pragma once
// An `enf` container's graph as plain values, for code that works with the
// compile API's tensor indices (plain integers) and so cannot include the IR
// records next to it.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape.hpp"

namespace halcyte::sim {

struct EnfGraphTensor {
  std::uint64_t index = 0;
  ElementType element_type = ElementKind::Float32;
  TensorShape shape;
};

struct EnfGraph {
  Config config;
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
  std::vector<EnfGraphTensor> tensors;  // ascending index
};

// Throws the IR decoder's errors.
EnfGraph decode_enf_graph(std::span<const std::uint8_t> bytes);

}  // namespace halcyte::sim
