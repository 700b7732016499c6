#include "device_api/hwmon.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/tests/temp_dir.hpp"
#include "sim/device_tree/device_tree.hpp"

namespace halcyte {
namespace {

constexpr const char* BUSNAME = "0000:01:00.0";

// A sysfs tree with the hwmon folder of one PCI function; no device nodes.
class Hwmon : public ::testing::Test {
 protected:
  sim::DeviceTree make(sim::SimDeviceSpec::Hwmon kind, std::vector<sim::HwmonFile> files = {}) {
    sim::SimDeviceSpec device;
    device.attributes["busname"] = BUSNAME;
    device.hwmon = kind;
    device.hwmon_files = std::move(files);
    return sim::make_device_tree(dir.path(), sim::DeviceTreeSpec{{device}, {}, {}});
  }
  std::filesystem::path item(const char* name) const {
    return dir.path() / "sys/bus/pci/devices" / BUSNAME / "hwmon/hwmon0" / name;
  }

  testing::TempDir dir;
};

TEST_F(Hwmon, GroupsFilesBySensorTypeAndIndex) {
  const auto tree = make(sim::SimDeviceSpec::Hwmon::Sensors, {{"temp1_input", "1"},
                                                              {"temp1_label", "npu temp\n"},
                                                              {"temp2_input", "2"},
                                                              {"temp2_max", "3"},
                                                              {"power1_input", "4"},
                                                              {"in0_input", "5"},
                                                              {"curr1_input", "6"},
                                                              {"fan1_input", "7"},
                                                              {"name", "halcyte"},
                                                              {"uevent", ""},
                                                              {"temp1_max_alarm", "0"},
                                                              {"temp300_input", "0"},
                                                              {"temp_input", "0"},
                                                              {"power7_label", "lonely label"}});
  // The busname is trimmed before it names the folder.
  const HwmonFetcher fetcher(tree.sysfs, std::string(" ") + BUSNAME + "\n", FileAccess::system());
  const auto& sensors = fetcher.sensor_container();
  ASSERT_EQ(sensors.size(), 4u);

  const auto& temperature = sensors.at(SensorType::Temperature);
  ASSERT_EQ(temperature.size(), 2u);
  EXPECT_EQ(temperature[0].name, "npu temp");
  EXPECT_EQ(temperature[0].items, (std::map<std::string, std::filesystem::path>{
                                      {"input", item("temp1_input")}, {"max_alarm", item("temp1_max_alarm")}}));
  EXPECT_EQ(temperature[1].name, "2");
  EXPECT_EQ(temperature[1].items,
            (std::map<std::string, std::filesystem::path>{{"input", item("temp2_input")}, {"max", item("temp2_max")}}));

  // power7 has only a label: no sensor.
  ASSERT_EQ(sensors.at(SensorType::Power).size(), 1u);
  EXPECT_EQ(sensors.at(SensorType::Power)[0].name, "1");
  ASSERT_EQ(sensors.at(SensorType::Voltage).size(), 1u);
  EXPECT_EQ(sensors.at(SensorType::Voltage)[0].name, "0");
  ASSERT_EQ(sensors.at(SensorType::Current).size(), 1u);
  EXPECT_EQ(sensors.at(SensorType::Current)[0].name, "1");
}

TEST_F(Hwmon, SensorsComeInRisingIndexOrder) {
  const auto tree =
      make(sim::SimDeviceSpec::Hwmon::Sensors, {{"in10_input", ""}, {"in2_input", ""}, {"in0_input", ""}});
  const HwmonFetcher fetcher(tree.sysfs, BUSNAME, FileAccess::system());
  const auto& voltage = fetcher.sensor_container().at(SensorType::Voltage);
  ASSERT_EQ(voltage.size(), 3u);
  EXPECT_EQ(voltage[0].name, "0");
  EXPECT_EQ(voltage[1].name, "2");
  EXPECT_EQ(voltage[2].name, "10");
}

TEST_F(Hwmon, UnreadableLabelIsLeftOut) {
  const auto tree = make(sim::SimDeviceSpec::Hwmon::Sensors, {{"temp1_input", ""}, {"temp1_label", "hot"}});
  FileAccess files = FileAccess::system();
  files.read_text = [](const std::filesystem::path&, std::error_code& error) {
    error = std::make_error_code(std::errc::permission_denied);
    return std::string();
  };
  const HwmonFetcher fetcher(tree.sysfs, BUSNAME, files);
  EXPECT_EQ(fetcher.sensor_container().at(SensorType::Temperature).at(0).name, "1");
}

TEST_F(Hwmon, EmptyFolderGivesNoSensorsAndAMissingOneAnIoError) {
  const auto empty = make(sim::SimDeviceSpec::Hwmon::Empty);
  EXPECT_TRUE(HwmonFetcher(empty.sysfs, BUSNAME, FileAccess::system()).sensor_container().empty());

  std::filesystem::remove_all(empty.sysfs / "bus");
  EXPECT_ERROR_CHAIN(HwmonFetcher(empty.sysfs, BUSNAME, FileAccess::system()),
                     "IoError: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(Hwmon, BusnameMustBeOneEntryOfThePciFolder) {
  const auto tree = make(sim::SimDeviceSpec::Hwmon::Empty);
  // Sensors outside the sysfs root, which a busname must not reach.
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside / "hwmon/hwmon0");
  std::ofstream(outside / "hwmon/hwmon0/temp1_input") << "1";
  struct Case {
    std::string busname;
    std::string shown;
  };
  const Case cases[] = {
      {outside.string(), fmt::format("{:?}", outside.string())},
      {"../../../../outside", "\"../../../../outside\""},
      {"..", "\"..\""},
      {" . ", "\".\""},
      {"", "\"\""},
      {"0000:01:00.0/..", "\"0000:01:00.0/..\""},
      {std::string("0000\0:01", 8), "\"0000\\x00:01\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busname);
    EXPECT_ERROR_CHAIN(HwmonFetcher(tree.sysfs, c.busname, FileAccess::system()),
                       "Unexpected value format: busname " + c.shown);
  }
  EXPECT_NO_THROW(HwmonFetcher(tree.sysfs, BUSNAME, FileAccess::system()));
}

TEST(HwmonNames, PrefixAndItemErrors) {
  const struct {
    const char* name;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"temp1_input", nullptr},
      {"in0_label", nullptr},
      {"fan1_input", "Unsupported type: fan"},
      {"temp300_input", "Invalid file name: temp300"},
      {"temp_input", "Invalid file name: temp"},
      {"temp1a_input", "Invalid file name: temp1a"},
      {"uevent", "Invalid file name: uevent"},
      {"1_input", "Unsupported type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(parse_hwmon_item(std::string("/x/") + c.name));
    } else {
      EXPECT_ERROR_CHAIN(parse_hwmon_item(std::string("/x/") + c.name), c.error);
    }
  }
  const auto item = parse_hwmon_item("/x/temp1_max_alarm");
  EXPECT_EQ(item.type, SensorType::Temperature);
  EXPECT_EQ(item.index, 1);
  EXPECT_EQ(item.item, "max_alarm");
  EXPECT_EQ(parse_sensor_prefix("curr255"), std::make_pair(SensorType::Current, std::uint8_t{255}));
}

}  // namespace
}  // namespace halcyte
