/*
 * Reads the input and output names back out of the source models and joins them, in source order,
 * into two lists meant to line up with the executable's graph inputs and outputs. ONNX models must
 * agree with the compiler's counts exactly, TFLite names beyond the counts are cut off, and the
 * other formats add empty entries. The totals are compared with the executable at the end.
 * Decoding errors and mismatches leave as a FrontendError, which frontend_compile_step answers by
 * going on without names.
 */
#include "rt_common/frontend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/tflite/loader.hpp"
#include "npu_ir/tflite/schema.hpp"

namespace halcyte {

FrontendError::FrontendError(Kind kind, std::string text, std::source_location where)
    : Error(std::move(text), where), kind_(kind) {}

namespace {

using Kind = FrontendError::Kind;

// The names of one model, all present; the joined lists use optional names because some formats
// have none to give.
struct Names {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Has to hold before `input_counts[i]` or `output_counts[i]` is read, as either list may be
// shorter than the sources.
bool has_counts(std::size_t i, std::span<const std::uint64_t> input_counts,
                std::span<const std::uint64_t> output_counts) {
  return i < input_counts.size() && i < output_counts.size();
}

// Models are numbered from 0 in the text, so the first source is "model #0".
void check_count(Kind kind, std::size_t model, std::string_view what, std::uint64_t found, std::uint64_t expected) {
  if (found != expected)
    throw FrontendError(kind,
                        fmt::format("model #{} has {} {} but the compiler reported {}", model, found, what, expected));
}

Names onnx_names(std::span<const std::uint8_t> bytes) {
  ModelProto model;
  try {
    model = ModelProto::decode(bytes);
  } catch (const OnnxDecodeError&) {
    throw FrontendError(Kind::Onnx, "fail to decode ONNX model from a buffer");
  }
  if (!model.graph) throw FrontendError(Kind::Onnx, "the model does not contain a graph");
  const GraphProto& graph = *model.graph;
  // An ONNX graph may list its stored weights among its inputs as well. With inputs `x` and `w`
  // and an initializer `w`, only `x` is kept, in its original order.
  std::unordered_set<std::string> initializers;
  for (const TensorProto& tensor : graph.initializer) initializers.insert(tensor.name);
  Names names;
  for (const ValueInfoProto& input : graph.input)
    if (!initializers.contains(input.name)) names.inputs.push_back(input.name);
  for (const ValueInfoProto& output : graph.output) names.outputs.push_back(output.name);
  return names;
}

// The names of the first subgraph's input and output tensors, which are what
// an interpreter built for the model lists.
Names tflite_names(std::span<const std::uint8_t> bytes) {
  // Optional so that the model can be built inside the try block and still be alive after it,
  // where `subgraph` refers into it.
  std::optional<TfliteModel> model;
  try {
    model.emplace(load_tflite_model(bytes));
  } catch (const TfliteLoadError&) {
    throw FrontendError(Kind::Tflite, "fail to parse TFLite from buffer");
  }
  if ((*model)->subgraphs.empty() || !(*model)->subgraphs.front())
    throw FrontendError(Kind::Tflite, "the model has no subgraph to build an interpreter for");
  const tflite::SubGraphT& subgraph = *(*model)->subgraphs.front();
  auto name_of = [&](std::int32_t index) {
    // The negative test comes first because -1 would turn into a huge value in the cast. The name
    // is returned as a copy, since the model ends with this function.
    if (index < 0 || static_cast<std::size_t>(index) >= subgraph.tensors.size() || !subgraph.tensors[index])
      throw FrontendError(Kind::Tflite, "tensor not found");
    return subgraph.tensors[index]->name;
  };
  Names names;
  for (std::int32_t index : subgraph.inputs) names.inputs.push_back(name_of(index));
  for (std::int32_t index : subgraph.outputs) names.outputs.push_back(name_of(index));
  return names;
}

void append_present(OptionalNames& to, std::vector<std::string>&& names) {
  for (std::string& name : names) to.emplace_back(std::move(name));
}

void append_absent(OptionalNames& to, std::uint64_t count, std::uint64_t executable_count) {
  // Entries beyond the executable's count are refused by the total check:
  // one too many is enough, so a huge count allocates nothing.
  std::uint64_t room = executable_count >= to.size() ? executable_count - to.size() + 1 : 0;
  // With 3 in the executable and 1 entry so far, `room` is 3, so a count of 1000 adds 3 entries.
  // The list then has 4, which the total check refuses. A list that is already too long gets
  // nothing more.
  to.resize(to.size() + std::min(count, room));
}

}  // namespace

ModelNames parse_model_from_buffer(std::span<const ModelSource> sources, std::uint64_t executable_input_count,
                                   std::uint64_t executable_output_count, std::span<const std::uint64_t> input_counts,
                                   std::span<const std::uint64_t> output_counts) {
  ModelNames result;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const ModelSource& source = sources[i];
    switch (source.format) {
      case ModelFormat::Onnx: {
        // Decoded before the counts are looked at, so an unreadable model is reported as such even
        // when its counts are absent too.
        Names names = onnx_names(source.bytes());
        if (!has_counts(i, input_counts, output_counts))
          throw FrontendError(Kind::Onnx, "the number of input/output in ONNX is mismatched");
        check_count(Kind::Onnx, i, "inputs", names.inputs.size(), input_counts[i]);
        check_count(Kind::Onnx, i, "outputs", names.outputs.size(), output_counts[i]);
        append_present(result.input_names, std::move(names.inputs));
        append_present(result.output_names, std::move(names.outputs));
        break;
      }
      case ModelFormat::Tflite: {
        Names names = tflite_names(source.bytes());
        if (!has_counts(i, input_counts, output_counts))
          throw FrontendError(Kind::Tflite, "the number of input/output in TfLite is mismatched");
        // Only ever shortens: 3 names with a count of 2 keep the first 2. With fewer names than
        // the count nothing is padded, and the gap is left for the totals at the end.
        if (names.inputs.size() > input_counts[i]) names.inputs.resize(input_counts[i]);
        if (names.outputs.size() > output_counts[i]) names.outputs.resize(output_counts[i]);
        append_present(result.input_names, std::move(names.inputs));
        append_present(result.output_names, std::move(names.outputs));
        break;
      }
      case ModelFormat::Dfg:
      case ModelFormat::Other:
        if (!has_counts(i, input_counts, output_counts))
          throw FrontendError(Kind::MissingCounts, "the compiler reported no input/output counts for the model");
        // No names are read for these formats; the empty entries keep the names of later models at
        // their right positions.
        append_absent(result.input_names, input_counts[i], executable_input_count);
        append_absent(result.output_names, output_counts[i], executable_output_count);
        break;
    }
  }
  // Matching each model's counts is not enough, because the counts themselves may not add up to
  // the executable's. The throw discards both lists, so a caller never gets a partial result.
  if (result.input_names.size() != executable_input_count)
    throw FrontendError(Kind::MissingCounts, fmt::format("the models have {} inputs but the executable has {}",
                                                         result.input_names.size(), executable_input_count));
  if (result.output_names.size() != executable_output_count)
    throw FrontendError(Kind::MissingCounts, fmt::format("the models have {} outputs but the executable has {}",
                                                         result.output_names.size(), executable_output_count));
  return result;
}

}  // namespace halcyte
