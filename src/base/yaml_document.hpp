#pragma once
// The one entry point from outside text to a YAML value. Every reader of YAML
// (NPU configuration, compiler configuration) goes through it: yaml-cpp's
// all-documents loader never ends on some malformed texts (a text of just
// "  ," is one), taking ever more memory, so the library is asked for at
// most two documents and builds only the first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.hpp"

namespace halcyte {

// Configuration texts are a few dozen lines; the cap keeps a path such as
// /dev/zero, or a huge text, from exhausting memory.
inline constexpr std::size_t MAX_YAML_TEXT_SIZE = std::size_t{1} << 20;

class YamlError : public Error {
 public:
  enum class Kind : std::uint8_t { TooLarge, MoreThanOneDocument, Syntax };
  YamlError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Exactly one YAML document, or none for a text that holds none (empty, or
// only comments). Throws YamlError: TooLarge "the text is larger than 1048576
// bytes", MoreThanOneDocument "more than one YAML document", Syntax with the
// library's message and position. No exception of the library escapes.
std::optional<YAML::Node> load_yaml_document(std::string_view text);

// Why a file could not be read whole: the OS error number, or 0 when the
// file is larger than the limit.
class FileReadError : public Error {
 public:
  FileReadError(int os_error, std::string message) : Error(std::move(message)), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// The whole file, at most `limit` bytes; a directory, a device that fails
// to read or a larger file throws FileReadError ("the file is larger than N
// bytes" for the last, the OS message otherwise).
std::string read_file_bounded(const std::string& path, std::size_t limit = MAX_YAML_TEXT_SIZE);

}  // namespace halcyte
