#pragma once
// The steps of `build_task_graph`, in the order it takes them, each usable
// alone. A step that refuses the executable throws the CompilerError of the
// build (task_graph.hpp), "invalid executable: <field>: <why>", unless it
// says otherwise; none allocates a host buffer before the program is checked.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt_core/graph/task_graph.hpp"

namespace halcyte {

// 1. One record per model of the executable, in order.
std::vector<ModelMetadata> graph_models(const CompiledModels& compiled);

// 2. Throws DriverError FatalError "Model and device configuration mismatch
// (num_slice: <program> != <device>)".
void check_num_slices(const ExecutableProgram& program, const Config& device_config);

// 3. The static tensors, in order, and the DRAM offsets; an index past 32
// bits is refused naming its field.
std::vector<std::uint32_t> graph_static_tensors(const ExecutableProgram& program);
std::unordered_map<std::uint32_t, std::uint64_t> graph_dram_offsets(const ExecutableProgram& program);

// 4. The tasks, numbered from 0: one per external operator, in order (an
// alias, a coalesce or a CPU task by its kind), then one NPU task per
// execution of each PE execution. Refuses an execution without its NPU task
// and an index past 32 bits.
std::vector<GraphTask> graph_tasks(const ExecutableProgram& program);

// Which tasks read each tensor (ascending) and which one writes it.
struct DataFlow {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> consumers;
  std::unordered_map<std::uint32_t, std::uint32_t> producers;
};
// Refuses a tensor that two tasks write.
DataFlow data_flow(std::span<const GraphTask> tasks);

// 5. Logs the task statistics; refuses CPU tasks without `program.cpu`,
// naming the first one's operator.
void check_cpu_tasks_have_executor(std::span<const GraphTask> tasks, const ExecutableProgram& program);

// 6. The NPU profiler's table: the instruction kinds numbered by first
// appearance over the PE executions, and each profile point converted by
// its kind. An instruction's point (kind 0) carries its kind's number as its
// detail; kind 3 takes its data as its value, kinds from 4 their execution;
// kinds 1 and 2 stay as they are. Refuses an instruction's point outside the
// executions ("profile point <p>: ... index out of bounds ...").
std::shared_ptr<const ProfileTable> build_profile_table(const ExecutableProgram& program);

// 7. The template maps of the CPU tasks, by task id: each the program's tensors
// that its task reads or writes, in index order, as `program.cpu` makes it;
// tensors the program does not hold are skipped, so the map of a task that
// names none is empty. Null for the other tasks; no maps at all without CPU
// tasks or executor.
std::vector<std::shared_ptr<const CpuTensorMap>> task_graph_tensor_maps(const ExecutableProgram& program,
                                                                        std::span<const GraphTask> tasks);
// The tensors the CPU tasks read.
TensorSet cpu_task_inputs(std::span<const GraphTask> tasks);

// 8. Which tensors a run finds in host memory when it starts, from what the
// executable holds: `copied`, those whose declared bytes the host keeps (with
// data and read by a CPU task, or with data and a model output that no task
// writes; and every static tensor); `host_ready`, those of them that no task
// writes; `constants`, those of them that no request brings either. A tensor
// a task writes is ready only once the task has run, whatever it holds.
struct ReadinessSets {
  TensorSet copied;
  TensorSet host_ready;
  TensorSet constants;
};
ReadinessSets readiness_sets(std::span<const ProgramTensor> tensors, const TensorSet& statics,
                             const TensorSet& cpu_inputs,
                             const std::unordered_map<std::uint32_t, std::uint32_t>& producers,
                             const TensorSet& model_inputs, const TensorSet& model_outputs);
// The buffers of the `copied` tensors, their bytes taken from `tensors`.
std::unordered_map<std::uint32_t, HostBuffer> copied_host_buffers(std::span<ProgramTensor> tensors,
                                                                  const TensorSet& copied);

// 9. The tensors that get a zero-filled host buffer of their size where no
// bytes were copied for them: the NPU tasks' outputs that a CPU task reads,
// each coalesce task's output and the model outputs; ascending, each once.
std::vector<std::uint32_t> allocated_buffer_tensors(std::span<const GraphTask> tasks, const TensorSet& cpu_inputs,
                                                    std::span<const std::uint32_t> model_outputs);

// 10. Where a run brings each tensor: every task's inputs, in host memory for
// a CPU task and in NPU DRAM for the others; the tensors NPU tasks read; the
// tensors read back to the host (the CPU tasks' inputs and the model
// outputs); and the alias tasks' inputs that a run writes to NPU DRAM as they
// are, unpacked: those a CPU task writes, and the model inputs no task
// writes.
struct RunSets {
  std::unordered_map<std::uint32_t, RequiredSet> required_inputs;
  TensorSet npu_input_tensors;
  TensorSet host_read_tensors;
  TensorSet alias_inputs;
};
RunSets run_sets(std::span<const GraphTask> tasks, const std::unordered_map<std::uint32_t, std::uint32_t>& producers,
                 const TensorSet& cpu_inputs, const TensorSet& model_inputs,
                 std::span<const std::uint32_t> model_outputs);

// 11. The trace dump's text: the alias inputs, the tasks and every tensor
// with a host buffer.
std::string task_graph_details(const TaskGraph& graph);

}  // namespace halcyte
