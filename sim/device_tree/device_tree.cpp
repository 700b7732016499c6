#include "sim/device_tree/device_tree.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace halcyte::sim {
namespace {

// The null device's numbers: opening a simulated device file opens nothing
// that matters.
constexpr unsigned NODE_MAJOR = 1;
constexpr unsigned NODE_MINOR = 3;

void make_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw Error(fmt::format("cannot make the folder {}: {}", path.native(), error.message()));
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw Error(fmt::format("cannot write {}", path.native()));
}

void make_node(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // The umask cuts the mode mknod gives; the nodes must open for reading and writing.
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(NODE_MAJOR, NODE_MINOR)) != 0 || ::chmod(path.c_str(), 0666) != 0)
    throw Error(fmt::format("cannot make the device node {}: {}", path.native(),
                            std::error_code(errno, std::generic_category()).message()));
}

}  // namespace

SimDeviceSpec SimDeviceSpec::standard(std::uint8_t index) {
  SimDeviceSpec spec;
  spec.index = index;
  const std::string n = fmt::format("npu{}", index);
  spec.files = {n, n + "pe0", n + "pe1", n + "pe0-1"};
  spec.attributes = {
      {"busname", fmt::format("0000:{:02x}:00.0", index + 1)},
      {"dev", fmt::format("509:{}", index)},
      {"device_sn", fmt::format("SIM{:08}", index)},
      {"device_type", "tavrin"},
      {"device_uuid", fmt::format("00000000-0000-4000-8000-{:012}", index)},
      {"platform_type", "HalcyteAI"},
      {"soc_rev", "B0"},
      {"soc_uid", fmt::format("sim-soc-{}", index)},
      {"alive", "1"},
      {"atr_error", "0"},
      {"fw_version", "1.7.0, sim"},
      {"heartbeat", "0"},
      {"ne_clk_freq_info", "2000"},
      {"version", "1.9.0, sim"},
  };
  spec.hwmon_files = {
      {"name", "halcyte\n"},         {"temp1_input", "40000\n"}, {"temp1_label", "npu temp\n"},
      {"power1_input", "1000000\n"}, {"in0_input", "850\n"},     {"curr1_input", "1200\n"},
  };
  return spec;
}

SimDeviceSpec SimDeviceSpec::ostraval(std::uint8_t index) {
  SimDeviceSpec spec = standard(index);
  spec.attributes["device_type"] = "ostraval";
  spec.attributes["soc_rev"] = "";
  return spec;
}

DeviceTreeSpec DeviceTreeSpec::standard(std::uint8_t count) {
  DeviceTreeSpec spec;
  for (unsigned i = 0; i < count; ++i) spec.devices.push_back(SimDeviceSpec::standard(static_cast<std::uint8_t>(i)));
  return spec;
}

DeviceTree make_device_tree(const std::filesystem::path& root, const DeviceTreeSpec& spec) {
  const DeviceTree tree{root / "dev", root / "sys"};
  make_folder(tree.devfs);
  make_folder(tree.sysfs);
  for (const SimDeviceSpec& device : spec.devices) {
    for (const std::string& file : device.files) make_node(tree.devfs / file);
    const std::filesystem::path mgmt = tree.sysfs / "class/npu_mgmt" / fmt::format("npu{}_mgmt", device.index);
    make_folder(mgmt);
    for (const auto& [name, value] : device.attributes) write_file(mgmt / name, value + "\n");
    if (device.hwmon == SimDeviceSpec::Hwmon::Missing) continue;
    const auto busname = device.attributes.find("busname");
    if (busname == device.attributes.end())
      throw Error(fmt::format("device {}: an hwmon folder needs a busname", device.index));
    const std::filesystem::path hwmon = tree.sysfs / "bus/pci/devices" / busname->second / "hwmon";
    make_folder(hwmon);
    if (device.hwmon == SimDeviceSpec::Hwmon::Empty) continue;
    make_folder(hwmon / "hwmon0");
    for (const HwmonFile& file : device.hwmon_files) write_file(hwmon / "hwmon0" / file.name, file.content);
  }
  for (const std::string& name : spec.regular_files) write_file(tree.devfs / name, "");
  for (const std::string& name : spec.character_devices) make_node(tree.devfs / name);
  return tree;
}

bool can_make_device_nodes(const std::filesystem::path& scratch) {
  const std::filesystem::path probe = scratch / ".halcyte-mknod-probe";
  std::error_code ignored;
  std::filesystem::create_directories(scratch, ignored);
  std::filesystem::remove(probe, ignored);
  const bool made = ::mknod(probe.c_str(), S_IFCHR | 0600, makedev(NODE_MAJOR, NODE_MINOR)) == 0;
  std::filesystem::remove(probe, ignored);
  return made;
}

}  // namespace halcyte::sim
