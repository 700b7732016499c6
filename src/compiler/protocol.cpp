#include "compiler/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/utf8.hpp"

namespace halcyte {

namespace {

enum WireType : std::uint8_t { VARINT = 0, FIXED64 = 1, LEN = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5 };

// Groups are only ever skipped; this bounds their nesting.
constexpr int MAX_GROUP_DEPTH = 100;

// --- Writing.

class Writer {
 public:
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
  }
  void key(std::uint32_t field, WireType type) { varint((static_cast<std::uint64_t>(field) << 3) | type); }
  void uint(std::uint32_t field, std::uint64_t value) {
    key(field, VARINT);
    varint(value);
  }
  void boolean(std::uint32_t field, bool value) { uint(field, value ? 1 : 0); }
  void bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
    key(field, LEN);
    varint(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  void text(std::uint32_t field, std::string_view value) {
    bytes(field, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  template <typename T>
  void optional_uint(std::uint32_t field, const std::optional<T>& value) {
    if (value) uint(field, static_cast<std::uint64_t>(*value));
  }
  void optional_text(std::uint32_t field, const std::optional<std::string>& value) {
    if (value) text(field, *value);
  }
  void choice(std::uint32_t first_field, const std::optional<OneofChoice>& value) {
    if (!value) return;
    switch (value->member) {
      case OneofChoice::Member::FirstEmpty: bytes(first_field, {}); break;
      case OneofChoice::Member::SecondEmpty: bytes(first_field + 1, {}); break;
      case OneofChoice::Member::Text: text(first_field + 2, value->text); break;
    }
  }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// --- Reading.

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::string_view message) : bytes_(bytes), message_(message) {}

  bool done() const { return pos_ == bytes_.size(); }

  [[noreturn]] void fail(std::string_view field, std::string_view why) const {
    if (field.empty()) throw BridgeDecodeError(fmt::format("failed to decode Protobuf message: {}: {}", message_, why));
    throw BridgeDecodeError(fmt::format("failed to decode Protobuf message: {}.{}: {}", message_, field, why));
  }

  std::uint64_t varint(std::string_view field) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == bytes_.size()) fail(field, "unexpected EOF");
      std::uint8_t byte = bytes_[pos_++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    fail(field, "invalid varint");
  }

  // (field number, wire type); fails on key 0 and wire types above 5.
  std::pair<std::uint32_t, WireType> key() {
    std::uint64_t raw = varint("");
    if (raw == 0) fail("", "invalid tag value: 0");
    std::uint64_t type = raw & 7;
    if (type > FIXED32) fail("", fmt::format("invalid wire type value: {}", type));
    if ((raw >> 3) > std::numeric_limits<std::uint32_t>::max()) fail("", "invalid tag value");
    return {static_cast<std::uint32_t>(raw >> 3), static_cast<WireType>(type)};
  }

  std::span<const std::uint8_t> length_delimited(std::string_view field) {
    std::uint64_t length = varint(field);
    if (length > bytes_.size() - pos_) fail(field, "unexpected EOF");
    std::span<const std::uint8_t> out = bytes_.subspan(pos_, length);
    pos_ += length;
    return out;
  }

  void expect(WireType got, WireType want, std::string_view field) {
    if (got != want) fail(field, "invalid wire type");
  }

  std::uint64_t uint(WireType type, std::string_view field) {
    expect(type, VARINT, field);
    return varint(field);
  }
  bool boolean(WireType type, std::string_view field) { return uint(type, field) != 0; }
  Bytes bytes(WireType type, std::string_view field) {
    expect(type, LEN, field);
    std::span<const std::uint8_t> value = length_delimited(field);
    return {value.begin(), value.end()};
  }
  std::string text(WireType type, std::string_view field) {
    expect(type, LEN, field);
    std::span<const std::uint8_t> value = length_delimited(field);
    std::string out(value.begin(), value.end());
    if (utf8_lossy(out) != out) fail(field, "invalid UTF-8 in a string field");
    return out;
  }
  // A sub-message's bytes.
  std::span<const std::uint8_t> message(WireType type, std::string_view field) {
    expect(type, LEN, field);
    return length_delimited(field);
  }
  // Repeated uint32, packed or one per key; each keeps its low 32 bits.
  void append_u32(WireType type, std::string_view field, std::vector<std::uint32_t>& to) {
    if (type == VARINT) {
      to.push_back(static_cast<std::uint32_t>(varint(field)));
      return;
    }
    expect(type, LEN, field);
    Reader packed(length_delimited(field), message_);
    while (!packed.done()) to.push_back(static_cast<std::uint32_t>(packed.varint(field)));
  }

  void skip(std::uint32_t field, WireType type, int depth = 0) {
    switch (type) {
      case VARINT: varint(""); return;
      case FIXED64: advance(8); return;
      case LEN: length_delimited(""); return;
      case FIXED32: advance(4); return;
      case START_GROUP:
        if (depth >= MAX_GROUP_DEPTH) fail("", "groups nested too deep");
        while (true) {
          auto [inner, inner_type] = key();
          if (inner_type == END_GROUP) {
            if (inner != field) fail("", "mismatched end group");
            return;
          }
          skip(inner, inner_type, depth + 1);
        }
      case END_GROUP: fail("", "unexpected end group");
    }
  }

 private:
  void advance(std::size_t n) {
    if (n > bytes_.size() - pos_) fail("", "unexpected EOF");
    pos_ += n;
  }

  std::span<const std::uint8_t> bytes_;
  std::string_view message_;
  std::size_t pos_ = 0;
};

void write_options(Writer& w, const CompileOptions& o) {
  w.optional_text(1, o.target_ir);
  w.optional_text(2, o.dot_graph_path);
  w.optional_text(3, o.text_3);
  w.optional_uint(4, o.batch_size);
  w.optional_uint(5, o.flag_5);
  w.optional_uint(6, o.flag_6);
  w.optional_text(7, o.target_npu);
  w.optional_uint(8, o.flag_8);
  w.optional_uint(9, o.number_9);
  w.optional_uint(10, o.number_10);
  w.optional_uint(11, o.number_11);
  w.optional_uint(12, o.flag_12);
  w.optional_uint(13, o.flag_13);
  w.optional_text(14, o.text_14);
  w.optional_uint(15, o.flag_15);
  w.choice(16, o.choice_a);
  w.choice(19, o.choice_b);
  w.optional_text(22, o.text_22);
  w.optional_text(23, o.text_23);
}

Bytes write_compile_request(const CompileRequest& r) {
  Writer w;
  if (r.options) w.bytes(1, encode_compile_options(*r.options));
  w.optional_text(2, r.compiler_config);
  w.optional_text(3, r.extra_path);
  for (const Bytes& model : r.models) w.bytes(4, model);
  w.optional_uint(5, r.request_flag);
  return w.take();
}

OneofChoice read_choice(Reader& r, std::uint32_t offset, WireType type, std::string_view field) {
  if (offset == 2) return {OneofChoice::Member::Text, r.text(type, field)};
  Reader empty(r.message(type, field), "Empty");
  while (!empty.done()) {
    auto [inner, inner_type] = empty.key();
    empty.skip(inner, inner_type);
  }
  return {offset == 0 ? OneofChoice::Member::FirstEmpty : OneofChoice::Member::SecondEmpty, {}};
}

CompileOptions read_options(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 24> NAMES = {
      "",         "target_ir", "dot_graph_path", "text_3",    "batch_size", "flag_5",   "flag_6",  "target_npu",
      "flag_8",   "number_9",  "number_10",      "number_11", "flag_12",    "flag_13",  "text_14", "flag_15",
      "choice_a", "choice_a",  "choice_a",       "choice_b",  "choice_b",   "choice_b", "text_22", "text_23"};
  CompileOptions o;
  Reader r(bytes, "CompileOptions");
  while (!r.done()) {
    auto [field, type] = r.key();
    std::string_view name = field < NAMES.size() ? NAMES[field] : "";
    switch (field) {
      case 1: o.target_ir = r.text(type, name); break;
      case 2: o.dot_graph_path = r.text(type, name); break;
      case 3: o.text_3 = r.text(type, name); break;
      case 4: o.batch_size = r.uint(type, name); break;
      case 5: o.flag_5 = r.boolean(type, name); break;
      case 6: o.flag_6 = r.boolean(type, name); break;
      case 7: o.target_npu = r.text(type, name); break;
      case 8: o.flag_8 = r.boolean(type, name); break;
      case 9: o.number_9 = r.uint(type, name); break;
      case 10: o.number_10 = r.uint(type, name); break;
      case 11: o.number_11 = r.uint(type, name); break;
      case 12: o.flag_12 = r.boolean(type, name); break;
      case 13: o.flag_13 = r.boolean(type, name); break;
      case 14: o.text_14 = r.text(type, name); break;
      case 15: o.flag_15 = r.boolean(type, name); break;
      case 16:
      case 17:
      case 18: o.choice_a = read_choice(r, field - 16, type, name); break;
      case 19:
      case 20:
      case 21: o.choice_b = read_choice(r, field - 19, type, name); break;
      case 22: o.text_22 = r.text(type, name); break;
      case 23: o.text_23 = r.text(type, name); break;
      default: r.skip(field, type);
    }
  }
  return o;
}

CompileRequest read_compile_request(std::span<const std::uint8_t> bytes) {
  CompileRequest request;
  Reader r(bytes, "CompileRequest");
  while (!r.done()) {
    auto [field, type] = r.key();
    switch (field) {
      case 1: request.options = read_options(r.message(type, "options")); break;
      case 2: request.compiler_config = r.text(type, "compiler_config"); break;
      case 3: request.extra_path = r.text(type, "extra_path"); break;
      case 4: request.models.push_back(r.bytes(type, "models")); break;
      case 5: request.request_flag = r.boolean(type, "request_flag"); break;
      default: r.skip(field, type);
    }
  }
  return request;
}

void read_output_into(std::span<const std::uint8_t> bytes, CompilerOutput& out) {
  Reader r(bytes, "CompilerOutput");
  while (!r.done()) {
    auto [field, type] = r.key();
    switch (field) {
      case 1: out.output = r.bytes(type, "output"); break;
      case 2: out.number_of_models = static_cast<std::uint32_t>(r.uint(type, "number_of_models")); break;
      case 3: r.append_u32(type, "inputs", out.inputs); break;
      case 4: r.append_u32(type, "outputs", out.outputs); break;
      case 5: out.compile_summary = r.bytes(type, "compile_summary"); break;
      default: r.skip(field, type);
    }
  }
}

}  // namespace

Bytes encode_compile_options(const CompileOptions& options) {
  Writer w;
  write_options(w, options);
  return w.take();
}

Bytes encode_bridge_request(const BridgeRequest& request) {
  Writer w;
  if (std::holds_alternative<GetVersionRequest>(request)) w.bytes(1, {});
  if (const auto* compile = std::get_if<CompileRequest>(&request)) w.bytes(2, write_compile_request(*compile));
  return w.take();
}

BridgeRequest decode_bridge_request(std::span<const std::uint8_t> bytes) {
  BridgeRequest request;
  Reader r(bytes, "BridgeRequest");
  while (!r.done()) {
    auto [field, type] = r.key();
    if (field == 1) {
      r.message(type, "request");
      request = GetVersionRequest{};
    } else if (field == 2) {
      request = read_compile_request(r.message(type, "request"));
    } else {
      r.skip(field, type);
    }
  }
  return request;
}

std::string to_string(const GetVersionResponse& response) {
  return fmt::format("{} (rev: {} built_at: {})", response.version, response.git_revision, response.build_time);
}

GetVersionResponse decode_get_version_response(std::span<const std::uint8_t> bytes) {
  GetVersionResponse response;
  Reader r(bytes, "GetVersionResponse");
  while (!r.done()) {
    auto [field, type] = r.key();
    switch (field) {
      case 1: response.version = r.text(type, "version"); break;
      case 2: response.git_revision = r.text(type, "git_revision"); break;
      case 3: response.build_time = r.text(type, "build_time"); break;
      default: r.skip(field, type);
    }
  }
  return response;
}

CompileResponse decode_compile_response(std::span<const std::uint8_t> bytes) {
  CompileResponse response;
  Reader r(bytes, "CompileResponse");
  while (!r.done()) {
    auto [field, type] = r.key();
    if (field == 2) {
      response.result = static_cast<std::int32_t>(r.uint(type, "result"));
    } else if (field == 3) {
      std::span<const std::uint8_t> inner = r.message(type, "result");
      // A second output merges into the first; an output after an error replaces it.
      if (!std::holds_alternative<CompilerOutput>(response.result)) response.result = CompilerOutput{};
      read_output_into(inner, std::get<CompilerOutput>(response.result));
    } else {
      r.skip(field, type);
    }
  }
  return response;
}

Bytes encode_get_version_response(const GetVersionResponse& response) {
  Writer w;
  if (!response.version.empty()) w.text(1, response.version);
  if (!response.git_revision.empty()) w.text(2, response.git_revision);
  if (!response.build_time.empty()) w.text(3, response.build_time);
  return w.take();
}

Bytes encode_compile_response(const CompileResponse& response) {
  Writer w;
  if (const auto* code = std::get_if<std::int32_t>(&response.result)) {
    // Negative codes take ten bytes, as int32 fields do.
    w.uint(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(*code)));
  } else if (const auto* output = std::get_if<CompilerOutput>(&response.result)) {
    Writer inner;
    if (!output->output.empty()) inner.bytes(1, output->output);
    if (output->number_of_models != 0) inner.uint(2, output->number_of_models);
    for (auto [field, list] : {std::pair{3u, &output->inputs}, std::pair{4u, &output->outputs}}) {
      if (list->empty()) continue;
      Writer packed;
      for (std::uint32_t value : *list) packed.varint(value);
      inner.bytes(field, packed.take());
    }
    if (!output->compile_summary.empty()) inner.bytes(5, output->compile_summary);
    w.bytes(3, inner.take());
  }
  return w.take();
}

namespace {

struct ErrorEntry {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<ErrorEntry, 15> COMPILATION_ERRORS = {{
    {"Other", "Other error"},
    {"CompilationError", "Compilation error"},
    {"FileIo", "File I/O error"},
    {"ConfigurationMismatch", "Configuration mismatch"},
    {"InvalidFormat", "Invalid format"},
    {"InvalidModel", "Invalid model"},
    {"InvalidNpuId", "Invalid NPU ID"},
    {"OutOfDram", "Out of DRAM"},
    {"OutOfSram", "Out of SRAM"},
    {"OutOfInstructionMemory", "Out of instruction memory"},
    {"TfliteToDfg", "TFLite to DFG failed"},
    {"UserCommand", "Bad user command"},
    {"InvalidConfig", "Invalid configuration"},
    {"EmptyInputs", "Empty input file"},
    {"MergeError", "Model merge failure"},
}};

}  // namespace

std::optional<CompilationError> compilation_error_from_code(std::int32_t code) {
  if (code < 0 || code >= static_cast<std::int32_t>(COMPILATION_ERRORS.size())) return std::nullopt;
  return static_cast<CompilationError>(code);
}

std::string_view compilation_error_text(CompilationError error) {
  return COMPILATION_ERRORS.at(static_cast<std::size_t>(error)).text;
}

std::string_view compilation_error_name(CompilationError error) {
  return COMPILATION_ERRORS.at(static_cast<std::size_t>(error)).name;
}

std::array<std::uint8_t, FRAME_HEADER_SIZE> frame_header(std::uint64_t length) {
  std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
  for (std::size_t i = 0; i < FRAME_HEADER_SIZE; ++i)
    header[i] = static_cast<std::uint8_t>(length >> (8 * (FRAME_HEADER_SIZE - 1 - i)));
  return header;
}

Bytes frame(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, FRAME_HEADER_SIZE> header = frame_header(message.size());
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace halcyte
