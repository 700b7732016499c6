/*
 * Builds small in-memory model sources from lists of input and output names. The ONNX and TFLite
 * builders fill a model object, encode it and pass the bytes to source_of, which wraps them with a
 * fixed path and the given format. The models have names but no operators.
 */
#pragma once
// Model sources for tests, written with the project's own encoders: ONNX
// models from the ONNX message records, TFLite models from the schema's
// object form.

#include <string>
#include <vector>

#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/tflite/schema.hpp"
#include "rt_common/model.hpp"

namespace halcyte::testing {

inline ValueInfoProto value(std::string name) {
  ValueInfoProto info;
  info.name = std::move(name);
  return info;
}

inline ModelSource source_of(std::vector<std::uint8_t> bytes, ModelFormat format) {
  // Read before the move below; inside the braces the vector would already have been moved from.
  std::uint64_t size = bytes.size();
  return ModelSource{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), "m", size, format};
}

inline ModelSource onnx_source(std::vector<std::string> inputs, std::vector<std::string> outputs,
                               std::vector<std::string> initializers = {}) {
  ModelProto model;
  model.graph.emplace();
  for (auto& name : inputs) model.graph->input.push_back(value(name));
  for (auto& name : outputs) model.graph->output.push_back(value(name));
  // A name given both here and in `inputs` makes an input with a default value.
  for (auto& name : initializers) {
    TensorProto tensor;
    tensor.name = name;
    model.graph->initializer.push_back(tensor);
  }
  EncodedBytes encoded = model.encode();
  return source_of({encoded.begin(), encoded.end()}, ModelFormat::Onnx);
}

inline ModelSource tflite_source(std::vector<std::string> inputs, std::vector<std::string> outputs) {
  tflite::ModelT model;
  model.version = 3;
  // TFLite reserves buffer 0 as the empty one, and tensors that set no buffer refer to it.
  model.buffers.push_back(std::make_unique<tflite::BufferT>());
  auto subgraph = std::make_unique<tflite::SubGraphT>();
  for (auto* names : {&inputs, &outputs}) {
    for (auto& name : *names) {
      // Each name gets its own tensor, even a repeated one. Its index is the tensor count before
      // the push: three inputs and one output take 0 to 2 and then 3.
      auto tensor = std::make_unique<tflite::TensorT>();
      tensor->name = name;
      tensor->shape = {1};
      (names == &inputs ? subgraph->inputs : subgraph->outputs).push_back(static_cast<int>(subgraph->tensors.size()));
      subgraph->tensors.push_back(std::move(tensor));
    }
  }
  model.subgraphs.push_back(std::move(subgraph));
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::Model::Pack(fbb, &model), tflite::ModelIdentifier());
  return source_of({fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()}, ModelFormat::Tflite);
}

}  // namespace halcyte::testing
