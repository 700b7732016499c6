#include "onnx_shape_inference/bridge.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

namespace halcyte {
namespace {

constexpr int TOTAL_BYTES_LIMIT = std::numeric_limits<std::int32_t>::max();

// Both the model and a failure's text travel in one array of `new[]`.
void store(std::string_view bytes, std::uint8_t** reply, std::uint64_t* reply_size) {
  auto* out = new std::uint8_t[bytes.size()];
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *reply = out;
  *reply_size = bytes.size();
}

OnnxInferStatus failed(std::string_view text, std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  try {
    store(text, reply, reply_size);
  } catch (const std::bad_alloc&) {
    *reply = nullptr;
    *reply_size = 0;
  }
  return OnnxInferStatus::Failed;
}

bool parse(onnx::ModelProto& model, const std::uint8_t* bytes, std::int32_t size) {
  if (size < 0) return false;
  google::protobuf::io::ArrayInputStream input(bytes, size);
  google::protobuf::io::CodedInputStream coded(&input);
  coded.SetTotalBytesLimit(TOTAL_BYTES_LIMIT);
  return model.ParseFromCodedStream(&coded);
}

}  // namespace

OnnxInferStatus onnx_infer_shapes_from_bytes(const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking,
                                             std::uint8_t error_mode, std::uint8_t data_propagation,
                                             std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  *reply = nullptr;
  *reply_size = 0;
  try {
    onnx::ModelProto model;
    if (!parse(model, bytes, size)) {
      const onnx::checker::ValidationError error(
          "Unable to parse model from buffer. Please check if it is a valid protobuf buffer.");
      return failed(error.what(), reply, reply_size);
    }
    const onnx::ShapeInferenceOptions options(type_checking != 0, error_mode, data_propagation != 0);
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options);
    const std::size_t n = model.ByteSizeLong();
    // Protobuf serializes at most 2 GiB - 1 into one array.
    if (n > static_cast<std::size_t>(TOTAL_BYTES_LIMIT))
      return failed("the inferred model is 2147483648 bytes or longer and cannot be serialized", reply, reply_size);
    auto* out = new std::uint8_t[n];
    if (!model.SerializeToArray(out, static_cast<int>(n))) {
      delete[] out;
      return failed("the inferred model could not be serialized", reply, reply_size);
    }
    *reply = out;
    *reply_size = n;
    return OnnxInferStatus::Ok;
  } catch (const std::exception& e) {
    // The library reports inference failures by exceptions, also in error
    // mode 0; they end this call, not the process.
    return failed(e.what(), reply, reply_size);
  }
}

void onnx_release_inference_reply(std::uint8_t* reply) noexcept { delete[] reply; }

}  // namespace halcyte
