#include "bench/report.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "bench/tests/fake_apt.hpp"
#include "telemetry/tests/trace_file.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<u128> micros(std::initializer_list<unsigned> values) { return {values.begin(), values.end()}; }

TEST(LatencyStats, PercentilesMinMaxMean) {
  const struct {
    const char* name;
    std::vector<u128> latencies;
    unsigned p50, p95, p99, p999, min, max, mean;
  } cases[] = {
      {"one value", micros({42}), 42, 42, 42, 42, 42, 42, 42},
      {"mean truncates", micros({2, 1, 2}), 2, 2, 2, 2, 1, 2, 1},
      {"ten values", micros({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), 6, 10, 10, 10, 1, 10, 5},
      {"empty", {}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LatencyStats s = LatencyStats::from(c.latencies);
    EXPECT_EQ(s.percentiles.size(), 4u);
    EXPECT_EQ(s.percentiles.at("50"), u128{c.p50});
    EXPECT_EQ(s.percentiles.at("95"), u128{c.p95});
    EXPECT_EQ(s.percentiles.at("99"), u128{c.p99});
    EXPECT_EQ(s.percentiles.at("99.9"), u128{c.p999});
    EXPECT_EQ(s.min, u128{c.min});
    EXPECT_EQ(s.max, u128{c.max});
    EXPECT_EQ(s.mean, u128{c.mean});
  }
}

TEST(LatencyStats, IndexRuleOnLargerLists) {
  // Values 1..n: the element at zero-based index i is i + 1.
  const auto ramp = [](unsigned n) {
    std::vector<u128> v;
    for (unsigned i = 1; i <= n; ++i) v.push_back(i);
    return LatencyStats::from(v);
  };
  const LatencyStats hundred = ramp(100);
  EXPECT_EQ(hundred.percentiles.at("50"), u128{51});
  EXPECT_EQ(hundred.percentiles.at("95"), u128{96});
  EXPECT_EQ(hundred.percentiles.at("99"), u128{100});
  EXPECT_EQ(hundred.percentiles.at("99.9"), u128{100});
  EXPECT_EQ(ramp(1000).percentiles.at("99.9"), u128{1000});  // 0.999 * 1000 is slightly above 999
  EXPECT_EQ(ramp(5000).percentiles.at("99.9"), u128{4997});
}

class FixedVersion final : public RuntimeProvider {
 public:
  std::shared_ptr<BenchRuntime> create_runtime(const BenchRuntimeConfig&) override { return nullptr; }
  CompilerVersion compiler_version() override {
    if (fail) throw BenchError("compiler bridge not found");
    return {"1.2.3", "abc123", "2026-01-01"};
  }
  bool fail = false;
};

// A finished record with the given latencies (ms) and phase length.
BenchStats finished(BenchWorkload workload, std::optional<std::uint64_t> batch, std::vector<int> latencies_ms,
                    std::chrono::nanoseconds wasted = 0ns, std::chrono::nanoseconds phase = 0ns) {
  BenchStats stats(workload, batch);
  const Instant start = Clock::now();
  stats.start_inference_phase(start);
  stats.end_inference_phase(start + phase);
  stats.add_wasted_time(wasted);
  const Instant t0{};
  BenchStats::Marks starts, ends;
  std::uint64_t id = 0;
  for (const int ms : latencies_ms) {
    starts.push_back({{id}, t0});
    ends.push_back({{id}, t0 + std::chrono::milliseconds(ms)});
    ++id;
    stats.increase_completed_request_count();
  }
  stats.record_elapsed_times(std::move(starts), std::move(ends));
  return stats;
}

TEST(BenchResult, QpsUsesTheExactEffectiveRunTime) {
  testing::FakeAptOnPath apt;
  const struct {
    const char* name;
    int queries;
    std::chrono::nanoseconds wasted;
    std::chrono::nanoseconds phase;
    const char* qps;  // as printed
  } cases[] = {
      // Whole milliseconds made these inf, 10000.00 and 40.00.
      {"below a millisecond", 3, 0ns, 999us, "3003.00"},
      {"a fraction of a millisecond", 10, 0ns, 1400us, "7142.86"},
      {"less the wasted time", 100, 500ms, 3'000'999us, "39.98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchResult result = BenchResult::from(
        finished(BenchWorkload::Latency, std::nullopt, std::vector<int>(c.queries, 1), c.wasted, c.phase));
    EXPECT_EQ(result.effective_run_time(), c.phase - c.wasted);
    EXPECT_DOUBLE_EQ(result.qps,
                     static_cast<double>(c.queries) / std::chrono::duration<double>(c.phase - c.wasted).count());
    EXPECT_THAT(print_report(result), HasSubstr(fmt::format("QPS(Throughput): {}/s\n", c.qps)));
    FixedVersion provider;
    const BenchReport report = collect_environment(std::move(result), "m", provider);
    EXPECT_EQ(report.result.qps, fmt::format("{}/s", c.qps));
    EXPECT_EQ(report.result.total_run_time,
              fmt::format("{} us", std::chrono::duration_cast<std::chrono::microseconds>(c.phase - c.wasted).count()));
  }
}

TEST(BenchResult, BatchMultipliesTheQueries) {
  BenchResult result = BenchResult::from(finished(BenchWorkload::Latency, 4, std::vector<int>(250, 1), 0ns, 1s));
  EXPECT_EQ(result.total_queries, 1000u);
  EXPECT_THAT(print_report(result), HasSubstr("\n1000 queries executed with batch size 4\n"));
}

TEST(BenchResult, WastedTimeAboveThePhaseCountsAsZero) {
  BenchResult result = BenchResult::from(finished(BenchWorkload::Latency, std::nullopt, {1}, 1000s));
  EXPECT_EQ(result.effective_run_time(), 0ns);
  EXPECT_TRUE(std::isinf(result.qps));  // below one millisecond
  EXPECT_THAT(print_report(result), HasSubstr("QPS(Throughput): inf/s\n"));
}

TEST(BenchResult, EmptyRunIsAllZeros) {
  BenchResult result = BenchResult::from(finished(BenchWorkload::Latency, std::nullopt, {}));
  EXPECT_EQ(result.total_queries, 0u);
  EXPECT_EQ(result.qps, 0.0);
  EXPECT_EQ(result.latency_stats.max, u128{0});
}

TEST(BenchResult, CountMismatchStops) {
  BenchStats stats = finished(BenchWorkload::Latency, std::nullopt, {1, 2});
  stats.increase_completed_request_count();
  EXPECT_PANIC(BenchResult::from(std::move(stats)), "assertion failed: `(left == right)`\n  left: `3`,\n right: `2`");
}

BenchResult fixed_result(BenchWorkload workload, std::uint64_t batch, std::uint64_t total_queries, double qps,
                         std::vector<u128> latencies) {
  BenchResult result = BenchResult::from(finished(workload, batch, {}));
  result.total_queries = total_queries;
  result.qps = qps;
  result.latency_stats = LatencyStats::from(std::move(latencies));
  return result;
}

TEST(Report, LatencyText) {
  const BenchResult result =
      fixed_result(BenchWorkload::Latency, 4, 1000, 40.0, micros({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(print_report(result),
            "======================================================================\n"
            "This benchmark was executed with latency-workload which prioritizes latency of individual queries over "
            "throughput.\n"
            "1000 queries executed with batch size 4\n"
            "Latency stats are as follows\n"
            "QPS(Throughput): 40.00/s\n"
            "\n"
            "Per-query latency:\n"
            "Min latency (us)    : 1\n"
            "Max latency (us)    : 10\n"
            "Mean latency (us)   : 5\n"
            "50th percentile (us): 6\n"
            "95th percentile (us): 10\n"
            "99th percentile (us): 10\n"
            "99.9th percentile (us): 10");
}

TEST(Report, ThroughputTextAndFailedRequests) {
  BenchResult result = fixed_result(BenchWorkload::Throughput, 1, 3, 1234.5678, micros({7, 8, 9}));
  const std::string expected =
      "======================================================================\n"
      "This benchmark was executed with throughput-workload which prioritizes throughput over latency of individual "
      "queries.\n"
      "3 queries executed with batch size 1\n"
      "QPS(Throughput): 1234.57/s\n"
      "Latency stats are as follows\n"
      "\n"
      "Per-query latency:\n"
      "Min latency (us)    : 7\n"
      "Max latency (us)    : 9\n"
      "Mean latency (us)   : 8\n"
      "50th percentile (us): 9\n"
      "95th percentile (us): 9\n"
      "99th percentile (us): 9\n"
      "99.9th percentile (us): 9\n"
      "Increasing number of workers and io_threads will increase throughout";
  EXPECT_EQ(print_report(result), expected);
  result.stats.increase_failed_request_count();
  result.stats.increase_failed_request_count();
  EXPECT_EQ(print_report(result), expected + "\nFailed requests: 2");
}

TEST(Report, JsonReportParsesBackWithItsMembersInOrder) {
  testing::FakeAptOnPath apt;
  telemetry::testing::TraceDir dir;
  const auto model = dir.file("my model; $(touch x).onnx");
  std::ofstream(model, std::ios::binary) << "abc";
  FixedVersion provider;
  BenchResult result = fixed_result(BenchWorkload::Throughput, 2, 6, 40.0, micros({1, 2, 3}));
  const BenchReport report = collect_environment(std::move(result), model, provider);
  EXPECT_EQ(report.compiler_version, "1.2.3 (rev: abc123 built_at: 2026-01-01)");
  EXPECT_EQ(report.hal_version, "Version: 9.8.7");
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));  // the path never reaches a shell
  const std::string text = write_bench_report_json(report);
  EXPECT_EQ(text.find_first_of(" \n"),
            text.find(' '));  // no white space between tokens
  EXPECT_NE(text.back(), '\n');

  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model_data", "compiler_version", "hal_version", "git_revision", "result"}));
  EXPECT_EQ(json["model_data"]["path"], model.string());
  // The digest line of md5sum: RFC 1321's digest of "abc".
  EXPECT_EQ(json["model_data"]["md5"], "900150983cd24fb0d6963f7d28e17f72  " + model.string());
  const auto& r = json["result"];
  EXPECT_EQ(r.dump(),
            R"({"mode":"Throughput","total run time":")" + report.result.total_run_time +
                R"(","total num queries":6,"batch size":2,"qps":"40.00/s","latency stats":{"min":"1 us","max":"3 us",)"
                R"("mean":"2 us","50th percentile":"3 us","95th percentile":"3 us","99th percentile":"3 us",)"
                R"("99.9th percentile":"3 us"}})");
  EXPECT_THAT(report.result.total_run_time, ::testing::EndsWith(" us"));
}

TEST(Report, EnvironmentFailsWithTheBridgeError) {
  testing::FakeAptOnPath apt;
  FixedVersion provider;
  provider.fail = true;
  EXPECT_ERROR_CHAIN(collect_environment(fixed_result(BenchWorkload::Latency, 1, 0, 0, {}), "m.onnx", provider),
                     "compiler bridge not found");
}

TEST(Report, FailedRequestsAddOneJsonMember) {
  testing::FakeAptOnPath apt;
  FixedVersion provider;
  BenchResult result = fixed_result(BenchWorkload::Latency, 1, 1, 1.0, micros({1}));
  result.stats.increase_failed_request_count();
  const auto json =
      nlohmann::json::parse(write_bench_report_json(collect_environment(std::move(result), "none", provider)));
  EXPECT_EQ(json["result"]["failed requests"], 1);
  EXPECT_EQ(json["model_data"]["md5"], "");  // the file does not exist
}

TEST(RunShell, TrimmedOutputAndNoStatusCheck) {
  EXPECT_EQ(run_shell("printf '  \\t hello world \\n\\n'"), "hello world");
  EXPECT_EQ(run_shell("printf '\\342\\200\\203x\\302\\240'"),
            "x");  // Unicode spaces
  EXPECT_EQ(run_shell("echo oops >&2; exit 3"), "");
  EXPECT_EQ(run_shell("cat"), "");  // standard input is empty
  EXPECT_ERROR_CHAIN(run_shell("printf '\\377'"), "the output of printf '\\377' is not valid UTF-8");
}

TEST(Report, FormatCompilerVersion) {
  EXPECT_EQ(format_compiler_version({"0.10.0", "deadbeef", "now"}), "0.10.0 (rev: deadbeef built_at: now)");
}

}  // namespace
}  // namespace halcyte
