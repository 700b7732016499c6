#include "tests/common/compiler_like.hpp"

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/error.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"

namespace halcyte::testing {
namespace {

using OO = OperatorOption;

constexpr std::uint64_t SLOT_ALIGNMENT = sim::STAND_IN_SLOT_ALIGNMENT;

// Rounds up to a whole number of alignment units: at 4096, 240 bytes take 4096, 4097 take 8192,
// and 0 stays 0.
std::uint64_t aligned(std::uint64_t size) { return (size + SLOT_ALIGNMENT - 1) / SLOT_ALIGNMENT * SLOT_ALIGNMENT; }

ExecutionMark mark(std::uint64_t execution, MarkKind kind, MarkTarget target) {
  return ExecutionMark{PeIndex{0}, ExecutionIndex{execution}, kind, std::move(target)};
}

}  // namespace

ExecutableBuilder::ExecutableBuilder(const Config& config) { executable_.description.config = config; }

// The index is the number of tensors so far, so indices run 0, 1, 2 in call order and stay unique
// as long as nothing is removed.
TensorIndex ExecutableBuilder::add(std::string name, Tensor tensor) {
  const TensorIndex index{lir().tensors.size()};
  tensor.name = std::move(name);
  lir().tensors.inner.emplace(index, std::move(tensor));
  return index;
}

// The size is taken before the tensor is moved away. Advancing by the rounded size keeps each
// offset aligned: after a 240-byte tensor at 0 the next one starts at 4096.
TensorIndex ExecutableBuilder::dram_tensor(std::string name, Tensor tensor) {
  const std::uint64_t size = tensor.size_in_bytes();
  const TensorIndex index = add(std::move(name), std::move(tensor));
  lir().address_map[index] = next_offset_;
  next_offset_ += aligned(size);
  return index;
}

TensorIndex ExecutableBuilder::host_tensor(std::string name, Tensor tensor) {
  return add(std::move(name), std::move(tensor));
}

void ExecutableBuilder::cpu_operator(std::string name, OperatorOption option) {
  lir().external_operators.push_back(Operator{std::move(name), std::move(option)});
}

// As the stand-in compiler writes its tasks: a mark at the task's begin, one
// per program step at the instruction it stands for, and one at its end, in
// the order the stand-in HAL records them.
void ExecutableBuilder::npu_copy_task(const std::vector<std::pair<TensorIndex, TensorIndex>>& copies) {
  if (lir().pe_executions.empty()) lir().pe_executions.emplace_back();
  std::vector<Execution>& executions = lir().pe_executions.front().executions;
  // One number serves as execution index, task slot and the execution named in the marks. The slot
  // is 8 bits wide, so tasks 0 to 255 fit and the next one throws.
  const std::uint64_t m = executions.size();
  if (m > 0xff) throw Error("more NPU tasks than task slots");
  Execution execution;
  sim::Task task{0, static_cast<std::uint8_t>(m), std::nullopt, {}};
  std::vector<ExecutionMark> marks = {mark(m, MarkKind::Kind4, MarkTarget::Target4{})};
  const auto offset_and_size = [&](TensorIndex tensor) {
    const auto offset = lir().address_map.find(tensor);
    if (offset == lir().address_map.end())
      throw Error(fmt::format("tensor {} of an NPU task has no DRAM address", tensor.inner));
    return std::pair{offset->second, lir().tensors.inner.at(tensor).size_in_bytes()};
  };
  // All loads come before the first store. Two copies thus give loads 0 and 1, store 2, barrier 3,
  // store 4 and barrier 5, and the step marks point at the last four.
  for (const auto& [source, destination] : copies)
    execution.instructions.push_back(lir::Instruction::Load{source, source});
  for (const auto& [source, destination] : copies) {
    const auto [from, from_size] = offset_and_size(source);
    const auto [to, to_size] = offset_and_size(destination);
    const std::uint64_t store = execution.instructions.size();
    // A longer source is cut to the destination's size. A 16-byte source for a 40-byte destination
    // gives a copy of 16, a fill of 24 from byte 16 on and a commit of 40; an empty source gives
    // no copy step, and equal sizes give no fill.
    const std::uint64_t copied = std::min(from_size, to_size);
    if (copied > 0) {
      task.steps.push_back(sim::Step::copy(from, to, copied));
      marks.push_back(mark(m, MarkKind::Kind0, MarkTarget::Instruction{store}));
    }
    execution.instructions.push_back(lir::Instruction::Store{source, destination, {}});
    if (copied < to_size) {
      task.steps.push_back(sim::Step::fill(to + copied, to_size - copied, 0));
      marks.push_back(mark(m, MarkKind::Kind0, MarkTarget::Instruction{store}));
    }
    // The commit covers copied and filled bytes alike, so it follows both. Its mark takes the
    // index of the barrier pushed just below.
    task.steps.push_back(sim::Step::commit(to, to_size));
    marks.push_back(mark(m, MarkKind::Kind0, MarkTarget::Instruction{execution.instructions.size()}));
    execution.instructions.push_back(lir::Instruction::Barrier{});
  }
  marks.push_back(mark(m, MarkKind::Kind5, MarkTarget::Target5{}));
  ProgramDescription& description = executable_.description;
  // Reads the task's ids and entry, so it has to come before the task is moved into the program.
  description.npu_tasks[{PeIndex{0}, ExecutionIndex{m}}] = NpuTaskBody{task.pe_id, task.task_info_index, task.entry};
  description.execution_marks.insert(description.execution_marks.end(), marks.begin(), marks.end());
  executions.push_back(std::move(execution));
  program_.tasks.push_back(std::move(task));
}

// Offsets start at 0, so next_offset_ is the end of the placed tensors. A host output has no
// address but can still raise the size: with nothing placed, 16 bytes make it one alignment unit.
// An output index that was never added throws from at().
Executable ExecutableBuilder::build() && {
  std::uint64_t dram = next_offset_;
  for (TensorIndex output : lir().outputs)
    dram = std::max(dram, aligned(lir().tensors.inner.at(output).size_in_bytes()));
  executable_.description.dram_size = dram;
  executable_.program_binary = sim::encode_program(program_);
  return std::move(executable_);
}

// Finds the graph's ends from the operator list, whose order matters: an input counts as the
// graph's unless it has data or an earlier operator wrote it. With Add(0, 1) -> 2, then Exp(2) ->
// 3, and no data, the inputs are 0 and 1 and the output is 3.
Executable cpu_operators_executable(const Config& config, TensorMap tensors, std::vector<OperatorOption> ops) {
  Executable executable;
  executable.description.config = config;
  LowLevelIr& lir = executable.low_level_ir;
  const auto listed = [](const std::vector<TensorIndex>& list, TensorIndex tensor) {
    return std::find(list.begin(), list.end(), tensor) != list.end();
  };
  std::vector<TensorIndex> written;
  for (const OperatorOption& op : ops) {
    for (TensorIndex input : op.inputs()) {
      const auto tensor = tensors.inner.find(input);
      if (tensor != tensors.inner.end() && !tensor->second.has_buffer() && !listed(written, input) &&
          !listed(lir.inputs, input))
        lir.inputs.push_back(input);
    }
    // Recorded after the operator's own inputs were checked, so an operator that overwrites a
    // dataless input in place still has it counted as a graph input.
    for (TensorIndex output : op.outputs()) written.push_back(output);
  }
  for (std::size_t k = 0; k < ops.size(); ++k)
    for (TensorIndex output : ops[k].outputs()) {
      bool read_later = false;
      // Starts at the next operator, so a tensor its own writer reads in place can still be a
      // graph output.
      for (std::size_t later = k + 1; later < ops.size(); ++later) read_later |= listed(ops[later].inputs(), output);
      if (!read_later && !listed(lir.outputs, output)) lir.outputs.push_back(output);
    }
  std::uint64_t dram = 0;
  for (TensorIndex output : lir.outputs) {
    const auto tensor = tensors.inner.find(output);
    if (tensor != tensors.inner.end()) dram = std::max(dram, aligned(tensor->second.size_in_bytes()));
  }
  executable.description.dram_size = dram;
  lir.tensors = std::move(tensors);
  for (OperatorOption& op : ops) {
    std::string name = fmt::format("host/{}", op.name());
    lir.external_operators.push_back(Operator{std::move(name), std::move(op)});
  }
  executable.program_binary = sim::encode_program({});
  return executable;
}

void write_executable(const std::string& path, const Executable& executable) {
  // Encoded before the file is opened, so an encoder that throws leaves an existing file as it
  // was.
  const std::vector<std::uint8_t> bytes = sim::encode_executable_container(executable);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw Error(fmt::format("cannot write {}", path));
}

Executable labelled_copy_executable(const Config& config) {
  ExecutableBuilder b(config);
  const TensorShape nchw(LabeledShape::nchw(1, 3, 4, 5));
  const TensorShape nhwc(LabeledShape::nhwc(1, 2, 2, 8));
  const ElementType i8 = ElementType::new_i8(-3, 0.5);
  const TensorIndex x = b.dram_tensor("x", Tensor(nchw, ElementKind::Float32));
  const TensorIndex z = b.dram_tensor("z", Tensor(nhwc, i8));
  const TensorIndex y = b.dram_tensor("y", Tensor(nchw, ElementKind::Float32));
  const TensorIndex w = b.dram_tensor("w", Tensor(nhwc, i8));
  b.graph_input(x);
  b.graph_input(z);
  b.graph_output(y);
  b.graph_output(w);
  b.npu_copy_task({{x, y}, {z, w}});
  return std::move(b).build();
}

Executable lowered_round_trip_executable(const Config& config) {
  ExecutableBuilder b(config);
  const TensorShape labelled(LabeledShape::nchw(1, ROUND_TRIP_C, ROUND_TRIP_H, ROUND_TRIP_W));
  // Every slice holds an (H / Ho) x (C / Co) block of rows, aligned to the MAC width.
  const std::uint64_t ho = 8;
  // The divisions must come out even for the lowered shape to hold the whole tensor: with 64
  // slices co is 8, and each slice gets 2 rows of H, 2 channels and 5 columns. Fewer than 8 slices
  // would make co 0 and the division by it below invalid.
  const std::uint64_t co = config.num_slices / ho;
  const TensorShape lowered(
      LoweredActivationShape::new_hcw(1, ho, co, ROUND_TRIP_H / ho, ROUND_TRIP_C / co, ROUND_TRIP_W));
  const TensorIndex x = b.host_tensor("x", Tensor(labelled, ElementKind::Float32));
  const TensorIndex to_npu = b.dram_tensor("x_lowered", Tensor(lowered, ElementKind::Float32));
  const TensorIndex from_npu = b.dram_tensor("y_lowered", Tensor(lowered, ElementKind::Float32));
  const TensorIndex y = b.host_tensor("y", Tensor(labelled, ElementKind::Float32));
  b.graph_input(x);
  b.graph_output(y);
  b.cpu_operator("host/lower", OO::Lower{x, to_npu, {}});
  b.npu_copy_task({{to_npu, from_npu}});
  b.cpu_operator("host/unlower", OO::Unlower{from_npu, y, {}});
  return std::move(b).build();
}

// Dequantize is added before the NPU task that writes its input: the shared tensors tell what
// depends on what, not the order in which operators and tasks are added. Between the two copy
// calls the order does count, as it numbers the NPU tasks 0 and 1.
Executable host_kinds_between_npu_tasks_executable(const Config& config) {
  ExecutableBuilder b(config);
  const TensorShape nchw(LabeledShape::nchw(1, BETWEEN_C, BETWEEN_H, BETWEEN_W));
  const TensorShape nhwc(LabeledShape::nhwc(1, BETWEEN_H, BETWEEN_W, BETWEEN_C));
  // With this scale and zero point a softmax value p becomes 256p - 128 before rounding: 0 gives
  // -128, 0.5 gives 0 and 0.99 about 125.
  const ElementType i8 = ElementType::new_i8(BETWEEN_ZERO_POINT, BETWEEN_SCALE);
  const TensorIndex x = b.dram_tensor("x", Tensor(nchw, ElementKind::Float32));
  const TensorIndex copied = b.dram_tensor("x_copied", Tensor(nchw, ElementKind::Float32));
  const TensorIndex transposed = b.host_tensor("transposed", Tensor(nhwc, ElementKind::Float32));
  const TensorIndex softmax = b.host_tensor("softmax", Tensor(nhwc, ElementKind::Float32));
  const TensorIndex quantized = b.dram_tensor("quantized", Tensor(nhwc, i8));
  const TensorIndex requantized = b.dram_tensor("quantized_copied", Tensor(nhwc, i8));
  const TensorIndex y = b.host_tensor("y", Tensor(nhwc, ElementKind::Float32));
  b.graph_input(x);
  b.graph_output(y);
  b.cpu_operator("host/transpose", OO::Transpose{copied, transposed});
  b.cpu_operator("host/softmax", OO::Softmax{transposed, softmax, 1.0F, 3});
  b.cpu_operator("host/quantize", OO::Quantize{softmax, quantized});
  b.cpu_operator("host/dequantize", OO::Dequantize{requantized, y});
  b.npu_copy_task({{x, copied}});
  b.npu_copy_task({{quantized, requantized}});
  return std::move(b).build();
}

Executable noop_into_npu_copy_executable(const Config& config, std::uint64_t x_floats, std::uint64_t t_floats,
                                         float t_fill) {
  ExecutableBuilder b(config);
  const auto floats = [](std::uint64_t n) { return TensorShape(LabeledShape::nchw(1, n, 1, 1)); };
  const TensorIndex x = b.host_tensor("x", Tensor(floats(x_floats), ElementKind::Float32));
  // t has data of its own and is also what the Noop writes, so a t_fill that turns up in y can
  // tell a copy made without the Noop's result.
  const TensorIndex t = b.dram_tensor("t", Tensor::with_buffer(floats(t_floats), ElementKind::Float32,
                                                               Buffer::from_vec(std::vector<float>(t_floats, t_fill))));
  const TensorIndex y = b.dram_tensor("y", Tensor(floats(t_floats), ElementKind::Float32));
  b.graph_input(x);
  b.graph_output(y);
  b.cpu_operator("host/noop", OO::Noop{x, t});
  b.npu_copy_task({{t, y}});
  return std::move(b).build();
}

// The two halves share no tensor, so no data makes one wait for the other. x2 takes 64 bytes and
// y2 only 32.
Executable failing_beside_npu_copy_executable(const Config& config) {
  ExecutableBuilder b(config);
  const auto floats = [](std::uint64_t n) {
    return Tensor(TensorShape(LabeledShape::nchw(1, n, 1, 1)), ElementKind::Float32);
  };
  const TensorIndex x1 = b.dram_tensor("x1", floats(8));
  const TensorIndex y1 = b.dram_tensor("y1", floats(8));
  const TensorIndex x2 = b.host_tensor("x2", floats(16));
  const TensorIndex y2 = b.host_tensor("y2", floats(8));
  b.graph_input(x1);
  b.graph_input(x2);
  b.graph_output(y1);
  b.graph_output(y2);
  b.cpu_operator("host/noop", OO::Noop{x2, y2});
  b.npu_copy_task({{x1, y1}});
  return std::move(b).build();
}

namespace {

// With a fill the tensor carries data and serves as a constant; without one, a graph input or a
// task has to supply the four values.
Tensor host_floats(std::optional<float> fill) {
  const TensorShape shape(UnlabeledShape{nd::Shape{4}});
  if (!fill) return Tensor(shape, ElementKind::Float32);
  return Tensor::with_buffer(shape, ElementKind::Float32, Buffer::from_vec(std::vector<float>(4, *fill)));
}

}  // namespace

Executable add_in_place_on_constant_executable(const Config& config, float c, float d) {
  TensorMap tensors;
  tensors.inner.emplace(TensorIndex{0}, host_floats(c));
  tensors.inner.emplace(TensorIndex{1}, host_floats(d));
  return cpu_operators_executable(config, std::move(tensors),
                                  {OO::Add{TensorIndex{0}, TensorIndex{1}, TensorIndex{0}}});
}

Executable constant_output_executable(const Config& config, float c) {
  ExecutableBuilder b(config);
  const TensorIndex x = b.host_tensor("x", host_floats(std::nullopt));
  const TensorIndex constant = b.host_tensor("c", host_floats(c));
  const TensorIndex y = b.host_tensor("y", host_floats(std::nullopt));
  b.graph_input(x);
  b.graph_output(y);
  b.graph_output(constant);
  b.cpu_operator("host/add", OO::Add{x, constant, y});
  return std::move(b).build();
}

Executable untouched_constant_output_executable(const Config& config, float d, float k, bool npu_only) {
  ExecutableBuilder b(config);
  const TensorShape four(LabeledShape::nchw(1, 4, 1, 1));
  TensorIndex x, y;
  if (npu_only) {
    x = b.dram_tensor("x", Tensor(four, ElementKind::Float32));
    y = b.dram_tensor("y", Tensor(four, ElementKind::Float32));
  } else {
    x = b.host_tensor("x", host_floats(std::nullopt));
    y = b.host_tensor("y", host_floats(std::nullopt));
  }
  // k gets index 2 in both variants, because the constant d is added after it and only where the
  // Add needs it; with npu_only the value d has no effect.
  const TensorIndex untouched = b.host_tensor("k", host_floats(k));
  b.graph_input(x);
  b.graph_output(y);
  b.graph_output(untouched);
  if (npu_only) {
    b.npu_copy_task({{x, y}});
  } else {
    const TensorIndex constant = b.host_tensor("d", host_floats(d));
    b.cpu_operator("host/add", OO::Add{x, constant, y});
  }
  return std::move(b).build();
}

// The Add needs b, which the Noop writes, and the Noop needs a, which the Add writes. Neither has
// data, so there is no value to start from.
Executable cpu_task_cycle_executable(const Config& config) {
  ExecutableBuilder b(config);
  const TensorIndex x = b.host_tensor("x", host_floats(std::nullopt));
  const TensorIndex a = b.host_tensor("a", host_floats(std::nullopt));
  const TensorIndex t = b.host_tensor("b", host_floats(std::nullopt));
  b.graph_input(x);
  b.graph_output(a);
  b.cpu_operator("host/add", OO::Add{x, t, a});
  b.cpu_operator("host/noop", OO::Noop{a, t});
  return std::move(b).build();
}

Executable npu_input_rewritten_executable(const Config& config, float s, bool loaded) {
  ExecutableBuilder b(config);
  const TensorShape four(LabeledShape::nchw(1, 4, 1, 1));
  const TensorIndex x = b.host_tensor("x", Tensor(four, ElementKind::Float32));
  // The data gives s a value before a task has run, which is what starts the loop from s to t and
  // back. With s at 2, t is 2, and an x of 1 gives a y of 3.
  const TensorIndex input =
      b.dram_tensor("s", Tensor::with_buffer(four, ElementKind::Float32, Buffer::from_vec(std::vector<float>(4, s))));
  const TensorIndex t = b.dram_tensor("t", Tensor(four, ElementKind::Float32));
  const TensorIndex y = b.host_tensor("y", Tensor(four, ElementKind::Float32));
  if (loaded) b.static_tensor(input);
  b.graph_input(x);
  b.graph_output(y);
  b.npu_copy_task({{input, t}});
  b.cpu_operator("host/noop", OO::Noop{t, input});
  b.cpu_operator("host/add", OO::Add{x, t, y});
  return std::move(b).build();
}

}  // namespace halcyte::testing
