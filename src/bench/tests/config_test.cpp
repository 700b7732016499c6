#include "bench/config.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "telemetry/tests/trace_file.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Workload, ParseTakesPrefixesInAnyCase) {
  const struct {
    const char* text;
    std::optional<BenchWorkload> expected;
  } cases[] = {
      {"", BenchWorkload::Latency},
      {"l", BenchWorkload::Latency},
      {"LAT", BenchWorkload::Latency},
      {"Latency", BenchWorkload::Latency},
      {"t", BenchWorkload::Throughput},
      {"Thr", BenchWorkload::Throughput},
      {"THROUGHPUT", BenchWorkload::Throughput},
      {"lt", std::nullopt},
      {"latencyx", std::nullopt},
      {"throughputs", std::nullopt},
      {"x", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_workload(c.text), c.expected);
  }
  EXPECT_EQ(workload_name(BenchWorkload::Latency), "Latency");
  EXPECT_EQ(workload_name(BenchWorkload::Throughput), "Throughput");
}

TEST(BatchSize, OnlyZeroIsRejected) {
  BenchConfig config;
  for (const std::optional<std::uint64_t> batch :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{3}}) {
    config.batch = batch;
    EXPECT_NO_THROW(check_batch_size(config));
  }
  config.batch = 0;
  try {
    check_batch_size(config);
    FAIL() << "no error";
  } catch (const BenchError& e) {
    EXPECT_STREQ(e.what(), "batch size must be a positive integer");
  }
}

TEST(RunNumbers, ValuesARunCannotWorkWithAreRefusedByOption) {
  const struct {
    const char* name;
    std::uint64_t workers;
    std::uint64_t io_threads;
    std::optional<std::uint64_t> batch;
    const char* message;  // empty: accepted
  } cases[] = {
      {"defaults", 1, 1, std::nullopt, ""},
      {"largest batch", 8, 4, MAX_BATCH_SIZE, ""},
      {"most workers and I/O threads", MAX_WORKERS, MAX_IO_THREADS, std::nullopt, ""},
      {"no worker", 0, 1, std::nullopt, "the number of workers (-w, --workers) must be a positive integer"},
      {"no I/O thread", 1, 0, std::nullopt, "the number of I/O threads (-t, --io-threads) must be a positive integer"},
      {"workers past the limit", MAX_WORKERS + 1, 1, std::nullopt,
       "the number of workers (-w, --workers) must be at most 1024, not 1025"},
      {"I/O threads past the limit", 1, MAX_IO_THREADS + 1, std::nullopt,
       "the number of I/O threads (-t, --io-threads) must be at most 1024, not 1025"},
      {"2^32 I/O threads", 1, std::uint64_t{1} << 32, std::nullopt,
       "the number of I/O threads (-t, --io-threads) must be at most 1024, not 4294967296"},
      {"batch past the limit", 1, 1, MAX_BATCH_SIZE + 1,
       "the batch size (-b, --batch) must be at most 1048576, not 1048577"},
      {"batch of 2^63", 1, 1, std::uint64_t{1} << 63,
       "the batch size (-b, --batch) must be at most 1048576, not 9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchConfig config;
    config.worker_num = c.workers;
    config.io_thread_num = c.io_threads;
    config.batch = c.batch;
    try {
      check_run_numbers(config);
      EXPECT_STREQ(c.message, "") << "no error";
    } catch (const BenchError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Experiment, DerivedFromTheConfiguration) {
  BenchConfig config;
  ExperimentConfig e = ExperimentConfig::from_bench_config(config);
  EXPECT_FALSE(e.until_fail);
  EXPECT_EQ(e.min_query_count, 1u);  // nothing set
  EXPECT_EQ(e.min_duration, 0ns);

  config.query_list_len = 7;
  EXPECT_EQ(ExperimentConfig::from_bench_config(config).min_query_count, 7u);
  config.min_query_count = 1000;
  config.min_duration = 10s;
  e = ExperimentConfig::from_bench_config(config);
  EXPECT_EQ(e.min_query_count, 1000u);
  EXPECT_EQ(e.min_duration, 10s);
  EXPECT_EQ(e.debug(), "ExperimentConfig { until_fail: false, min_query_count: 1000, min_duration: 10s }");

  config.query_count = 5;
  e = ExperimentConfig::from_bench_config(config);
  EXPECT_EQ(e.min_query_count, 5u);
  EXPECT_EQ(e.min_duration, 0ns);

  config.until_fail = true;
  e = ExperimentConfig::from_bench_config(config);
  EXPECT_TRUE(e.until_fail);
  EXPECT_EQ(e.min_query_count, 0u);
  EXPECT_EQ(e.min_duration, 0ns);
}

TEST(Experiment, HugeDurationsSaturate) {
  EXPECT_EQ(seconds_duration(10), 10s);
  EXPECT_EQ(seconds_duration(UINT64_MAX), std::chrono::nanoseconds::max());
}

TEST(WorkloadConfig, PacingFromTheConfiguration) {
  BenchConfig config;
  EXPECT_EQ(workload_config_debug(workload_config_from_bench_config(config)), "NoLimit");
  config.sleep_time = 10ms;
  EXPECT_EQ(workload_config_debug(workload_config_from_bench_config(config)), "FixedSleep(10ms, 0ns)");
  config.sleep_time.reset();
  config.target_ratio = 0.5;
  config.warmup = 1500ms;
  EXPECT_EQ(workload_config_debug(workload_config_from_bench_config(config)), "TargetRatio(0.5, 1.5s)");
  config.target_ratio.reset();
  config.target_qps = 200.0;
  EXPECT_EQ(workload_config_debug(workload_config_from_bench_config(config)), "TargetQps(200.0, 1.5s)");

  for (const bool with_ratio : {true, false}) {
    BenchConfig two;
    two.target_qps = 1.0;
    if (with_ratio) {
      two.target_ratio = 0.5;
    } else {
      two.sleep_time = 1ms;
    }
    EXPECT_THROW(
        {
          try {
            workload_config_from_bench_config(two);
          } catch (const BenchError& e) {
            EXPECT_STREQ(e.what(), "only one or none of target-qps, target-ratio or sleep-time-us should be specified");
            throw;
          }
        },
        BenchError);
  }
  BenchConfig ratio_and_sleep;
  ratio_and_sleep.target_ratio = 0.5;
  ratio_and_sleep.sleep_time = 1ms;
  EXPECT_THROW(workload_config_from_bench_config(ratio_and_sleep), BenchError);
}

TEST(Duration, DebugForm) {
  const struct {
    std::chrono::nanoseconds value;
    const char* text;
  } cases[] = {{0ns, "0ns"}, {999ns, "999ns"},   {1500ns, "1.5\u00b5s"},    {250ms, "250ms"},          {1500ms, "1.5s"},
               {2s, "2s"},   {1001ms, "1.001s"}, {1000001ns, "1.000001ms"}, {1s + 1ns, "1.000000001s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duration_debug(c.value), c.text);
  }
}

class CompilerConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = dir.file("cc.yaml");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  telemetry::testing::TraceDir dir;
};

TEST_F(CompilerConfigFile, AnyOneDocumentIsAccepted) {
  const CompilerConfig empty_map = load_compiler_config(write("{}"));
  EXPECT_TRUE(empty_map.IsMap());
  EXPECT_EQ(empty_map.size(), 0u);
  EXPECT_TRUE(load_compiler_config(write("word")).IsScalar());
  const CompilerConfig nested = load_compiler_config(write("a:\n  b: [1, 2]\n"));
  EXPECT_EQ(nested["a"]["b"][1].as<int>(), 2);
}

TEST_F(CompilerConfigFile, Failures) {
  const struct {
    const char* name;
    std::string text;
    CompilerConfigError::Kind kind;
    const char* message;
  } cases[] = {
      {"empty", "", CompilerConfigError::Kind::Yaml, "Yaml(EOF while parsing a value)"},
      {"comments only", "# nothing\n", CompilerConfigError::Kind::Yaml, "Yaml(EOF while parsing a value)"},
      {"two documents", "a: 1\n---\nb: 2\n", CompilerConfigError::Kind::Yaml,
       "Yaml(deserializing from YAML containing more than one document is not supported)"},
      // yaml-cpp's all-documents loader allocates on this text without end.
      {"a text the parser never finishes", "  ,", CompilerConfigError::Kind::Yaml,
       "Yaml(deserializing from YAML containing more than one document is not supported)"},
      {"syntax", "a: [1, 2\n", CompilerConfigError::Kind::Yaml, "Yaml("},
      {"not UTF-8", "a: \xff\n", CompilerConfigError::Kind::Io, "Io("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_compiler_config(write(c.text));
      ADD_FAILURE() << "no error";
    } catch (const CompilerConfigError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
  try {
    load_compiler_config(dir.file("missing.yaml"));
    ADD_FAILURE() << "no error";
  } catch (const CompilerConfigError& e) {
    EXPECT_EQ(e.kind(), CompilerConfigError::Kind::Io);
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
}

}  // namespace
}  // namespace halcyte
