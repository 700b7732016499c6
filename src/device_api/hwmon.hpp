#pragma once
// The hwmon sensors of a device: the files of the standard hwmon folder of
// the device's PCI function, grouped by sensor type and index. Only the table
// of sensor files is built; no sensor value is read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_api/device_error.hpp"
#include "device_api/device_roots.hpp"

namespace halcyte {

enum class SensorType : std::uint8_t { Current = 0, Voltage = 1, Power = 2, Temperature = 3 };

struct Sensor {
  std::string name;                                    // the label, or the index in decimal
  std::map<std::string, std::filesystem::path> items;  // "input", "max", ... -> file
};

// One hwmon file name split up: "temp1_max_alarm" is (Temperature, 1,
// "max_alarm").
struct HwmonItem {
  SensorType type;
  std::uint8_t index;
  std::string item;
  std::filesystem::path path;
};

// "temp1" -> (Temperature, 1). Throws HwmonError InvalidFileName (no digit, or
// an index that is no 8-bit number) or UnsupportedType (letters that name no
// type, such as "fan").
std::pair<SensorType, std::uint8_t> parse_sensor_prefix(std::string_view prefix);
// Throws HwmonError InvalidFileName for a name without "_", or the prefix's
// error.
HwmonItem parse_hwmon_item(const std::filesystem::path& path);

class HwmonFetcher {
 public:
  using Container = std::map<SensorType, std::vector<Sensor>>;

  // Scans "{sysfs}/bus/pci/devices/{busname, trimmed}/hwmon" and the first
  // entry inside it. Only folder access fails (HwmonError IoError); files
  // whose names do not parse and labels that cannot be read (through
  // `files.read_text`) are left out silently.
  HwmonFetcher(const std::filesystem::path& sysfs, std::string_view busname, const FileAccess& files);

  // Per type, the sensors in rising index order; types without sensors have
  // no entry.
  const Container& sensor_container() const { return sensor_container_; }

 private:
  Container sensor_container_;
};

}  // namespace halcyte
