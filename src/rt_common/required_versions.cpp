/*
 * Finds the version ranges that go with this runtime. required_versions parses RUNTIME_VERSION and
 * searches a table whose rows are built by parse_required_versions on first use. Parse errors and
 * a failed search end in a panic, so callers have no error to handle.
 */
#include "rt_common/required_versions.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/panic.hpp"

namespace halcyte {

namespace {

VersionReq parse_field(std::string_view text, std::string_view field) {
  try {
    return VersionReq::parse(text);
  } catch (const SemverError& error) {
    panic(fmt::format("invalid {} version: {}", field, error.what()));
  }
}

const std::array<RequiredVersions, 2>& table() {
  // A failed build panics out of the initialiser and is retried by the next
  // caller, which fails the same way: the texts are fixed.
  static const std::array<RequiredVersions, 2> rows = {
      parse_required_versions(">=0.10.0-dev, <0.11.0", ">=1.3.0, <1.8.0", ">=1.5.0, <1.10.0", ">=0.11.0, <0.13.0",
                              ">=0.10.0-dev, <0.11.0"),
      parse_required_versions(">=0.11.0-dev, <0.12.0", ">=1.3.0, <1.8.0", ">=1.5.0, <1.10.0", ">=0.11.0, <0.13.0",
                              ">=0.11.0-dev, <0.12.0"),
  };
  return rows;
}

}  // namespace

RequiredVersions parse_required_versions(std::string_view rt, std::string_view firmware, std::string_view driver,
                                         std::string_view hal, std::string_view toolchain) {
  RequiredVersions row;
  row.rt = parse_field(rt, "RT");
  row.firmware = parse_field(firmware, "FIRMWARE");
  row.driver = parse_field(driver, "DRIVER");
  row.hal = parse_field(hal, "HAL");
  row.toolchain = parse_field(toolchain, "TOOLCHAIN");
  return row;
}

// Row order matters, because the first match wins. By semantic version precedence
// 0.11.0-dev.231127 lies within the second row's bounds, but it also sorts before 0.11.0, so
// whether the first row takes it depends on how matches treats pre-releases.
const RequiredVersions& required_versions_for(const Version& version) {
  for (const RequiredVersions& row : table())
    if (row.rt.matches(version)) return row;
  panic("No required versions found");
}

const RequiredVersions& required_versions() {
  Version version;
  try {
    version = Version::parse(RUNTIME_VERSION);
  } catch (const SemverError& error) {
    panic(fmt::format("invalid version '{}': {}", RUNTIME_VERSION, error.what()));
  }
  // The version is local, but the returned reference points into the static table and so outlives
  // this call.
  return required_versions_for(version);
}

}  // namespace halcyte
