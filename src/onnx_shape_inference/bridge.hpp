#pragma once
// The library side of ONNX shape inference. The system hands a model over as
// the protobuf encoding of a ModelProto and gets the inferred model back the
// same way: neither the ONNX library's classes nor its exceptions cross this
// interface. The library runs in a child process, since it crashes on some
// malformed models; the reply comes back through a pipe. Every call is
// independent; any thread may call at any time.

#include <cstdint>

namespace halcyte {

enum class OnnxInferStatus : std::uint8_t {
  Ok = 0,
  // The reply holds the failure's text (UTF-8) instead of a model.
  Failed = 1,
};

// Parses `size` bytes at `model` as the library's ModelProto (reading at most
// 2147483647 bytes), runs its whole-model shape inference with the library's
// operator schemas and the given options, and stores the serialized result in
// a new array: its address in `*reply`, its length in `*reply_size`. The
// array belongs to the caller, who releases it with
// `onnx_release_inference_reply`, also when the status is Failed.
//
// Never aborts and never throws: bytes the library cannot parse give Failed
// with "Unable to parse model from buffer. Please check if it is a valid
// protobuf buffer.", and an exception from the library gives Failed with its
// text. A negative `size` is a parse failure. A child that ends without a
// reply (the library crashed) gives Failed with "shape inference in the ONNX
// library failed: it was ended by signal N" (or "... exited with status N").
OnnxInferStatus onnx_infer_shapes_from_bytes(const std::uint8_t* model, std::int32_t size, std::uint8_t type_checking,
                                             std::uint8_t error_mode, std::uint8_t data_propagation,
                                             std::uint8_t** reply, std::uint64_t* reply_size) noexcept;

void onnx_release_inference_reply(std::uint8_t* reply) noexcept;

}  // namespace halcyte
