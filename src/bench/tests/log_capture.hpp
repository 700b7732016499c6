#pragma once
// The log lines of one test that hold a text.

#include <string>
#include <string_view>
#include <vector>

#include "async/tests/support.hpp"

namespace halcyte::testing {

inline std::vector<std::string> lines_with(LogCapture& log, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace halcyte::testing
