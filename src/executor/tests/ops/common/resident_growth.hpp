#pragma once
// How far a computation raises this process's peak resident memory: the
// kernel's high-water mark is reset to the present before it runs and read
// after. Linux only; where the mark cannot be reset, nothing is measured.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace halcyte::executor_testing {

// VmHWM or VmRSS of /proc/self/status, in bytes.
inline std::optional<std::uint64_t> status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return std::nullopt;
}

// The bytes by which `f` raised the peak above what was resident before it.
template <typename F>
std::optional<std::uint64_t> resident_growth(F&& f) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) return std::nullopt;
  }
  const std::optional<std::uint64_t> before = status_bytes("VmRSS");
  f();
  const std::optional<std::uint64_t> peak = status_bytes("VmHWM");
  if (!before || !peak) return std::nullopt;
  return *peak > *before ? *peak - *before : 0;
}

}  // namespace halcyte::executor_testing
