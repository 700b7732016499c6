#pragma once
// For the mutation tests of executables: what a registration does with an
// executable before its first run, the heap a call holds at most, and the
// change of one byte.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "npu_config/config.hpp"
#include "rt_common/compiled_models.hpp"
#include "rt_core/graph/task_graph.hpp"
#include "rt_ir/ir_adapter.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The allocator's hooks (GCC ships the runtime but not this header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#define HALCYTE_COUNTS_HEAP 1
#endif

namespace halcyte::testing {

#ifdef HALCYTE_COUNTS_HEAP
namespace heap_detail {
// Live heap bytes and their high-water mark, counted by the allocator's hooks.
inline std::atomic<std::int64_t> live_bytes{0};
inline std::atomic<std::int64_t> peak_bytes{0};

inline void on_malloc(const volatile void*, std::size_t size) {
  std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
inline void on_free(const volatile void* pointer) {
  if (pointer == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}
}  // namespace heap_detail
#endif

// The heap a call held at most beyond what was live when it started; 0 where
// the allocator cannot be watched.
inline std::uint64_t peak_heap_of(const std::function<void()>& call) {
#ifdef HALCYTE_COUNTS_HEAP
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(heap_detail::on_malloc, heap_detail::on_free) != 0;
  if (!installed) {
    call();
    return 0;
  }
  const std::int64_t start = heap_detail::live_bytes.load();
  heap_detail::peak_bytes.store(start);
  call();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, heap_detail::peak_bytes.load() - start));
#else
  call();
  return 0;
#endif
}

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
