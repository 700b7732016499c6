/*
 * Turns a compile request into an `enf` executable whose NPU program only copies input bytes to
 * outputs and fills the rest with zeros. Each model's bytes are reduced to a StandInModel, which
 * holds the boundary tensors plus any conversions done on the host, and make_stand_in_executable
 * lays all models out in one DRAM image. That step builds the IR, the execution marks and the
 * program side by side, so their indices and offsets must agree. A request holding a single `enf`
 * container skips all this and gets its own bytes back. Failures found here are thrown as
 * StandInRefusal with the compilation error code for the reply.
 */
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
#include "npu_ir/onnx/qdq.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir/tflite/loader.hpp"
#include "npu_ir/tflite/schema.hpp"
#include "npu_ir_common/quantization.hpp"
#include "npu_ir_common/shape_plain.hpp"
#include "sim/program_format.hpp"

namespace halcyte::sim {
namespace {

constexpr std::uint64_t MAX_TENSOR_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t MAX_NDIM = 8;
// The model number is stored in a task field of type std::uint8_t, so 256 models, numbered 0 to
// 255, are the most that fit.
constexpr std::size_t MAX_MODELS = std::size_t{std::numeric_limits<std::uint8_t>::max()} + 1;

// Plain integers in a quantized kind: scale 1 and zero point 0, so values
// read as themselves, a tensor of the kind validates, and the executor's
// casts take them.
template <typename T>
ElementType unit_scale(ElementKind kind) {
  return ElementType(kind, {{QuantizationParameter::from_zero_point_and_scale<T>(0, 1.0)}, {}});
}

// Quantized integer kinds get unit scale so that they hold plain integers. A code without a case,
// such as a string tensor's, reads as Float32 rather than being refused.
ElementType onnx_element(std::int32_t code) {
  switch (static_cast<DataType>(code)) {
    case DataType::Bool: return ElementKind::Bool;
    case DataType::Uint8: return unit_scale<std::uint8_t>(ElementKind::Uint8);
    case DataType::Int8: return unit_scale<std::int8_t>(ElementKind::Int8);
    case DataType::Int16: return unit_scale<std::int16_t>(ElementKind::Int16);
    case DataType::Float16: return ElementKind::Float16;
    case DataType::Bfloat16: return ElementKind::Bfloat16;
    case DataType::Int32: return ElementType::unit_scale_i32();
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

// A value without a tensor type, or without a shape, keeps the defaults: Float32 if the type is
// absent, and no axes, which counts as one element.
StandInTensorSpec onnx_tensor(const ValueInfoProto& info) {
  StandInTensorSpec t{info.name, ElementKind::Float32, {}};
  if (info.type && info.type->value && info.type->value->index() == TypeProto::TENSOR_TYPE) {
    const TypeProto::Tensor& tensor = std::get<TypeProto::TENSOR_TYPE>(*info.type->value);
    t.type = onnx_element(tensor.elem_type);
    if (tensor.shape) {
      for (const auto& dim : tensor.shape->dim) {
        std::uint64_t size = 1;  // a named or unknown size counts as 1
        // Only a literal size is taken from the model. Axes [N, 3, 0] become [1, 3, 1]: N has no
        // number, and 0 is raised to 1, so no ONNX tensor ends up empty.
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

// Returns a pointer into the node, valid as long as the node is, or null if no attribute of that
// name carries an integer.
const std::int64_t* int_attribute(const NodeProto& node, std::string_view name) {
  for (const AttributeProto& attribute : node.attribute)
    if (*attribute.name == name && attribute.i) return &*attribute.i;
  return nullptr;
}

// A Cast's target type; an absent or foreign `to` reads as Float32.
ElementType cast_target(const NodeProto& node) {
  const std::int64_t* to = int_attribute(node, "to");
  // The range test comes before the narrowing cast: 4294967305 would otherwise shrink to 9 and
  // read as Bool.
  if (!to || *to < 0 || *to > std::numeric_limits<std::int32_t>::max()) return ElementKind::Float32;
  return onnx_element(static_cast<std::int32_t>(*to));
}

// An unnamed node is labelled by its first output, so it must have one. collect_host_stages skips
// nodes without outputs before it reaches any code that asks for a label.
std::string node_label(const NodeProto& node) {
  return fmt::format("{} node {:?}", *node.op_type, node.name->empty() ? node.output.front() : *node.name);
}

// The quantized side of a QuantizeLinear or DequantizeLinear node: Int8 or
// Uint8 as its zero point, with the one scale and zero point.
ElementType quantized_type(const NodeProto& node, const std::string& tensor, const InitializerTable& initializers) {
  // Builds the exception and leaves the throw to the call site, so the compiler can see that
  // control ends there.
  const auto refuse = [&](std::string_view why) {
    return StandInRefusal(CompilationError::CompilationError, fmt::format("{}: {}", node_label(node), why));
  };
  // ONNX lets the zero point be left out, but here its data type is what decides between Int8 and
  // Uint8, so all three inputs are required.
  if (node.input.size() < 3) throw refuse("a host stage needs scale and zero point initializers");
  std::optional<std::vector<QdqParameter>> parameters;
  try {
    parameters = check_quantization_tensors(tensor, node.input[1], node.input[2], initializers);
  } catch (const Error& error) {
    throw refuse(error.what());
  }
  if (!parameters) throw refuse("a host stage needs scale and zero point initializers");
  // Per-axis quantization yields one parameter per channel; the boundary tensor's type is built
  // from just one, so longer lists are refused.
  if (parameters->size() != 1) throw refuse("a host stage needs a scalar scale and zero point");
  const QdqParameter& p = parameters->front();
  // Reads the entry without a null test, so it has to stay after the check above, which looks up
  // the same name in the same table.
  const std::int32_t zero_type = initializers.find(node.input[2])->data_type;
  // Building the parameter can throw as well; catching it here turns that into a refusal that
  // names the node.
  try {
    if (zero_type == static_cast<std::int32_t>(DataType::Int8))
      return ElementType(ElementKind::Int8,
                         {{QuantizationParameter::from_zero_point_and_scale<std::int8_t>(p.zero_point, p.scale)}, {}});
    if (zero_type == static_cast<std::int32_t>(DataType::Uint8))
      return ElementType(ElementKind::Uint8,
                         {{QuantizationParameter::from_zero_point_and_scale<std::uint8_t>(p.zero_point, p.scale)}, {}});
  } catch (const Error& error) {
    throw refuse(error.what());
  }
  throw refuse("a host stage quantizes to Int8 or Uint8 only");
}

// Boundary nodes become host stages; a graph input or output takes one at
// most, and a node that both reads an input and writes an output runs before
// the NPU.
void collect_host_stages(const GraphProto& graph, const InitializerTable& initializers, StandInModel& model) {
  // One flag per model tensor. When two nodes read the same input, the first in graph order
  // becomes its stage, and the second can still qualify only through an output it writes.
  std::vector<bool> input_taken(model.inputs.size()), output_taken(model.outputs.size());
  // Returns the list's size when the name is not found, which is why the callers compare the
  // result with size() before indexing.
  const auto find = [](const std::vector<StandInTensorSpec>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const StandInTensorSpec& t) { return t.name == name; });
    return static_cast<std::size_t>(it - list.begin());
  };
  for (const NodeProto& node : graph.node) {
    StandInHostStage stage;
    if (node.op_type == "QuantizeLinear") {
      stage.op = StandInHostStage::Op::Quantize;
    } else if (node.op_type == "DequantizeLinear") {
      stage.op = StandInHostStage::Op::Dequantize;
    } else if (node.op_type == "Cast") {
      stage.op = StandInHostStage::Op::Cast;
    } else {
      continue;
    }
    if (node.input.empty() || node.output.empty()) continue;
    const std::size_t input = find(model.inputs, node.input.front());
    const std::size_t output = find(model.outputs, node.output.front());
    // The input test comes first, which settles the node that touches both ends. For x ->
    // QuantizeLinear -> y, with x an input and y an output, the stage runs on x, and output y
    // stays without a stage and is written by the NPU directly.
    if (input < model.inputs.size() && !input_taken[input]) {
      input_taken[input] = true;
      stage.before_npu = true;
      stage.model_tensor = input;
      // A stage changes the element type but not the shape, so the sizes come from the model
      // tensor. The type set here is provisional: each branch below replaces it or throws.
      stage.npu_side = {node.output.front(), model.inputs[input].type, model.inputs[input].sizes};
    } else if (output < model.outputs.size() && !output_taken[output]) {
      output_taken[output] = true;
      stage.before_npu = false;
      stage.model_tensor = output;
      stage.npu_side = {node.input.front(), model.outputs[output].type, model.outputs[output].sizes};
    } else {
      continue;
    }
    // The quantized type must describe the tensor on the NPU's side: what a Quantize before the
    // NPU writes, or what a Dequantize after it reads. The opposite directions would leave the
    // float side facing the NPU and are refused.
    if (stage.op == StandInHostStage::Op::Quantize && stage.before_npu)
      stage.npu_side.type = quantized_type(node, node.output.front(), initializers);
    else if (stage.op == StandInHostStage::Op::Dequantize && !stage.before_npu)
      stage.npu_side.type = quantized_type(node, node.input.front(), initializers);
    else if (stage.op == StandInHostStage::Op::Cast && stage.before_npu)
      stage.npu_side.type = cast_target(node);
    else if (stage.op == StandInHostStage::Op::Cast)
      stage.npu_side.type = ElementKind::Float32;  // what the stand-in assumes of an inner tensor
    else
      throw StandInRefusal(CompilationError::CompilationError,
                           fmt::format("{}: the quantized side of a host stage must face the NPU", node_label(node)));
    model.stages.push_back(std::move(stage));
  }
}

StandInModel onnx_model(std::span<const std::uint8_t> bytes) {
  ModelProto model;
  try {
    model = ModelProto::decode(bytes);
  } catch (const Error& error) {
    throw StandInRefusal(CompilationError::InvalidModel,
                         fmt::format("the ONNX model does not decode: {}", error.what()));
  }
  if (!model.graph) throw StandInRefusal(CompilationError::InvalidModel, "the ONNX model has no graph");
  // Only the standard operator set is known here; a custom operator is what
  // a user meets as a compile error.
  for (const NodeProto& node : model.graph->node)
    if (!node.domain->empty() && node.domain != "ai.onnx")
      throw StandInRefusal(CompilationError::CompilationError,
                           fmt::format("operator {} of domain {} is not supported", *node.op_type, *node.domain));
  // ONNX models may list their initializers among the graph inputs too. Those are weights the user
  // does not feed, so they are filtered out by name.
  std::unordered_set<std::string> initializers;
  for (const TensorProto& t : model.graph->initializer) initializers.insert(t.name);
  StandInModel out;
  for (const ValueInfoProto& input : model.graph->input)
    if (!initializers.contains(input.name)) out.inputs.push_back(onnx_tensor(input));
  for (const ValueInfoProto& output : model.graph->output) out.outputs.push_back(onnx_tensor(output));
  // Must follow the two loops above, because stages refer to model tensors by their position in
  // the finished input and output lists.
  collect_host_stages(*model.graph, InitializerTable(model.graph->initializer), out);
  return out;
}

TfliteModel load_tflite(std::span<const std::uint8_t> bytes) {
  try {
    return load_tflite_model(bytes);
  } catch (const TfliteLoadError& error) {
    throw StandInRefusal(CompilationError::TfliteToDfg,
                         fmt::format("the TFLite model does not load: {}", error.what()));
  }
}

StandInModel tflite_model(std::span<const std::uint8_t> bytes) {
  const TfliteModel model = load_tflite(bytes);
  if (model->subgraphs.empty() || !model->subgraphs.front())
    throw StandInRefusal(CompilationError::InvalidModel, "the TFLite model has no subgraph");
  const tflite::SubGraphT& subgraph = *model->subgraphs.front();
  // Resolves a tensor index of the subgraph. A negative index, one past the end or an empty slot
  // is refused before anything is dereferenced.
  auto tensor_at = [&](std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= subgraph.tensors.size() || !subgraph.tensors[index])
      throw StandInRefusal(CompilationError::InvalidModel, fmt::format("the TFLite subgraph has no tensor {}", index));
    const tflite::TensorT& tensor = *subgraph.tensors[index];
    // The element type is Uint8 whatever the model declares, so a tensor takes one byte per
    // element: [1, 224, 224, 3] comes to 150528 bytes.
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
  std::uint64_t n = t.type.size_in_bytes();
  for (std::uint64_t size : t.sizes) {
    // Dividing the limit instead of multiplying first keeps the product from overflowing. Float32
    // [1024, 1024, 256] reaches n = 4194304 before the last axis, and 2^30 / 256 is the same
    // number, so exactly 1 GiB passes; with 257 as the last axis it is refused.
    if (size != 0 && n > MAX_TENSOR_BYTES / size)
      throw StandInRefusal(CompilationError::OutOfDram, fmt::format("tensor {:?} is larger than 1 GiB", t.name));
    n *= size;
  }
  return n;
}

ExecutionMark mark(std::uint64_t execution, MarkKind kind, MarkTarget target) {
  return ExecutionMark{PeIndex{0}, ExecutionIndex{execution}, kind, std::move(target)};
}

// The position is an index into the execution's instruction list, so it has to be taken when the
// instruction is appended.
ExecutionMark instruction_mark(std::uint64_t execution, std::uint64_t position) {
  return mark(execution, MarkKind::Kind0, MarkTarget::Instruction{position});
}

bool is_enf_container(std::span<const std::uint8_t> bytes) {
  // The length is tested first so that the header parser never sees fewer bytes than a header
  // holds.
  return bytes.size() >= CONTAINER_HEADER_SIZE && parse_binary_header(bytes).kind == binary_kind_tag("enf");
}

// The executable is decoded only to prove that it is readable and to count its inputs and outputs;
// the reply carries the request's bytes unchanged. It counts as one model even if it was built
// from several.
CompilerOutput echo(std::span<const std::uint8_t> bytes) {
  Executable executable;
  try {
    executable = expect_executable(decode_ir(bytes));
  } catch (const DecodeError& error) {
    const std::string where = error.whereabouts().empty() ? "" : " " + error.whereabouts();
    throw StandInRefusal(CompilationError::InvalidModel,
                         fmt::format("the executable does not decode{}: {}", where, error.what()));
  } catch (const Error& error) {
    throw StandInRefusal(CompilationError::InvalidModel,
                         fmt::format("the executable does not decode: {}", error.what()));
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
  // A TFLite file is a FlatBuffer with its identifier in bytes 4 to 7. Anything else, including
  // input shorter than 8 bytes, goes to the ONNX decoder, which makes the final judgement.
  if (bytes.size() >= 8 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == "TFL3")
    return tflite_model(bytes);
  return onnx_model(bytes);
}

// Cast leaves the switch and is returned after it, so every path returns a value while the switch
// still lists all the operations.
static OperatorOption host_stage_option(StandInHostStage::Op op, TensorIndex input, TensorIndex output) {
  switch (op) {
    case StandInHostStage::Op::Quantize: return OperatorOption::Quantize{input, output};
    case StandInHostStage::Op::Dequantize: return OperatorOption::Dequantize{input, output};
    case StandInHostStage::Op::Cast: break;
  }
  return OperatorOption::Cast{input, output};
}

static std::string_view host_stage_name(StandInHostStage::Op op) {
  switch (op) {
    case StandInHostStage::Op::Quantize: return "Quantize";
    case StandInHostStage::Op::Dequantize: return "Dequantize";
    case StandInHostStage::Op::Cast: break;
  }
  return "Cast";
}

// Model m becomes execution m on PE 0 and task m of the program. Tensor indices and DRAM offsets
// run on across models, so no two models share a slot.
Executable make_stand_in_executable(std::span<const StandInModel> models, const Config& config) {
  if (models.size() > MAX_MODELS)
    throw StandInRefusal(CompilationError::InvalidModel,
                         fmt::format("{} models, more than {}", models.size(), MAX_MODELS));
  Executable executable;
  executable.description.config = config;
  LowLevelIr& lir = executable.low_level_ir;
  PeExecution pe;
  Program program;
  std::uint64_t next_offset = 0;
  // A tensor with its DRAM offset and size; no offset for one only the host touches.
  struct Placed {
    TensorIndex index;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  // Registers a tensor and, if the NPU needs it, reserves its DRAM slot. The index is the current
  // tensor count, so indices are dense and follow the order of the calls. The size is computed
  // first, so an oversized tensor is refused before anything is recorded.
  auto add = [&](const StandInTensorSpec& spec, bool in_dram) {
    const std::uint64_t size = tensor_bytes(spec);
    const TensorIndex index{lir.tensors.size()};
    // Untagged axes: the program copies bytes in host order, so nothing is
    // split over slices.
    TaggedAxes axes;
    for (std::uint64_t axis_size : spec.sizes) axes.push_back(AxisTagSize{AxisTag(), axis_size});
    Tensor tensor(TaggedShape(std::move(axes)), spec.type);
    tensor.name = spec.name;
    lir.tensors.inner.emplace(index, std::move(tensor));
    // For a tensor outside DRAM the offset here is merely the next free one and is not reserved.
    // It goes unused, because the NPU task works on the stage's tensor instead.
    Placed placed{index, next_offset, size};
    if (in_dram) {
      lir.address_map[index] = next_offset;
      // Rounds the size up to whole alignment units, so each slot starts aligned: one byte takes a
      // full unit, an exact multiple takes no extra, and an empty tensor takes nothing.
      next_offset += (size + STAND_IN_SLOT_ALIGNMENT - 1) / STAND_IN_SLOT_ALIGNMENT * STAND_IN_SLOT_ALIGNMENT;
    }
    return placed;
  };
  for (std::size_t m = 0; m < models.size(); ++m) {
    const StandInModel& model = models[m];
    std::vector<const StandInHostStage*> input_stage(model.inputs.size()), output_stage(model.outputs.size());
    for (const StandInHostStage& stage : model.stages) {
      std::vector<const StandInHostStage*>& list = stage.before_npu ? input_stage : output_stage;
      // Callers may pass models that did not come from collect_host_stages, so a position out of
      // range or a second stage on the same tensor is refused here.
      if (stage.model_tensor >= list.size() || list[stage.model_tensor])
        throw StandInRefusal(CompilationError::InvalidModel,
                             fmt::format("host stage {:?} names no free model tensor", stage.npu_side.name));
      list[stage.model_tensor] = &stage;
    }
    Execution execution;
    std::vector<ExecutionMark> marks = {mark(m, MarkKind::Kind4, MarkTarget::Target4{})};
    std::vector<Placed> model_inputs, model_outputs;
    for (std::size_t i = 0; i < model.inputs.size(); ++i) {
      // A model tensor with a host stage gets no DRAM slot, but it is still listed as an input of
      // the executable, so callers see the model's own type and shape.
      model_inputs.push_back(add(model.inputs[i], !input_stage[i]));
      lir.inputs.push_back(model_inputs.back().index);
    }
    for (std::size_t j = 0; j < model.outputs.size(); ++j) {
      model_outputs.push_back(add(model.outputs[j], !output_stage[j]));
      lir.outputs.push_back(model_outputs.back().index);
    }
    // The NPU task reads what the stages before it leave and writes what
    // the stages after it take.
    std::vector<Placed> inputs = model_inputs, outputs = model_outputs;
    const auto stage_tensor = [&](const StandInHostStage* stage, Placed& slot, const Placed& model_tensor) {
      if (!stage) return;
      // Overwrites the NPU's view of the slot with a new tensor in DRAM. The model tensor has to
      // come from the separate, untouched list: with a reference to the slot itself, the operator
      // below would connect the new tensor to itself.
      slot = add(stage->npu_side, true);
      const TensorIndex in = stage->before_npu ? model_tensor.index : slot.index;
      const TensorIndex out = stage->before_npu ? slot.index : model_tensor.index;
      lir.external_operators.push_back(
          Operator{fmt::format("host/{}", host_stage_name(stage->op)), host_stage_option(stage->op, in, out)});
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) stage_tensor(input_stage[i], inputs[i], model_inputs[i]);
    for (std::size_t j = 0; j < outputs.size(); ++j) stage_tensor(output_stage[j], outputs[j], model_outputs[j]);
    for (const Placed& input : inputs)
      execution.instructions.push_back(lir::Instruction::Load{input.index, input.index});
    Task task{0, static_cast<std::uint8_t>(m), std::nullopt, {}};
    // Each output adds a Store and then a Barrier, and every program step gets one mark in the
    // same order: copy and fill point at the Store, commit at the Barrier. With two inputs the
    // Loads are at 0 and 1, the first output's pair at 2 and 3, the second's at 4 and 5.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      const Placed& output = outputs[j];
      // Without inputs the output is stored from itself, so it still has a producer.
      TensorIndex source = output.index;
      std::uint64_t copied = 0;
      const std::uint64_t store_position = execution.instructions.size();
      if (!inputs.empty()) {
        // Inputs are reused in turn when there are more outputs: with two inputs, outputs 0, 1 and
        // 2 copy from inputs 0, 1 and 0.
        const Placed& input = inputs[j % inputs.size()];
        source = input.index;
        // Copies only what both sides hold. A 6-byte input into a 10-byte output gives a copy of 6
        // and a fill of 4 starting at offset + 6; a 10-byte input into a 6-byte output is cut to 6
        // with no fill.
        copied = std::min(output.size, input.size);
        if (copied) {
          task.steps.push_back(Step::copy(input.offset, output.offset, copied));
          marks.push_back(instruction_mark(m, store_position));
        }
      }
      execution.instructions.push_back(lir::Instruction::Store{source, output.index, {}});
      if (copied < output.size) {
        task.steps.push_back(Step::fill(output.offset + copied, output.size - copied, 0));
        marks.push_back(instruction_mark(m, store_position));
      }
      task.steps.push_back(Step::commit(output.offset, output.size));
      // Read before the Barrier is appended, so the size is the index the Barrier is about to get.
      marks.push_back(instruction_mark(m, execution.instructions.size()));
      execution.instructions.push_back(lir::Instruction::Barrier{});
    }
    marks.push_back(mark(m, MarkKind::Kind5, MarkTarget::Target5{}));
    // Copies the task's fields into the description, so it must come before the task is moved into
    // the program below.
    executable.description.npu_tasks[{PeIndex{0}, ExecutionIndex{m}}] =
        NpuTaskBody{task.pe_id, task.task_info_index, task.entry};
    executable.description.execution_marks.insert(executable.description.execution_marks.end(), marks.begin(),
                                                  marks.end());
    pe.executions.push_back(std::move(execution));
    program.tasks.push_back(std::move(task));
  }
  lir.pe_executions.push_back(std::move(pe));
  // After the last model this is the end of the last aligned slot, and so the size of the whole
  // image.
  executable.description.dram_size = next_offset;
  executable.program_binary = encode_program(program);
  return executable;
}

std::vector<std::uint8_t> encode_executable_container(const Executable& executable) {
  return make_container("enf", encode_payload(executable));
}

CompilerOutput stand_in_compile(const CompileRequest& request) {
  if (request.models.empty()) throw StandInRefusal(CompilationError::EmptyInputs, "the request carries no model");
  // Tested before the options are read, so a target NPU in the request has no effect on an
  // executable that is echoed.
  if (request.models.size() == 1 && is_enf_container(request.models.front())) return echo(request.models.front());
  const Config* config = &tavrin_config();
  if (request.options && request.options->target_npu) {
    // The NPU name is resolved before any model is decoded, so with both a bad name and a bad
    // model the name is what gets reported.
    config = config_by_name(*request.options->target_npu);
    if (!config)
      throw StandInRefusal(CompilationError::InvalidNpuId,
                           fmt::format("unknown NPU {:?}", *request.options->target_npu));
  }
  std::vector<StandInModel> models;
  for (const auto& bytes : request.models) models.push_back(stand_in_model(bytes));
  const Executable executable = make_stand_in_executable(models, *config);
  CompilerOutput output;
  output.output = encode_executable_container(executable);
  output.number_of_models = static_cast<std::uint32_t>(models.size());
  // The executable lists the inputs of all models in one flat sequence, and these counts let a
  // reader divide it: {2, 1} means the first two belong to model 0 and the third to model 1.
  // Tensors added for host stages are not counted.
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
