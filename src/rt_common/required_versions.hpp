#pragma once
// The versions of firmware, driver, HAL and tool chain that go with this
// runtime's own version: a built-in table, one row per range of runtime
// versions. Every failure here means the built-in texts are wrong and panics.
// Thread-safe: the table is built once, under a run-once guard.

#include <string_view>

#include "rt_common/semver.hpp"

namespace halcyte {

inline constexpr std::string_view RUNTIME_VERSION = "0.11.0-dev.231127";

struct RequiredVersions {
  VersionReq rt;
  VersionReq firmware;
  VersionReq driver;
  VersionReq hal;
  VersionReq toolchain;
};

// Parses the five texts in field order; panics "invalid RT version: <why>"
// (FIRMWARE, DRIVER, HAL, TOOLCHAIN) for a text that does not parse.
RequiredVersions parse_required_versions(std::string_view rt, std::string_view firmware, std::string_view driver,
                                         std::string_view hal, std::string_view toolchain);

// The first row whose `rt` matches `version`; panics "No required versions
// found" when none does.
const RequiredVersions& required_versions_for(const Version& version);

// The row for RUNTIME_VERSION, valid for the rest of the process.
const RequiredVersions& required_versions();

}  // namespace halcyte
