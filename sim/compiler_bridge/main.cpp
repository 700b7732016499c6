// The stand-in compiler bridge: reads one request frame from standard input
// and answers with one response frame on standard output.
//
// A get-version request is answered with a version within this runtime's
// tool-chain requirement. A compile request gets a stand-in executable
// (stand_in_executable.hpp) whose graph has, per model, the inputs and
// outputs of the ONNX graph (initializers left out) or of the TFLite
// subgraph; a stand-in executable given as a model is echoed back.
//
// HALCYTE_SIM_BRIDGE_MODE, set only by tests, makes it misbehave:
//   bad-version, other-revision, report-env (git_revision = CLICOLOR_FORCE),
//   compile-error:<code>, no-result, bad-output, echo-request (the request's
//   bytes as the output), exit:<status> (after a normal reply), silent
//   (no reply), text-before-frame, malformed, huge-length.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "compiler/protocol.hpp"
#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/tflite/loader.hpp"
#include "npu_ir/tflite/schema.hpp"
#include "npu_ir_common/element_type.hpp"
#include "sim/compiler_bridge/stand_in_executable.hpp"
#include "sim/program_format.hpp"

namespace halcyte::sim {
namespace {

constexpr std::uint64_t SLOT_ALIGNMENT = 4096;
constexpr std::uint64_t MAX_TENSOR_BYTES = std::uint64_t{1} << 30;

std::string mode() {
  const char* value = std::getenv("HALCYTE_SIM_BRIDGE_MODE");
  return value ? value : "";
}

void write_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) std::exit(3);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void reply(const Bytes& message) {
  std::string m = mode();
  if (m == "silent") std::exit(0);
  if (m == "text-before-frame") {
    std::string_view text = "stand-in bridge: starting\n";
    write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  if (m == "malformed") {
    const std::uint8_t broken[] = {0x0a, 0x7f, 'x'};  // a text longer than the message
    write_bytes(frame(broken));
    return;
  }
  if (m == "huge-length") {
    const std::uint8_t header[] = {0, 0, 0, 2, 0, 0, 0, 0};  // 8 GiB
    write_bytes(header);
    return;
  }
  write_bytes(frame(message));
}

struct Tensor {
  ElementKind kind = ElementKind::Float32;
  std::uint64_t bytes_per_element = 4;
  std::vector<std::uint64_t> sizes;
};

struct ModelGraph {
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
};

class Refused {
 public:
  explicit Refused(CompilationError error) : error(error) {}
  CompilationError error;
};

std::pair<ElementKind, std::uint64_t> onnx_element(std::int32_t code) {
  switch (static_cast<DataType>(code)) {
    case DataType::Uint8:
    case DataType::Bool:
      return {ElementKind::Uint8, 1};
    case DataType::Int8:
      return {ElementKind::Int8, 1};
    case DataType::Int16:
      return {ElementKind::Int16, 2};
    case DataType::Float16:
      return {ElementKind::Float16, 2};
    case DataType::Bfloat16:
      return {ElementKind::Bfloat16, 2};
    case DataType::Int32:
      return {ElementKind::Int32, 4};
    case DataType::Int64:
      return {ElementKind::RawInt64, 8};
    case DataType::Double:
      return {ElementKind::Float64, 8};
    default:
      return {ElementKind::Float32, 4};
  }
}

Tensor onnx_tensor(const ValueInfoProto& info) {
  Tensor t;
  if (info.type && info.type->value && info.type->value->index() == TypeProto::TENSOR_TYPE) {
    const TypeProto::Tensor& tensor = std::get<TypeProto::TENSOR_TYPE>(*info.type->value);
    std::tie(t.kind, t.bytes_per_element) = onnx_element(tensor.elem_type);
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
  if (t.sizes.size() > MAX_STAND_IN_NDIM) throw Refused(CompilationError::InvalidModel);
  return t;
}

ModelGraph onnx_graph(std::span<const std::uint8_t> bytes) {
  ModelProto model;
  try {
    model = ModelProto::decode(bytes);
  } catch (const Error&) {
    throw Refused(CompilationError::InvalidModel);
  }
  if (!model.graph) throw Refused(CompilationError::InvalidModel);
  std::unordered_set<std::string> initializers;
  for (const TensorProto& t : model.graph->initializer) initializers.insert(t.name);
  ModelGraph graph;
  for (const ValueInfoProto& input : model.graph->input)
    if (!initializers.contains(input.name)) graph.inputs.push_back(onnx_tensor(input));
  for (const ValueInfoProto& output : model.graph->output) graph.outputs.push_back(onnx_tensor(output));
  return graph;
}

ModelGraph tflite_graph(std::span<const std::uint8_t> bytes) {
  try {
    TfliteModel model = load_tflite_model(bytes);
    if (model->subgraphs.empty() || !model->subgraphs.front()) throw Refused(CompilationError::InvalidModel);
    const tflite::SubGraphT& subgraph = *model->subgraphs.front();
    auto tensor_at = [&](std::int32_t index) {
      if (index < 0 || static_cast<std::size_t>(index) >= subgraph.tensors.size() || !subgraph.tensors[index])
        throw Refused(CompilationError::InvalidModel);
      Tensor t{ElementKind::Uint8, 1, {}};
      for (std::int32_t size : subgraph.tensors[index]->shape) t.sizes.push_back(size > 0 ? size : 1);
      if (t.sizes.size() > MAX_STAND_IN_NDIM) throw Refused(CompilationError::InvalidModel);
      return t;
    };
    ModelGraph graph;
    for (std::int32_t index : subgraph.inputs) graph.inputs.push_back(tensor_at(index));
    for (std::int32_t index : subgraph.outputs) graph.outputs.push_back(tensor_at(index));
    return graph;
  } catch (const TfliteLoadError&) {
    throw Refused(CompilationError::TfliteToDfg);
  }
}

ModelGraph model_graph(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 8 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == "TFL3")
    return tflite_graph(bytes);
  return onnx_graph(bytes);
}

std::uint64_t tensor_bytes(const Tensor& t) {
  std::uint64_t n = t.bytes_per_element;
  for (std::uint64_t size : t.sizes) {
    if (size != 0 && n > MAX_TENSOR_BYTES / size) throw Refused(CompilationError::OutOfDram);
    n *= size;
  }
  return n;
}

// Lays the tensors out in the slot's DRAM and writes one task per model that
// copies input j mod (inputs) to output j, zero-filling what the copy leaves.
CompileResponse compile(const CompileRequest& request) {
  if (request.models.empty()) return {static_cast<std::int32_t>(CompilationError::EmptyInputs)};
  if (request.models.size() == 1 && is_stand_in_executable(request.models.front())) {
    CompilerOutput echo;
    echo.output = request.models.front();
    StandInExecutable e = decode_stand_in_executable(echo.output);
    echo.number_of_models = 1;
    echo.inputs = {static_cast<std::uint32_t>(e.inputs.size())};
    echo.outputs = {static_cast<std::uint32_t>(e.outputs.size())};
    echo.compile_summary = encode_compile_summary({});
    return {std::move(echo)};
  }
  StandInExecutable executable;
  if (request.options && request.options->target_npu) executable.target_npu = *request.options->target_npu;
  CompilerOutput output;
  Program program;
  std::uint64_t next_index = 0;
  std::uint64_t next_offset = 0;
  auto place = [&](const Tensor& t, std::vector<std::uint64_t>& list) {
    std::uint64_t size = tensor_bytes(t);
    std::uint64_t offset = next_offset;
    next_offset += (size + SLOT_ALIGNMENT - 1) / SLOT_ALIGNMENT * SLOT_ALIGNMENT;
    executable.tensors.push_back({next_index, static_cast<std::uint8_t>(t.kind), t.sizes});
    list.push_back(next_index++);
    return std::pair{offset, size};
  };
  for (std::size_t m = 0; m < request.models.size(); ++m) {
    ModelGraph graph = model_graph(request.models[m]);
    if (graph.inputs.size() > std::numeric_limits<std::uint8_t>::max() || request.models.size() > 255)
      throw Refused(CompilationError::InvalidModel);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> inputs;
    for (const Tensor& t : graph.inputs) inputs.push_back(place(t, executable.inputs));
    Task task{0, static_cast<std::uint8_t>(m), std::nullopt, {}};
    for (std::size_t j = 0; j < graph.outputs.size(); ++j) {
      auto [offset, size] = place(graph.outputs[j], executable.outputs);
      std::uint64_t copied = 0;
      if (!inputs.empty()) {
        auto [source, source_size] = inputs[j % inputs.size()];
        copied = std::min(size, source_size);
        if (copied) task.steps.push_back(Step::copy(source, offset, copied));
      }
      if (copied < size) task.steps.push_back(Step::fill(offset + copied, size - copied, 0));
      task.steps.push_back(Step::commit(offset, size));
    }
    program.tasks.push_back(std::move(task));
    output.inputs.push_back(static_cast<std::uint32_t>(graph.inputs.size()));
    output.outputs.push_back(static_cast<std::uint32_t>(graph.outputs.size()));
  }
  executable.program = encode_program(program);
  output.output = encode_stand_in_executable(executable);
  output.number_of_models = static_cast<std::uint32_t>(request.models.size());
  CompileSummary summary;
  summary.hints.push_back({"stand-in", {"copies inputs to outputs"}});
  summary.enf_compile_summary = U64Triple{request.models.size(), executable.tensors.size(), next_offset};
  output.compile_summary = encode_compile_summary(summary);
  return {std::move(output)};
}

Bytes answer(const BridgeRequest& request) {
  std::string m = mode();
  if (std::holds_alternative<GetVersionRequest>(request)) {
    GetVersionResponse version{"0.11.0-dev", "0df0f3971", "2026-01-01T00:00:00Z"};
    if (m == "bad-version") version.version = "0.10.5";
    if (m == "other-revision") version.git_revision = "1234567ab";
    if (m == "report-env") {
      const char* value = std::getenv("CLICOLOR_FORCE");
      version.git_revision = value ? value : "unset";
    }
    return encode_get_version_response(version);
  }
  const auto* compile_request = std::get_if<CompileRequest>(&request);
  if (!compile_request) return encode_compile_response({});
  if (m.starts_with("compile-error:"))
    return encode_compile_response({static_cast<std::int32_t>(std::stol(m.substr(14)))});
  if (m == "no-result") return encode_compile_response({});
  if (m == "echo-request") {
    CompilerOutput echo;
    echo.output = encode_bridge_request(request);
    echo.compile_summary = encode_compile_summary({});
    return encode_compile_response({std::move(echo)});
  }
  CompileResponse response;
  try {
    response = compile(*compile_request);
  } catch (const Refused& refused) {
    response.result = static_cast<std::int32_t>(refused.error);
  } catch (const Error&) {
    response.result = static_cast<std::int32_t>(CompilationError::InvalidModel);
  }
  if (m == "bad-output") {
    if (auto* output = std::get_if<CompilerOutput>(&response.result)) output->output = {'n', 'o', 't', ' ', 'I', 'R'};
  }
  return encode_compile_response(response);
}

int run() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  if (bytes.size() < FRAME_HEADER_SIZE) {
    std::cerr << "halcyte-compiler-bridge: no request frame\n";
    return 2;
  }
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < FRAME_HEADER_SIZE; ++i) length = (length << 8) | bytes[i];
  if (length != bytes.size() - FRAME_HEADER_SIZE) {
    std::cerr << "halcyte-compiler-bridge: the frame announces " << length << " bytes\n";
    return 2;
  }
  BridgeRequest request;
  try {
    request = decode_bridge_request(bytes.subspan(FRAME_HEADER_SIZE));
  } catch (const Error& error) {
    std::cerr << "halcyte-compiler-bridge: " << error.what() << "\n";
    return 2;
  }
  reply(answer(request));
  std::string m = mode();
  if (m.starts_with("exit:")) return std::stoi(m.substr(5));
  return 0;
}

}  // namespace
}  // namespace halcyte::sim

int main() { return halcyte::sim::run(); }
