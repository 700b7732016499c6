// The stand-in compiler bridge: reads one request frame from standard input
// and answers with one response frame on standard output.
//
// A get-version request is answered with a version within this runtime's
// tool-chain requirement. A compile request gets an `enf` executable
// (stand_in_compiler.hpp) whose graph has, per model, the inputs and outputs
// of the ONNX graph (initializers left out) or of the TFLite subgraph; an
// `enf` executable given as the only model is echoed back. A model it cannot
// compile (an operator outside the standard ONNX domain, a tensor over
// 1 GiB, ...) gets the refusal's compilation error code, and a line on
// standard error says what was refused, e.g. "halcyte-compiler-bridge:
// operator Frobnicate of domain org.example is not supported (Compilation
// error)".
//
// HALCYTE_SIM_BRIDGE_MODE, set only by tests, makes it misbehave:
//   bad-version, other-revision, report-env (git_revision = CLICOLOR_FORCE),
//   compile-error:<code>, no-result, bad-output, cut-output (half the
//   executable's payload), echo-request (the request's
//   bytes as the output), exit:<status> (after a normal reply), silent
//   (no reply), text-before-frame, malformed, long-version:<bytes> (a
//   version text that long), endless:<length> (a frame announcing that
//   length, then zero bytes until the reader goes).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "compiler/protocol.hpp"
#include "npu_ir/container.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"

namespace halcyte::sim {
namespace {

std::string mode() {
  const char* value = std::getenv("HALCYTE_SIM_BRIDGE_MODE");
  return value ? value : "";
}

void write_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) std::exit(3);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void reply(const Bytes& message) {
  std::string m = mode();
  if (m == "silent") std::exit(0);
  if (m == "text-before-frame") {
    std::string_view text = "stand-in bridge: starting\n";
    write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  if (m == "malformed") {
    const std::uint8_t broken[] = {0x0a, 0x7f, 'x'};  // a text longer than the message
    write_bytes(frame(broken));
    return;
  }
  if (m.starts_with("endless:")) {
    write_bytes(frame_header(std::stoull(m.substr(8))));
    const Bytes zeros(1 << 16, 0);
    for (;;) write_bytes(zeros);  // ends when the reader closes the pipe
  }
  write_bytes(frame(message));
}

Bytes answer(const BridgeRequest& request) {
  std::string m = mode();
  if (std::holds_alternative<GetVersionRequest>(request)) {
    GetVersionResponse version{"0.11.0-dev", "0df0f3971", "2026-01-01T00:00:00Z"};
    if (m == "bad-version") version.version = "0.10.5";
    if (m.starts_with("long-version:")) version.version.assign(std::stoull(m.substr(13)), 'x');
    if (m == "other-revision") version.git_revision = "1234567ab";
    if (m == "report-env") {
      const char* value = std::getenv("CLICOLOR_FORCE");
      version.git_revision = value ? value : "unset";
    }
    return encode_get_version_response(version);
  }
  const auto* compile_request = std::get_if<CompileRequest>(&request);
  if (!compile_request) return encode_compile_response({});
  if (m.starts_with("compile-error:"))
    return encode_compile_response({static_cast<std::int32_t>(std::stol(m.substr(14)))});
  if (m == "no-result") return encode_compile_response({});
  if (m == "echo-request") {
    CompilerOutput echo;
    echo.output = encode_bridge_request(request);
    echo.compile_summary = encode_compile_summary({});
    return encode_compile_response({std::move(echo)});
  }
  CompileResponse response;
  try {
    response.result = stand_in_compile(*compile_request);
  } catch (const StandInRefusal& refused) {
    // The reply carries only the code; what was refused goes to the user.
    std::cerr << "halcyte-compiler-bridge: " << refused.what() << " (" << compilation_error_text(refused.code) << ")\n";
    response.result = static_cast<std::int32_t>(refused.code);
  } catch (const Error& error) {
    std::cerr << "halcyte-compiler-bridge: " << error.what() << "\n";
    response.result = static_cast<std::int32_t>(CompilationError::InvalidModel);
  }
  if (m == "bad-output") {
    if (auto* output = std::get_if<CompilerOutput>(&response.result)) output->output = {'n', 'o', 't', ' ', 'I', 'R'};
  }
  if (m == "cut-output") {
    // The container's header and the first half of its payload.
    if (auto* output = std::get_if<CompilerOutput>(&response.result))
      output->output.resize(CONTAINER_HEADER_SIZE + (output->output.size() - CONTAINER_HEADER_SIZE) / 2);
  }
  return encode_compile_response(response);
}

int run() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  if (bytes.size() < FRAME_HEADER_SIZE) {
    std::cerr << "halcyte-compiler-bridge: no request frame\n";
    return 2;
  }
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < FRAME_HEADER_SIZE; ++i) length = (length << 8) | bytes[i];
  if (length != bytes.size() - FRAME_HEADER_SIZE) {
    std::cerr << "halcyte-compiler-bridge: the frame announces " << length << " bytes\n";
    return 2;
  }
  BridgeRequest request;
  try {
    request = decode_bridge_request(bytes.subspan(FRAME_HEADER_SIZE));
  } catch (const Error& error) {
    std::cerr << "halcyte-compiler-bridge: " << error.what() << "\n";
    return 2;
  }
  reply(answer(request));
  std::string m = mode();
  if (m.starts_with("exit:")) return std::stoi(m.substr(5));
  return 0;
}

}  // namespace
}  // namespace halcyte::sim

int main() { return halcyte::sim::run(); }
