/*
 * Does the library work on one request: helper_main reads the header and the model from standard
 * input, infer decodes, infers and serializes, and helper_main writes the framed reply to standard
 * output. Failures inside infer, including exceptions from the library, become texts in the same
 * reply array that would hold the model. reply_with fills that array for failures here and for
 * those bridge.cpp reports itself.
 */
#include "onnx_shape_inference/infer.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

namespace halcyte::shape_inference {
namespace {

OnnxInferStatus failed(std::string_view text, std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  return reply_with(OnnxInferStatus::Failed, text, reply, reply_size);
}

bool parse(onnx::ModelProto& model, const std::uint8_t* bytes, std::int32_t size) {
  // Refused here because the stream below takes the size as a signed int. The total limit is the
  // largest such value, so no size that passes can exceed it.
  if (size < 0) return false;
  google::protobuf::io::ArrayInputStream input(bytes, size);
  google::protobuf::io::CodedInputStream coded(&input);
  coded.SetTotalBytesLimit(TOTAL_BYTES_LIMIT);
  return model.ParseFromCodedStream(&coded);
}

// Blocks without a deadline; the time limit is kept by infer_in_helper in the parent. False means
// the input ended or failed before `n` bytes.
bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n != 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n != 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

OnnxInferStatus reply_with(OnnxInferStatus status, std::string_view bytes, std::uint8_t** reply,
                           std::uint64_t* reply_size) noexcept {
  try {
    // An empty input still gives a non-null array, which keeps it distinct from a failed
    // allocation. The status is returned unchanged in both cases.
    auto* out = new std::uint8_t[bytes.size()];
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *reply = out;
    *reply_size = bytes.size();
  } catch (const std::bad_alloc&) {
    *reply = nullptr;
    *reply_size = 0;
  }
  return status;
}

OnnxInferStatus infer(const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking, std::uint8_t error_mode,
                      std::uint8_t data_propagation, std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  try {
    onnx::ModelProto model;
    if (!parse(model, bytes, size)) {
      // Constructed, not thrown, just to obtain the library's own wording through what().
      const onnx::checker::ValidationError error(
          "Unable to parse model from buffer. Please check if it is a valid protobuf buffer.");
      return failed(error.what(), reply, reply_size);
    }
    // Two options are reduced to booleans, while the error mode passes through as its number.
    const onnx::ShapeInferenceOptions options(type_checking != 0, error_mode, data_propagation != 0);
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options);
    const std::size_t n = model.ByteSizeLong();
    // Protobuf serializes at most 2 GiB - 1 into one array.
    if (n > static_cast<std::size_t>(TOTAL_BYTES_LIMIT))
      return failed("the inferred model is 2147483648 bytes or longer and cannot be serialized", reply, reply_size);
    // The check above keeps `n` within an int, so the cast below loses nothing.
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

// Exits with 0 after a full reply, 1 when there was no reply or it could not be written, 2 when
// the input ended early and 3 when the model did not fit in memory. The parent puts a nonzero
// status into its failure text.
int helper_main() noexcept {
  // The library may crash on a malformed model, and the zero limit keeps such a crash from leaving
  // a core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::uint8_t header[REQUEST_HEADER_SIZE];
  if (!read_all(STDIN_FILENO, header, sizeof header)) return 2;
  std::int32_t size = 0;
  std::memcpy(&size, header, sizeof size);
  std::vector<std::uint8_t> model;
  try {
    // A size of -1 reads no model bytes but is handed to infer unchanged, which answers with the
    // parse failure.
    model.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  } catch (const std::bad_alloc&) {
    return 3;
  }
  if (!read_all(STDIN_FILENO, model.data(), model.size())) return 2;
  std::uint8_t* reply = nullptr;
  std::uint64_t reply_size = 0;
  const OnnxInferStatus status = infer(model.data(), size, header[4], header[5], header[6], &reply, &reply_size);
  const auto status_byte = static_cast<std::uint8_t>(status);
  // The order and widths must match the reads in infer_in_helper: 1 byte of status, 8 of length,
  // then the body.
  const bool sent = reply != nullptr && write_all(STDOUT_FILENO, &status_byte, 1) &&
                    write_all(STDOUT_FILENO, &reply_size, 8) && write_all(STDOUT_FILENO, reply, reply_size);
  delete[] reply;
  return sent ? 0 : 1;
}

}  // namespace halcyte::shape_inference
