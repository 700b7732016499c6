/*
 * Runs one shape inference request in a separate helper process: a header and the model go out
 * through one pipe, and a status byte, a length and a body come back through another. A single
 * deadline covers the writes, the reads and the wait for the helper's exit, and a helper still
 * running at its end is killed and reaped. A reply counts only when it arrived whole and the
 * helper then exited with status 0. The other endings become a Failed status with a text that the
 * caller releases like a normal reply.
 */
#include "onnx_shape_inference/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/deadline_io.hpp"
#include "onnx_shape_inference/infer.hpp"

extern char** environ;

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;
using shape_inference::reply_with;

OnnxInferStatus failed(std::string_view text, std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  return reply_with(OnnxInferStatus::Failed, text, reply, reply_size);
}

// An expired deadline and a failed wait both count as not ready, so the loops below give up in
// either case.
bool ready(int fd, short events, Clock::time_point deadline) { return wait_ready(fd, events, deadline) > 0; }

// Both ends are non-blocking: every wait is a poll against the deadline.
bool write_all(int fd, const void* data, std::size_t n, Clock::time_point deadline) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n != 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A full pipe is retried only after the poll says there is room. When the deadline passes
    // first, `w` is still -1 and the next line ends the loop.
    if (w < 0 && errno == EAGAIN && ready(fd, POLLOUT, deadline)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n, Clock::time_point deadline) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n != 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN && ready(fd, POLLIN, deadline)) continue;
    // A result of 0 is the end of the pipe: the helper closed its output, usually by ending,
    // before all `n` bytes came.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string ending_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "it was ended by signal " + std::to_string(WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return "it exited with status " + std::to_string(WEXITSTATUS(wait_status));
  return "it ended abnormally";
}

// Writes to a helper that has gone must give EPIPE, not end this process.
class PipeSignalBlocked {
 public:
  // The mask belongs to the calling thread, so the signal handling of the other threads is
  // untouched.
  PipeSignalBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;
  ~PipeSignalBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{};
    // A SIGPIPE raised by a failed write is still pending here and would be delivered as soon as
    // the old mask returns. The zero timeout takes it off without waiting.
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
};

}  // namespace

OnnxInferStatus shape_inference::infer_in_helper(const char* helper, std::chrono::milliseconds limit,
                                                 const std::uint8_t* model, std::int32_t size,
                                                 std::uint8_t type_checking, std::uint8_t error_mode,
                                                 std::uint8_t data_propagation, std::uint8_t** reply,
                                                 std::uint64_t* reply_size) noexcept {
  *reply = nullptr;
  *reply_size = 0;
  // Fixed once, before the helper starts, so slow steps use up the time of later ones instead of
  // each getting the full limit.
  const Clock::time_point deadline = Clock::now() + limit;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    return failed(std::string("cannot run shape inference: pipe: ") + std::strerror(errno), reply, reply_size);
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0)
    return failed(std::string("cannot run shape inference: pipe: ") + std::strerror(errno), reply, reply_size);
  UniqueFd out_read(out[0]), out_write(out[1]);
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);

  // A new program, not a copy of this threaded process: nothing another
  // thread held at the start can be left locked in the child.
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions))
    return failed(std::string("cannot run shape inference: ") + std::strerror(error), reply, reply_size);
  // The pipes are close-on-exec, so the helper keeps just these two duplicates, as its standard
  // input and output.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(helper), nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number itself, so the text is built from `spawned` and not from
  // errno.
  const int spawned = ::posix_spawn(&child, helper, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return failed(std::string("cannot run shape inference: ") + helper + ": " + std::strerror(spawned), reply,
                  reply_size);
  // The parent must drop its copies of the helper's ends. With `out_write` open here, a crashed
  // helper would never give end of file, and the reads would last until the deadline.
  in_read.reset();
  out_write.reset();

  std::uint8_t header[REQUEST_HEADER_SIZE];
  std::memcpy(header, &size, sizeof size);
  header[4] = type_checking;
  header[5] = error_mode;
  header[6] = data_propagation;
  std::uint8_t status_byte = 0;
  std::uint64_t n = 0;
  std::uint8_t* body = nullptr;
  bool complete = false;
  {
    PipeSignalBlocked blocked;
    // Sending everything before reading anything cannot deadlock, because helper_main reads the
    // whole model before it writes. A negative size travels in the header with no model bytes
    // after it, and the helper reports it as a parse failure.
    complete = write_all(in_write.get(), header, sizeof header, deadline) &&
               write_all(in_write.get(), model, size > 0 ? static_cast<std::size_t>(size) : 0, deadline);
  }
  // After a partial write, this close gives the helper an early end of file, so that it exits
  // instead of waiting for the rest.
  in_write.reset();
  // The status and the length are checked before the allocation, so a garbled length cannot ask
  // for more than 2147483647 bytes.
  complete = complete && read_all(out_read.get(), &status_byte, 1, deadline) &&
             read_all(out_read.get(), &n, 8, deadline) &&
             status_byte <= static_cast<std::uint8_t>(OnnxInferStatus::Failed) &&
             n <= static_cast<std::uint64_t>(TOTAL_BYTES_LIMIT);
  if (complete) {
    body = new (std::nothrow) std::uint8_t[n];
    complete = body != nullptr && read_all(out_read.get(), body, n, deadline);
  }
  // Closed before the wait: a helper still writing then fails instead of blocking on a full pipe.
  out_read.reset();
  std::optional<int> wait_status = wait_exit(child, deadline);
  const bool late = !wait_status;
  if (late) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // `late` has to be tested first, since `wait_status` is empty in that case. A complete body is
  // also discarded when the helper did not exit with 0.
  if (late || !complete || !WIFEXITED(*wait_status) || WEXITSTATUS(*wait_status) != 0) {
    delete[] body;
    const std::string how = late ? "it did not finish within " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                       " s"
                                 : ending_of(*wait_status);
    return failed("shape inference in the ONNX library failed: " + how, reply, reply_size);
  }
  *reply = body;
  *reply_size = n;
  return static_cast<OnnxInferStatus>(status_byte);
}

OnnxInferStatus onnx_infer_shapes_from_bytes(const std::uint8_t* bytes, std::int32_t size, std::uint8_t type_checking,
                                             std::uint8_t error_mode, std::uint8_t data_propagation,
                                             std::uint8_t** reply, std::uint64_t* reply_size) noexcept {
  // The library crashes on some malformed models, so it runs in a helper
  // program of its own.
  return shape_inference::infer_in_helper(HALCYTE_ONNX_SHAPE_INFERENCE_HELPER, shape_inference::HELPER_TIME_LIMIT,
                                          bytes, size, type_checking, error_mode, data_propagation, reply, reply_size);
}

// Matches the `new[]` in both reply_with and infer_in_helper; a null reply is allowed.
void onnx_release_inference_reply(std::uint8_t* reply) noexcept { delete[] reply; }

}  // namespace halcyte
