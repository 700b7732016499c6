#include "compiler/bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "base/deadline_io.hpp"
#include "base/host_memory.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace halcyte {

BridgeError::BridgeError(Kind kind, std::string message, std::source_location where)
    : Error(std::move(message), where), kind_(kind) {}

BridgeError BridgeError::compiler_not_found() { return {Kind::CompilerNotFound, "halcyte-compiler not found"}; }

BridgeError BridgeError::bridged(CompilationError code) {
  BridgeError error(Kind::Bridged, std::string(compilation_error_text(code)));
  error.code_ = code;
  return error;
}

BridgeError BridgeError::non_utf8_in_config() {
  return {Kind::NonUtf8InConfig, "Every string in the configuration should be UTF-8"};
}

BridgeError BridgeError::io(std::error_code code, std::string text) {
  BridgeError error(Kind::Io, std::move(text));
  error.io_code_ = code;
  return error;
}

BridgeError BridgeError::yaml(std::string text) {
  return {Kind::Yaml, "Failed to parse a YAML compiler config, " + text};
}

BridgeError BridgeError::bad_protobuf() { return {Kind::BadProtobuf, "Failed to decode the compiler response"}; }

BridgeError BridgeError::incompatible_compiler(std::string required, std::string found) {
  BridgeError error(Kind::IncompatibleCompiler,
                    fmt::format("Incompatible Compiler: {} required, but {} found.", required, found));
  error.required_ = std::move(required);
  error.found_ = std::move(found);
  return error;
}

BridgeError BridgeError::bad_response() { return {Kind::BadResponse, "Failed to decode the compiler response"}; }

std::string BridgeError::debug() const {
  switch (kind_) {
    case Kind::CompilerNotFound: return "CompilerNotFound";
    case Kind::Bridged: return fmt::format("Bridged({})", compilation_error_name(*code_));
    case Kind::NonUtf8InConfig: return "NonUtf8InConfig";
    case Kind::Io: return fmt::format("Io({:?})", message());
    case Kind::Yaml: return fmt::format("Yaml({:?})", message());
    case Kind::BadProtobuf: return "BadProtobuf";
    case Kind::IncompatibleCompiler:
      return fmt::format("IncompatibleCompiler {{ required: {:?}, found: {:?} }}", required_, found_);
    case Kind::BadResponse: return "BadResponse";
  }
  return "";
}

namespace {

// Every I/O failure goes through here: not-found means the bridge is missing.
[[noreturn]] void throw_io(int error, std::string_view what) {
  if (error == ENOENT) throw BridgeError::compiler_not_found();
  std::error_code code(error, std::generic_category());
  throw BridgeError::io(code, fmt::format("{}: {}", what, code.message()));
}

using Clock = std::chrono::steady_clock;

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_io(errno, "cannot create a pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

[[noreturn]] void throw_timed_out(std::string text) {
  throw BridgeError::io(std::make_error_code(std::errc::timed_out), std::move(text));
}

// BadResponse, with the reason as its cause.
[[noreturn]] void throw_bad_response(std::string reason) {
  try {
    throw BridgeError::io(std::make_error_code(std::errc::message_size), std::move(reason));
  } catch (const BridgeError&) {
    std::throw_with_nested(BridgeError::bad_response());
  }
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool ready(int fd, short events, Clock::time_point deadline) {
  const int status = wait_ready(fd, events, deadline);
  if (status < 0) throw_io(errno, "cannot wait for the compiler bridge");
  return status > 0;
}

// Kills and reaps the child unless the exchange disarmed it.
class KillGuard {
 public:
  explicit KillGuard(pid_t pid) : pid_(pid) {}
  KillGuard(const KillGuard&) = delete;
  KillGuard& operator=(const KillGuard&) = delete;
  ~KillGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  void disarm() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Our environment with CLICOLOR_FORCE=1 in place of any earlier value.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "CLICOLOR_FORCE=", 15) != 0) env.emplace_back(*entry);
  env.emplace_back("CLICOLOR_FORCE=1");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct Child {
  pid_t pid = -1;
  UniqueFd stdin_write;
  UniqueFd stdout_read;
};

Child spawn_child(const BridgeCommand& command) {
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  // Our ends never block: every wait on them is a poll with the deadline.
  if (::fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0)
    throw_io(errno, "cannot start the compiler bridge");
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions)) throw_io(error, "cannot start the compiler bridge");
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment();
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw_io(error, "cannot start the compiler bridge");
  return Child{pid, std::move(in_write), std::move(out_read)};
}

// Writes all of `bytes` by the deadline; a child that has gone away gives
// EPIPE, never a SIGPIPE that would end this process.
void write_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline, std::string_view late) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int error = 0;
  bool timed_out = false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        try {
          if (ready(fd, POLLOUT, deadline)) continue;
        } catch (const BridgeError&) {
          pthread_sigmask(SIG_SETMASK, &previous, nullptr);
          throw;
        }
        timed_out = true;
        break;
      }
      error = errno;
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (timed_out) throw_timed_out(std::string(late));
  if (error != 0) throw_io(error, "cannot write to the compiler bridge");
}

class BufferedReader {
 public:
  static constexpr std::size_t CAPACITY = 8192;
  BufferedReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline), buffer_(CAPACITY) {}

  // False at the end of the stream.
  bool fill() {
    while (true) {
      if (!ready(fd_, POLLIN, deadline_)) throw_timed_out("the compiler bridge did not reply in time");
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) throw_io(errno, "cannot read from the compiler bridge");
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }
  std::optional<std::uint8_t> byte() {
    if (pos_ == end_ && !fill()) return std::nullopt;
    return buffer_[pos_++];
  }
  // Appends exactly `n` bytes; false when the stream ends first.
  bool read_exact(Bytes& to, std::uint64_t n) {
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
      to.insert(to.end(), buffer_.begin() + pos_, buffer_.begin() + pos_ + take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  Bytes buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

[[noreturn]] void throw_end_of_stream() {
  throw BridgeError::io(std::make_error_code(std::errc::io_error),
                        "the compiler bridge closed its output before a complete response frame");
}

std::string seconds_text(std::chrono::seconds s) { return fmt::format("{} s", s.count()); }

}  // namespace

std::chrono::seconds bridge_timeout(const BridgeRequest& request) {
  const char* value = std::getenv(BRIDGE_TIMEOUT_ENV);
  if (!value)
    return std::holds_alternative<GetVersionRequest>(request) ? BRIDGE_VERSION_TIMEOUT : BRIDGE_COMPILE_TIMEOUT;
  const std::string_view text(value);
  unsigned seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || seconds < 1 || seconds > 86400)
    throw BridgeError::io(std::make_error_code(std::errc::invalid_argument),
                          fmt::format("{} must be a whole number of seconds from 1 to 86400, not {:?}",
                                      BRIDGE_TIMEOUT_ENV, utf8_lossy(text)));
  return std::chrono::seconds(seconds);
}

ReplyBound reply_bound(const BridgeRequest& request) {
  if (std::holds_alternative<GetVersionRequest>(request)) return {MAX_VERSION_REPLY_LENGTH, "a version reply may need"};
  return {host_memory_bound(), "a run may hold in host memory"};
}

Bytes read_response_frame(int fd, const ReplyBound& bound, Clock::time_point deadline, std::uint64_t text_limit) {
  BufferedReader reader(fd, deadline);
  // Text before the frame is skipped, but not without end.
  std::uint64_t skipped = 0;
  while (true) {
    std::optional<std::uint8_t> b = reader.byte();
    if (!b) throw_end_of_stream();
    if (*b == 0) break;
    if (++skipped == text_limit)
      throw_bad_response(fmt::format("the compiler bridge wrote {} bytes without a response frame", text_limit));
  }
  Bytes header;
  if (!reader.read_exact(header, FRAME_HEADER_SIZE - 1)) throw_end_of_stream();
  std::uint64_t length = 0;
  for (std::uint8_t b : header) length = (length << 8) | b;
  if (length > bound.bytes)
    throw_bad_response(fmt::format("the compiler bridge announced a response of {} bytes, more than the {} {}", length,
                                   bound.bytes, bound.reason));
  Bytes message;
  // Grown as the bytes arrive: a false length must not reserve gigabytes.
  message.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 24)));
  if (!reader.read_exact(message, length)) throw_end_of_stream();
  return message;
}

Bytes run_bridge(const BridgeRequest& request, const BridgeCommand& command) {
  const std::chrono::seconds timeout = bridge_timeout(request);
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string late = fmt::format("the compiler bridge did not reply within {} (set {} to change the limit)",
                                       seconds_text(timeout), BRIDGE_TIMEOUT_ENV);
  Child child = spawn_child(command);
  KillGuard guard(child.pid);
  Bytes response;
  try {
    // The frame's header and the message go out as they are, without a copy
    // that joins them: a compile request carries whole models.
    Bytes message = encode_bridge_request(request);
    write_all(child.stdin_write.get(), frame_header(message.size()), deadline, late);
    write_all(child.stdin_write.get(), message, deadline, late);
    child.stdin_write.reset();
    response = read_response_frame(child.stdout_read.get(), reply_bound(request), deadline);
  } catch (const BridgeError& error) {
    if (error.kind() == BridgeError::Kind::Io && error.io_code() == std::errc::timed_out) throw_timed_out(late);
    throw;
  }
  // Nothing after the frame is read: a helper of the bridge may hold the
  // pipe open long after the bridge has gone. A child still writing gets
  // EPIPE once our end is closed.
  child.stdout_read.reset();
  const Clock::time_point exit_deadline = Clock::now() + BRIDGE_EXIT_GRACE;
  const std::optional<int> status = wait_exit(child.pid, std::min(deadline, exit_deadline));
  if (!status && errno != 0) throw_io(errno, "cannot wait for the compiler bridge");
  if (!status && deadline < exit_deadline) throw_timed_out(late);
  if (!status)
    throw_timed_out(
        fmt::format("the compiler bridge did not exit within {} after its reply", seconds_text(BRIDGE_EXIT_GRACE)));
  guard.disarm();
  if (WIFSIGNALED(*status))
    throw_bad_response(fmt::format("the compiler bridge was ended by signal {} after its reply", WTERMSIG(*status)));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw_bad_response(fmt::format("the compiler bridge exited with status {} after its reply", WEXITSTATUS(*status)));
  return response;
}

GetVersionResponse bridge_get_version(const BridgeRequest& request, const BridgeCommand& command) {
  Bytes response = run_bridge(request, command);
  try {
    return decode_get_version_response(response);
  } catch (const BridgeDecodeError&) {
    std::throw_with_nested(BridgeError::bad_protobuf());
  }
}

namespace {

std::string yaml_text(const YAML::Node& config) {
  YAML::Emitter emitter;
  emitter << config;
  if (!emitter.good()) throw BridgeError::yaml(emitter.GetLastError());
  return emitter.c_str();
}

}  // namespace

CompileResult bridge_compile(const CompileOptions& options, std::optional<bool> request_flag,
                             const std::optional<YAML::Node>& compiler_config,
                             const std::optional<std::string>& extra_path, std::span<const ModelSource> models,
                             const BridgeCommand& command) {
  IrKind target_ir = IrKind::ENF;
  if (options.target_ir) {
    std::optional<IrKind> kind = parse_ir_kind(*options.target_ir);
    if (!kind) panic(fmt::format("unknown target IR {:?} in the compile options", *options.target_ir));
    target_ir = *kind;
  }
  CompileRequest request;
  request.options = options;
  request.request_flag = request_flag;
  if (compiler_config) request.compiler_config = yaml_text(*compiler_config);
  if (extra_path) {
    if (utf8_lossy(*extra_path) != *extra_path) throw BridgeError::non_utf8_in_config();
    request.extra_path = *extra_path;
  }
  request.models.reserve(models.size());
  for (const ModelSource& model : models) request.models.emplace_back(model.bytes().begin(), model.bytes().end());

  Bytes bytes = run_bridge(BridgeRequest{std::move(request)}, command);
  return compile_result_of(bytes, target_ir);
}

CompileResult compile_result_of(std::span<const std::uint8_t> bytes, IrKind target_ir) {
  CompileResponse response;
  try {
    response = decode_compile_response(bytes);
  } catch (const BridgeDecodeError&) {
    std::throw_with_nested(BridgeError::bad_protobuf());
  }
  if (const auto* code = std::get_if<std::int32_t>(&response.result)) {
    std::optional<CompilationError> error = compilation_error_from_code(*code);
    if (!error) throw BridgeError::bad_response();
    throw BridgeError::bridged(*error);
  }
  auto* output = std::get_if<CompilerOutput>(&response.result);
  if (!output) throw BridgeError::bad_response();

  CompileResult result;
  try {
    result.summary = decode_compile_summary(output->compile_summary);
  } catch (const BridgeDecodeError&) {
    std::throw_with_nested(BridgeError::bad_response());
  }
  result.output = std::move(output->output);
  result.inputs.assign(output->inputs.begin(), output->inputs.end());
  result.outputs.assign(output->outputs.begin(), output->outputs.end());
  result.number_of_models = output->number_of_models;
  result.target_ir = target_ir;
  return result;
}

}  // namespace halcyte
