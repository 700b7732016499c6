#pragma once
// What this process's threads have used, for the benchmarks that give it per
// request: context switches and CPU time, of the whole process (getrusage,
// the ended threads included) or of one thread (/proc/self/task).

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace halcyte::perf {

struct Usage {
  long switches = 0;   // voluntary and involuntary
  long voluntary = 0;  // of the switches: sleeps
  double cpu_us = 0;   // user and system
};

inline Usage usage_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {usage.ru_nvcsw + usage.ru_nivcsw, usage.ru_nvcsw, us(usage.ru_utime) + us(usage.ru_stime)};
}

// One thread's so far, from its folder in /proc/self/task, and its name
// there ("(unnamed)" for an empty one; the system keeps 15 bytes of it);
// the time is its time on a CPU (schedstat).
struct ThreadUsage {
  std::string name;
  Usage use;
};

inline ThreadUsage thread_usage(const std::filesystem::path& task) {
  ThreadUsage thread;
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    if (key == "Name") {
      const std::size_t start = line.find_first_not_of(" \t", colon + 1);
      thread.name = start == std::string::npos ? "(unnamed)" : line.substr(start);
    }
    if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches")
      thread.use.switches += std::stol(line.substr(colon + 1));
    if (key == "voluntary_ctxt_switches") thread.use.voluntary += std::stol(line.substr(colon + 1));
  }
  double on_cpu_ns = 0;
  if (std::ifstream(task / "schedstat") >> on_cpu_ns) thread.use.cpu_us = on_cpu_ns / 1e3;
  return thread;
}

}  // namespace halcyte::perf
