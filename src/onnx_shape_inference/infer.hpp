#pragma once
// The ONNX library's work, and the helper program that does it for
// bridge.cpp in a process of its own.
//
// The helper reads from its standard input the model's size (4 bytes,
// signed, this machine's order), the three option bytes and the model, and
// writes to its standard output the status byte, the reply's length (8
// bytes) and the reply.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "onnx_shape_inference/bridge.hpp"

namespace halcyte::shape_inference {

inline constexpr std::int32_t TOTAL_BYTES_LIMIT = 2147483647;
inline constexpr std::size_t REQUEST_HEADER_SIZE = 7;

// The reply array holds `bytes`; on a failed allocation it is null.
OnnxInferStatus reply_with(OnnxInferStatus status, std::string_view bytes, std::uint8_t** reply,
                           std::uint64_t* reply_size) noexcept;

// Parse, infer, serialize, in this process.
OnnxInferStatus infer(const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking, std::uint8_t error_mode,
                      std::uint8_t data_propagation, std::uint8_t** reply, std::uint64_t* reply_size) noexcept;

// The helper program's body; its exit status.
int helper_main() noexcept;

// How long one model may take, from the helper's start to its exit.
inline constexpr std::chrono::seconds HELPER_TIME_LIMIT{120};

// `onnx_infer_shapes_from_bytes` with the helper program and the time limit
// given. A helper that has not answered and exited in time is killed, and
// the call gives Failed with "shape inference in the ONNX library failed: it
// did not finish within N s".
OnnxInferStatus infer_in_helper(const char* helper, std::chrono::milliseconds limit, const std::uint8_t* model,
                                std::int32_t size, std::uint8_t type_checking, std::uint8_t error_mode,
                                std::uint8_t data_propagation, std::uint8_t** reply,
                                std::uint64_t* reply_size) noexcept;

}  // namespace halcyte::shape_inference
