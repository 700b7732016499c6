#pragma once
// The compiler bridge process: every call starts the bridge executable as a
// child, writes one request frame to its standard input, closes it, reads one
// response frame from its standard output and waits for it to exit.
//
// The executable and its arguments come from the caller (BridgeCommand); the
// child is started with posix_spawnp and an argument vector, never through a
// shell. Its environment is ours plus CLICOLOR_FORCE=1; standard error is
// inherited.
//
// Reading stops at the end of the reply frame, so a helper the bridge leaves
// running with our pipe still open delays nothing. The whole exchange has a
// time limit (BRIDGE_COMPILE_TIMEOUT, BRIDGE_VERSION_TIMEOUT, or
// HALCYTE_BRIDGE_TIMEOUT seconds when that is set); a child that has not
// answered by then, or has not exited soon after its reply, is killed.
//
// Errors thrown: BridgeError. Calls block the calling thread throughout and
// share no state, so several may run at once. On every failure after the
// start the child has been waited for or killed and reaped; its pipes are
// closed in all cases.

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "compiler/protocol.hpp"
#include "rt_common/model.hpp"

namespace halcyte {

inline constexpr std::string_view BRIDGE_EXECUTABLE = "halcyte-compiler-bridge";
// A version reply holds three short texts; far more is no version.
inline constexpr std::uint64_t MAX_VERSION_REPLY_LENGTH = std::uint64_t{64} << 10;
// The most text skipped before a reply frame. Skipped bytes are not kept, so
// only the time limit matters; this ends a stream that can hold no frame.
inline constexpr std::uint64_t MAX_TEXT_BEFORE_FRAME = std::uint64_t{16} << 30;

// Time limits of one exchange, from the start of the child to its exit.
inline constexpr std::chrono::seconds BRIDGE_COMPILE_TIMEOUT{600};
inline constexpr std::chrono::seconds BRIDGE_VERSION_TIMEOUT{10};
// After its reply the child has this long to exit before it is killed.
inline constexpr std::chrono::seconds BRIDGE_EXIT_GRACE{5};
// Overrides both time limits: whole seconds, 1 to 86400.
inline constexpr const char* BRIDGE_TIMEOUT_ENV = "HALCYTE_BRIDGE_TIMEOUT";

struct BridgeCommand {
  // A name is looked up on PATH; a text with a '/' is used as it is.
  std::string program = std::string(BRIDGE_EXECUTABLE);
  std::vector<std::string> args;
};

class BridgeError : public Error {
 public:
  enum class Kind : std::uint8_t {
    CompilerNotFound,
    Bridged,
    NonUtf8InConfig,
    Io,
    Yaml,
    BadProtobuf,
    IncompatibleCompiler,
    BadResponse,
  };

  static BridgeError compiler_not_found();
  static BridgeError bridged(CompilationError code);
  static BridgeError non_utf8_in_config();
  static BridgeError io(std::error_code code, std::string text);
  static BridgeError yaml(std::string text);
  // Throw it nested around the decode error (std::throw_with_nested).
  static BridgeError bad_protobuf();
  static BridgeError incompatible_compiler(std::string required, std::string found);
  static BridgeError bad_response();

  Kind kind() const noexcept { return kind_; }
  std::optional<CompilationError> code() const noexcept { return code_; }
  const std::error_code& io_code() const noexcept { return io_code_; }
  const std::string& required() const noexcept { return required_; }
  const std::string& found() const noexcept { return found_; }
  // "Bridged(OutOfSram)", "IncompatibleCompiler { required: \"..\", found: \"..\" }".
  std::string debug() const;

 private:
  BridgeError(Kind kind, std::string message, std::source_location where = std::source_location::current());
  Kind kind_;
  std::optional<CompilationError> code_;
  std::error_code io_code_;
  std::string required_;
  std::string found_;
};

struct CompileResult {
  CompileSummary summary;
  Bytes output;
  std::vector<std::uint64_t> inputs;   // per model
  std::vector<std::uint64_t> outputs;  // per model
  std::uint32_t number_of_models = 0;
  IrKind target_ir = IrKind::ENF;
};

// The most a reply may announce, with what sets it, as the refusal words it
// ("a version reply may need").
struct ReplyBound {
  std::uint64_t bytes = 0;
  std::string_view reason;
};

// MAX_VERSION_REPLY_LENGTH for the version; for a compile what a run may hold
// in host memory (host_memory_bound), since the executable it carries is
// loaded whole into it.
ReplyBound reply_bound(const BridgeRequest& request);

// The time limit for `request`: HALCYTE_BRIDGE_TIMEOUT when set, else the
// default of its kind. A value that is not a whole number of seconds from 1
// to 86400 is an Io error (invalid argument) naming the variable.
std::chrono::seconds bridge_timeout(const BridgeRequest& request);

// Reads one response frame from `fd` and returns its message: skips to the
// first zero byte, takes it and the next seven as the length and reads that
// many bytes, nothing more. A length above the bound, or `text_limit` bytes
// without a zero byte, is BadResponse with the reason as its cause; no answer
// by `deadline` is Io (timed out); an early end of stream is Io.
Bytes read_response_frame(int fd, const ReplyBound& bound, std::chrono::steady_clock::time_point deadline,
                          std::uint64_t text_limit = MAX_TEXT_BEFORE_FRAME);

// The exchange: the response message's bytes. A response announcing more than
// the request's reply_bound, or a child exiting without success, is
// BadResponse.
Bytes run_bridge(const BridgeRequest& request, const BridgeCommand& command = {});

// Steps 7 to 9 of the compile call on the response bytes: the result, or
// BadProtobuf, BadResponse or Bridged.
CompileResult compile_result_of(std::span<const std::uint8_t> response, IrKind target_ir);

GetVersionResponse bridge_get_version(const BridgeRequest& request = GetVersionRequest{},
                                      const BridgeCommand& command = {});

// A target IR that names no IrKind is a caller's fault and panics. A reply
// without a result, with an error code outside 0..14 or with a summary that
// does not decode is BadResponse; an error code 0..14 is Bridged.
CompileResult bridge_compile(const CompileOptions& options, std::optional<bool> request_flag,
                             const std::optional<YAML::Node>& compiler_config,
                             const std::optional<std::string>& extra_path, std::span<const ModelSource> models,
                             const BridgeCommand& command = {});

}  // namespace halcyte
