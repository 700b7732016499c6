#pragma once
// What the drivers of halcyte-bench runs read off its text report.

#include <cstdlib>
#include <optional>
#include <string>

namespace halcyte::perf {

// The report's median request latency, in seconds; none where it has none.
inline std::optional<double> p50_seconds(const std::string& report) {
  const std::string key = "50th percentile (us): ";
  const auto at = report.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(report.c_str() + at + key.size(), nullptr) * 1e-6;
}

}  // namespace halcyte::perf
