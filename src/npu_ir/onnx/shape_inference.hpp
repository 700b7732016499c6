#pragma once
// ONNX shape inference for the system's records: the model crosses to the
// ONNX library as its protobuf encoding and comes back the same way.

#include "base/error.hpp"
#include "npu_ir/onnx/messages.hpp"

namespace halcyte {

// The library refused the model or failed on it; the message is the
// library's text (for bytes it cannot parse: "Unable to parse model from
// buffer. Please check if it is a valid protobuf buffer.").
class ShapeInferenceError : public Error {
 public:
  using Error::Error;
};

// The smallest encoding the library cannot take (its byte count is 32-bit).
inline constexpr std::uint64_t SHAPE_INFERENCE_MAX_MODEL_BYTES = 2147483648u;

// Runs the library's whole-model shape inference over `model` and returns
// the model it gives back. `error_mode` true is the library's strict mode.
// Throws ShapeInferenceError (also for a model whose encoding has
// SHAPE_INFERENCE_MAX_MODEL_BYTES bytes or more, refused before the call) and
// OnnxDecodeError when the reply does not decode. Thread-safe.
ModelProto infer_shapes(const ModelProto& model, bool type_checking, bool error_mode, bool data_propagation);

}  // namespace halcyte
