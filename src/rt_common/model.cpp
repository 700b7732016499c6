/*
 * Loads a model file and classifies it by its extension. load_model_source runs the two blocking
 * file operations one after the other on the executor's blocking pool, then hands bytes, size and
 * path to model_format_from_extension, which asks format_of_path for the format. The contents are
 * never inspected, so the format is only what the name claims. A table of IR kinds serves the
 * conversions between kind and text.
 */
#include "rt_common/model.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "async/executor.hpp"
#include "base/utf8.hpp"

namespace halcyte {

namespace {

struct IrKindEntry {
  IrKind kind;
  std::string_view name;
  std::string_view debug;
};

// Rows must stay in the order of the IrKind values, because ir_kind_name and ir_kind_debug use the
// value as the index; parse_ir_kind searches instead.
constexpr std::array<IrKindEntry, 6> IR_KINDS = {{
    {IrKind::DFG, "dfg", "DFG"},
    {IrKind::LDFG, "ldfg", "LDFG"},
    {IrKind::CDFG, "cdfg", "CDFG"},
    {IrKind::GIR, "gir", "GIR"},
    {IrKind::LIR, "lir", "LIR"},
    {IrKind::ENF, "enf", "ENF"},
}};

// The last component of a path as text, with "." components and trailing
// separators ignored; empty for a root or an empty path.
std::string final_component(const std::filesystem::path& path) {
  // Keeps the last component that counts: "a/net.onnx/" and "a/net.onnx/." both give "net.onnx". A
  // final ".." is returned as it stands, so both callers test for it.
  std::string last;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    last = std::move(text);
  }
  return last;
}

}  // namespace

std::string_view ir_kind_name(IrKind kind) { return IR_KINDS.at(static_cast<std::size_t>(kind)).name; }

std::string_view ir_kind_debug(IrKind kind) { return IR_KINDS.at(static_cast<std::size_t>(kind)).debug; }

std::optional<IrKind> parse_ir_kind(std::string_view text) {
  for (const IrKindEntry& entry : IR_KINDS)
    if (entry.name == text) return entry.kind;
  return std::nullopt;
}

ModelIoError::ModelIoError(const std::filesystem::path& path, std::error_code code, std::source_location where)
    : Error(fmt::format("fail to open {}: {}", path.string(), code.message()), where), code_(code) {}

std::optional<std::filesystem::path> ModelSource::file_name() const {
  if (!path) return std::nullopt;
  std::string last = final_component(*path);
  if (last.empty() || last == "..") return std::nullopt;
  return std::filesystem::path(last);
}

ModelFormat format_of_path(const std::filesystem::path& path) {
  std::string name = final_component(path);
  std::size_t dot = name.rfind('.');
  // No dot, a leading dot only (".onnx") and ".." carry no extension.
  if (name == ".." || dot == std::string::npos || dot == 0) return ModelFormat::Other;
  // Only the text after the last dot counts, and case matters: "net.v2.onnx" is Onnx, while
  // "net.ONNX" and "net." are Other.
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (utf8_lossy(extension) != extension) return ModelFormat::Other;
  if (extension == "onnx") return ModelFormat::Onnx;
  if (extension == "tflite") return ModelFormat::Tflite;
  if (extension == "dfg") return ModelFormat::Dfg;
  return ModelFormat::Other;
}

ModelSource model_format_from_extension(SharedModelBytes bytes, std::uint64_t file_size, std::filesystem::path path) {
  // The format has to be worked out before the next statement moves the path away.
  ModelFormat format = format_of_path(path);
  return ModelSource{std::move(bytes), std::move(path), file_size, format};
}

namespace {

std::uint64_t read_file_size(const std::filesystem::path& path) {
  std::error_code code;
  std::uintmax_t size = std::filesystem::file_size(path, code);
  if (code) throw ModelIoError(path, code);
  return size;
}

SharedModelBytes read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelIoError(path, std::error_code(errno ? errno : EIO, std::generic_category()));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ModelIoError(path, std::make_error_code(std::errc::io_error));
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

Task<ModelSource> load_model_source(std::filesystem::path path) {
  // Named handles: a lambda temporary inside a co_await expression is
  // destroyed twice by this compiler.
  JoinHandle<std::uint64_t> metadata = spawn_blocking([path] { return read_file_size(path); });
  // The size is taken before the contents are read, so a file that changes in between can yield a
  // size that differs from the number of bytes.
  std::uint64_t size = co_await metadata;
  JoinHandle<SharedModelBytes> contents = spawn_blocking([path] { return read_whole_file(path); });
  SharedModelBytes bytes = co_await contents;
  co_return model_format_from_extension(std::move(bytes), size, std::move(path));
}

}  // namespace halcyte
