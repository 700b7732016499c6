#pragma once
// The environment a test gives halcyte-bench and the stand-ins it starts.

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/device_tree/device_tree.hpp"

namespace halcyte::testing {

// Only what a run needs, so that nothing of the caller's environment changes
// the outcome: the stand-in bridge on the path, the stand-in HAL, `tree`'s
// device files; the sanitizers' settings pass through. An entry of `extra`
// replaces one of the same name.
inline std::vector<std::string> bench_environment(const sim::DeviceTree& tree, const std::vector<std::string>& extra) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + HALCYTE_SIM_BRIDGE_DIR + ":" + (path ? path : "/usr/bin:/bin"),
      std::string("LD_LIBRARY_PATH=") + HALCYTE_SIM_HAL_DIR,
      "HALCYTE_DEVFS_ROOT=" + tree.devfs.string(),
      "HALCYTE_SYSFS_ROOT=" + tree.sysfs.string(),
  };
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

}  // namespace halcyte::testing
