/*
 * Follows a device configuration from its text to the chosen device files. Parsing gives entries,
 * which can be displayed again and are matched in order against the devices of a simulated tree.
 * The fixture's tests fill the roots first and then select by text, while one test hands records
 * straight to match_device_files. The last tests check which source supplies the text; they change
 * environment variables of the whole process, so each build first sets or clears those it reads.
 */
#include "device_api/device_config.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests/tree_fixture.hpp"

namespace halcyte {
namespace {

using sim::DeviceTreeSpec;
using sim::SimDeviceSpec;

NamedEntry named(std::uint8_t index, CoreRange range) { return NamedEntry{index, range}; }
// Covers entries with a numeric count only; entries that take all matches are built in place.
ByArchEntry by_arch(std::uint8_t core_num, DeviceMode mode, std::uint8_t count) {
  return ByArchEntry{Arch::TavrinB0, core_num, mode, Count{Count::Kind::Number, count}};
}

// The display is a normal form and not an echo of the input: npu0pe0-1 and npu:0:0-1 both show as
// npu:0:0-1. Leading zeros vanish, so pe007 shows as 7, and a range of one core shows as that
// core. Without parentheses the arch form means one core in Single mode, so tavrin*2 shows as
// tavrin(1)*2.
TEST(DeviceConfigText, ItemsParseToEntriesAndDisplay) {
  const struct {
    const char* text;
    std::vector<DeviceConfigEntry> entries;
    std::vector<std::string> display;
  } cases[] = {
      {"npu0pe0-1", {named(0, CoreRange::range(0, 1))}, {"npu:0:0-1"}},
      {"npu:0:0-1", {named(0, CoreRange::range(0, 1))}, {"npu:0:0-1"}},
      {"npu2", {named(2, CoreRange::all())}, {"npu:2"}},
      {"npu:2", {named(2, CoreRange::all())}, {"npu:2"}},
      {"npu0pe1", {named(0, CoreRange::range(1, 1))}, {"npu:0:1"}},
      {"npu:0:1", {named(0, CoreRange::range(1, 1))}, {"npu:0:1"}},
      {"npu255pe007", {named(255, CoreRange::range(7, 7))}, {"npu:255:7"}},
      {"tavrin*2", {by_arch(1, DeviceMode::Single, 2)}, {"tavrin(1)*2"}},
      {"tavrin(1)*2", {by_arch(1, DeviceMode::Single, 2)}, {"tavrin(1)*2"}},
      {"tavrin(4)*1", {by_arch(4, DeviceMode::Fusion, 1)}, {"tavrin(4)*1"}},
      {"tavrin(0)*1", {by_arch(0, DeviceMode::Fusion, 1)}, {"tavrin*1"}},
      {"tavrin*0", {by_arch(1, DeviceMode::Single, 0)}, {"tavrin(1)*0"}},
      {"npu0pe0-1,npu1", {named(0, CoreRange::range(0, 1)), named(1, CoreRange::all())}, {"npu:0:0-1", "npu:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DeviceConfig config = DeviceConfig::parse(c.text);
    EXPECT_EQ(config.cfgs, c.entries);
    std::vector<std::string> display;
    for (const auto& entry : config.cfgs) display.push_back(entry_display(entry));
    EXPECT_EQ(display, c.display);
  }
  // Checked from a record, since this count cannot be reached by parsing.
  EXPECT_EQ(entry_display(ByArchEntry{Arch::TavrinB0, 2, DeviceMode::Fusion, Count::all()}), "tavrin(2)*all");
  EXPECT_EQ(default_device_config().cfgs, (std::vector<DeviceConfigEntry>{by_arch(2, DeviceMode::Fusion, 1)}));
  EXPECT_EQ(entry_display(default_device_config().cfgs[0]), "tavrin(2)*1");
}

// item is the piece between commas that failed, and input is what was left where the arch form
// gave up. That form stops at the first character of an npu item, so npu256 is reported whole with
// Tag. In tavrin*256 it gets as far as the number, which does not fit 8 bits, hence input 256 and
// MapRes. Splitting keeps blanks, so the second item of "npu0, npu1" fails with its leading space.
TEST(DeviceConfigText, ParseErrorsNameTheItemAndWhereTheArchFormStopped) {
  const struct {
    const char* text;
    const char* item;
    const char* input;
    const char* code;
  } cases[] = {
      {"npu0pe", "npu0pe", "npu0pe", "Tag"},
      {"npu0pe1-0", "npu0pe1-0", "npu0pe1-0", "Tag"},
      {"npu0pe1-1", "npu0pe1-1", "npu0pe1-1", "Tag"},
      {"npu256", "npu256", "npu256", "Tag"},
      {"ostraval*1", "ostraval*1", "ostraval*1", "Tag"},
      {"Tavrin*1", "Tavrin*1", "Tavrin*1", "Tag"},
      {"tavrin(2)", "tavrin(2)", "", "Tag"},
      {"tavrin*1 ", "tavrin*1 ", " ", "Eof"},
      {"tavrin*256", "tavrin*256", "256", "MapRes"},
      {"tavrin*1x", "tavrin*1x", "x", "Eof"},
      {"tavrin*x", "tavrin*x", "x", "Digit"},
      {"tavrin(256)*1", "tavrin(256)*1", "(256)*1", "Tag"},
      {"tavrin(2*1", "tavrin(2*1", "(2*1", "Tag"},
      {"npu0, npu1", " npu1", " npu1", "Tag"},
      {"", "", "", "Tag"},
      {"npu0,", "", "", "Tag"},
      {"tavrin*\"\\", "tavrin*\"\\", "\\\"\\\\", "Digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The item appears raw in the message but the input appears escaped, which is why the case
    // with a quote and a backslash spells them differently in the two columns.
    EXPECT_ERROR_CHAIN(DeviceConfig::parse(c.text), std::string("Failed to parse given message ") + c.item +
                                                        ": Parsing Error: Error { input: \"" + c.input +
                                                        "\", code: " + c.code + " }");
  }
}

// Each test assigns roots from make before it calls select, because discovery reads the tree that
// roots points to.
class Selection : public testing::DeviceTreeTest {
 protected:
  // Discovery on the tree, with the files named in `busy` held by another
  // process.
  std::vector<DeviceFile> select(const char* text, std::vector<std::string> busy = {}) {
    // Captures busy by value because the probe is stored in roots and outlives this call. Each
    // select replaces the probe, so files held in one case are free again in the next.
    roots.files.probe_open = [busy](const std::filesystem::path& path) {
      for (const auto& name : busy)
        if (path.filename() == name) return std::make_error_code(std::errc::device_or_resource_busy);
      return std::error_code();
    };
    return find_device_files(DeviceConfig::parse(text), roots);
  }

  DeviceRoots roots;
};

// Entries are served from left to right and a core is given out once. For npu1,npu0pe1,tavrin*1
// the first two entries use up device 1 and core 1 of device 0, which leaves npu0pe0 for the last.
TEST_F(Selection, ChoosesFreeFilesEntryAfterEntry) {
  roots = make(DeviceTreeSpec::standard(2));
  const struct {
    const char* text;
    std::vector<std::string> chosen;
  } cases[] = {
      {"tavrin(2)*1", {"npu0pe0-1"}},
      {"tavrin(2)*2", {"npu0pe0-1", "npu1pe0-1"}},
      {"tavrin(4)*2", {"npu0pe0-1", "npu1pe0-1"}},
      {"tavrin*3", {"npu0pe0", "npu0pe1", "npu1pe0"}},
      {"tavrin*0", {}},
      {"npu1,npu0pe1,tavrin*1", {"npu1", "npu0pe1", "npu0pe0"}},
      {"npu:1:0-1", {"npu1pe0-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(names(select(c.text)), c.chosen);
  }
}

// Two different failures: "not found" when too few files match, "still in use" when enough match
// but another process holds some. Naming npu0pe0-1 twice is of the first kind, as the first entry
// has already taken the file.
TEST_F(Selection, TooFewMatchingOrFreeFilesFail) {
  roots = make(DeviceTreeSpec::standard(2));
  const struct {
    const char* text;
    std::vector<std::string> busy;
    const char* error;
  } cases[] = {
      {"tavrin(2)*3", {}, "Device tavrin(2)*3 not found"},
      {"npu:3", {}, "Device npu:3 not found"},
      {"npu0pe0-1,npu0pe0-1", {}, "Device npu:0:0-1 not found"},
      {"npu0pe0-1", {"npu0pe0"}, "Device npu:0:0-1 found but still in use"},
      {"tavrin(2)*2", {"npu1pe1"}, "Device tavrin(2)*2 found but still in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_ERROR_CHAIN(select(c.text, c.busy), c.error);
  }
  // A held core does not block its neighbour: npu0pe1 can still be chosen.
  EXPECT_EQ(names(select("npu0pe1", {"npu0pe0"})), (std::vector<std::string>{"npu0pe1"}));
  // A held core does block the fused file that contains it, so the choice moves on to device 1.
  EXPECT_EQ(names(select("tavrin(2)*1", {"npu0pe0"})), (std::vector<std::string>{"npu1pe0-1"}));
}

TEST_F(Selection, ArchEntriesMatchTheArchitectureOnly) {
  SimDeviceSpec a0 = SimDeviceSpec::standard(0);
  // The changed revision alone keeps device 0 from matching TavrinB0, and device 1 is of another
  // architecture, so only device 2 is left for arch entries.
  a0.attributes["soc_rev"] = "A0";
  roots = make(DeviceTreeSpec{{a0, SimDeviceSpec::ostraval(1), SimDeviceSpec::standard(2)}, {}, {}});
  EXPECT_EQ(names(select("tavrin(2)*1")), (std::vector<std::string>{"npu2pe0-1"}));
  EXPECT_ERROR_CHAIN(select("tavrin(2)*2"), "Device tavrin(2)*2 not found");
  // Entries that name a device by number do not look at the architecture, so both devices passed
  // over above can be chosen.
  EXPECT_EQ(names(select("npu0pe0-1,npu1")), (std::vector<std::string>{"npu0pe0-1", "npu1"}));
}

TEST(DeviceSelection, AllTakesEveryFreeMatchAndNeverFailsForLackOfThem) {
  // Built from records directly: the grammar has no text for `all`.
  testing::TempDir dir;
  // Building the tree needs the right to make device nodes, so without it the test is skipped and
  // not failed.
  if (!sim::can_make_device_nodes(dir.path())) GTEST_SKIP() << "this process may not make device nodes (mknod)";
  const auto tree = sim::make_device_tree(dir.path(), DeviceTreeSpec::standard(2));
  DeviceRoots roots;
  roots.devfs = tree.devfs;
  roots.sysfs = tree.sysfs;
  std::vector<DeviceWithStatus> devices;
  for (Device& device : list_devices(roots)) {
    auto status = device.core_status();
    // Occupies one core of device 1 in the record itself, with no probe involved; this is enough
    // to rule out npu1pe0-1.
    if (device.device_index() == 1) status[0] = CoreStatus{CoreStatus::Kind::Occupied, "npu1pe0"};
    // The device is moved from last, after its status and index have been read.
    devices.emplace_back(std::move(status), std::move(device));
  }
  const DeviceConfig all{{ByArchEntry{Arch::TavrinB0, 2, DeviceMode::Fusion, Count::all()}}};
  const auto chosen = match_device_files(all, devices);
  // One file and no error, where a count of 2 would have failed for lack of a second free one.
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].filename(), "npu0pe0-1");
  EXPECT_TRUE(match_device_files(all, {}).empty());
}

// The runtime's sources, with the two variables set as given (nullptr: unset).
DeviceConfig runtime_sources(const char* halcyte_devices, const char* npu_devname) {
  // Handles both variables on every call, so a value from an earlier case cannot leak into the
  // next one.
  for (const auto& [name, value] : {std::pair{"HALCYTE_DEVICES", halcyte_devices}, {"NPU_DEVNAME", npu_devname}}) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // The order of the calls is the order of precedence, with the default used only when neither
  // variable is set.
  return EnvConfigBuilder::from_env("HALCYTE_DEVICES").or_env("NPU_DEVNAME").or_default().build();
}

TEST(EnvConfigBuilder, FirstSetVariableDecides) {
  const struct {
    const char* label;
    const char* halcyte_devices;
    const char* npu_devname;
    DeviceConfig expected;
    const char* log;  // nullptr: no line
  } cases[] = {
      {"neither set", nullptr, nullptr, default_device_config(), nullptr},
      {"first wins", "npu1", "npu0pe0", DeviceConfig{{named(1, CoreRange::all())}},
       " INFO [halcyte_device::config::env] Using config \"npu1\" from environment variable \"HALCYTE_DEVICES\""},
      {"only the deprecated one", nullptr, "npu0pe0", DeviceConfig{{named(0, CoreRange::range(0, 0))}},
       " INFO [halcyte_device::config::env] Using config \"npu0pe0\" from environment variable \"NPU_DEVNAME\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case and before the build, so it holds the lines of this case only.
    testing::LogLines log;
    EXPECT_EQ(runtime_sources(c.halcyte_devices, c.npu_devname), c.expected);
    const auto lines = log.lines();
    // Falling back to the default is silent; only a value taken from a variable is logged.
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }
  }
}

// The second variable holds a valid npu1 throughout, so an error shows that a bad value in the
// first is not skipped in favour of the next source.
TEST(EnvConfigBuilder, SetValueThatFailsEndsTheSearch) {
  EXPECT_ERROR_CHAIN(runtime_sources("npu0,", "npu1"),
                     "Failed to parse given message : Parsing Error: Error { input: \"\", code: Tag }");
  EXPECT_ERROR_CHAIN(runtime_sources("", "npu1"),
                     "Failed to parse given message : Parsing Error: Error { input: \"\", code: Tag }");
  // The byte 0xFF never occurs in UTF-8; the message shows the replacement character U+FFFD, bytes
  // EF BF BD, in its place.
  EXPECT_ERROR_CHAIN(runtime_sources("npu\xff", "npu1"),
                     "Failed to parse given message npu\xEF\xBF\xBD: Config value from \"HALCYTE_DEVICES\" should be "
                     "a valid unicode");
}

TEST(EnvConfigBuilder, LiteralSourceAndMissingFallback) {
  testing::LogLines log;
  // Has no fallback, which does not matter here because the literal already supplies a value.
  const EnvConfigBuilder literal{{ConfigSource{ConfigSource::Kind::Literal, "npu3"}}, std::nullopt};
  EXPECT_EQ(literal.build(), DeviceConfig{{named(3, CoreRange::all())}});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{" INFO [halcyte_device::config::env] Using explicit config literal: \"npu3\""});
  ::unsetenv("HALCYTE_TEST_UNSET_VARIABLE");
  // With the variable unset and no fallback, build panics instead of throwing a configuration
  // error.
  EXPECT_PANIC(EnvConfigBuilder::from_env("HALCYTE_TEST_UNSET_VARIABLE").build(),
               "a device configuration builder needs a fallback configuration");
}

}  // namespace
}  // namespace halcyte
