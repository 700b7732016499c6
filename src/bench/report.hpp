#pragma once
// The result of a benchmark run and its reports: the text report for standard
// output and the JSON report with the run's environment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/runtime.hpp"
#include "bench/stats.hpp"

namespace halcyte {

struct LatencyStats {
  std::map<std::string, u128> percentiles;  // "50", "95", "99", "99.9"
  u128 min = 0;
  u128 max = 0;
  u128 mean = 0;

  // All zeros for an empty list.
  static LatencyStats from(std::vector<u128> latencies);
};

struct BenchResult {
  LatencyStats latency_stats;
  std::uint64_t total_queries = 0;
  double qps = 0.0;
  BenchStats stats;

  // From the statistics of a finished run; panics when the completion count
  // differs from the number of recorded latencies.
  static BenchResult from(BenchStats stats);
  // Total inference time less wasted time, never below zero.
  std::chrono::nanoseconds effective_run_time() const;
};

std::string print_latency_stats(const LatencyStats& stats);
// Without a final line break.
std::string print_report(const BenchResult& result);

struct ModelData {
  std::string path;
  std::string md5;
};

struct ResultSummary {
  std::string mode;
  std::string total_run_time;
  std::uint64_t total_num_queries = 0;
  std::uint64_t batch_size = 0;
  std::string qps;
  std::vector<std::pair<std::string, std::string>> latency_stats;  // in report order
  std::uint64_t failed_requests = 0;
};

struct BenchReport {
  ModelData model_data;
  std::string compiler_version;
  std::string hal_version;
  std::string git_revision;
  ResultSummary result;
};

// Runs "/bin/sh -c <command>" with empty input and returns its standard
// output trimmed of white space; its exit status is not looked at. Throws
// BenchError when the shell cannot be started or prints invalid UTF-8.
std::string run_shell(const std::string& command);

// "<version> (rev: <git_revision> built_at: <build_time>)"
std::string format_compiler_version(const CompilerVersion& version);

// The md5sum line of a file: 32 lowercase hex digits, two blanks and the
// path; empty when the file cannot be read.
std::string md5_line(const std::filesystem::path& path);

// Throws the error of the first step that fails.
BenchReport collect_environment(BenchResult result, const std::filesystem::path& model_path, RuntimeProvider& provider);

// One compact JSON object, no final line break.
std::string write_bench_report_json(const BenchReport& report);

}  // namespace halcyte
