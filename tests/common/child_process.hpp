#pragma once
// A program started as a user starts it, with an environment and standard
// streams of the caller's choosing, and killed at a time limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halcyte::testing {

struct ChildEnd {
  int status = -1;  // the exit status; 128 + signal when killed
  bool killed = false;
  std::uint64_t peak_bytes = 0;    // resident
  std::uint64_t peak_threads = 0;  // as often as the wait looks
  std::chrono::milliseconds took{0};
  std::string out, err;
};

// Runs `program` with `args` and exactly `env`, standard input from
// /dev/null and its output into the files `out` and `err`, which are read
// back; SIGKILL once `limit` has passed; its address space limited to
// `address_space` bytes where that is not 0. Throws Error when the child
// cannot be started or waited for.
ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::filesystem::path& out,
                   const std::filesystem::path& err, std::chrono::milliseconds limit, std::uint64_t address_space = 0);

// This process's own environment, entry by entry.
std::vector<std::string> own_environment();

}  // namespace halcyte::testing
