#pragma once
// The ONNX front end: an ONNX model, decoded into a ModelProto, becomes an
// ImportedOnnxModel after the ONNX library's shape inference. Its nodes are
// not translated into IR operators; the record holds the inferred model with
// indexes by tensor name.
//
// Errors thrown: OnnxDecodeError (the library's reply), ShapeInferenceError,
// OnnxError and its kinds OnnxImportError and OnnxFormatError
// (import_error.hpp), with the texts of each step. Thread-safe; an import
// works on its own data only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/onnx/qdq.hpp"
#include "npu_ir/onnx/value_info_map.hpp"

namespace halcyte {

struct ImportedOnnxModel {
  ModelProto model;  // as shape inference returned it
  // Every declared tensor: graph inputs, outputs, value_info entries, then
  // the initializers not declared there.
  ValueInfoMap value_infos;
  QuantizationParameterMap quantization_parameters;
  // Initializer name -> position in the graph's initializer list (the later
  // of two equal names).
  std::unordered_map<std::string, std::uint64_t> initializer_indices;
  // Tensor name -> positions of the nodes that read it (an omitted optional
  // input is the empty name).
  TensorConsumers tensor_consumers;
  // Tensor name -> position of the (last) node that writes it.
  std::unordered_map<std::string, std::uint64_t> tensor_producers;
  std::int64_t opset_version = 0;  // of the default domain
};

// Imports `model`, which the call consumes.
ImportedOnnxModel convert_onnx_model(ModelProto model);

// Decodes `bytes` as a ModelProto and imports it: nothing when the bytes are
// no ModelProto (the decode error is dropped), else the import's result or
// error. The IR decoder's fallback for inputs without a kind tag.
std::optional<ImportedOnnxModel> import_onnx_model_bytes(std::span<const std::uint8_t> bytes);

}  // namespace halcyte
