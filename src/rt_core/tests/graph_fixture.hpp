#pragma once
// Compiled models and executable programs made in code for the driver's
// tests: tensors are Int8 vectors, NPU tasks of the copy models copy each
// input to its output in the stand-in's program format, and CPU operators
// run through a small fake executor.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "rt_common/tests/fake_ir.hpp"
#include "rt_core/driver/driver.hpp"
#include "rt_core/graph/task_graph.hpp"
#include "sim/program_format.hpp"

namespace halcyte::testing {

struct GraphSpec {
  std::vector<std::vector<std::uint64_t>> inputs;   // per model
  std::vector<std::vector<std::uint64_t>> outputs;  // per model
  std::map<std::uint64_t, std::uint64_t> sizes;     // tensor -> bytes
  ExecutableProgram program;
};

inline CompiledModels compiled_models(const GraphSpec& spec) {
  std::vector<TensorId> inputs, outputs;
  std::vector<std::uint64_t> input_counts, output_counts;
  for (const auto& list : spec.inputs) {
    inputs.insert(inputs.end(), list.begin(), list.end());
    input_counts.push_back(list.size());
  }
  for (const auto& list : spec.outputs) {
    outputs.insert(outputs.end(), list.begin(), list.end());
    output_counts.push_back(list.size());
  }
  std::vector<ExecutableTensor> tensors;
  for (const auto& [index, size] : spec.sizes)
    tensors.push_back({index, ElementType(ElementKind::Int8), unlabeled({size})});
  std::vector<ModelSource> sources(spec.inputs.size());
  for (ModelSource& source : sources) source.data = std::make_shared<const std::vector<std::uint8_t>>();
  return frontend_compile_step(std::make_unique<FakeExecutable>(inputs, outputs, tensors), sources, spec.inputs.size(),
                               input_counts, output_counts, std::make_shared<FakeMeasures>());
}

// A tensor size that slices evenly and needs no packing on `config`.
inline std::uint64_t plain_tensor_size(const Config& config) {
  return std::lcm(std::uint64_t{config.num_slices} * config.size_dram_bulk, std::uint64_t{4096});
}

// `models` models, each copying its input (tensor 2m, offset 2m*size) to its
// output (tensor 2m+1) in NPU task (pe 0, slot m).
inline GraphSpec copy_models(const Config& config, std::uint64_t models = 1, std::uint64_t size = 0) {
  if (size == 0) size = plain_tensor_size(config);
  GraphSpec spec;
  std::vector<sim::Task> tasks;
  spec.program.num_slices = config.num_slices;
  spec.program.pe_executions.emplace_back();
  for (std::uint64_t m = 0; m < models; ++m) {
    std::uint64_t in = 2 * m, out = 2 * m + 1;
    spec.inputs.push_back({in});
    spec.outputs.push_back({out});
    spec.sizes[in] = size;
    spec.sizes[out] = size;
    spec.program.tensors.push_back({in, {}});
    spec.program.tensors.push_back({out, {}});
    spec.program.address_map[in] = in * size;
    spec.program.address_map[out] = out * size;
    auto slot = static_cast<std::uint8_t>(m);
    spec.program.pe_executions[0].push_back({{"Load", "Store"}, {in}, {out}});
    spec.program.npu_tasks[{0, m}] = DeviceTaskBody{0, slot, std::nullopt};
    tasks.push_back(
        {0, slot, std::nullopt, {sim::Step::copy(in * size, out * size, size), sim::Step::commit(out * size, size)}});
  }
  spec.program.dram_size = 2 * models * size;
  spec.program.program_binary = sim::encode_program(sim::Program{tasks});
  return spec;
}

// A tensor map over host bytes, per tensor index.
class FakeTensorMap final : public CpuTensorMap {
 public:
  explicit FakeTensorMap(std::vector<std::uint32_t> tensors) {
    for (std::uint32_t t : tensors) bytes[t] = {};
  }
  std::unique_ptr<CpuTensorMap> clone() const override { return std::make_unique<FakeTensorMap>(*this); }
  void set_tensor_buffer(std::uint32_t tensor, std::span<std::byte> data) override {
    auto found = bytes.find(tensor);
    if (found == bytes.end()) throw Error(fmt::format("Failed to get tensor({})", tensor));
    found->second = data;
  }
  std::map<std::uint32_t, std::span<std::byte>> bytes;
};

// What an operator of the fake holds while it runs: its own bytes, and each
// input's unless the run counts that input already. Once a request's
// buffers are lent, `in_run` (where given) stands for its own bytes: a
// request's sizes set them.
struct FakeHold {
  FakeHold(std::uint64_t own, std::map<std::uint32_t, std::uint64_t> inputs = {},
           std::optional<std::uint64_t> in_run = std::nullopt)
      : own(own), inputs(std::move(inputs)), in_run(in_run) {}
  std::uint64_t own = 0;
  std::map<std::uint32_t, std::uint64_t> inputs;
  std::optional<std::uint64_t> in_run;
};

// Each operator maps the map's inputs to its outputs; an empty function
// fails. Operator i holds held[i] while it runs (nothing unless given).
class FakeCpu final : public CpuExecutor {
 public:
  using Op = std::function<std::vector<CpuOutput>(FakeTensorMap&)>;
  explicit FakeCpu(std::vector<Op> ops, std::vector<std::uint64_t> held = {}) : ops_(std::move(ops)) {
    for (const std::uint64_t bytes : held) held_.emplace_back(bytes);
  }
  FakeCpu(std::vector<Op> ops, std::vector<FakeHold> held) : ops_(std::move(ops)), held_(std::move(held)) {}
  std::unique_ptr<CpuTensorMap> tensor_map(std::span<const std::uint32_t> tensors) const override {
    return std::make_unique<FakeTensorMap>(std::vector<std::uint32_t>(tensors.begin(), tensors.end()));
  }
  std::vector<CpuOutput> calculate(std::size_t op, CpuTensorMap& map) const override {
    if (!ops_.at(op)) throw Error("operator failed on purpose");
    return ops_.at(op)(static_cast<FakeTensorMap&>(map));
  }
  std::uint64_t held_bytes(std::size_t op, const CpuTensorMap& map,
                           std::span<const std::uint32_t> counted) const override {
    if (op >= held_.size()) return 0;
    const FakeHold& hold = held_[op];
    const auto& bytes = static_cast<const FakeTensorMap&>(map).bytes;
    const bool lent = std::any_of(bytes.begin(), bytes.end(), [](const auto& entry) { return !entry.second.empty(); });
    std::uint64_t held = lent && hold.in_run ? *hold.in_run : hold.own;
    for (const auto& [tensor, size] : hold.inputs)
      if (std::find(counted.begin(), counted.end(), tensor) == counted.end()) held += size;
    return held;
  }
  bool held_per_request(std::size_t op) const override { return op < held_.size() && held_[op].in_run.has_value(); }

 private:
  std::vector<Op> ops_;
  std::vector<FakeHold> held_;
};

// An operator that adds `delta` to every byte of `in` into a new buffer for `out`.
inline FakeCpu::Op add_bytes(std::uint32_t in, std::uint32_t out, int delta) {
  return [=](FakeTensorMap& map) {
    std::span<std::byte> src = map.bytes.at(in);
    HostBuffer result = HostBuffer::allocate(src.size());
    for (std::size_t i = 0; i < src.size(); ++i)
      result.data()[i] = static_cast<std::byte>(static_cast<int>(src[i]) + delta);
    std::vector<CpuOutput> outputs;
    outputs.push_back({out, std::move(result)});
    return outputs;
  };
}

// Input 0 → CPU operator `op` → output 1, both `size` bytes.
inline GraphSpec cpu_op_graph(FakeCpu::Op op, const Config& config, std::uint64_t size) {
  GraphSpec spec;
  spec.inputs = {{0}};
  spec.outputs = {{1}};
  spec.sizes = {{0, size}, {1, size}};
  ExecutableProgram& p = spec.program;
  p.num_slices = config.num_slices;
  p.external_operators = {{ProgramOperator::Kind::Other, "Op", {0}, {1}}};
  p.tensors = {{0, {}}, {1, {}}};
  p.address_map = {{0, 0}, {1, 4096}};
  p.dram_size = 8192;
  p.cpu = std::make_shared<FakeCpu>(std::vector<FakeCpu::Op>{std::move(op)});
  return spec;
}

// One operator of cpu_ops_graph: it reads `inputs` and writes `output`,
// which the executable declares of `size` bytes.
struct CpuOpSpec {
  std::vector<std::uint32_t> inputs;
  std::uint32_t output = 0;
  std::uint64_t size = 0;
};

// Input 0 of `size` bytes read by the CPU operators `ops` of `cpu`, in that
// order; the outputs no operator reads are the model's.
inline GraphSpec cpu_ops_graph(const Config& config, const std::vector<CpuOpSpec>& ops,
                               std::shared_ptr<const CpuExecutor> cpu, std::uint64_t size) {
  GraphSpec spec;
  spec.inputs = {{0}};
  spec.outputs = {{}};
  spec.sizes = {{0, size}};
  ExecutableProgram& p = spec.program;
  p.num_slices = config.num_slices;
  p.tensors = {{0, {}}};
  p.address_map = {{0, 0}};
  p.dram_size = 8192;
  for (const CpuOpSpec& op : ops) {
    p.external_operators.push_back(
        {ProgramOperator::Kind::Other, "Op", {op.inputs.begin(), op.inputs.end()}, {op.output}});
    p.tensors.push_back({op.output, {}});
    spec.sizes[op.output] = op.size;
  }
  for (const CpuOpSpec& op : ops) {
    const bool read = std::any_of(ops.begin(), ops.end(), [&](const CpuOpSpec& other) {
      return std::find(other.inputs.begin(), other.inputs.end(), op.output) != other.inputs.end();
    });
    if (!read) spec.outputs[0].push_back(op.output);
  }
  p.cpu = std::move(cpu);
  return spec;
}

inline std::vector<std::byte> pattern_bytes(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 31 + seed) & 0xFF);
  return bytes;
}

}  // namespace halcyte::testing
