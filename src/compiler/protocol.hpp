#pragma once
// The compiler bridge protocol: the messages that cross the child's pipes in
// the protobuf wire format (proto3, explicit presence where optional), the
// frame around them, the compilation error codes, and the compile summary
// carried inside a successful reply.
//
// Encoders write fields in ascending number and cannot fail. Decoders follow
// the protobuf rules: unknown fields are skipped by wire type; a key of 0, a
// wire type above 5, a truncated value, or a listed field with another wire
// type than its own throws BridgeDecodeError naming the message and field.
// Plain data; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halcyte {

using Bytes = std::vector<std::uint8_t>;

// "failed to decode Protobuf message: CompilerOutput.inputs: <why>".
class BridgeDecodeError : public Error {
 public:
  using Error::Error;
};

// --- Requests.

// A member of a one-of made of two empty messages and a text.
struct OneofChoice {
  enum class Member : std::uint8_t { FirstEmpty, SecondEmpty, Text };
  Member member = Member::FirstEmpty;
  std::string text;  // Text only
  bool operator==(const OneofChoice&) const = default;
};

struct CompileOptions {
  std::optional<std::string> target_ir;       // 1
  std::optional<std::string> dot_graph_path;  // 2
  std::optional<std::string> text_3;          // 3
  std::optional<std::uint64_t> batch_size;    // 4
  std::optional<bool> flag_5;                 // 5
  std::optional<bool> flag_6;                 // 6
  std::optional<std::string> target_npu;      // 7
  std::optional<bool> flag_8;                 // 8
  std::optional<std::uint64_t> number_9;      // 9
  std::optional<std::uint64_t> number_10;     // 10
  std::optional<std::uint64_t> number_11;     // 11
  std::optional<bool> flag_12;                // 12
  std::optional<bool> flag_13;                // 13
  std::optional<std::string> text_14;         // 14
  std::optional<bool> flag_15;                // 15
  std::optional<OneofChoice> choice_a;        // 16, 17, 18
  std::optional<OneofChoice> choice_b;        // 19, 20, 21
  std::optional<std::string> text_22;         // 22
  std::optional<std::string> text_23;         // 23
  bool operator==(const CompileOptions&) const = default;
};

struct CompileRequest {
  std::optional<CompileOptions> options;       // 1
  std::optional<std::string> compiler_config;  // 2, YAML text
  std::optional<std::string> extra_path;       // 3
  std::vector<Bytes> models;                   // 4
  std::optional<bool> request_flag;            // 5
  bool operator==(const CompileRequest&) const = default;
};

struct GetVersionRequest {
  bool operator==(const GetVersionRequest&) const = default;
};

// Field 1 get_version, field 2 compile; monostate encodes as an empty message.
using BridgeRequest = std::variant<std::monostate, GetVersionRequest, CompileRequest>;

Bytes encode_bridge_request(const BridgeRequest& request);
// What the bridge reads; the stand-in bridge and the tests use it.
BridgeRequest decode_bridge_request(std::span<const std::uint8_t> bytes);
Bytes encode_compile_options(const CompileOptions& options);

// --- Responses.

struct GetVersionResponse {
  std::string version;       // 1
  std::string git_revision;  // 2
  std::string build_time;    // 3
  bool operator==(const GetVersionResponse&) const = default;
};
// "<version> (rev: <git_revision> built_at: <build_time>)".
std::string to_string(const GetVersionResponse& response);

struct CompilerOutput {
  Bytes output;                        // 1
  std::uint32_t number_of_models = 0;  // 2
  std::vector<std::uint32_t> inputs;   // 3, per model
  std::vector<std::uint32_t> outputs;  // 4, per model
  Bytes compile_summary;               // 5
  bool operator==(const CompilerOutput&) const = default;
};

struct CompileResponse {
  // Absent, an error code (field 2, any 32-bit value) or an output (field 3).
  std::variant<std::monostate, std::int32_t, CompilerOutput> result;
  bool operator==(const CompileResponse&) const = default;
};

// Strings must be UTF-8.
GetVersionResponse decode_get_version_response(std::span<const std::uint8_t> bytes);
CompileResponse decode_compile_response(std::span<const std::uint8_t> bytes);
Bytes encode_get_version_response(const GetVersionResponse& response);
// `inputs` and `outputs` packed.
Bytes encode_compile_response(const CompileResponse& response);

// --- Compilation error codes; 0 to 14 are the valid ones.

enum class CompilationError : std::uint8_t {
  Other = 0,
  CompilationError = 1,
  FileIo = 2,
  ConfigurationMismatch = 3,
  InvalidFormat = 4,
  InvalidModel = 5,
  InvalidNpuId = 6,
  OutOfDram = 7,
  OutOfSram = 8,
  OutOfInstructionMemory = 9,
  TfliteToDfg = 10,
  UserCommand = 11,
  InvalidConfig = 12,
  EmptyInputs = 13,
  MergeError = 14,
};
std::optional<CompilationError> compilation_error_from_code(std::int32_t code);
// "Out of SRAM", ...
std::string_view compilation_error_text(CompilationError error);
// "OutOfSram", ...
std::string_view compilation_error_name(CompilationError error);

// --- Frames: an 8-byte big-endian length, then the message.

inline constexpr std::size_t FRAME_HEADER_SIZE = 8;
std::array<std::uint8_t, FRAME_HEADER_SIZE> frame_header(std::uint64_t length);
Bytes frame(std::span<const std::uint8_t> message);

// --- The compile summary, in the IR's compact binary encoding. Maps and sets
// are kept as lists of entries; their order carries no meaning.

struct DfgCompileSummary {
  std::uint64_t a = 0;
  std::vector<std::uint64_t> b, c;
  bool operator==(const DfgCompileSummary&) const = default;
};
struct LdfgCompileSummary {
  std::uint64_t a = 0, b = 0, c = 0;
  std::vector<std::uint64_t> d, e;
  bool operator==(const LdfgCompileSummary&) const = default;
};
struct CdfgCompileSummary {
  std::uint64_t a = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> b;
  std::uint64_t c = 0;
  bool operator==(const CdfgCompileSummary&) const = default;
};
using U64Pair = std::pair<std::uint64_t, std::uint64_t>;
using U64Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
struct LirInstructionSummary {
  std::string a;
  std::optional<std::uint64_t> b;
  std::vector<std::uint64_t> c, d;
  bool e = false;
  bool operator==(const LirInstructionSummary&) const = default;
};
struct LirTaskSummary {
  std::string a, b;
  bool c = false, d = false;
  std::optional<std::uint64_t> e;
  bool operator==(const LirTaskSummary&) const = default;
};
struct LirCompileSummary {
  std::uint64_t a = 0;
  std::vector<std::pair<U64Pair, U64Pair>> b;
  std::vector<std::pair<U64Pair, std::uint64_t>> c;
  std::vector<std::pair<U64Triple, LirInstructionSummary>> d;
  std::vector<std::pair<std::uint64_t, LirTaskSummary>> e;
  bool operator==(const LirCompileSummary&) const = default;
};
struct GirEntry {
  std::string a, b;
  std::vector<std::uint64_t> c, d;
  bool operator==(const GirEntry&) const = default;
};
struct CompileSummary {
  std::vector<std::pair<std::string, std::vector<std::string>>> hints;
  std::optional<DfgCompileSummary> dfg_compile_summary;
  std::optional<LdfgCompileSummary> ldfg_compile_summary;
  std::optional<CdfgCompileSummary> cdfg_compile_summary;
  std::optional<std::vector<std::pair<std::uint64_t, GirEntry>>> gir_compile_summary;
  std::optional<LirCompileSummary> lir_compile_summary;
  std::optional<U64Triple> enf_compile_summary;
  bool operator==(const CompileSummary&) const = default;
};

// The whole input is one summary; throws BridgeDecodeError on a count beyond
// the bytes left, a bad tag or bool byte, invalid UTF-8 or a value cut short.
// Bytes after the summary are ignored.
CompileSummary decode_compile_summary(std::span<const std::uint8_t> bytes);
Bytes encode_compile_summary(const CompileSummary& summary);

}  // namespace halcyte
