#pragma once
// The YAML form of `Config` as parsed yaml-cpp values. Kept apart from
// config.hpp so that only the code that handles YAML includes yaml-cpp.

#include <yaml-cpp/yaml.h>

#include "npu_config/config.hpp"

namespace halcyte {

// Reads a record from a parsed mapping by the same rules as
// config_from_yaml_text (a key that the mapping holds twice fails here too).
// Throws ConfigError.
Config config_from_yaml(const YAML::Node& node);

// A mapping of all 50 keys in declaration order, `version` as a sequence of
// three integers. Never fails.
YAML::Node config_to_yaml(const Config& config);

}  // namespace halcyte
