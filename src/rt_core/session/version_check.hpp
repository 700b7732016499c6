#pragma once
// Compatibility of the installed HAL, compiler bridge, firmware and kernel
// driver with this runtime's row of required versions.
//
// Errors thrown: CompatibilityError. The HAL and bridge queries are passed
// in so that tests can answer them; `VersionSources::system()` asks the real
// ones. Nothing is kept between calls.

#include <functional>
#include <string>

#include "compiler/protocol.hpp"
#include "device_api/discovery.hpp"
#include "device_api/hal.hpp"
#include "rt_common/semver.hpp"
#include "rt_core/common/runtime_error.hpp"

namespace halcyte {

struct VersionSources {
  std::function<HalType()> hal_type;
  std::function<std::string()> hal_version;
  // Throws BridgeError.
  std::function<GetVersionResponse()> compiler_version;

  static VersionSources system();
};

// The HAL first (against the tool-chain requirement for simulator HALs,
// the HAL requirement for hardware), then the compiler bridge; a HAL
// mismatch is reported without starting the bridge.
void check_versions(const VersionSources& sources = VersionSources::system());

// The device's firmware, then its kernel driver; only the firmware is
// reported when both are off.
void check_device_versions(const DeviceInfo& device);

// The version before the first comma of a firmware or driver text.
Version parse_device_version(const std::string& text);

}  // namespace halcyte
