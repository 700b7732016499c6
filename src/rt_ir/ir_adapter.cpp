/*
 * Carries an executable from its encoded bytes to the program the driver runs. The decoding
 * service wraps the decoded IR in an object that the compile API sees through an abstract
 * interface. Building the program casts that object back, checks the executable, and copies its
 * tensors, executions and operators into plain numbered records, with a CPU executor added last
 * when there are external operators. A stateless set of shape measures serves the compile API
 * beside the decoder and turns shape failures into errors. Installing the services in the driver
 * ties both halves together.
 */
#include "rt_ir/ir_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/dispatch/executor_options.hpp"
#include "npu_ir/decoder.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/wire.hpp"
#include "npu_utils/align.hpp"
#include "rt_ir/cpu_executor.hpp"
#include "rt_ir/executable_check.hpp"

namespace halcyte {

namespace {

// Tensor buffers are placed at multiples of this in a slot.
constexpr std::uint64_t SLOT_ALIGNMENT = 4096;

// Shapes come from the executable: a shape routine's stop on a size it cannot
// compute becomes the registration's error.
template <typename F>
auto measured(F&& measure) {
  try {
    return measure();
  } catch (const Panic& stop) {
    throw ExecutableError(fmt::format("invalid executable: a tensor cannot be measured: {}", stop.message()));
  }
}

// Sizes and strides go through measured() or checked_size_in_bytes(), so a Panic from those shape
// routines leaves here as an ExecutableError. Holds no state, so one instance can serve many
// callers.
class TensorShapeMeasures final : public ShapeMeasures {
 public:
  std::uint64_t ndim(const TensorShape& shape) const override { return shape.ndim(); }
  std::vector<std::uint64_t> logical_sizes(const TensorShape& shape) const override {
    const nd::Shape sizes = measured([&] { return shape.logical_sizes(); });
    return {sizes.begin(), sizes.end()};
  }
  std::vector<std::uint64_t> strides(const TensorShape& shape) const override {
    const nd::Shape strides = measured([&] { return shape.strides(); });
    return {strides.begin(), strides.end()};
  }
  std::uint64_t size_in_bytes(const TensorShape& shape, const ElementType& type) const override {
    return checked_size_in_bytes(shape, type, "a tensor");
  }
  std::uint64_t aligned_buffer_size(const TensorShape& shape, const ElementType& type) const override {
    // Rounding up adds as much as 4095, which would wrap for a size near the 64-bit maximum, hence
    // the test first. A tensor of 5000 B takes 8192 B, and one of exactly 4096 B stays at 4096 B.
    const std::uint64_t size = size_in_bytes(shape, type);
    if (size > std::numeric_limits<std::uint64_t>::max() - (SLOT_ALIGNMENT - 1))
      throw ExecutableError(fmt::format("invalid executable: a tensor of {} B cannot be aligned", size));
    return align_up(size, SLOT_ALIGNMENT);
  }
  std::optional<std::string> axis_label_text(const TensorShape& shape, std::uint64_t axis) const override {
    // Labels live in two places: the first group of kinds has axis tags, the default group an axis
    // size map. An axis past the end, a kind in the middle group or a missing map gives nullopt
    // and no error, so callers must be ready for an axis without text.
    switch (shape.kind()) {
      case ShapeKind::TaggedShape:
      case ShapeKind::StridedShape:
      case ShapeKind::ProjectionShape:
      case ShapeKind::BufferShape: {
        const std::vector<const AxisTag*> tags = shape.axis_tags();
        if (axis >= tags.size()) return std::nullopt;
        return std::string(tags[axis]->label_str());
      }
      case ShapeKind::UnlabeledShape:
      case ShapeKind::DynamicShape:
      case ShapeKind::BufferStridedShape: return std::nullopt;
      default: {
        // The labeled and lowered kinds and the wrapped scalar: the label at
        // that position of the axis order.
        const AxisSizeMap* map = shape.size_map();
        if (!map || axis >= map->len()) return std::nullopt;
        return std::string(map->entries()[axis].label.short_name());
      }
    }
  }
};

// Keeps the order and any repeats of the list.
std::vector<TensorId> numbers(const std::vector<TensorIndex>& indices) {
  std::vector<TensorId> out;
  out.reserve(indices.size());
  for (TensorIndex index : indices) out.push_back(index.inner);
  return out;
}

// Owns the decoded IR. make_program() gets back to it by a dynamic_cast and executable(), whose
// reference lasts as long as this object.
class CompiledIrExecutable final : public CompiledExecutable {
 public:
  explicit CompiledIrExecutable(Executable executable) : executable_(std::move(executable)) {}
  std::vector<TensorId> graph_inputs() const override { return numbers(executable_.low_level_ir.inputs); }
  std::vector<TensorId> graph_outputs() const override { return numbers(executable_.low_level_ir.outputs); }
  // Each tensor's size is computable, so measuring them later cannot stop.
  std::vector<ExecutableTensor> graph_tensors() const override {
    std::vector<ExecutableTensor> tensors;
    for (const auto& [index, tensor] : executable_.low_level_ir.tensors) {
      (void)checked_size_in_bytes(tensor.shape, tensor.element_type, fmt::format("tensor {}", index.inner));
      tensors.push_back({index.inner, tensor.element_type, tensor.shape});
    }
    return tensors;
  }
  const Executable& executable() const { return executable_; }

 private:
  Executable executable_;
};

// The tensors an instruction names, in operand order.
void instruction_tensors(const lir::Instruction& instruction, std::vector<TensorIndex>& out) {
  // Appends to `out` without clearing it, so a caller can gather a whole execution over successive
  // calls. Other kinds of instruction add nothing.
  if (const auto* load = instruction.get_if<lir::Instruction::Load>()) {
    out.push_back(load->source);
  } else if (const auto* store = instruction.get_if<lir::Instruction::Store>()) {
    out.push_back(store->input);
    out.push_back(store->output);
  } else if (const auto* op = instruction.get_if<lir::Instruction::Operator>()) {
    for (TensorIndex t : op->inner.option.inputs()) out.push_back(t);
    for (TensorIndex t : op->inner.option.outputs()) out.push_back(t);
  }
}

// The set's members in the order the execution first names them.
std::vector<std::uint64_t> by_first_appearance(const Execution& execution,
                                               const std::unordered_set<TensorIndex, IrIndexHash>& set) {
  // A hash set has no order to rely on, so the result takes its order from the instructions. If
  // they name 7, 3, 7, 5 and the set is {3, 5, 7, 8, 9}, the result is 7, 3, 5, 8, 9.
  std::vector<TensorIndex> named;
  for (const lir::Instruction& instruction : execution.instructions) instruction_tensors(instruction, named);
  std::vector<std::uint64_t> out;
  std::unordered_set<TensorIndex, IrIndexHash> seen;
  // `seen` takes only members of the set, and its insert fails on a repeat, so each one is put out
  // once.
  for (TensorIndex t : named)
    if (set.contains(t) && seen.insert(t).second) out.push_back(t.inner);
  // Members that no instruction names are still returned, after the others and sorted by number to
  // keep the result the same from run to run.
  std::vector<std::uint64_t> rest;
  for (TensorIndex t : set)
    if (!seen.contains(t)) rest.push_back(t.inner);
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// What an execution reads of DRAM: its loads' and gathers' sources.
std::vector<TensorIndex> loaded_tensors(const Execution& execution) {
  // May hold repeats, which do no harm as the caller inserts them into a set. A gather counts
  // twice, for its data and for its indices.
  std::vector<TensorIndex> out;
  for (const lir::Instruction& instruction : execution.instructions) {
    if (const auto* load = instruction.get_if<lir::Instruction::Load>()) {
      out.push_back(load->source);
    } else if (const auto* op = instruction.get_if<lir::Instruction::Operator>()) {
      if (const auto* gather = op->inner.option.get_if<OperatorOption::TensorDmaGather>()) {
        out.push_back(gather->input);
        out.push_back(gather->indices);
      }
    }
  }
  return out;
}

ProgramProfilePoint profile_point_of(const ExecutionMark& mark) {
  // The target's variant index is stored as a byte to tell the kinds apart, so reordering the
  // variant's alternatives would change the program's profile points. The two zeros stay for
  // whatever a target does not carry: an instruction at position 5 gives value 5 and data 0, while
  // Target3 fills data and leaves value at 0.
  ProgramProfilePoint point{mark.pe.inner, mark.execution.inner, static_cast<std::uint8_t>(mark.target.value.index()),
                            0, 0};
  if (const auto* instruction = mark.target.get_if<MarkTarget::Instruction>()) {
    point.value = instruction->position;
  } else if (const auto* t1 = mark.target.get_if<MarkTarget::Target1>()) {
    point.value = t1->value;
    point.data = t1->flag;
  } else if (const auto* t2 = mark.target.get_if<MarkTarget::Target2>()) {
    point.value = t2->value;
    point.data = t2->flag;
  } else if (const auto* t3 = mark.target.get_if<MarkTarget::Target3>()) {
    point.data = t3->value;
  }
  return point;
}

}  // namespace

std::shared_ptr<const ShapeMeasures> tensor_shape_measures() { return std::make_shared<TensorShapeMeasures>(); }

IrServices executable_ir_services() {
  return {[](std::span<const std::uint8_t> bytes) -> std::unique_ptr<CompiledExecutable> {
            try {
              return std::make_unique<CompiledIrExecutable>(expect_executable(decode_ir(bytes)));
            } catch (const DecodeError& error) {
              // The encoding's own text says what was wrong, not where.
              if (error.whereabouts().empty()) throw;
              // The DecodeError stays nested under the new Error, so the chain gives both the
              // place and the cause.
              std::throw_with_nested(Error(fmt::format("its payload does not decode {}", error.whereabouts())));
            }
          },
          tensor_shape_measures()};
}

namespace {

// Overrides a default only where the configuration sets a value.
CpuExecutorOptions cpu_executor_options(const RuntimeConfig& config) {
  CpuExecutorOptions options;
  if (config.embedded_run_time_base) options.embedded_run_time_base = *config.embedded_run_time_base;
  return options;
}

ExecutableProgram make_program(CompiledModels& compiled, const CpuExecutorOptions& options) {
  // The cast gives null for an executable of another class and also for a null pointer, so both
  // end in the same Error.
  const auto* ir = dynamic_cast<const CompiledIrExecutable*>(compiled.executable.get());
  if (ir == nullptr) throw Error("the compiled executable was not decoded from the IR");
  const Executable& executable = ir->executable();
  // Comes before anything is copied, with the default host memory bound, so a refused executable
  // leaves no partly built program. The loops below index and measure nothing again on their own
  // account.
  check_executable(executable);
  const ProgramDescription& description = executable.description;
  const LowLevelIr& lir = executable.low_level_ir;

  ExecutableProgram program;
  program.program_binary = executable.program_binary;
  program.num_slices = description.config.num_slices;
  for (const auto& [key, body] : description.npu_tasks)
    program.npu_tasks[{key.first.inner, key.second.inner}] =
        DeviceTaskBody{body.pe_id, body.task_info_index, body.entry};
  for (const ExecutionMark& mark : description.execution_marks)
    program.profile_points.push_back(profile_point_of(mark));
  program.dram_size = description.dram_size;
  for (const auto& [index, tensor] : lir.tensors) {
    // A tensor without data still gets its entry, with empty bytes. Data is copied, so these
    // entries do not point into the executable.
    ProgramTensor out{index.inner, {}};
    if (tensor.buffer.size() > 0) {
      std::span<const std::byte> bytes = tensor.buffer.as_bytes();
      out.data.assign(bytes.begin(), bytes.end());
    }
    program.tensors.push_back(std::move(out));
  }
  for (TensorIndex index : lir.static_tensors) program.static_tensors.push_back(index.inner);
  for (const auto& [index, offset] : lir.address_map) program.address_map[index.inner] = offset;
  // An execution's listed inputs leave out the tensors that hold data, as
  // constants already in DRAM. One that a task writes is no constant: the
  // execution waits for it like any other input.
  std::unordered_set<TensorIndex, IrIndexHash> written;
  // Must be complete before the executions are translated, because an execution can load a tensor
  // that a later one, or one on another PE, writes. Outputs of aliases count as written too.
  for (const Operator& op : lir.external_operators)
    for (TensorIndex t : op.option.outputs()) written.insert(t);
  for (std::size_t pe = 0; pe < lir.pe_executions.size(); ++pe)
    for (std::size_t e = 0; e < lir.pe_executions[pe].executions.size(); ++e)
      for (TensorIndex t : execution_outputs(lir, PeIndex{pe}, ExecutionIndex{e})) written.insert(t);
  for (std::size_t pe = 0; pe < lir.pe_executions.size(); ++pe) {
    std::vector<ProgramExecution>& executions = program.pe_executions.emplace_back();
    for (std::size_t e = 0; e < lir.pe_executions[pe].executions.size(); ++e) {
      const Execution& execution = lir.pe_executions[pe].executions[e];
      ProgramExecution out;
      for (const lir::Instruction& instruction : execution.instructions)
        out.instruction_kinds.emplace_back(instruction.kind_name());
      std::unordered_set<TensorIndex, IrIndexHash> inputs = execution_inputs(lir, PeIndex{pe}, ExecutionIndex{e});
      const auto outputs = execution_outputs(lir, PeIndex{pe}, ExecutionIndex{e});
      // Say tensor 4 holds data and a CPU operator writes it: execution_inputs() leaves it out,
      // and this puts it back for an execution that loads it, which would otherwise not wait for
      // the operator. A tensor the execution itself writes is not added, as it would then wait for
      // its own result.
      for (TensorIndex t : loaded_tensors(execution))
        if (written.contains(t) && !outputs.contains(t)) inputs.insert(t);
      // Ordered after the additions above, so an added tensor takes its place by first use and not
      // at the end.
      out.inputs = by_first_appearance(execution, inputs);
      out.outputs = by_first_appearance(execution, outputs);
      executions.push_back(std::move(out));
    }
  }
  // Kept in the IR's order, so a position here is the same operator number that the CPU executor,
  // made from the same list, uses. An option is tested for alias first, then for coalesce.
  for (const Operator& op : lir.external_operators) {
    ProgramOperator out;
    out.kind = op.option.is_alias()      ? ProgramOperator::Kind::Alias
               : op.option.is_coalesce() ? ProgramOperator::Kind::Coalesce
                                         : ProgramOperator::Kind::Other;
    out.name = std::string(op.option.name());
    out.inputs = numbers(op.option.inputs());
    out.outputs = numbers(op.option.outputs());
    program.external_operators.push_back(std::move(out));
  }
  // Without external operators `cpu` is left as it was constructed. Otherwise each operator is
  // prepared during this call, so one that cannot be prepared makes the whole program fail here
  // and not at its first task.
  if (!lir.external_operators.empty()) program.cpu = make_cpu_executor(lir.external_operators, lir.tensors, options);
  return program;
}

}  // namespace

ExecutableProgram executable_program(CompiledModels& compiled) { return make_program(compiled, CpuExecutorOptions{}); }

ExecutableProgram executable_program(CompiledModels& compiled, const RuntimeConfig& config) {
  return make_program(compiled, cpu_executor_options(config));
}

void use_executable_ir(DriverServices& services) {
  // The services are created once and captured by value, so every compile through this function
  // shares one decoder and one set of shape measures. Both assignments replace whatever the
  // driver's services held before.
  services.compile = [ir = executable_ir_services()](const CompileSettings& settings,
                                                     std::span<const ModelSource> models) {
    return compile_model(settings, models, ir);
  };
  // Takes the configuration at call time, so the CPU operators follow the one passed with each
  // request for a program.
  services.program_of = [](CompiledModels& compiled, const RuntimeConfig& config) {
    return executable_program(compiled, config);
  };
}

}  // namespace halcyte
