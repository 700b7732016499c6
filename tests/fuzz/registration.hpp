#pragma once
// For the mutation tests of executables: what a registration does with an
// executable before its first run, the heap a call holds at most, and the
// change of one byte.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/peak_heap.hpp"
#include "npu_config/config.hpp"
#include "rt_common/compiled_models.hpp"
#include "rt_core/graph/task_graph.hpp"
#include "rt_ir/ir_adapter.hpp"

namespace halcyte::testing {

using halcyte::peak_heap_of;

// One byte changed as `how` picks: a bit flipped, or set to a value from
// `how`, to 0 or to 0xff.
inline void mutate_byte(std::uint8_t& byte, std::uint64_t how) {
  switch (how % 4) {
    case 0: byte ^= static_cast<std::uint8_t>(1u << (how >> 8) % 8); break;
    case 1: byte = static_cast<std::uint8_t>(how >> 8); break;
    case 2: byte = 0; break;
    default: byte = 0xff; break;
  }
}

// What a registration does with `container` before the first run on a
// device configured as `device` with `workers` slots: decode, the
// compiled-model record (named from `source`), the program, the task graph,
// the program image and each slot's copy of the graph's host buffers.
inline TaskGraph register_executable(std::span<const std::uint8_t> container, const ModelSource& source,
                                     const Config& device, std::uint64_t workers) {
  const IrServices ir = executable_ir_services();
  std::unique_ptr<CompiledExecutable> executable = ir.decode(container);
  const std::vector<std::uint64_t> inputs{executable->graph_inputs().size()};
  const std::vector<std::uint64_t> outputs{executable->graph_outputs().size()};
  CompiledModels compiled =
      frontend_compile_step(std::move(executable), std::span(&source, 1), 1, inputs, outputs, ir.measures);
  ExecutableProgram program = executable_program(compiled);
  ModelConfig config;
  config.worker_num = workers;
  TaskGraph graph = build_task_graph(0, device, std::move(compiled), std::move(program), std::move(config));
  (void)graph.program_image(workers);
  std::vector<HostBuffer> slots;
  for (std::uint64_t slot = 0; slot < workers; ++slot)
    for (const auto& [tensor, buffer] : graph.initial_host_buffers) slots.push_back(buffer.clone());
  return graph;
}

}  // namespace halcyte::testing
