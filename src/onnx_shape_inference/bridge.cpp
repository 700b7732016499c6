#include "onnx_shape_inference/bridge.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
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
OnnxInferStatus reply_with(OnnxInferStatus status, std::string_view bytes, std::uint8_t** reply,
                           std::uint64_t* reply_size) noexcept {
  try {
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

OnnxInferStatus failed(std::string_view text, std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  return reply_with(OnnxInferStatus::Failed, text, reply, reply_size);
}

bool parse(onnx::ModelProto& model, const std::uint8_t* bytes, std::int32_t size) {
  if (size < 0) return false;
  google::protobuf::io::ArrayInputStream input(bytes, size);
  google::protobuf::io::CodedInputStream coded(&input);
  coded.SetTotalBytesLimit(TOTAL_BYTES_LIMIT);
  return model.ParseFromCodedStream(&coded);
}

// The library's work: parse, infer, serialize.
OnnxInferStatus infer(const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking, std::uint8_t error_mode,
                      std::uint8_t data_propagation, std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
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

// The child's side: the library's work, its reply written to `fd` as the
// status byte, the 8-byte length and the bytes.
[[noreturn]] void run_child(int fd, const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking,
                            std::uint8_t error_mode, std::uint8_t data_propagation) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::uint8_t* reply = nullptr;
  std::uint64_t reply_size = 0;
  const OnnxInferStatus status = infer(bytes, size, type_checking, error_mode, data_propagation, &reply, &reply_size);
  const auto status_byte = static_cast<std::uint8_t>(status);
  const bool sent = reply != nullptr && write_all(fd, &status_byte, 1) && write_all(fd, &reply_size, 8) &&
                    write_all(fd, reply, reply_size);
  ::_exit(sent ? 0 : 1);
}

std::string ending_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "it was ended by signal " + std::to_string(WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return "it exited with status " + std::to_string(WEXITSTATUS(wait_status));
  return "it ended abnormally";
}

}  // namespace

OnnxInferStatus onnx_infer_shapes_from_bytes(const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking,
                                             std::uint8_t error_mode, std::uint8_t data_propagation,
                                             std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  *reply = nullptr;
  *reply_size = 0;
  // The library crashes on some malformed models, so it runs in a child
  // process of its own. Its schemas are built here first, so the child never
  // finds their construction half done by another thread of this process.
  static std::once_flag schemas_built;
  try {
    std::call_once(schemas_built, [] { onnx::OpSchemaRegistry::Instance(); });
  } catch (const std::exception& e) {
    return failed(e.what(), reply, reply_size);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return failed(std::string("cannot run shape inference: pipe: ") + std::strerror(errno), reply, reply_size);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return failed(std::string("cannot run shape inference: fork: ") + std::strerror(error), reply, reply_size);
  }
  if (child == 0) {
    ::close(fds[0]);
    run_child(fds[1], bytes, size, type_checking, error_mode, data_propagation);
  }
  ::close(fds[1]);

  std::uint8_t status_byte = 0;
  std::uint64_t n = 0;
  std::uint8_t* body = nullptr;
  bool complete = read_all(fds[0], &status_byte, 1) && read_all(fds[0], &n, 8) &&
                  status_byte <= static_cast<std::uint8_t>(OnnxInferStatus::Failed) &&
                  n <= static_cast<std::uint64_t>(TOTAL_BYTES_LIMIT);
  if (complete) {
    body = new (std::nothrow) std::uint8_t[n];
    complete = body != nullptr && read_all(fds[0], body, n);
  }
  ::close(fds[0]);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    delete[] body;
    return failed("shape inference in the ONNX library failed: " + ending_of(wait_status), reply, reply_size);
  }
  *reply = body;
  *reply_size = n;
  return static_cast<OnnxInferStatus>(status_byte);
}

void onnx_release_inference_reply(std::uint8_t* reply) noexcept { delete[] reply; }

}  // namespace halcyte
