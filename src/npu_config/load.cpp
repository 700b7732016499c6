// Loading a configuration from a YAML file laid over the built-in tavrin
// configuration, falling back to a built-in configuration by name.

#include "npu_config/load_detail.hpp"

#include <exception>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/yaml_document.hpp"
#include "npu_config/config.hpp"
#include "npu_config/config_yaml.hpp"
#include "npu_config/yaml_detail.hpp"

namespace halcyte {
namespace {

constexpr std::uint32_t VALID_LENGTH_OF_FIRST_FORMAT = 184;

// Reads the file through the bounded reader; its errors become ConfigErrors.
std::string read_whole_file(const std::string& path) {
  try {
    return read_file_bounded(path);
  } catch (const FileReadError& e) {
    throw ConfigError(e.message());
  }
}

// The file's top-level mapping, ordered by key; a later occurrence of a key
// replaces the earlier one.
std::map<std::string, YAML::Node> read_top_level_map(std::string_view text) {
  const YAML::Node document = parse_single_yaml_document(text);
  if (!document.IsMap()) {
    throw ConfigError(fmt::format("invalid type: {}, expected a map", describe_yaml_value(document)));
  }
  std::map<std::string, YAML::Node> entries;
  for (const auto& entry : document) {
    // A key of another YAML type (null, a sequence) is no field name: it
    // would be ignored with its value, so it is dropped here.
    if (entry.first.IsScalar()) entries.insert_or_assign(entry.first.Scalar(), entry.second);
  }
  return entries;
}

// Parse, overlay, convert. Throws ConfigError.
Config config_from_file_text(const std::string& text) {
  std::map<std::string, YAML::Node> entries = read_top_level_map(text);

  if (!entries.contains("version")) {
    YAML::Node version(YAML::NodeType::Sequence);
    for (std::uint32_t number : {1u, 0u, 0u}) version.push_back(number);
    entries.emplace("version", version);
  }
  const ConfigVersion version = read_config_version(entries.at("version"));
  if (!entries.contains("valid_length")) entries.emplace("valid_length", YAML::Node(VALID_LENGTH_OF_FIRST_FORMAT));

  check_config_version(version);

  // Lay the file's entries over the tavrin configuration, whole values at a
  // time; keys that are no field names ride along and are ignored below.
  std::map<std::string, YAML::Node> merged;
  const YAML::Node base = config_to_yaml(tavrin_config());
  for (const auto& entry : base) merged.insert_or_assign(entry.first.Scalar(), entry.second);
  for (auto& [key, value] : entries) merged.insert_or_assign(key, value);

  YAML::Node mapping(YAML::NodeType::Map);
  for (const auto& [key, value] : merged) mapping.force_insert(key, value);
  return config_from_yaml(mapping);
}

// Read, then the steps above. Every exception of the YAML library becomes a
// ConfigError; `file_read` tells the caller whether the file itself could be
// read.
Config load_config_file(const std::string& path, bool& file_read) {
  const std::string text = read_whole_file(path);
  file_read = true;
  try {
    return config_from_file_text(text);
  } catch (const YAML::Exception& e) {
    throw ConfigError(e.what());
  }
}

// Inside a catch block: throws ConfigError(context) with the error in flight
// nested as its cause.
[[noreturn]] void throw_config_context(std::string context) { std::throw_with_nested(ConfigError(std::move(context))); }

}  // namespace

void check_config_version(const ConfigVersion& version) {
  const std::string message = fmt::format(
      "The given configuration file (w/ version {}.{}.{}) is not compatible with the current version(1.0.0).",
      version[0], version[1], version[2]);
  // The major number is compared as text, so both sides show as texts.
  const std::string major = fmt::format("{}", version[0]);
  if (major != "1") panic(assert_eq_message(fmt::format("\"{}\"", major), "\"1\"", message));
  if (version[1] > 0) panic(message);
}

LoadedConfig load_config_reporting(std::string_view path_or_name) {
  const std::string text(path_or_name);
  std::exception_ptr file_failure;
  bool file_read = false;
  try {
    return LoadedConfig{load_config_file(text, file_read), true, std::nullopt};
  } catch (const Error&) {
    try {
      try {
        throw_config_context(text);
      } catch (const Error&) {
        throw_config_context("cannot load config from a file.");
      }
    } catch (const Error&) {
      file_failure = std::current_exception();
    }
  }

  if (const Config* builtin = config_by_name(path_or_name)) {
    LoadedConfig loaded{*builtin, false, std::nullopt};
    if (file_read) {
      try {
        std::rethrow_exception(file_failure);
      } catch (const Error& e) {
        loaded.discarded_file_error = error_chain(e);
      }
    }
    return loaded;
  }
  try {
    std::rethrow_exception(file_failure);
  } catch (const Error&) {
    throw_config_context("cannot load config by npu id.");
  }
}

Config load_config(std::string_view path_or_name) { return load_config_reporting(path_or_name).config; }

}  // namespace halcyte
