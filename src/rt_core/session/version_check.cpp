/*
 * Compares the versions found on the system with the required ones and turns every mismatch into a
 * `CompatibilityError` that carries the required and the found version as text. `check_versions`
 * covers the HAL and the compiler through the queries it is given, while `check_device_versions`
 * reads two attributes of one device. Failures to read or parse a version end up as the `others`
 * kind of the same error, so callers have one type to handle.
 */
#include "rt_core/session/version_check.hpp"

#include <fmt/format.h>

#include "compiler/api.hpp"
#include "compiler/bridge.hpp"
#include "rt_common/required_versions.hpp"

namespace halcyte {

VersionSources VersionSources::system() {
  // Nothing is queried here; each lambda asks when it is called, so errors surface inside the
  // checks.
  return {[] { return ::halcyte::hal_type(); }, [] { return ::halcyte::hal_version(); },
          [] { return ::halcyte::compiler_version(); }};
}

namespace {

// Rebuilds the requirement for the error text: the comparators >= 1.2.0 and < 2.0.0 give ">=1.2.0,
// <2.0.0". An empty requirement gives an empty text.
std::string requirement_text(const VersionReq& requirement) {
  std::string text;
  for (const Comparator& comparator : requirement.comparators) {
    if (!text.empty()) text += ", ";
    switch (comparator.op) {
      case ComparatorOp::Exact: text += "="; break;
      case ComparatorOp::Greater: text += ">"; break;
      case ComparatorOp::GreaterEq: text += ">="; break;
      case ComparatorOp::Less: text += "<"; break;
      case ComparatorOp::LessEq: text += "<="; break;
    }
    text += comparator.version.to_string();
  }
  return text;
}

void check_compiler(const VersionSources& sources, const RequiredVersions& required) {
  try {
    check_compiler_version(sources.compiler_version(), required, true);
  } catch (const BridgeError& error) {
    // Two bridge failures keep a meaning of their own for the caller; the rest are passed on as
    // text with their chain of causes.
    switch (error.kind()) {
      case BridgeError::Kind::CompilerNotFound: throw CompatibilityError::compiler_not_found();
      case BridgeError::Kind::IncompatibleCompiler:
        throw CompatibilityError::incompatible(CompatibilityError::Kind::IncompatibleToolchain, error.required(),
                                               error.found());
      // The bridge's message alone would not say what went wrong.
      default: throw CompatibilityError::others(error_chain(error));
    }
  } catch (const Error& error) {
    throw CompatibilityError::others(error_chain(error));
  }
}

std::string read_device_attribute(const DeviceInfo& device, DynamicMgmtFile attribute) {
  try {
    return device.get(attribute);
  } catch (const DeviceError& error) {
    throw CompatibilityError::others(error.message());
  }
}

}  // namespace

void check_versions(const VersionSources& sources) {
  const RequiredVersions& required = required_versions();
  // The text is parsed before the HAL type is looked at, so a malformed version is refused for
  // hardware and simulators alike.
  const std::string text = sources.hal_version();
  Version version;
  try {
    version = Version::parse(text);
  } catch (const SemverError& error) {
    throw CompatibilityError::others(fmt::format("invalid HAL version string: {}", error.message()));
  }
  switch (sources.hal_type()) {
    case HalType::Sim:
    case HalType::Qdx:
      if (!required.toolchain.matches(version))
        throw CompatibilityError::incompatible(CompatibilityError::Kind::IncompatibleToolchain,
                                               requirement_text(required.toolchain), version.to_string());
      break;
    case HalType::Tavrin:
    case HalType::Xrt:
      if (!required.hal.matches(version))
        throw CompatibilityError::incompatible(CompatibilityError::Kind::IncompatibleLibHal,
                                               requirement_text(required.hal), version.to_string());
      break;
  }
  // Reached only when the HAL matched, because a mismatch above has already thrown.
  check_compiler(sources, required);
}

Version parse_device_version(const std::string& text) {
  // For "1.4.2, abc" this keeps "1.4.2". Without a comma `find` returns `npos`, and `substr` then
  // takes the whole text.
  const std::string head = text.substr(0, text.find(','));
  try {
    return Version::parse(head);
  } catch (const SemverError&) {
    // Quotes the full text, including what follows the comma, so that the message shows what the
    // device reported.
    throw CompatibilityError::others(fmt::format("invalid version string from driver or firmware: '{}'", text));
  }
}

void check_device_versions(const DeviceInfo& device) {
  const RequiredVersions& required = required_versions();
  // Both versions are read and parsed before either is compared, so an unreadable driver version
  // is reported even when the firmware is incompatible too.
  const Version firmware = parse_device_version(read_device_attribute(device, DynamicMgmtFile::FwVersion));
  const Version driver = parse_device_version(read_device_attribute(device, DynamicMgmtFile::Version));
  if (!required.firmware.matches(firmware))
    throw CompatibilityError::incompatible(CompatibilityError::Kind::IncompatibleFirmware,
                                           requirement_text(required.firmware), firmware.to_string());
  if (!required.driver.matches(driver))
    throw CompatibilityError::incompatible(CompatibilityError::Kind::IncompatibleDriver,
                                           requirement_text(required.driver), driver.to_string());
}

}  // namespace halcyte
