#include "device_api/discovery.hpp"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/tests/tree_fixture.hpp"

namespace halcyte {
namespace {

using sim::DeviceTreeSpec;
using sim::SimDeviceSpec;

std::string os_text(std::errc code) { return std::make_error_code(code).message(); }

// The same read as the system's, except that the files whose name ends in
// `name` fail with `code`.
FileAccess failing_reads(std::string name, std::errc code) {
  FileAccess files = FileAccess::system();
  auto read = files.read_text;
  files.read_text = [read, name, code](const std::filesystem::path& path, std::error_code& error) {
    if (path.filename() == name) {
      error = std::make_error_code(code);
      return std::string();
    }
    return read(path, error);
  };
  return files;
}

class Discovery : public testing::DeviceTreeTest {};

TEST_F(Discovery, DevicesAndTheirFilesComeSorted) {
  SimDeviceSpec zero = SimDeviceSpec::standard(0);
  zero.files = {"npu0pe0-1", "npu0pe1", "npu0pe0", "npu0"};
  SimDeviceSpec one = SimDeviceSpec::standard(1);
  one.files = {"npu1", "npu1pe0-1", "npu1pe1", "npu1pe0"};
  const DeviceRoots roots = make(DeviceTreeSpec{{one, zero}, {}, {}});

  const std::vector<Device> devices = list_devices(roots);
  ASSERT_EQ(devices.size(), 2u);
  for (std::uint8_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Device& device = devices[i];
    EXPECT_EQ(device.device_index(), i);
    EXPECT_EQ(device.cores(), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(device.arch(), Arch::TavrinB0);
    const std::string n = "npu" + std::to_string(i);
    EXPECT_EQ(names(device.dev_files()), (std::vector<std::string>{n, n + "pe0", n + "pe1", n + "pe0-1"}));
    EXPECT_EQ(device.dev_files()[0].path(), std::filesystem::canonical(roots.devfs / n));
    EXPECT_EQ(device.info().get(StaticMgmtFile::Busname), "0000:0" + std::to_string(i + 1) + ":00.0");
    EXPECT_EQ(device.info().get(StaticMgmtFile::PlatformType), "HalcyteAI");
    EXPECT_EQ(device.info().get(DynamicMgmtFile::FwVersion), "1.7.0, sim");
    EXPECT_EQ(device.hwmon().sensor_container().at(SensorType::Temperature).at(0).name, "npu temp");
  }
}

TEST_F(Discovery, EntriesThatAreNoDeviceFilesAreIgnored) {
  DeviceTreeSpec spec = DeviceTreeSpec::standard(1);
  spec.regular_files = {"npu2", "npu4pe0"};
  spec.character_devices = {"npu2_mgmt", "null"};
  const DeviceRoots roots = make(spec);
  std::filesystem::create_symlink(roots.devfs / "npu0", roots.devfs / "npu3");

  const auto devices = list_devices(roots);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_index(), 0);
  for (std::uint8_t index : {2, 3, 4}) {
    SCOPED_TRACE(index);
    EXPECT_ERROR_CHAIN(get_device(index, roots), "Device npu" + std::to_string(index) + " not found");
  }
  EXPECT_ERROR_CHAIN(get_device(7, roots), "Device npu7 not found");
}

TEST_F(Discovery, OnlySupportedPlatformsCount) {
  const struct {
    const char* label;
    const char* platform;  // nullptr: no file
    bool accepted;
  } cases[] = {
      {"HalcyteAI", "HalcyteAI", true},
      {"VITIS with a line break", "VITIS", true},
      {"surrounded by blanks", "  VITIS \t", true},
      {"wrong case", "halcyteai", false},
      {"empty", "", false},
      {"missing file", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    SimDeviceSpec device = SimDeviceSpec::standard(0);
    if (c.platform == nullptr) {
      device.attributes.erase("platform_type");
    } else {
      device.attributes["platform_type"] = c.platform;
    }
    const DeviceRoots roots = make(DeviceTreeSpec{{device}, {}, {}});
    EXPECT_EQ(list_devices(roots).size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(get_device(0, roots).device_index(), 0);
    } else {
      EXPECT_ERROR_CHAIN(get_device(0, roots), "Device npu0 not found");
    }
  }
}

TEST_F(Discovery, ArchitectureFromDeviceTypeAndRevision) {
  const struct {
    const char* device_type;
    const char* soc_rev;
    std::optional<Arch> arch;  // none: the build fails
  } cases[] = {
      {"tavrin", "B0", Arch::TavrinB0}, {"tavrin", "A0", Arch::TavrinA0}, {"tavrin", "", Arch::TavrinB0},
      {"ostraval", "", Arch::Ostraval}, {"u250", "", Arch::U250},         {"ostraval", "A0", std::nullopt},
      {"tavrin", "C0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device_type) + "/" + c.soc_rev);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    SimDeviceSpec device = SimDeviceSpec::standard(0);
    device.attributes["device_type"] = c.device_type;
    device.attributes["soc_rev"] = c.soc_rev;
    const DeviceRoots roots = make(DeviceTreeSpec{{device}, {}, {}});
    if (c.arch) {
      EXPECT_EQ(get_device(0, roots).arch(), *c.arch);
      EXPECT_EQ(list_devices(roots).size(), 1u);
    } else {
      EXPECT_ERROR_CHAIN(get_device(0, roots),
                         std::string("Unknown architecture, arch: ") + c.device_type + ", rev: " + c.soc_rev);
      EXPECT_TRUE(list_devices(roots).empty());
    }
  }
}

TEST_F(Discovery, BrokenDeviceIsLeftOutByTheListButReportedByGetDevice) {
  SimDeviceSpec no_hwmon = SimDeviceSpec::standard(0);
  no_hwmon.hwmon = SimDeviceSpec::Hwmon::Missing;
  SimDeviceSpec no_soc_uid = SimDeviceSpec::standard(1);
  no_soc_uid.attributes.erase("soc_uid");
  SimDeviceSpec empty_hwmon = SimDeviceSpec::standard(2);
  empty_hwmon.hwmon = SimDeviceSpec::Hwmon::Empty;
  const DeviceRoots roots = make(DeviceTreeSpec{{no_hwmon, no_soc_uid, empty_hwmon}, {}, {}});

  const auto devices = list_devices(roots);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_index(), 2);
  EXPECT_TRUE(devices[0].hwmon().sensor_container().empty());
  EXPECT_ERROR_CHAIN(get_device(0, roots),
                     "HwmonError: [npu0] IoError: " + os_text(std::errc::no_such_file_or_directory));
  EXPECT_ERROR_CHAIN(get_device(1, roots), "IoError: " + os_text(std::errc::no_such_file_or_directory));
}

TEST_F(Discovery, RefusedAttributeReadIsPermissionDenied) {
  DeviceRoots roots = make(DeviceTreeSpec::standard(1));
  roots.files = failing_reads("soc_uid", std::errc::permission_denied);
  EXPECT_ERROR_CHAIN(get_device(0, roots), "PermissionDenied: " + os_text(std::errc::permission_denied));
  EXPECT_TRUE(list_devices(roots).empty());

  roots.files = failing_reads("platform_type", std::errc::permission_denied);
  EXPECT_ERROR_CHAIN(get_device(0, roots), "Device npu0 not found");
}

TEST_F(Discovery, DynamicAttributesAreReadOnEveryQueryStaticOnesNever) {
  const DeviceRoots roots = make(DeviceTreeSpec::standard(1));
  const Device device = get_device(0, roots);
  const std::filesystem::path mgmt = roots.sysfs / "class/npu_mgmt/npu0_mgmt";

  std::ofstream(mgmt / "fw_version") << "1.7.1\n";
  EXPECT_EQ(device.info().get(DynamicMgmtFile::FwVersion), "1.7.1");
  std::filesystem::remove(mgmt / "heartbeat");
  EXPECT_ERROR_CHAIN(device.info().get(DynamicMgmtFile::Heartbeat),
                     "IoError: " + os_text(std::errc::no_such_file_or_directory));
  EXPECT_EQ(device.info().get(DynamicMgmtFile::Version), "1.9.0, sim");

  std::filesystem::remove(mgmt / "device_sn");
  std::ofstream(mgmt / "busname") << "changed\n";
  EXPECT_EQ(device.info().get(StaticMgmtFile::DeviceSn), "SIM00000000");
  EXPECT_EQ(device.info().get(StaticMgmtFile::Busname), "0000:01:00.0");
}

TEST_F(Discovery, CoreStatusProbesSingleCoreFilesOnly) {
  DeviceRoots roots = make(DeviceTreeSpec::standard(1));
  EXPECT_EQ(get_device(0, roots).core_status(),
            (std::map<std::uint8_t, CoreStatus>{{0, CoreStatus{}}, {1, CoreStatus{}}}));

  auto opened = std::make_shared<std::vector<std::string>>();
  roots.files.probe_open = [opened](const std::filesystem::path& path) {
    opened->push_back(path.filename());
    return path.filename() == "npu0pe1" ? std::make_error_code(std::errc::device_or_resource_busy) : std::error_code();
  };
  const auto status = get_device(0, roots).core_status();
  EXPECT_EQ(*opened, (std::vector<std::string>{"npu0pe0", "npu0pe1"}));
  EXPECT_EQ(status, (std::map<std::uint8_t, CoreStatus>{{0, CoreStatus{}},
                                                        {1, CoreStatus{CoreStatus::Kind::Occupied, "npu0pe1"}}}));

  roots.files.probe_open = [](const std::filesystem::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  EXPECT_ERROR_CHAIN(get_device(0, roots).core_status(), "PermissionDenied: " + os_text(std::errc::permission_denied));
}

TEST_F(Discovery, UnreadableDeviceFolderFailsBothCalls) {
  DeviceRoots roots = make(DeviceTreeSpec::standard(1));
  roots.devfs = dir.path() / "no-such-folder";
  const std::string text = "IoError: " + os_text(std::errc::no_such_file_or_directory);
  EXPECT_ERROR_CHAIN(list_devices(roots), text);
  EXPECT_ERROR_CHAIN(get_device(0, roots), text);
}

TEST_F(Discovery, DeviceFilesReachedThroughALinkAreCanonical) {
  DeviceRoots roots = make(DeviceTreeSpec::standard(1));
  std::filesystem::create_directory_symlink(roots.devfs, dir.path() / "linked-dev");
  roots.devfs = dir.path() / "linked-dev";
  const Device device = get_device(0, roots);
  EXPECT_EQ(device.dev_files()[0].path(), std::filesystem::canonical(dir.path() / "dev/npu0"));
}

}  // namespace
}  // namespace halcyte
