#pragma once
// The steps every runtime configuration passes before a runtime is made:
// its default name, its validation (versions first, then the settings) and
// the warnings about deprecated environment variables.
//
// Thread-safe: the name counter is atomic, the deprecation table is built
// once.

#include "rt_common/runtime_config.hpp"
#include "rt_core/session/version_check.hpp"

namespace halcyte {

// An empty name becomes "Runtime-<n>", n counting unnamed runtimes of the
// process from 0; a given name is kept and takes no number.
void assign_default_name(RuntimeConfig& config);

// Throws RtError: DiagnosisError for a version mismatch, InvalidRuntimeConfig
// for a setting (see check_runtime_settings).
void validate_runtime_config(const RuntimeConfig& config, const VersionSources& versions = VersionSources::system());

// A WARN line for each deprecated variable that is set to valid Unicode.
void warn_deprecated_envs();

}  // namespace halcyte
