#pragma once
// The benchmark configuration: the workload kind, the record a run reads, the
// optional compiler configuration file, and the two configurations of the
// load generator derived from the record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "base/error.hpp"

namespace halcyte {

// Every failure of the benchmark that reaches its user.
class BenchError : public Error {
 public:
  using Error::Error;
};

enum class BenchWorkload : std::uint8_t { Latency, Throughput };

// "Latency" or "Throughput".
std::string_view workload_name(BenchWorkload workload);

enum class BenchConfigError : std::uint8_t { InvaidBatchSize, BenchWorkloadError };

std::string_view bench_config_error_message(BenchConfigError error);
std::string_view bench_config_error_name(BenchConfigError error);

// Lower-cased, a prefix of "latency" (the empty text too) or else of
// "throughput"; anything else is BenchConfigError::BenchWorkloadError.
std::optional<BenchWorkload> parse_workload(std::string_view text);

// One YAML value of any shape, passed through to the compiler unchanged.
using CompilerConfig = YAML::Node;

// Why a compiler configuration file could not be used: "Io(...)" or
// "Yaml(...)".
class CompilerConfigError : public BenchError {
 public:
  enum class Kind : std::uint8_t { Io, Yaml };
  CompilerConfigError(Kind kind, std::string detail);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Reads the whole file as UTF-8 text holding exactly one YAML document.
// Throws CompilerConfigError.
CompilerConfig load_compiler_config(const std::filesystem::path& path);

struct BenchConfig {
  std::optional<std::uint64_t> batch;
  std::optional<std::uint64_t> query_count;
  std::optional<std::uint64_t> min_query_count;
  std::optional<double> target_qps;
  std::optional<double> target_ratio;
  std::optional<std::filesystem::path> trace_output;
  std::optional<std::chrono::nanoseconds> min_duration;
  std::optional<std::chrono::nanoseconds> sleep_time;
  std::optional<std::chrono::nanoseconds> warmup;
  std::optional<CompilerConfig> compiler_config;
  std::filesystem::path model_path;
  std::uint64_t queue_size = 1000;
  std::uint64_t io_thread_num = 1;
  std::uint64_t worker_num = 1;
  std::optional<std::string> devices;
  std::optional<std::uint64_t> query_list_len;  // only the length of a preset query list is read
  bool verbose = false;
  std::optional<bool> until_fail;
  BenchWorkload workload = BenchWorkload::Latency;

  // The batch size a run uses: `batch`, or 1.
  std::uint64_t batch_size() const { return batch.value_or(1); }
};

// Throws BenchError "batch size must be a positive integer" for a batch of 0.
void check_batch_size(const BenchConfig& config);

// The largest batch a run takes: each query of a batch is handed out and
// tracked on its own, so a batch is that much bookkeeping at once.
inline constexpr std::uint64_t MAX_BATCH_SIZE = std::uint64_t{1} << 20;
// The most workers a run takes: each is an execution slot on every device,
// with host copies of the model's buffers and tensor maps of its own.
inline constexpr std::uint64_t MAX_WORKERS = 1024;
// The most I/O threads a run takes per device: each is a thread of its own.
inline constexpr std::uint64_t MAX_IO_THREADS = 1024;

// Refuses, before the run starts, the numbers a run cannot work with (it would
// wait for ever or allocate without bound); each message names the option.
// A batch of 0 is check_batch_size's. Throws BenchError.
void check_run_numbers(const BenchConfig& config);

// Whole seconds as a duration; saturates where nanoseconds no longer count
// them.
std::chrono::nanoseconds seconds_duration(std::uint64_t seconds);

// When the load generator's experiment may end.
struct ExperimentConfig {
  bool until_fail = false;
  std::uint64_t min_query_count = 0;
  std::chrono::nanoseconds min_duration{0};

  static ExperimentConfig from_bench_config(const BenchConfig& config);
  // "ExperimentConfig { until_fail: false, min_query_count: 1000, min_duration:
  // 10s }"
  std::string debug() const;
};

// The pacing of the load generator.
struct NoLimit {};
struct TargetQps {
  double qps;
  std::chrono::nanoseconds warmup;
};
struct TargetRatio {
  double ratio;
  std::chrono::nanoseconds warmup;
};
struct FixedSleep {
  std::chrono::nanoseconds sleep;
  std::chrono::nanoseconds warmup;
};
using WorkloadConfig = std::variant<NoLimit, TargetQps, TargetRatio, FixedSleep>;

// Throws BenchError when more than one pacing setting is present.
WorkloadConfig workload_config_from_bench_config(const BenchConfig& config);
// "NoLimit", "TargetQps(200.0, 0ns)", ...
std::string workload_config_debug(const WorkloadConfig& config);

// A duration in the largest of s, ms, µs and ns in which it is at least 1,
// with only the fractional digits it needs: "1.5s", "250ms", "0ns".
std::string duration_debug(std::chrono::nanoseconds duration);

}  // namespace halcyte
