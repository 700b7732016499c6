#pragma once
// Model sources: the bytes of one model file with its path, length and the
// format told by its extension, and the kinds of compiled IR the compiler can
// be asked for.
//
// Errors thrown: ModelIoError from load_model_source. Everything else here
// cannot fail. Sources are immutable values whose bytes are shared, safe to
// pass between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "async/task.hpp"
#include "base/error.hpp"

namespace halcyte {

enum class ModelFormat : std::uint8_t { Onnx = 0, Tflite = 1, Dfg = 2, Other = 3 };

enum class IrKind : std::uint8_t { DFG = 0, LDFG = 1, CDFG = 2, GIR = 3, LIR = 4, ENF = 5 };

// "dfg", "ldfg", "cdfg", "gir", "lir", "enf".
std::string_view ir_kind_name(IrKind kind);
// The kind whose text is exactly `text` (case-sensitive).
std::optional<IrKind> parse_ir_kind(std::string_view text);
// "DFG", ... "ENF".
std::string_view ir_kind_debug(IrKind kind);

// A file operation that failed: "fail to open <path>: <system text>".
class ModelIoError : public Error {
 public:
  ModelIoError(const std::filesystem::path& path, std::error_code code,
               std::source_location where = std::source_location::current());
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

using SharedModelBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ModelSource {
  SharedModelBytes data;  // never null
  std::optional<std::filesystem::path> path;
  std::uint64_t size = 0;  // the file's length from its metadata
  ModelFormat format = ModelFormat::Other;

  std::span<const std::uint8_t> bytes() const noexcept { return {data->data(), data->size()}; }
  // The final component of `path`; none without a path, for a root or for a
  // path ending in "..".
  std::optional<std::filesystem::path> file_name() const;
};

// The format by the extension of `path`'s final component; see model.cpp.
ModelFormat format_of_path(const std::filesystem::path& path);

// A source from bytes already read; `file_size` is the file's metadata length.
ModelSource model_format_from_extension(SharedModelBytes bytes, std::uint64_t file_size, std::filesystem::path path);

// Reads the file's metadata and then the whole file on the blocking pool of
// the executor running the caller. Throws ModelIoError; nothing is retried.
Task<ModelSource> load_model_source(std::filesystem::path path);

}  // namespace halcyte
