#pragma once
// Internal to npu_config: `load_config` with a report of where the record
// came from, for the log of the process-wide configuration.

#include <optional>
#include <string>
#include <string_view>

#include "npu_config/config.hpp"

namespace halcyte {

struct LoadedConfig {
  Config config;
  // True when the record came from the file, false for a built-in by name.
  bool from_file = false;
  // Set when a file was read but could not be used and the built-in of the
  // same name was taken instead: the error chain that was discarded.
  std::optional<std::string> discarded_file_error;
};

// `load_config` with the report above; same errors and panics.
LoadedConfig load_config_reporting(std::string_view path_or_name);

}  // namespace halcyte
