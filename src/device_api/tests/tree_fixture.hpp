#pragma once
// A scratch folder that receives a simulated device tree. Tests that need
// device nodes skip when this process may not make them.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_api/device_file.hpp"
#include "device_api/device_roots.hpp"
#include "npu_config/tests/temp_dir.hpp"
#include "sim/device_tree/device_tree.hpp"

namespace halcyte::testing {

class DeviceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::can_make_device_nodes(dir.path()))
      GTEST_SKIP() << "this process may not make device nodes (mknod); run the tests as root";
  }

  // Makes the tree and returns roots that point at it.
  DeviceRoots make(const sim::DeviceTreeSpec& spec) {
    const sim::DeviceTree tree = sim::make_device_tree(dir.path(), spec);
    DeviceRoots roots;
    roots.devfs = tree.devfs;
    roots.sysfs = tree.sysfs;
    return roots;
  }

  static std::vector<std::string> names(const std::vector<DeviceFile>& files) {
    std::vector<std::string> out;
    for (const DeviceFile& file : files) out.push_back(file.filename());
    return out;
  }

  TempDir dir;
};

}  // namespace halcyte::testing
