#pragma once
// The scratch directory for tests that write configuration files, and a
// guard that makes it the working directory for a while.

#include <filesystem>
#include <string>

#include "base/temp_dir.hpp"

namespace halcyte::testing {

// Changes the working directory and restores it on destruction.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

// The configuration files of the tests.
inline const std::string CONFIGS = std::string(HALCYTE_TEST_DATA_DIR) + "/configs/";

}  // namespace halcyte::testing
