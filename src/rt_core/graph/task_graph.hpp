#pragma once
// The task graph: a compiled executable turned into NPU, CPU, alias and
// coalesce tasks with the tensor-level data flow between them, the host
// buffers prepared at registration, the sets that tell every run where each
// tensor has to be, and the model's metadata. Built once per registration
// (`build_task_graph`), then shared read-only by the session's slots and runs.
//
// The build reads the executable through `ExecutableProgram`, plain records
// the IR side fills in. CPU tasks run through `CpuExecutor`; a program without
// one that needs a CPU task is refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "device_api/host_buffer.hpp"
#include "device_api/npu_api.hpp"
#include "device_api/program_image.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/requests.hpp"
#include "npu_config/config.hpp"
#include "rt_common/compiled_models.hpp"
#include "rt_core/common/session_records.hpp"
#include "rt_core/graph/cpu_executor.hpp"

namespace halcyte {

// ---- What the build reads of the executable ---------------------------------

struct ProgramOperator {
  enum class Kind : std::uint8_t { Other, Alias, Coalesce };
  Kind kind = Kind::Other;
  std::string name;  // the operator variant's name
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
};

struct ProgramExecution {
  // Per instruction: "Load", "Store", "Barrier", else the operator variant's name.
  std::vector<std::string> instruction_kinds;
  // As the program description lists them: each once, in first appearance.
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
};

struct ProgramProfilePoint {
  std::uint64_t pe_execution = 0;
  std::uint64_t execution = 0;
  std::uint8_t kind = 0;
  std::uint8_t data = 0;
  std::uint64_t value = 0;
};

struct ProgramTensor {
  std::uint64_t index = 0;
  std::vector<std::byte> data;  // the tensor's buffer bytes, possibly empty
};

struct ExecutableProgram {
  std::vector<std::uint8_t> program_binary;
  std::uint32_t num_slices = 0;  // of the configuration the program was compiled for
  std::map<std::pair<std::uint64_t, std::uint64_t>, DeviceTaskBody> npu_tasks;
  std::vector<ProgramProfilePoint> profile_points;
  std::uint64_t dram_size = 0;
  std::uint64_t sram_size = 0;
  std::vector<ProgramTensor> tensors;  // ascending index
  std::vector<std::uint64_t> static_tensors;
  std::map<std::uint64_t, std::uint64_t> address_map;
  std::vector<std::vector<ProgramExecution>> pe_executions;
  std::vector<ProgramOperator> external_operators;
  // Null where no CPU executor is built in.
  std::shared_ptr<const CpuExecutor> cpu;
};

// ---- The graph ----------------------------------------------------------------

struct TaskKind {
  struct Npu {
    DeviceTaskBody body;
  };
  struct Cpu {
    std::uint64_t op = 0;
  };
  struct Alias {
    std::uint64_t op = 0;
  };
  struct Coalesce {
    std::uint64_t op = 0;
  };
  std::variant<Npu, Cpu, Alias, Coalesce> kind;

  bool is_npu() const { return kind.index() == 0; }
  bool is_cpu() const { return kind.index() == 1; }
  // "NpuTask(NpuTaskBody { .. })", "CpuTask(3)", "AliasTask(1)", "CoalesceTask(2)".
  std::string debug() const;
};

// A task of the graph (named apart from the executor's Task).
struct GraphTask {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> outputs;
  TaskKind kind;

  // Task { id: 3, inputs: [1, 2], outputs: [5], kind: CpuTask(0) }
  std::string debug() const;
};

struct TaskStats {
  std::uint64_t cpu = 0;
  std::uint64_t npu = 0;
  std::uint64_t alias = 0;
  std::uint64_t coalesce = 0;

  static TaskStats of(std::span<const GraphTask> tasks);
  bool operator==(const TaskStats&) const = default;
  // TaskStats { cpu: 2, npu: 5, alias: 1, coalesce: 0 }
  std::string debug() const;
};

// The device layer hands these rows to the NPU profiler as they are.
using ProfilePoint = ProfilePointRow;

struct ProfileTable {
  std::vector<ProfilePoint> profile_points;
  std::map<std::uint64_t, std::string> operator_kind_names;
};

struct ProfileRegistration {
  std::string device_name;
  std::string model_name;
  std::shared_ptr<const ProfileTable> profile_table;
  std::uint32_t pid = 0;
};

// "Model-0007".
std::string model_name(std::uint32_t model_id);
ProfileRegistration profile_registration(const DeviceId& device, std::uint32_t model_id,
                                         std::shared_ptr<const ProfileTable> table);

struct TensorReq {
  std::uint32_t tensor = 0;
  TensorLocation location = TensorLocation::NpuDram;
  bool operator==(const TensorReq&) const = default;
};
struct TensorReqHash {
  std::size_t operator()(const TensorReq& req) const noexcept {
    return (std::size_t{req.tensor} << 1) | static_cast<std::size_t>(req.location);
  }
};
using RequiredSet = std::unordered_set<TensorReq, TensorReqHash>;
using TensorSet = std::unordered_set<std::uint32_t>;

struct TaskGraph {
  std::uint32_t model_id = 0;
  ModelConfig model_config;
  Config npu_config;

  std::vector<std::uint8_t> program_binary;
  std::uint64_t dram_size = 0;
  std::uint64_t sram_size = 0;
  std::shared_ptr<const ProfileTable> profile_table;
  std::vector<std::uint32_t> static_tensors;
  std::unordered_map<std::uint32_t, std::uint64_t> dram_offsets;
  // By task id, the template of a CPU task's map: the tensors it reads and
  // writes, so a run copies no more for one task than that task touches.
  // Null for other tasks; empty without CPU tasks.
  std::vector<std::shared_ptr<const CpuTensorMap>> cpu_task_maps;
  // What a run reserves of the process's host memory before its first CPU
  // task: room for every result its CPU tasks keep in the slot and for its
  // largest task's hold, as declared (at most the whole share), or, where
  // those pass the share, the peak of the order in `cpu_run_order`, which
  // its tasks then keep to on the reservation (cpu_run_plan.hpp). Within it
  // the run always goes on, one task at a time at the least.
  std::uint64_t cpu_run_reservation = 0;
  std::vector<std::uint32_t> cpu_run_order;
  // By task id, the inputs of a CPU task that other CPU tasks give: held
  // among the run's results, they are not in the task's own hold.
  std::vector<std::vector<std::uint32_t>> cpu_kept_inputs;
  std::vector<ProgramOperator> cpu_operators;
  std::shared_ptr<const CpuExecutor> cpu;

  std::vector<GraphTask> tasks;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> consumers;
  std::unordered_map<std::uint32_t, std::uint32_t> producers;
  std::unordered_map<std::uint32_t, RequiredSet> required_inputs;

  std::unordered_map<std::uint32_t, HostBuffer> initial_host_buffers;
  // Tensors with a copied buffer that no task writes: ready when a run
  // starts.
  TensorSet host_ready_tensors;
  // Of those, the ones no request brings either: the executable's own
  // bytes, the same in every run, which no run hands away.
  TensorSet constants;
  TensorSet host_read_tensors;
  TensorSet npu_input_tensors;
  TensorSet alias_inputs;

  std::unordered_map<std::uint32_t, TensorInfo> tensor_metadata;
  std::vector<std::uint32_t> model_inputs;
  std::vector<std::uint32_t> model_outputs;
  std::vector<std::uint64_t> input_offsets;
  std::vector<std::uint64_t> output_offsets;
  OptionalNames input_names;
  OptionalNames output_names;
  std::uint64_t number_of_models = 0;
  std::vector<ModelMetadata> models;
  std::shared_ptr<const ShapeMeasures> measures;

  // The stored byte size of tensor `tensor` (its shape's storage volume
  // times the element size); panics "no entry found for key" without metadata.
  std::uint64_t size_in_bytes(std::uint32_t tensor) const;
  // The packing layout of a tensor: host layout when its shape is labeled or
  // tagged. Panics "no entry found for key" without metadata.
  SliceLayout slice_layout(std::uint32_t tensor) const;
  // What program loading needs of the graph.
  std::shared_ptr<const ProgramImage> program_image(std::uint64_t num_npu_threads) const;
};

// Builds the graph of `compiled` for a device configured as `device_config`.
// The program is checked before anything is allocated: every execution has
// its NPU task, each tensor one producer, no task overwrites a constant that
// it or a task it waits for reads, no task waits for itself through the
// tasks it waits for, every model output has a producer, data or a request
// that brings it, profile points lie in range, every
// tensor a run moves or a slot holds has its metadata and an address inside
// the slot, and `model_config.worker_num` slots fit the device's DRAM.
// Throws DriverError FatalError "Model and device configuration mismatch
// (num_slice: <program> != <device>)"; every other failure is a CompilerError
// (a refused executable reads "invalid executable: <field>: <why>", and a CPU
// task without `program.cpu` names the operator). Its steps are in
// task_graph_build.hpp.
TaskGraph build_task_graph(std::uint32_t model_id, const Config& device_config, CompiledModels compiled,
                           ExecutableProgram program, ModelConfig model_config);

}  // namespace halcyte
