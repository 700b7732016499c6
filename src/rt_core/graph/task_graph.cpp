/*
 * Turns a compiled executable and its model descriptions into the TaskGraph that runs look things
 * up in. Tasks are listed first, with ids equal to their positions; producers and consumers follow
 * from them, and the later checks and sets are derived from those maps. Tensor sizes and addresses
 * are checked before buffers are allocated, and the program's parts move into the graph once the
 * steps that read them in place are done. build_task_graph is the way in: it runs these steps and
 * reports their errors and failed allocations as a DriverError.
 */
#include "rt_core/graph/task_graph.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <new>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/host_memory.hpp"
#include "base/panic.hpp"
#include "rt_core/graph/cpu_run_plan.hpp"
#include "rt_core/graph/host_buffers.hpp"
#include "rt_core/graph/task_graph_build.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view DAG_OWNER = "halcyte_rt_core::dag";

std::string join(const std::vector<std::uint32_t>& values, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += std::to_string(values[i]);
  }
  return out;
}

// SipHash-1-3 with both keys zero.
class SipHash13 {
 public:
  // Hashes a stream of bytes: where one write ends and the next begins leaves no trace, so one
  // byte and then eight give the same hash as nine at once. Bytes gather in tail_, lowest first,
  // until eight make a word.
  void write(const std::uint8_t* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
      tail_ |= std::uint64_t{data[i]} << (8 * ntail_);
      ++ntail_;
      ++length_;
      if (ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }
  // Changes the state as it closes the hash, so it may be called only once, after the last write.
  std::uint64_t finish() {
    // The last word holds the pending bytes, at most seven, under the low byte of the total
    // length. After nine bytes, the top byte is 9 and the lowest is the ninth byte.
    std::uint64_t b = (std::uint64_t{length_ & 0xff} << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  // One round per word here and three in finish() are what the 1-3 in the name counts.
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// What the executable holds is outside input: a fault in it refuses the
// registration and leaves the runtime serving the other sessions.
DriverError invalid_executable(std::string_view field, std::string_view why) {
  // Returns the error for the caller to throw. The field says which part of the executable is at
  // fault, as in "invalid executable: tasks: ...".
  return DriverError::with_cause(DriverError::Kind::CompilerError,
                                 fmt::format("invalid executable: {}: {}", field, why));
}

// The executable's indices have 64 bits, the graph's 32. A plain cast would turn 4294967296 into
// tensor 0 and quietly join two tensors; here 4294967295 is the last index let through.
std::uint32_t to_u32(std::uint64_t index, std::string_view field) {
  if (index > std::numeric_limits<std::uint32_t>::max())
    throw invalid_executable(field, fmt::format("tensor index {} does not fit in 32 bits", index));
  return static_cast<std::uint32_t>(index);
}

std::vector<std::uint32_t> to_u32(const std::vector<std::uint64_t>& indices, std::string_view field) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  for (std::uint64_t index : indices) out.push_back(to_u32(index, field));
  return out;
}

// The reference points into the map, so it holds only while that entry lives; a temporary map must
// not be passed. A missing key panics, so callers use it for entries that the build has already
// put there.
template <typename Map, typename Key>
const auto& at_key(const Map& map, const Key& key) {
  auto found = map.find(key);
  if (found == map.end()) panic("no entry found for key");
  return found->second;
}

std::string index_out_of_bounds(std::size_t len, std::size_t index) {
  return fmt::format("index out of bounds: the len is {} but the index is {}", len, index);
}

}  // namespace

// The case numbers follow the order of the alternatives in the variant. Reordering those without
// changing this switch would make std::get throw.
std::string TaskKind::debug() const {
  switch (kind.index()) {
    case 0: return fmt::format("NpuTask({})", std::get<Npu>(kind).body.debug());
    case 1: return fmt::format("CpuTask({})", std::get<Cpu>(kind).op);
    case 2: return fmt::format("AliasTask({})", std::get<Alias>(kind).op);
    default: return fmt::format("CoalesceTask({})", std::get<Coalesce>(kind).op);
  }
}

std::string GraphTask::debug() const {
  return fmt::format("Task {{ id: {}, inputs: [{}], outputs: [{}], kind: {} }}", id, join(inputs, ", "),
                     join(outputs, ", "), kind.debug());
}

TaskStats TaskStats::of(std::span<const GraphTask> tasks) {
  TaskStats stats;
  for (const GraphTask& task : tasks) {
    // Relies on the same variant order as TaskKind::debug, but a mismatch here would just count
    // tasks under the wrong kind, with no error.
    switch (task.kind.kind.index()) {
      case 0: ++stats.npu; break;
      case 1: ++stats.cpu; break;
      case 2: ++stats.alias; break;
      default: ++stats.coalesce;
    }
  }
  return stats;
}

std::string TaskStats::debug() const {
  return fmt::format("TaskStats {{ cpu: {}, npu: {}, alias: {}, coalesce: {} }}", cpu, npu, alias, coalesce);
}

// Pads to four digits and never cuts: 7 gives "Model-0007", 12345 gives "Model-12345".
std::string model_name(std::uint32_t model_id) { return fmt::format("Model-{:04}", model_id); }

// The number in the last field comes from the device alone, so two models on one device share it
// and differ by name. It is a shortened hash, so two different devices can also meet on one
// number.
ProfileRegistration profile_registration(const DeviceId& device, std::uint32_t model_id,
                                         std::shared_ptr<const ProfileTable> table) {
  SipHash13 hash;
  std::uint8_t index = device.device_index;
  hash.write(&index, 1);
  std::uint64_t variant = static_cast<std::uint64_t>(device.cores);
  std::uint8_t le[8];
  // Written out as eight bytes, lowest first, so the hash depends on neither the host's byte order
  // nor the width of the enum.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(variant >> (8 * i));
  hash.write(le, 8);
  // The core numbers enter the hash only for the variants tested here; a device of another variant
  // is told apart by its index and variant alone.
  if (device.cores == DeviceId::Cores::Single) hash.write(&device.first, 1);
  if (device.cores == DeviceId::Cores::Fusion) {
    hash.write(&device.first, 1);
    hash.write(&device.last, 1);
  }
  std::uint32_t low = static_cast<std::uint32_t>(hash.finish());
  // Brings the low 32 bits of the hash into 100000000 to 199999999, so the number has nine digits.
  // For 4294967295 the remainder is 94967295 and the result 194967295.
  return {device.text(), model_name(model_id), std::move(table), low % 100000000 + 100000000};
}

// Needs measures and tensor_metadata in place, so the build sets both before it first calls this.
// A tensor with no metadata panics.
std::uint64_t TaskGraph::size_in_bytes(std::uint32_t tensor) const {
  const TensorInfo& info = at_key(tensor_metadata, tensor);
  return measures->size_in_bytes(info.shape, info.element_type);
}

SliceLayout TaskGraph::slice_layout(std::uint32_t tensor) const {
  const TensorInfo& info = at_key(tensor_metadata, tensor);
  return SliceLayout{info.shape.is_labeled() || info.shape.is_tagged()};
}

// Gathers what the device side needs to load the program. The bytes of the static tensors are
// copied, so the image's constants do not rely on the graph's buffers staying alive.
std::shared_ptr<const ProgramImage> TaskGraph::program_image(std::uint64_t num_npu_threads) const {
  auto image = std::make_shared<ProgramImage>();
  image->model_id = model_id;
  image->program = program_binary;
  image->num_npu_threads = num_npu_threads;
  image->slot_dram_size = dram_size;
  image->constant_tensors = static_tensors;
  for (std::uint32_t tensor : static_tensors) {
    // Found in a graph that was built here: check_program_fits refuses a static tensor that the
    // program lacks, and readiness_sets marks static tensors for copying even where their data is
    // empty.
    const HostBuffer& buffer = at_key(initial_host_buffers, tensor);
    image->constant_data[tensor].assign(buffer.data(), buffer.data() + buffer.size());
    auto meta = tensor_metadata.find(tensor);
    // The fallback covers a tensor without metadata, where slice_layout() would panic.
    // check_program_fits asks for a description of the static tensors, so a built graph does not
    // come to it.
    image->slice_layouts[tensor] = meta == tensor_metadata.end()
                                       ? SliceLayout{true}
                                       : SliceLayout{meta->second.shape.is_labeled() || meta->second.shape.is_tagged()};
  }
  for (const auto& [tensor, offset] : dram_offsets) image->dram_addresses[tensor] = offset;
  // The NPU profiler refuses submissions of a program it has no description of.
  if (profile_table) {
    image->program_description =
        profile_description_of(profile_table->profile_points, profile_table->operator_kind_names);
  }
  return image;
}

namespace {

// The shapes whose consumer waits for a report that never comes.
void check_reports_reach_consumers(const TaskGraph& graph) {
  // Reads sets that run_sets and readiness_sets fill and the graph's own model_inputs, so it has
  // to come after all of these are in place.
  std::unordered_set<std::uint32_t> model_inputs(graph.model_inputs.begin(), graph.model_inputs.end());
  for (const GraphTask& task : graph.tasks) {
    for (std::uint32_t tensor : task.inputs) {
      auto producer = graph.producers.find(tensor);
      // An NPU result that the host reads is reported in host memory only, while NPU, alias and
      // coalesce tasks wait for it in NPU DRAM. If NPU task 1 writes tensor 5, and CPU task 2 and
      // NPU task 3 both read it, task 3 would wait for ever.
      if (!task.kind.is_cpu() && producer != graph.producers.end() && graph.tasks[producer->second].kind.is_npu() &&
          graph.host_read_tensors.contains(tensor)) {
        throw DriverError::with_cause(
            DriverError::Kind::CompilerError,
            fmt::format("the task graph cannot complete: tensor {} of NPU task {} is read back to the host only, "
                        "but task {} needs it in NPU DRAM",
                        tensor, producer->second, task.id));
      }
      // The same clash for a tensor that a request brings: an NPU or alias task sends it to NPU
      // DRAM, and a CPU task then finds it in host memory only if the host held its bytes from the
      // start.
      if (task.kind.is_cpu() && producer == graph.producers.end() && model_inputs.contains(tensor) &&
          (graph.alias_inputs.contains(tensor) || graph.npu_input_tensors.contains(tensor)) &&
          !graph.host_ready_tensors.contains(tensor)) {
        throw DriverError::with_cause(
            DriverError::Kind::CompilerError,
            fmt::format("the task graph cannot complete: model input {} goes to NPU DRAM only, but CPU task {} "
                        "needs it in host memory",
                        tensor, task.id));
      }
    }
  }
}

// "task 2 (operator#1 Add)", "task 4 (NPU)".
std::string task_text(const std::vector<GraphTask>& tasks, const std::vector<ProgramOperator>& operators,
                      std::uint32_t id) {
  // The id serves as a position, which holds because graph_tasks numbers tasks as it appends them.
  const TaskKind& kind = tasks[id].kind;
  if (kind.is_npu()) return fmt::format("task {} (NPU)", id);
  const std::uint64_t op = std::visit(
      [](const auto& body) -> std::uint64_t {
        // The NPU case has returned above; the 0 is there so that the visitor compiles for a body
        // without an op.
        if constexpr (requires { body.op; })
          return body.op;
        else
          return 0;
      },
      kind.kind);
  return fmt::format("task {} (operator#{} {})", id, op, operators[op].name);
}

// A constant is ready only while no task writes it. One that its writer
// reads, itself or through the tasks it waits for, leaves that writer
// waiting for its own result: no run could complete, and giving the
// reader the constant would hand later runs the result in its place.
void check_constants_not_overwritten(const std::vector<GraphTask>& tasks, const std::vector<ProgramOperator>& operators,
                                     const TaskGraph& graph, const TensorSet& constants) {
  // Sorted, so that of several faults the one with the lowest tensor is reported, whatever order
  // the set keeps.
  std::vector<std::uint32_t> ordered(constants.begin(), constants.end());
  std::sort(ordered.begin(), ordered.end());
  for (std::uint32_t tensor : ordered) {
    auto producer = graph.producers.find(tensor);
    auto consumers = graph.consumers.find(tensor);
    if (producer == graph.producers.end() || consumers == graph.consumers.end()) continue;
    const std::uint32_t writer = producer->second;
    // The writer and every task it waits for.
    std::vector<bool> before(tasks.size(), false);
    std::vector<std::uint32_t> pending = {writer};
    before[writer] = true;
    // Walks back from the writer through the producers of its inputs. A task is marked when it is
    // pushed, so it is visited once and the walk ends even where the tasks form a cycle, which has
    // not been ruled out at this point.
    while (!pending.empty()) {
      const std::uint32_t task = pending.back();
      pending.pop_back();
      for (std::uint32_t input : tasks[task].inputs) {
        auto source = graph.producers.find(input);
        if (source != graph.producers.end() && !before[source->second]) {
          before[source->second] = true;
          pending.push_back(source->second);
        }
      }
    }
    for (std::uint32_t reader : consumers->second) {
      // A reader outside the writer's past is fine: it waits for the written result. Say task 0
      // reads constant 5 and writes 6, and task 1 reads 6 and writes 5. The writer is task 1, its
      // past is {1, 0}, and task 0 reads tensor 5, so the program is refused.
      if (!before[reader]) continue;
      throw invalid_executable(
          "tensors", reader == writer
                         ? fmt::format("tensor {} holds constant data, but {} overwrites it while reading it", tensor,
                                       task_text(tasks, operators, writer))
                         : fmt::format("tensor {} holds constant data, but {} overwrites it after {} read it", tensor,
                                       task_text(tasks, operators, writer), task_text(tasks, operators, reader)));
    }
  }
}

// A task that waits, through the tasks it waits for, for its own result can
// never start, nor can any task of the cycle: no run could complete.
// Reported from the lowest task of the first cycle found, in the order the
// tasks wait.
void check_no_cycles(const std::vector<GraphTask>& tasks, const std::vector<ProgramOperator>& operators,
                     const std::unordered_map<std::uint32_t, std::uint32_t>& producers) {
  // OnPath marks a task whose inputs are still being followed, so meeting one again closes a
  // cycle. Done marks one whose inputs all led to an end; it needs no second walk.
  enum class Mark : std::uint8_t { Unseen, OnPath, Done };
  std::vector<Mark> marks(tasks.size(), Mark::Unseen);
  // The path from the walk's first task, each with the next input to follow.
  std::vector<std::pair<std::uint32_t, std::size_t>> path;
  // Starting from each unseen task covers parts of the graph that are not joined. The path is a
  // list of its own rather than recursion, so a long chain of tasks cannot exhaust the call stack.
  for (std::uint32_t first = 0; first < tasks.size(); ++first) {
    if (marks[first] != Mark::Unseen) continue;
    path.push_back({first, 0});
    marks[first] = Mark::OnPath;
    while (!path.empty()) {
      // These are references into path, and push_back may move its elements. That is why the
      // branch that pushes goes straight back to the top of the loop.
      auto& [task, next] = path.back();
      if (next == tasks[task].inputs.size()) {
        marks[task] = Mark::Done;
        path.pop_back();
        continue;
      }
      // The position moves on before the walk goes deeper, so on return it takes the next input
      // instead of the same one again. An input without a producer makes no task wait for another.
      const auto producer = producers.find(tasks[task].inputs[next++]);
      if (producer == producers.end()) continue;
      const std::uint32_t waited = producer->second;
      if (marks[waited] == Mark::Unseen) {
        marks[waited] = Mark::OnPath;
        path.push_back({waited, 0});
        continue;
      }
      if (marks[waited] == Mark::Done) continue;
      // The task is on the path, so the search succeeds. What lies before it only led to the cycle
      // and is left out of the message.
      const auto start = std::find_if(path.begin(), path.end(), [&](const auto& step) { return step.first == waited; });
      // The cycle's first step is also its last, so the task reads its own output.
      if (start + 1 == path.end())
        throw invalid_executable("tasks", fmt::format("{} waits for its own result: no run can start it",
                                                      task_text(tasks, operators, waited)));
      // Names the cycle in waiting order and closes it with the task it began with. For a path 4,
      // 0, 2 where task 2 waits for 0, it starts at 0: task 0 waits for task 2, which waits for
      // task 0. The loop below adds the steps of cycles longer than two.
      std::string text = fmt::format("{} waits for {}", task_text(tasks, operators, start->first),
                                     task_text(tasks, operators, (start + 1)->first));
      for (auto step = start + 2; step != path.end(); ++step)
        text += fmt::format(", which waits for {}", task_text(tasks, operators, step->first));
      throw invalid_executable("tasks",
                               fmt::format("{}, which waits for task {}: no run can start them", text, waited));
    }
  }
}

// An output that no task writes, that holds no data and that no request
// brings would leave every run waiting for it.
void check_outputs_have_sources(const TaskGraph& graph, const std::vector<std::uint32_t>& outputs,
                                const TensorSet& model_inputs, const TensorSet& copied) {
  // The second test finds an unwritten output that has data because readiness_sets copies just
  // such outputs; if that rule changed, good programs would be refused here.
  for (std::uint32_t tensor : outputs)
    if (!graph.producers.contains(tensor) && !copied.contains(tensor) && !model_inputs.contains(tensor))
      throw invalid_executable(
          "outputs",
          fmt::format("model output tensor {} holds no data, no task writes it and no request brings it", tensor));
}

// Every tensor a run moves between host and device, or a slot holds, has the
// address and the description the run looks up, and fits the slot; the slots
// fit the device. Runs then find what they look up, and no host buffer is
// larger than the device could hold.
void check_program_fits(const TaskGraph& graph, const ExecutableProgram& program, const CompiledModels& compiled,
                        const Config& device_config, std::uint64_t worker_num) {
  const std::uint64_t slot = program.dram_size;
  const auto slots = checked_mul<std::uint64_t>(slot, worker_num);
  // An empty product means that the multiplication overflowed, which is refused like a sum that is
  // too large. Two slots of 600 B need 1200 B, so a device with 1000 B is refused.
  if (!slots || *slots > device_config.size_dram)
    throw invalid_executable("dram_size", fmt::format("{} slots of {} B do not fit the device's DRAM of {} B",
                                                      worker_num, slot, device_config.size_dram));
  // Gives a tensor's size once it is known to be described and to fit one slot. It asks for no
  // address, so it also serves tensors that need only a host buffer.
  const auto size_of = [&](std::uint32_t tensor, std::string_view role) {
    auto info = compiled.tensor_infos.find(tensor);
    if (info == compiled.tensor_infos.end())
      throw invalid_executable("tensors", fmt::format("tensor {}, {}, is not in the tensor map", tensor, role));
    const std::uint64_t size = compiled.measures->size_in_bytes(info->second.shape, info->second.element_type);
    if (size > slot)
      throw invalid_executable("tensors", fmt::format("tensor {} of {} B, {}, does not fit the slot's DRAM of {} B",
                                                      tensor, size, role, slot));
    return size;
  };
  const auto placed = [&](std::uint32_t tensor, std::string_view role) {
    const std::uint64_t size = size_of(tensor, role);
    auto offset = graph.dram_offsets.find(tensor);
    if (offset == graph.dram_offsets.end())
      throw invalid_executable("address_map", fmt::format("no address for tensor {}, {}", tensor, role));
    // Written as a subtraction because offset plus size could overflow; size_of has made sure that
    // the size is not above the slot. In a slot of 1000 B, a tensor of 300 B may lie at offset 700
    // but not at 701.
    if (offset->second > slot - size)
      throw invalid_executable(
          "address_map", fmt::format("tensor {} of {} B at offset {} does not fit the slot's DRAM of {} B", tensor,
                                     size, offset->second, slot));
  };
  // CPU tasks have no branch here, since they read and write host memory and need no address in
  // the slot.
  for (const GraphTask& task : graph.tasks) {
    if (task.kind.is_npu()) {
      for (std::uint32_t tensor : task.inputs) placed(tensor, fmt::format("which NPU task {} reads", task.id));
      for (std::uint32_t tensor : task.outputs) placed(tensor, fmt::format("which NPU task {} writes", task.id));
    } else if (std::holds_alternative<TaskKind::Alias>(task.kind.kind)) {
      for (std::uint32_t tensor : task.inputs) placed(tensor, fmt::format("which alias task {} reads", task.id));
    } else if (std::holds_alternative<TaskKind::Coalesce>(task.kind.kind)) {
      // Comes before the uses of outputs.front() here and in the later steps, which would be
      // undefined on an empty list.
      if (task.inputs.empty() || task.outputs.empty())
        throw invalid_executable(fmt::format("external_operators[{}]", std::get<TaskKind::Coalesce>(task.kind.kind).op),
                                 "a coalesce operator needs inputs and an output");
      for (std::uint32_t tensor : task.inputs) placed(tensor, fmt::format("which coalesce task {} reads", task.id));
      // A coalesce result gets a host buffer of its own, so its size matters but an address is not
      // asked for.
      size_of(task.outputs.front(), fmt::format("which coalesce task {} writes", task.id));
    }
  }
  // Kept at 64 bits, so an index too large for the graph is simply never matched. A static tensor
  // must be listed here because its bytes come from this list; program_image would panic on one
  // without them.
  std::set<std::uint64_t> program_tensors;
  for (const ProgramTensor& tensor : program.tensors) program_tensors.insert(tensor.index);
  for (std::uint32_t tensor : graph.static_tensors) {
    if (!program_tensors.contains(tensor))
      throw invalid_executable("static_tensors", fmt::format("tensor {} is not in the tensor map", tensor));
    placed(tensor, "a static tensor");
  }
  // Model outputs get host buffers, so a description and a size within the slot are enough.
  for (std::uint32_t tensor : compiled.output_indices) size_of(tensor, "a model output");
}

}  // namespace

std::vector<ModelMetadata> graph_models(const CompiledModels& compiled) {
  std::vector<ModelMetadata> models;
  models.reserve(compiled.num_models);
  for (std::uint64_t m = 0; m < compiled.num_models; ++m) models.push_back(build_model_metadata(compiled, m));
  return models;
}

void check_num_slices(const ExecutableProgram& program, const Config& device_config) {
  if (program.num_slices != device_config.num_slices) {
    throw DriverError::fatal(fmt::format("Model and device configuration mismatch (num_slice: {} != {})",
                                         program.num_slices, device_config.num_slices));
  }
}

std::vector<std::uint32_t> graph_static_tensors(const ExecutableProgram& program) {
  std::vector<std::uint32_t> tensors;
  for (std::uint64_t tensor : program.static_tensors) tensors.push_back(to_u32(tensor, "static_tensors"));
  return tensors;
}

// The index conversion throws instead of wrapping, so an oversized index cannot replace the
// address of another tensor.
std::unordered_map<std::uint32_t, std::uint64_t> graph_dram_offsets(const ExecutableProgram& program) {
  std::unordered_map<std::uint32_t, std::uint64_t> offsets;
  for (const auto& [tensor, offset] : program.address_map) offsets[to_u32(tensor, "address_map")] = offset;
  return offsets;
}

// External operators come first, then the executions of each PE execution in turn. With three
// operators and PE executions of two and one executions, the operators are tasks 0 to 2 and the
// NPU tasks 3 to 5. Code that indexes tasks by id relies on ids being positions, so a task must
// not be removed or moved afterwards.
std::vector<GraphTask> graph_tasks(const ExecutableProgram& program) {
  std::vector<GraphTask> tasks;
  for (std::size_t i = 0; i < program.external_operators.size(); ++i) {
    const ProgramOperator& op = program.external_operators[i];
    GraphTask task;
    task.id = static_cast<std::uint32_t>(tasks.size());
    task.inputs = to_u32(op.inputs, fmt::format("external_operators[{}]", i));
    task.outputs = to_u32(op.outputs, fmt::format("external_operators[{}]", i));
    // The operator's position is stored as op, and is later used to look up its name and to
    // address the CPU executor, so external_operators must keep its order.
    switch (op.kind) {
      case ProgramOperator::Kind::Alias: task.kind.kind = TaskKind::Alias{i}; break;
      case ProgramOperator::Kind::Coalesce: task.kind.kind = TaskKind::Coalesce{i}; break;
      case ProgramOperator::Kind::Other: task.kind.kind = TaskKind::Cpu{i}; break;
    }
    tasks.push_back(std::move(task));
  }
  for (std::size_t i = 0; i < program.pe_executions.size(); ++i) {
    for (std::size_t j = 0; j < program.pe_executions[i].size(); ++j) {
      // NPU tasks are keyed by the pair of PE execution and execution within it; a gap in that map
      // is a fault in the executable, not an empty task.
      auto entry = program.npu_tasks.find({i, j});
      if (entry == program.npu_tasks.end())
        throw invalid_executable("npu_tasks", fmt::format("execution {} of PE execution {} has no NPU task", j, i));
      const ProgramExecution& execution = program.pe_executions[i][j];
      GraphTask task;
      task.id = static_cast<std::uint32_t>(tasks.size());
      task.inputs = to_u32(execution.inputs, fmt::format("pe_executions[{}].executions[{}]", i, j));
      task.outputs = to_u32(execution.outputs, fmt::format("pe_executions[{}].executions[{}]", i, j));
      task.kind.kind = TaskKind::Npu{entry->second};
      tasks.push_back(std::move(task));
    }
  }
  return tasks;
}

// Finds who writes and who reads each tensor. A tensor has at most one producer, which is what
// lets a reader wait for a single task; one without a producer must come from data or from a
// request.
DataFlow data_flow(std::span<const GraphTask> tasks) {
  DataFlow flow;
  for (const GraphTask& task : tasks) {
    // A task that lists a tensor twice as input appears twice here, so readers of the list must
    // bear repeats.
    for (std::uint32_t tensor : task.inputs) flow.consumers[tensor].push_back(task.id);
    for (std::uint32_t tensor : task.outputs) {
      // emplace leaves an existing entry alone, so on a clash the first writer is still there for
      // the message. A task that lists one output twice is refused too, with its own id in both
      // places.
      auto [it, fresh] = flow.producers.emplace(tensor, task.id);
      if (!fresh)
        throw invalid_executable("tasks", fmt::format("Invalid state: [Task {}], [Task {}] have the same output {}",
                                                      it->second, task.id, tensor));
    }
  }
  // Puts readers in id order even where the tasks were handed in by some other order.
  for (auto& [tensor, list] : flow.consumers) std::sort(list.begin(), list.end());
  return flow;
}

void check_cpu_tasks_have_executor(std::span<const GraphTask> tasks, const ExecutableProgram& program) {
  TaskStats stats = TaskStats::of(tasks);
  HALCYTE_DEBUG(DAG_OWNER, "task statistics: {}", stats.debug());
  // The executor is needed only if a CPU task exists, so programs that run on the NPU alone pass
  // without one. Past this line the search below must find a task.
  if (stats.cpu == 0 || program.cpu) return;
  const GraphTask& first =
      *std::find_if(tasks.begin(), tasks.end(), [](const GraphTask& task) { return task.kind.is_cpu(); });
  std::uint64_t op = std::get<TaskKind::Cpu>(first.kind.kind).op;
  throw DriverError::with_cause(
      DriverError::Kind::CompilerError,
      fmt::format("the model needs {} CPU task(s) (the first runs operator #{} {}), but this runtime has no CPU "
                  "executor",
                  stats.cpu, op, program.external_operators[op].name));
}

std::shared_ptr<const ProfileTable> build_profile_table(const ExecutableProgram& program) {
  auto table = std::make_shared<ProfileTable>();
  std::unordered_map<std::string, std::uint64_t> kind_ids;
  for (const auto& pe : program.pe_executions)
    for (const ProgramExecution& execution : pe)
      for (const std::string& name : execution.instruction_kinds) {
        // Names are numbered from 0 in the order they are first met: Add, Mul, Add gives Add 0 and
        // Mul 1. The size is read before the insertion, and a repeated name keeps its number.
        auto [it, fresh] = kind_ids.emplace(name, kind_ids.size());
        if (fresh) table->operator_kind_names.emplace(it->second, name);
      }
  for (std::size_t p = 0; p < program.profile_points.size(); ++p) {
    const ProgramProfilePoint& point = program.profile_points[p];
    ProfilePoint out{point.kind, point.value, point.data, point.pe_execution, point.execution};
    const auto out_of_range = [&](std::string_view what, std::size_t len, std::uint64_t index) {
      return invalid_executable(fmt::format("profile point {}", p),
                                fmt::format("{} {}", what, index_out_of_bounds(len, index)));
    };
    // What a point's value refers to depends on its kind. Kind 3 takes it from data, kinds 1 and 2
    // keep it, and those not listed take it from execution.
    switch (point.kind) {
      case 0: {
        // The indices are checked from the outside in, as each check guards the lookup that
        // follows it. For kind 0, value picks an instruction within the execution, and detail
        // receives that instruction's number from kind_ids.
        if (point.pe_execution >= program.pe_executions.size())
          throw out_of_range("PE execution", program.pe_executions.size(), point.pe_execution);
        const auto& pe = program.pe_executions[point.pe_execution];
        if (point.execution >= pe.size()) throw out_of_range("execution", pe.size(), point.execution);
        const auto& kinds = pe[point.execution].instruction_kinds;
        if (point.value >= kinds.size()) throw out_of_range("instruction", kinds.size(), point.value);
        auto id = kind_ids.find(kinds[point.value]);
        // The loop above has entered every instruction kind of the program, so a miss would be a
        // fault of this function and not of the executable; hence a panic.
        if (id == kind_ids.end()) panic("invalid operator_kind_map");
        out.detail = id->second;
        break;
      }
      case 1:
      case 2: break;
      case 3: out.value = point.data; break;
      default: out.value = point.execution; break;
    }
    table->profile_points.push_back(out);
  }
  return table;
}

// The result is indexed by task id, with null for tasks that are not CPU tasks. It is empty where
// there is no executor or no CPU task, so users must test both the length and the pointer, as
// plan_cpu_run does.
std::vector<std::shared_ptr<const CpuTensorMap>> task_graph_tensor_maps(const ExecutableProgram& program,
                                                                        std::span<const GraphTask> tasks) {
  std::vector<std::shared_ptr<const CpuTensorMap>> maps;
  const bool any_cpu = std::any_of(tasks.begin(), tasks.end(), [](const GraphTask& t) { return t.kind.is_cpu(); });
  if (!program.cpu || !any_cpu) return maps;
  // Tensors the program lists, less those whose index no task could name in 32 bits.
  std::set<std::uint32_t> held;
  for (const ProgramTensor& tensor : program.tensors)
    if (tensor.index <= std::numeric_limits<std::uint32_t>::max())
      held.insert(static_cast<std::uint32_t>(tensor.index));
  for (const GraphTask& task : tasks) {
    // Grown before the kind is tested, so tasks without a map still have a null entry and later
    // ids keep their place.
    if (task.id >= maps.size()) maps.resize(std::size_t{task.id} + 1);
    if (!task.kind.is_cpu()) continue;
    // A set, because tensor_map wants its tensors ascending; it also merges a tensor that the task
    // both reads and writes.
    std::set<std::uint32_t> touched(task.inputs.begin(), task.inputs.end());
    touched.insert(task.outputs.begin(), task.outputs.end());
    std::vector<std::uint32_t> wanted;
    for (std::uint32_t tensor : touched)
      if (held.contains(tensor)) wanted.push_back(tensor);
    maps[task.id] = program.cpu->tensor_map(wanted);
  }
  return maps;
}

TensorSet cpu_task_inputs(std::span<const GraphTask> tasks) {
  TensorSet inputs;
  for (const GraphTask& task : tasks)
    if (task.kind.is_cpu()) inputs.insert(task.inputs.begin(), task.inputs.end());
  return inputs;
}

// Sorts tensors by where their first bytes come from. Copied ones keep the program's bytes in a
// host buffer; those that no task writes are also ready on the host; those that no request brings
// either are constants. A CPU input with data and no writer lands in all three sets, the same
// tensor with a writer only in copied, and a static model input in the first two.
ReadinessSets readiness_sets(std::span<const ProgramTensor> tensors, const TensorSet& statics,
                             const TensorSet& cpu_inputs,
                             const std::unordered_map<std::uint32_t, std::uint32_t>& producers,
                             const TensorSet& model_inputs, const TensorSet& model_outputs) {
  ReadinessSets sets;
  for (const ProgramTensor& tensor : tensors) {
    if (tensor.index > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto index = static_cast<std::uint32_t>(tensor.index);
    const bool written = producers.contains(index);
    // Data counts only where the host will read it. An output that a task writes gets its value
    // from that task, so its data is not kept on that ground.
    const bool kept =
        !tensor.data.empty() && (cpu_inputs.contains(index) || (model_outputs.contains(index) && !written));
    // Static tensors are taken whether or not they hold data, as program_image looks up a buffer
    // for them.
    if (!kept && !statics.contains(index)) continue;
    sets.copied.insert(index);
    if (written) continue;
    sets.host_ready.insert(index);
    if (!model_inputs.contains(index)) sets.constants.insert(index);
  }
  return sets;
}

// Moves the bytes out of the program's tensors, so it must run after readiness_sets, which tests
// whether that data is empty.
std::unordered_map<std::uint32_t, HostBuffer> copied_host_buffers(std::span<ProgramTensor> tensors,
                                                                  const TensorSet& copied) {
  std::unordered_map<std::uint32_t, HostBuffer> buffers;
  for (ProgramTensor& tensor : tensors) {
    const auto index = static_cast<std::uint32_t>(tensor.index);
    // The cast above may have cut the index; the range test comes first so that a cut index is
    // never used.
    if (tensor.index <= std::numeric_limits<std::uint32_t>::max() && copied.contains(index))
      buffers.insert_or_assign(index, host_buffer_from_vec(std::move(tensor.data)));
  }
  return buffers;
}

// Lists the tensors whose bytes arrive in host memory during a run: model outputs, NPU results
// that CPU tasks read, and the first output of a coalesce task. Other CPU results are absent,
// since the executor returns those in buffers of its own. Ascending and without repeats.
std::vector<std::uint32_t> allocated_buffer_tensors(std::span<const GraphTask> tasks, const TensorSet& cpu_inputs,
                                                    std::span<const std::uint32_t> model_outputs) {
  std::set<std::uint32_t> tensors(model_outputs.begin(), model_outputs.end());
  for (const GraphTask& task : tasks) {
    if (task.kind.is_npu())
      for (std::uint32_t tensor : task.outputs)
        if (cpu_inputs.contains(tensor)) tensors.insert(tensor);
    if (std::holds_alternative<TaskKind::Coalesce>(task.kind.kind) && !task.outputs.empty())
      tensors.insert(task.outputs.front());
  }
  return {tensors.begin(), tensors.end()};
}

RunSets run_sets(std::span<const GraphTask> tasks, const std::unordered_map<std::uint32_t, std::uint32_t>& producers,
                 const TensorSet& cpu_inputs, const TensorSet& model_inputs,
                 std::span<const std::uint32_t> model_outputs) {
  RunSets sets;
  for (const GraphTask& task : tasks) {
    // Indexing creates the entry, so a task without inputs gets an empty set rather than no entry.
    RequiredSet& required = sets.required_inputs[task.id];
    // A task waits for a tensor in one given place: CPU tasks in host memory, the other kinds in
    // NPU DRAM. A tensor read by both sorts of task is thus required in two places.
    TensorLocation where = task.kind.is_cpu() ? TensorLocation::HostDram : TensorLocation::NpuDram;
    for (std::uint32_t tensor : task.inputs) required.insert({tensor, where});
    if (task.kind.is_npu()) sets.npu_input_tensors.insert(task.inputs.begin(), task.inputs.end());
  }
  sets.host_read_tensors = cpu_inputs;
  sets.host_read_tensors.insert(model_outputs.begin(), model_outputs.end());
  for (const GraphTask& task : tasks) {
    if (!std::holds_alternative<TaskKind::Alias>(task.kind.kind)) continue;
    for (std::uint32_t tensor : task.inputs) {
      auto producer = producers.find(tensor);
      // Picks out alias inputs whose bytes start on the host. Where a task writes the tensor, that
      // writer alone decides, even if it is also a model input; results of NPU tasks are left out.
      if (producer != producers.end() ? tasks[producer->second].kind.is_cpu() : model_inputs.contains(tensor))
        sets.alias_inputs.insert(tensor);
    }
  }
  return sets;
}

std::string task_graph_details(const TaskGraph& graph) {
  std::vector<std::uint32_t> aliases(graph.alias_inputs.begin(), graph.alias_inputs.end());
  std::string text = "Task and Tensor Details:\nAlias Inputs: [" + join(aliases, ",") + "]\n\nTasks:\n";
  for (std::size_t i = 0; i < graph.tasks.size(); ++i) text += (i ? "\n" : "") + graph.tasks[i].debug();
  text += "\n\nTensors with Allocated Buffers:\n";
  // Sorted by tensor index so that the text does not follow the hash order. The pointers look into
  // the graph and are used only during this call.
  std::map<std::uint32_t, const TensorInfo*> ordered;
  for (const auto& [tensor, info] : graph.tensor_metadata) ordered.emplace(tensor, &info);
  for (const auto& [tensor, info] : ordered) {
    auto buffer = graph.initial_host_buffers.find(tensor);
    if (buffer == graph.initial_host_buffers.end()) continue;
    text += fmt::format("\t[Tensor {}] buffer size: {} B, loadable: {}, aligned size: {} B\n", tensor,
                        buffer->second.size(), info->shape.is_labeled() || info->shape.is_tagged(), info->aligned_size);
  }
  return text;
}

namespace {

// Holds the one order in which the steps work. What build_task_graph adds is the handling of
// errors, so callers should not come here directly.
TaskGraph build_unchecked(std::uint32_t model_id, const Config& device_config, CompiledModels compiled,
                          ExecutableProgram program, ModelConfig model_config) {
  TaskGraph graph;
  graph.models = graph_models(compiled);
  check_num_slices(program, device_config);
  graph.static_tensors = graph_static_tensors(program);
  graph.dram_offsets = graph_dram_offsets(program);
  graph.tasks = graph_tasks(program);
  DataFlow flow = data_flow(graph.tasks);
  graph.consumers = std::move(flow.consumers);
  graph.producers = std::move(flow.producers);
  // Comes before sizes are used for allocation, so that a tensor larger than a slot is refused
  // here instead of asking the host for that much memory.
  check_program_fits(graph, program, compiled, device_config, model_config.worker_num);
  check_cpu_tasks_have_executor(graph.tasks, program);
  graph.profile_table = build_profile_table(program);
  graph.cpu_task_maps = task_graph_tensor_maps(program, graph.tasks);
  const TensorSet cpu_inputs = cpu_task_inputs(graph.tasks);

  const TensorSet statics(graph.static_tensors.begin(), graph.static_tensors.end());
  const TensorSet model_inputs(compiled.input_indices.begin(), compiled.input_indices.end());
  ReadinessSets readiness = readiness_sets(program.tensors, statics, cpu_inputs, graph.producers, model_inputs,
                                           TensorSet(compiled.output_indices.begin(), compiled.output_indices.end()));
  // Overwriting a constant that the writer's past has read is also a cycle. Checked first, it is
  // reported with the tensor at fault rather than as a plain cycle.
  check_constants_not_overwritten(graph.tasks, program.external_operators, graph, readiness.copied);
  check_no_cycles(graph.tasks, program.external_operators, graph.producers);
  check_outputs_have_sources(graph, compiled.output_indices, model_inputs, readiness.copied);
  graph.initial_host_buffers = copied_host_buffers(program.tensors, readiness.copied);
  graph.host_ready_tensors = std::move(readiness.host_ready);
  graph.constants = std::move(readiness.constants);

  // Both are needed by size_in_bytes, which the allocation loop below calls.
  graph.measures = compiled.measures;
  graph.tensor_metadata = compiled.tensor_infos;
  std::size_t allocated = 0;
  for (std::uint32_t tensor : allocated_buffer_tensors(graph.tasks, cpu_inputs, compiled.output_indices)) {
    // A tensor with copied bytes keeps them; it needs no second buffer.
    if (graph.initial_host_buffers.contains(tensor)) continue;
    graph.initial_host_buffers.emplace(tensor, HostBuffer::allocate(graph.size_in_bytes(tensor)));
    ++allocated;
  }
  HALCYTE_TRACE(DAG_OWNER, "{} copied, {} allocated of {} buffers", readiness.copied.size(), allocated,
                graph.tensor_metadata.size());

  RunSets sets = run_sets(graph.tasks, graph.producers, cpu_inputs, model_inputs, compiled.output_indices);
  graph.required_inputs = std::move(sets.required_inputs);
  graph.npu_input_tensors = std::move(sets.npu_input_tensors);
  graph.host_read_tensors = std::move(sets.host_read_tensors);
  graph.alias_inputs = std::move(sets.alias_inputs);
  // The text covers the whole graph, so it is put together only when it will be logged.
  if (tracing::enabled_for(tracing::Level::Trace, DAG_OWNER))
    HALCYTE_TRACE(DAG_OWNER, "{}\n", task_graph_details(graph));

  graph.model_id = model_id;
  graph.npu_config = device_config;
  graph.model_config = std::move(model_config);
  // From here on the program and the compiled models are emptied into the graph; a new step that
  // reads them belongs above, or must read the graph's own fields.
  graph.program_binary = std::move(program.program_binary);
  graph.dram_size = program.dram_size;
  graph.sram_size = program.sram_size;
  graph.cpu_operators = std::move(program.external_operators);
  graph.cpu = std::move(program.cpu);
  graph.model_inputs = std::move(compiled.input_indices);
  graph.model_outputs = std::move(compiled.output_indices);
  graph.input_offsets = std::move(compiled.input_offsets);
  graph.output_offsets = std::move(compiled.output_offsets);
  graph.input_names = std::move(compiled.input_names);
  graph.output_names = std::move(compiled.output_names);
  graph.number_of_models = compiled.num_models;
  // Must be set before the plan below, which looks up each mapped CPU task's kept inputs to avoid
  // counting those bytes twice.
  graph.cpu_kept_inputs = cpu_kept_inputs(graph);
  if (graph.cpu) {
    // Also reads the graph's task maps, tensor sizes and operator names, so these are in place by
    // now. It throws when even the best order holds more than the bound, which makes the
    // registration fail rather than a later run.
    CpuRunPlan plan = plan_cpu_run(graph, *graph.cpu, host_memory_bound());
    graph.cpu_run_reservation = plan.reservation;
    graph.cpu_run_order = std::move(plan.order);
  }

  // Last, because it compares sets filled at several points above.
  check_reports_reach_consumers(graph);
  return graph;
}

}  // namespace

TaskGraph build_task_graph(std::uint32_t model_id, const Config& device_config, CompiledModels compiled,
                           ExecutableProgram program, ModelConfig model_config) {
  // Whatever the executable makes fail is this registration's error, never
  // the driver's: a report of another kind would end the event loop.
  try {
    return build_unchecked(model_id, device_config, std::move(compiled), std::move(program), std::move(model_config));
  } catch (const DriverError&) {
    // This handler stands before the one for Error, its base; in the other order a DriverError
    // would be wrapped again and its own kind lost.
    throw;
  } catch (const Error& error) {
    // Takes the whole chain of messages, as the new error keeps text and not the error it came
    // from.
    throw DriverError::with_cause(DriverError::Kind::CompilerError, error_chain(error));
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is not an Error, so without its own handler a model too large for the host
    // would pass through as a foreign exception.
    throw DriverError::with_cause(DriverError::Kind::CompilerError,
                                  "the host memory for the model's buffers cannot be allocated");
  }
}

}  // namespace halcyte
