// halcyte-sim-device-tree: makes a simulated NPU device tree for the runtime
// and the benchmark to run against (set the runtime's roots to the printed
// folders).

#include <cstdint>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "sim/device_tree/device_tree.hpp"

int main(int argc, char** argv) {
  CLI::App app("Makes a simulated NPU device tree: ROOT/dev and ROOT/sys.");
  std::string root;
  unsigned devices = 1;
  std::string device_type = "tavrin";
  std::string soc_rev = "B0";
  app.add_option("root", root, "the folder to fill")->required();
  app.add_option("--devices", devices, "number of devices, numbered from 0")->check(CLI::Range(1, 256));
  app.add_option("--device-type", device_type, "the device_type attribute of every device");
  app.add_option("--soc-rev", soc_rev, "the soc_rev attribute of every device");
  CLI11_PARSE(app, argc, argv);

  halcyte::sim::DeviceTreeSpec spec;
  for (unsigned i = 0; i < devices; ++i) {
    auto device = halcyte::sim::SimDeviceSpec::standard(static_cast<std::uint8_t>(i));
    device.attributes["device_type"] = device_type;
    device.attributes["soc_rev"] = soc_rev;
    spec.devices.push_back(std::move(device));
  }
  try {
    const auto tree = halcyte::sim::make_device_tree(root, spec);
    std::printf("devfs: %s\nsysfs: %s\n", tree.devfs.c_str(), tree.sysfs.c_str());
  } catch (const halcyte::Error& error) {
    std::fprintf(stderr, "halcyte-sim-device-tree: %s\n", error.what());
    return 1;
  }
  return 0;
}
