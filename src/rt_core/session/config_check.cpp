/*
 * Prepares and checks a runtime configuration, turning version and settings errors into RtError,
 * and warns about old environment variables. The counter of unnamed runtimes is the only state
 * that changes between calls.
 */
#include "rt_core/session/config_check.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "tracing/log.hpp"

namespace halcyte {

namespace {

std::atomic<std::uint64_t> unnamed_runtimes{0};

struct DeprecatedEnv {
  std::string_view name;
  // Empty when there is no successor; the warning then leaves out the advice.
  std::optional<std::string_view> replacement;
};

const std::vector<DeprecatedEnv>& deprecated_envs() {
  static const std::vector<DeprecatedEnv> table{{"NPU_DEVNAME", "HALCYTE_DEVICES"}};
  return table;
}

constexpr std::string_view INVALID_PREFIX = "invalid runtime config: ";

}  // namespace

void assign_default_name(RuntimeConfig& config) {
  if (!config.name.empty()) return;
  // `fetch_add` returns the value before the increment, so the first unnamed runtime is
  // "Runtime-0" and two threads cannot draw the same number.
  config.name = "Runtime-" + std::to_string(unnamed_runtimes.fetch_add(1));
}

void validate_runtime_config(const RuntimeConfig& config, const VersionSources& versions) {
  try {
    check_versions(versions);
  } catch (const CompatibilityError& error) {
    throw RtError::diagnosis(error);
  }
  try {
    check_runtime_settings(config);
  } catch (const RuntimeConfigError& error) {
    std::string_view text = error.message();
    // Only the reason is passed on: "invalid runtime config: x" becomes "x", and a text without
    // the prefix goes through whole.
    if (text.starts_with(INVALID_PREFIX)) text.remove_prefix(INVALID_PREFIX.size());
    throw RtError::with_text(RtError::Kind::InvalidRuntimeConfig, std::string(text));
  }
}

void warn_deprecated_envs() {
  for (const DeprecatedEnv& env : deprecated_envs()) {
    // The copy into a std::string supplies the terminating null that getenv needs and a
    // string_view does not promise.
    const char* value = std::getenv(std::string(env.name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) continue;
    if (env.replacement)
      HALCYTE_WARN("halcyte_rt_core::consts::envs", "{} will be deprecated. Use {} instead.", env.name,
                   *env.replacement);
    else
      HALCYTE_WARN("halcyte_rt_core::consts::envs", "{} will be deprecated", env.name);
  }
}

}  // namespace halcyte
