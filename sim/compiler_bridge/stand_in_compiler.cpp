#include "sim/compiler_bridge/stand_in_compiler.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "npu_ir/container.hpp"
#include "npu_ir/decoder.hpp"
#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/tflite/loader.hpp"
#include "npu_ir/tflite/schema.hpp"
#include "npu_ir_common/shape_plain.hpp"
#include "sim/program_format.hpp"

namespace halcyte::sim {
namespace {

constexpr std::uint64_t MAX_TENSOR_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t MAX_NDIM = 8;
constexpr std::size_t MAX_MODELS = std::size_t{std::numeric_limits<std::uint8_t>::max()} + 1;

ElementKind onnx_element(std::int32_t code) {
  switch (static_cast<DataType>(code)) {
    case DataType::Uint8:
    case DataType::Bool: return ElementKind::Uint8;
    case DataType::Int8: return ElementKind::Int8;
    case DataType::Int16: return ElementKind::Int16;
    case DataType::Float16: return ElementKind::Float16;
    case DataType::Bfloat16: return ElementKind::Bfloat16;
    case DataType::Int32: return ElementKind::Int32;
    case DataType::Int64: return ElementKind::RawInt64;
    case DataType::Double: return ElementKind::Float64;
    default: return ElementKind::Float32;
  }
}

void check_ndim(const StandInTensorSpec& t) {
  if (t.sizes.size() > MAX_NDIM)
    throw StandInRefusal(CompilationError::InvalidModel,
                         fmt::format("tensor {:?} has {} axes, more than {}", t.name, t.sizes.size(), MAX_NDIM));
}

StandInTensorSpec onnx_tensor(const ValueInfoProto& info) {
  StandInTensorSpec t{info.name, ElementKind::Float32, {}};
  if (info.type && info.type->value && info.type->value->index() == TypeProto::TENSOR_TYPE) {
    const TypeProto::Tensor& tensor = std::get<TypeProto::TENSOR_TYPE>(*info.type->value);
    t.kind = onnx_element(tensor.elem_type);
    if (tensor.shape) {
      for (const auto& dim : tensor.shape->dim) {
        std::uint64_t size = 1;  // a named or unknown size counts as 1
        if (dim.value && dim.value->index() == TensorShapeProto::Dimension::DIM_VALUE) {
          std::int64_t v = std::get<TensorShapeProto::Dimension::DIM_VALUE>(*dim.value);
          size = v > 0 ? static_cast<std::uint64_t>(v) : 1;
        }
        t.sizes.push_back(size);
      }
    }
  }
  check_ndim(t);
  return t;
}

StandInModel onnx_model(std::span<const std::uint8_t> bytes) {
  ModelProto model;
  try {
    model = ModelProto::decode(bytes);
  } catch (const Error& error) {
    throw StandInRefusal(CompilationError::InvalidModel, fmt::format("the ONNX model does not decode: {}", error.what()));
  }
  if (!model.graph) throw StandInRefusal(CompilationError::InvalidModel, "the ONNX model has no graph");
  // Only the standard operator set is known here; a custom operator is what
  // a user meets as a compile error.
  for (const NodeProto& node : model.graph->node)
    if (!node.domain->empty() && node.domain != "ai.onnx")
      throw StandInRefusal(CompilationError::CompilationError,
                           fmt::format("operator {} of domain {} is not supported", *node.op_type, *node.domain));
  std::unordered_set<std::string> initializers;
  for (const TensorProto& t : model.graph->initializer) initializers.insert(t.name);
  StandInModel out;
  for (const ValueInfoProto& input : model.graph->input)
    if (!initializers.contains(input.name)) out.inputs.push_back(onnx_tensor(input));
  for (const ValueInfoProto& output : model.graph->output) out.outputs.push_back(onnx_tensor(output));
  return out;
}

TfliteModel load_tflite(std::span<const std::uint8_t> bytes) {
  try {
    return load_tflite_model(bytes);
  } catch (const TfliteLoadError& error) {
    throw StandInRefusal(CompilationError::TfliteToDfg, fmt::format("the TFLite model does not load: {}", error.what()));
  }
}

StandInModel tflite_model(std::span<const std::uint8_t> bytes) {
  const TfliteModel model = load_tflite(bytes);
  if (model->subgraphs.empty() || !model->subgraphs.front())
    throw StandInRefusal(CompilationError::InvalidModel, "the TFLite model has no subgraph");
  const tflite::SubGraphT& subgraph = *model->subgraphs.front();
  auto tensor_at = [&](std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= subgraph.tensors.size() || !subgraph.tensors[index])
      throw StandInRefusal(CompilationError::InvalidModel, fmt::format("the TFLite subgraph has no tensor {}", index));
    const tflite::TensorT& tensor = *subgraph.tensors[index];
    StandInTensorSpec t{tensor.name, ElementKind::Uint8, {}};
    for (std::int32_t size : tensor.shape) t.sizes.push_back(size > 0 ? static_cast<std::uint64_t>(size) : 1);
    check_ndim(t);
    return t;
  };
  StandInModel out;
  for (std::int32_t index : subgraph.inputs) out.inputs.push_back(tensor_at(index));
  for (std::int32_t index : subgraph.outputs) out.outputs.push_back(tensor_at(index));
  return out;
}

std::uint64_t tensor_bytes(const StandInTensorSpec& t) {
  std::uint64_t n = ElementType(t.kind).size_in_bytes();
  for (std::uint64_t size : t.sizes) {
    if (size != 0 && n > MAX_TENSOR_BYTES / size)
      throw StandInRefusal(CompilationError::OutOfDram, fmt::format("tensor {:?} is larger than 1 GiB", t.name));
    n *= size;
  }
  return n;
}

ExecutionMark mark(std::uint64_t execution, MarkKind kind, MarkTarget target) {
  return ExecutionMark{PeIndex{0}, ExecutionIndex{execution}, kind, std::move(target)};
}

ExecutionMark instruction_mark(std::uint64_t execution, std::uint64_t position) {
  return mark(execution, MarkKind::Kind0, MarkTarget::Instruction{position});
}

bool is_enf_container(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= CONTAINER_HEADER_SIZE && parse_binary_header(bytes).kind == binary_kind_tag("enf");
}

CompilerOutput echo(std::span<const std::uint8_t> bytes) {
  Executable executable;
  try {
    executable = expect_executable(decode_ir(bytes));
  } catch (const Error& error) {
    throw StandInRefusal(CompilationError::InvalidModel, fmt::format("the executable does not decode: {}", error.what()));
  }
  CompilerOutput out;
  out.output.assign(bytes.begin(), bytes.end());
  out.number_of_models = 1;
  out.inputs = {static_cast<std::uint32_t>(executable.low_level_ir.inputs.size())};
  out.outputs = {static_cast<std::uint32_t>(executable.low_level_ir.outputs.size())};
  out.compile_summary = encode_compile_summary({});
  return out;
}

}  // namespace

StandInModel stand_in_model(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 8 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == "TFL3")
    return tflite_model(bytes);
  return onnx_model(bytes);
}

Executable make_stand_in_executable(std::span<const StandInModel> models, const Config& config) {
  if (models.size() > MAX_MODELS)
    throw StandInRefusal(CompilationError::InvalidModel, fmt::format("{} models, more than {}", models.size(), MAX_MODELS));
  Executable executable;
  executable.description.config = config;
  LowLevelIr& lir = executable.low_level_ir;
  PeExecution pe;
  Program program;
  std::uint64_t next_offset = 0;
  auto place = [&](const StandInTensorSpec& spec, std::vector<TensorIndex>& list) {
    const std::uint64_t size = tensor_bytes(spec);
    const TensorIndex index{lir.tensors.size()};
    // Untagged axes: the program copies bytes in host order, so nothing is
    // split over slices.
    TaggedAxes axes;
    for (std::uint64_t axis_size : spec.sizes) axes.push_back(AxisTagSize{AxisTag(), axis_size});
    Tensor tensor(TaggedShape(std::move(axes)), spec.kind);
    tensor.name = spec.name;
    lir.tensors.inner.emplace(index, std::move(tensor));
    lir.address_map[index] = next_offset;
    list.push_back(index);
    std::pair placed{index, std::pair{next_offset, size}};
    next_offset += (size + STAND_IN_SLOT_ALIGNMENT - 1) / STAND_IN_SLOT_ALIGNMENT * STAND_IN_SLOT_ALIGNMENT;
    return placed;
  };
  for (std::size_t m = 0; m < models.size(); ++m) {
    const StandInModel& model = models[m];
    Execution execution;
    std::vector<ExecutionMark> marks = {mark(m, MarkKind::Kind4, MarkTarget::Target4{})};
    std::vector<std::pair<TensorIndex, std::pair<std::uint64_t, std::uint64_t>>> inputs;
    for (const StandInTensorSpec& spec : model.inputs) {
      inputs.push_back(place(spec, lir.inputs));
      execution.instructions.push_back(lir::Instruction::Load{inputs.back().first, inputs.back().first});
    }
    Task task{0, static_cast<std::uint8_t>(m), std::nullopt, {}};
    for (std::size_t j = 0; j < model.outputs.size(); ++j) {
      auto [output, place_of_output] = place(model.outputs[j], lir.outputs);
      auto [offset, size] = place_of_output;
      // Without inputs the output is stored from itself, so it still has a producer.
      TensorIndex source = output;
      std::uint64_t copied = 0;
      const std::uint64_t store_position = execution.instructions.size();
      if (!inputs.empty()) {
        const auto& [input, input_place] = inputs[j % inputs.size()];
        source = input;
        copied = std::min(size, input_place.second);
        if (copied) {
          task.steps.push_back(Step::copy(input_place.first, offset, copied));
          marks.push_back(instruction_mark(m, store_position));
        }
      }
      execution.instructions.push_back(lir::Instruction::Store{source, output, {}});
      if (copied < size) {
        task.steps.push_back(Step::fill(offset + copied, size - copied, 0));
        marks.push_back(instruction_mark(m, store_position));
      }
      task.steps.push_back(Step::commit(offset, size));
      marks.push_back(instruction_mark(m, execution.instructions.size()));
      execution.instructions.push_back(lir::Instruction::Barrier{});
    }
    marks.push_back(mark(m, MarkKind::Kind5, MarkTarget::Target5{}));
    executable.description.npu_tasks[{PeIndex{0}, ExecutionIndex{m}}] =
        NpuTaskBody{task.pe_id, task.task_info_index, task.entry};
    executable.description.execution_marks.insert(executable.description.execution_marks.end(), marks.begin(),
                                                  marks.end());
    pe.executions.push_back(std::move(execution));
    program.tasks.push_back(std::move(task));
  }
  lir.pe_executions.push_back(std::move(pe));
  executable.description.dram_size = next_offset;
  executable.program_binary = encode_program(program);
  return executable;
}

std::vector<std::uint8_t> encode_executable_container(const Executable& executable) {
  return make_container("enf", encode_payload(executable));
}

CompilerOutput stand_in_compile(const CompileRequest& request) {
  if (request.models.empty()) throw StandInRefusal(CompilationError::EmptyInputs, "the request carries no model");
  if (request.models.size() == 1 && is_enf_container(request.models.front())) return echo(request.models.front());
  const Config* config = &tavrin_config();
  if (request.options && request.options->target_npu) {
    config = config_by_name(*request.options->target_npu);
    if (!config)
      throw StandInRefusal(CompilationError::InvalidNpuId, fmt::format("unknown NPU {:?}", *request.options->target_npu));
  }
  std::vector<StandInModel> models;
  for (const auto& bytes : request.models) models.push_back(stand_in_model(bytes));
  const Executable executable = make_stand_in_executable(models, *config);
  CompilerOutput output;
  output.output = encode_executable_container(executable);
  output.number_of_models = static_cast<std::uint32_t>(models.size());
  for (const StandInModel& model : models) {
    output.inputs.push_back(static_cast<std::uint32_t>(model.inputs.size()));
    output.outputs.push_back(static_cast<std::uint32_t>(model.outputs.size()));
  }
  CompileSummary summary;
  summary.hints.push_back({"stand-in", {"copies inputs to outputs"}});
  summary.enf_compile_summary =
      U64Triple{models.size(), executable.low_level_ir.tensors.size(), executable.description.dram_size};
  output.compile_summary = encode_compile_summary(summary);
  return output;
}

}  // namespace halcyte::sim
