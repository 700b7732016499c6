#pragma once
// A maker of simulated NPU device trees: a folder with a device-file root
// ("dev") and a sysfs root ("sys") holding what discovery and the runtime's
// bootstrap read: real character-device nodes (made with mknod, with the
// numbers of the null device so that opening them is harmless), the eight
// static and six dynamic management attributes of every device, and the hwmon
// folder of its PCI function.
//
// Making device nodes needs the right to call mknod (root). Failures throw
// halcyte::Error naming the path.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halcyte::sim {

struct HwmonFile {
  std::string name;  // "temp1_input"
  std::string content;
};

struct SimDeviceSpec {
  enum class Hwmon : std::uint8_t {
    Sensors,  // bus/pci/devices/<busname>/hwmon/hwmon0/<hwmon_files>
    Empty,    // the hwmon folder without an entry
    Missing,  // no hwmon folder
  };

  std::uint8_t index = 0;
  // Device files made under dev/: "npu0", "npu0pe0", ...
  std::vector<std::string> files;
  // Management attribute files; an attribute left out has no file.
  std::map<std::string, std::string> attributes;
  Hwmon hwmon = Hwmon::Sensors;
  std::vector<HwmonFile> hwmon_files;

  // A first-generation (b0) device on the HalcyteAI platform with two cores:
  // files npu<n>, npu<n>pe0, npu<n>pe1, npu<n>pe0-1; every attribute, with
  // firmware 1.7.0 and driver 1.9.0; five sensors.
  static SimDeviceSpec standard(std::uint8_t index);
  // The same device as a second-generation one (device_type "ostraval",
  // empty soc_rev).
  static SimDeviceSpec ostraval(std::uint8_t index);
};

struct DeviceTreeSpec {
  std::vector<SimDeviceSpec> devices;
  // Further entries of dev/: regular files and character devices by name.
  std::vector<std::string> regular_files;
  std::vector<std::string> character_devices;

  // `count` standard devices, numbered from 0.
  static DeviceTreeSpec standard(std::uint8_t count);
};

struct DeviceTree {
  std::filesystem::path devfs;
  std::filesystem::path sysfs;
};

// Creates `root`/dev and `root`/sys (and everything below) as `spec` describes;
// `root` may exist already.
DeviceTree make_device_tree(const std::filesystem::path& root, const DeviceTreeSpec& spec);

// Whether this process may make device nodes: tries one under `scratch` and
// removes it again.
bool can_make_device_nodes(const std::filesystem::path& scratch);

}  // namespace halcyte::sim
