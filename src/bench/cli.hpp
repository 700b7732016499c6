#pragma once
// The command line of halcyte-bench: its twelve arguments, the check of every
// value, the help and version texts, and the parsed record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench/config.hpp"

namespace halcyte {

inline constexpr std::string_view BENCH_NAME = "HalcyteAI Runtime Bench";
inline constexpr std::string_view BENCH_VERSION = "0.11.0-dev.231127";

struct BenchArgs {
  std::filesystem::path model_path;
  BenchWorkload workload = BenchWorkload::Latency;
  std::optional<std::filesystem::path> compiler_config;
  std::optional<std::string> devices;
  std::uint64_t worker_num = 1;
  std::optional<std::uint64_t> batch;
  std::uint64_t io_thread_num = 1;
  std::uint64_t min_duration = 0;  // whole seconds
  std::uint64_t min_query_count = 1;
  std::optional<std::filesystem::path> trace_output;
  bool verbose = false;
  std::optional<std::filesystem::path> bench_result_path;
};

// How the command line ends the process instead of yielding arguments: the
// help or version on standard output with status 0, or an error on standard
// error with status 1.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the process arguments, the program's path first.
std::variant<BenchArgs, CliExit> parse_cli(const std::vector<std::string>& args);

// parse_cli on the process arguments; prints and exits for a CliExit.
BenchArgs build_cli(int argc, char** argv);

// A decimal unsigned 64-bit number, optionally after one "+"; otherwise the
// reader's message ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type").
std::variant<std::uint64_t, std::string_view> parse_u64(std::string_view text);

}  // namespace halcyte
