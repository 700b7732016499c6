/*
 * Sends a model through the ONNX library's shape inference: it is encoded, the bytes are passed
 * across, and the reply is decoded into a new model, or read as the error text when the status is
 * not Ok.
 */
#include "npu_ir/onnx/shape_inference.hpp"

#include <memory>

#include <fmt/format.h>

#include "onnx_shape_inference/bridge.hpp"

namespace halcyte {
namespace {

struct ReleaseReply {
  void operator()(std::uint8_t* reply) const noexcept { onnx_release_inference_reply(reply); }
};

}  // namespace

ModelProto infer_shapes(const ModelProto& model, bool type_checking, bool error_mode, bool data_propagation) {
  const std::uint64_t len = model.encoded_len();
  // Compared in 64 bits before the length is cast to int32 for the call: 2147483647 still fits,
  // 2147483648 would not.
  if (len >= SHAPE_INFERENCE_MAX_MODEL_BYTES)
    throw ShapeInferenceError(fmt::format(
        "the model's encoding has {} bytes; shape inference takes models of at most 2147483647 bytes", len));
  std::unique_ptr<std::uint8_t[], ReleaseReply> reply;
  std::uint64_t reply_size = 0;
  OnnxInferStatus status;
  {
    // The block ends the life of the encoded copy before the reply is decoded.
    const EncodedBytes bytes = model.encode();
    std::uint8_t* raw = nullptr;
    status = onnx_infer_shapes_from_bytes(bytes.data(), static_cast<std::int32_t>(bytes.size()), type_checking,
                                          error_mode, data_propagation, &raw, &reply_size);
    // Ownership is taken before the status is looked at, so an error reply is released too when
    // the throw below unwinds.
    reply.reset(raw);
  }
  // A null reply becomes an empty span whatever size was reported.
  const std::span<const std::uint8_t> reply_bytes(reply.get(), reply ? reply_size : 0);
  if (status != OnnxInferStatus::Ok)
    throw ShapeInferenceError(std::string(reinterpret_cast<const char*>(reply_bytes.data()), reply_bytes.size()));
  return ModelProto::decode(reply_bytes);
}

}  // namespace halcyte
