#pragma once
// Internal to npu_config: the YAML helpers shared by the record reader and
// the file loader.

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "npu_config/config.hpp"

namespace halcyte {

// Parses exactly one YAML document; an empty text gives a null value. Throws
// ConfigError with the parser's message, or for more than one document.
YAML::Node parse_single_yaml_document(std::string_view text);

// Reads `version`: a sequence of exactly three u32 numbers. Throws ConfigError.
ConfigVersion read_config_version(const YAML::Node& node);

// How a value shows in a type error: "null", "sequence", "map",
// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`".
std::string describe_yaml_value(const YAML::Node& node);

}  // namespace halcyte
