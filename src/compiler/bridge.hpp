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
// Errors thrown: BridgeError. Calls block the calling thread throughout and
// share no state, so several may run at once. On every failure after the
// start the child has been waited for or killed and reaped; its pipes are
// closed in all cases.

#include <yaml-cpp/yaml.h>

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
// The most a reply may announce; beyond it the reply is a bad response.
inline constexpr std::uint64_t MAX_RESPONSE_LENGTH = std::uint64_t{4} << 30;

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

// The exchange: the response message's bytes. A response announcing more than
// MAX_RESPONSE_LENGTH, or a child exiting without success, is BadResponse.
Bytes run_bridge(const BridgeRequest& request, const BridgeCommand& command = {});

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
