#pragma once
// The process-wide NPU configuration: chosen from the environment on first use
// (NPU_GLOBAL_CONFIG_PATH, then QDX_CONFIG_PATH, each a file path or a
// built-in name; neither means the built-in tavrin configuration), validated
// once and never changed afterwards.
//
// Thread-safety: any thread may call `global_config`; the first call builds
// the record under a one-time initialisation (other callers wait), later calls
// only read it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "npu_config/config.hpp"

namespace halcyte {

// The process-wide configuration. A failure while building it panics, which
// ends the process; where a task boundary catches that panic, every later
// call panics with the same text (the configuration is loaded once).
const Config& global_config();

// The initialiser of `global_config`, reading the two environment variables.
// Exposed so tests can run it; it never stores anything.
Config load_global_config();

// The same with the values of NPU_GLOBAL_CONFIG_PATH and QDX_CONFIG_PATH given
// (nullopt: unset). A value that is not valid UTF-8 counts as unset.
// Panics "'<text>' is specified, but failed to load config: <chain>" when the
// text loads neither as a file nor as a name, or when a check fails.
Config load_global_config(std::optional<std::string_view> npu_global_config_path,
                          std::optional<std::string_view> qdx_config_path);

// The sixteen ordered checks of a process-wide configuration; the first that
// fails panics with its text.
void check_global_config(const Config& config);

// sram_access_width of the process-wide configuration.
std::uint64_t sram_access_width();
// size_dram_bulk * num_slices of the process-wide configuration.
std::uint64_t total_dram_bulk_size();

}  // namespace halcyte
