/*
 * Checks the compatibility rules by the message of the CompatibilityError they throw, with an
 * empty string standing for a pass. A test fills the fields of FakeVersions, whose callbacks hand
 * them to check_versions, and failure() turns the outcome into text. Firmware and driver versions
 * take another path: device_with() builds a DeviceInfo whose file reader answers with texts from
 * the test.
 */
#include "rt_core/session/version_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compiler/api.hpp"
#include "compiler/bridge.hpp"

namespace halcyte {
namespace {

// The callbacks from sources() capture this and read the fields when called, so the object must
// outlive them and stay in place. A field changed after sources() still takes effect.
struct FakeVersions {
  HalType type = HalType::Sim;
  std::string hal_version = "0.11.0";
  std::optional<BridgeError> bridge_error;
  // The required revision stays in place while the table varies the version, which is why the old
  // compiler's message shows the same revision on both sides.
  GetVersionResponse compiler{"0.11.0-dev", std::string(REQUIRED_COMPILER_REVISION), "today"};
  int bridge_calls = 0;

  VersionSources sources() {
    return {[this] { return type; }, [this] { return hal_version; },
            [this] {
              // Counted before the throw, so a failing bridge call counts too.
              ++bridge_calls;
              if (bridge_error) throw *bridge_error;
              return compiler;
            }};
  }
};

// Only CompatibilityError becomes text. A BridgeError that check_versions let through untranslated
// would escape from here and fail the test.
std::string failure(FakeVersions& fake) {
  try {
    check_versions(fake.sources());
  } catch (const CompatibilityError& error) {
    return error.message();
  }
  return "";
}

TEST(CheckVersions, HalAndCompilerOutcomes) {
  struct Case {
    const char* label;
    HalType type;
    std::string hal_version;
    std::optional<BridgeError> bridge_error;
    std::string compiler_version;
    std::string expected;  // empty: passes
  };
  // The same HAL version, 0.12.5, separates the two rules: Sim and Qdx are held to <0.12.0 and
  // fail, while Tavrin passes.
  const Case cases[] = {
      {"sim within the tool chain", HalType::Sim, "0.11.0", {}, "0.11.0-dev", ""},
      {"sim judged by the tool chain, not the HAL row",
       HalType::Sim,
       "0.12.5",
       {},
       "0.11.0-dev",
       "incompatible toolchain. (halcyte-compiler version might be old): >=0.11.0-dev, <0.12.0 required, but 0.12.5 "
       "found"},
      {"qdx like sim",
       HalType::Qdx,
       "0.12.5",
       {},
       "0.11.0-dev",
       "incompatible toolchain. (halcyte-compiler version might be old): >=0.11.0-dev, <0.12.0 required, but 0.12.5 "
       "found"},
      {"tavrin judged by the HAL row", HalType::Tavrin, "0.12.5", {}, "0.11.0-dev", ""},
      {"xrt too old",
       HalType::Xrt,
       "0.10.0",
       {},
       "0.11.0-dev",
       "incompatible libhal: >=0.11.0, <0.13.0 required, but 0.10.0 found"},
      {"HAL version that does not parse",
       HalType::Sim,
       "eleven",
       {},
       "0.11.0-dev",
       "other fatal error: invalid HAL version string: "},
      {"no bridge", HalType::Sim, "0.11.0", BridgeError::compiler_not_found(), "",
       "halcyte-compiler not found. Please install halcyte-compiler"},
      {"old compiler",
       HalType::Sim,
       "0.11.0",
       {},
       "0.10.5",
       "incompatible toolchain. (halcyte-compiler version might be old): 0.11.0-dev#0df0f3971 required, but "
       "0.10.5#0df0f3971 found"},
      {"bridge failing otherwise", HalType::Sim, "0.11.0", BridgeError::bad_response(), "", "other fatal error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeVersions fake;
    fake.type = c.type;
    fake.hal_version = c.hal_version;
    fake.bridge_error = c.bridge_error;
    fake.compiler.version = c.compiler_version;
    const std::string got = failure(fake);
    // Every string starts with the empty string, so a case that must pass needs an exact
    // comparison; the prefix check would accept any failure.
    if (c.expected.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

TEST(CheckVersions, HalMismatchIsReportedWithoutStartingTheBridge) {
  FakeVersions fake;
  fake.hal_version = "0.13.0";
  // Asking the bridge would give a different message, so the text and the zero count both show
  // that the HAL version is judged first.
  fake.bridge_error = BridgeError::compiler_not_found();
  EXPECT_TRUE(failure(fake).starts_with("incompatible toolchain")) << failure(fake);
  EXPECT_EQ(fake.bridge_calls, 0);
}

TEST(CheckVersions, StandInBridgeAndSimHalVersionsAreCompatible) {
  FakeVersions fake;  // the stand-in HAL's identity: type "sim", version 0.11.0
  VersionSources sources = fake.sources();
  // Only the compiler source is replaced, by one that runs the bridge command; the other two still
  // read from fake.
  sources.compiler_version = [] { return compiler_version(BridgeCommand{HALCYTE_SIM_BRIDGE, {}}); };
  EXPECT_NO_THROW(check_versions(sources));
}

TEST(ParseDeviceVersion, CutsAtTheFirstComma) {
  EXPECT_EQ(parse_device_version("1.7.0, sim, extra").to_string(), "1.7.0");
  EXPECT_EQ(parse_device_version("1.9.2-rc.1").to_string(), "1.9.2-rc.1");
  try {
    // The text before the comma is "one", which does not parse. The valid version after it is not
    // tried, and the message quotes the whole input.
    parse_device_version("one, 1.2.3");
    // Without this, a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "expected an error";
  } catch (const CompatibilityError& error) {
    EXPECT_EQ(error.message(), "other fatal error: invalid version string from driver or firmware: 'one, 1.2.3'");
  }
}

// A device record whose firmware and driver attributes are given texts, or
// unreadable when absent.
DeviceInfo device_with(std::optional<std::string> firmware, std::optional<std::string> driver) {
  DeviceRoots roots;
  // Both texts are captured by value because the reader is used after this function has returned.
  roots.files.read_text = [firmware, driver](const std::filesystem::path& path, std::error_code& error) {
    // Any file name other than fw_version gets the driver's text.
    const std::optional<std::string>& value = path.filename() == "fw_version" ? firmware : driver;
    if (!value) {
      error = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::string();
    }
    return *value;
  };
  return DeviceInfo(0, Arch::TavrinB0, std::vector<std::string>(STATIC_MGMT_FILE_COUNT), roots);
}

TEST(CheckDeviceVersions, FirmwareBeforeDriver) {
  struct Case {
    std::optional<std::string> firmware;
    std::optional<std::string> driver;
    std::string expected;
  };
  // In the third case both versions are out of range, and the firmware message shows which is
  // checked first. The fourth puts the driver exactly on its upper bound, 1.10.0, which is
  // excluded.
  const Case cases[] = {
      {"1.7.0, sim", "1.9.0, sim", ""},
      {"1.7.0", "1.9.0", ""},
      {"1.2.0, old", "1.4.0, old", "incompatible firmware: >=1.3.0, <1.8.0 required, but 1.2.0 found"},
      {"1.7.0", "1.10.0", "incompatible driver: >=1.5.0, <1.10.0 required, but 1.10.0 found"},
      {std::nullopt, "1.9.0", "other fatal error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Stays empty when nothing is thrown, which is what a passing case expects.
    std::string got;
    try {
      check_device_versions(device_with(c.firmware, c.driver));
    } catch (const CompatibilityError& error) {
      got = error.message();
    }
    if (c.expected.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

}  // namespace
}  // namespace halcyte
