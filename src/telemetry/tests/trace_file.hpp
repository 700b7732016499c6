#pragma once
// A scratch directory for trace files, and the text of a file.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/temp_dir.hpp"

namespace halcyte::telemetry::testing {

using TraceDir = ::halcyte::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace halcyte::telemetry::testing
