#include "bench/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halcyte {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::variant<BenchArgs, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/halcyte-bench");
  return parse_cli(args);
}

BenchArgs parse_ok(std::vector<std::string> args) {
  auto parsed = parse(std::move(args));
  if (auto* exit = std::get_if<CliExit>(&parsed)) ADD_FAILURE() << exit->err;
  return std::get<BenchArgs>(std::move(parsed));
}

TEST(Cli, DefaultsWithOnlyTheModelPath) {
  const BenchArgs args = parse_ok({"./model.onnx"});
  EXPECT_EQ(args.model_path, "./model.onnx");
  EXPECT_EQ(args.workload, BenchWorkload::Latency);
  EXPECT_FALSE(args.compiler_config);
  EXPECT_FALSE(args.devices);
  EXPECT_EQ(args.worker_num, 1u);
  EXPECT_FALSE(args.batch);
  EXPECT_EQ(args.io_thread_num, 1u);
  EXPECT_EQ(args.min_duration, 0u);
  EXPECT_EQ(args.min_query_count, 1u);
  EXPECT_FALSE(args.trace_output);
  EXPECT_FALSE(args.verbose);
  EXPECT_FALSE(args.bench_result_path);
}

TEST(Cli, EveryOptionReachesItsField) {
  const BenchArgs args =
      parse_ok({"m.enf", "--workload", "thr", "-C", "cc.yaml", "-d", "npu0pe0-1", "-w", "8",  "-b",      "+4", "-t",
                "3",     "--duration", "10",  "-n", "1000",    "-T", "t.json",    "-v", "-o", "out.json"});
  EXPECT_EQ(args.model_path, "m.enf");
  EXPECT_EQ(args.workload, BenchWorkload::Throughput);
  EXPECT_EQ(args.compiler_config, std::filesystem::path("cc.yaml"));
  EXPECT_EQ(args.devices, "npu0pe0-1");
  EXPECT_EQ(args.worker_num, 8u);
  EXPECT_EQ(args.batch, 4u);
  EXPECT_EQ(args.io_thread_num, 3u);
  EXPECT_EQ(args.min_duration, 10u);
  EXPECT_EQ(args.min_query_count, 1000u);
  EXPECT_EQ(args.trace_output, std::filesystem::path("t.json"));
  EXPECT_TRUE(args.verbose);
  EXPECT_EQ(args.bench_result_path, std::filesystem::path("out.json"));

  const BenchArgs long_forms =
      parse_ok({"m", "--compiler-config=c", "--devices=x(", "--workers=2", "--batch=0", "--io-threads=5", "--queries=0",
                "--trace-output=t", "--verbose", "--output=o"});
  EXPECT_EQ(long_forms.devices, "x(");  // any device text passes here
  EXPECT_EQ(long_forms.batch, 0u);      // rejected later, by the run
  EXPECT_EQ(long_forms.min_query_count, 0u);
  EXPECT_EQ(long_forms.io_thread_num, 5u);
}

TEST(Cli, Workloads) {
  const struct {
    const char* text;
    BenchWorkload expected;
  } cases[] = {{"t", BenchWorkload::Throughput},          {"THR", BenchWorkload::Throughput},
               {"Throughput", BenchWorkload::Throughput}, {"l", BenchWorkload::Latency},
               {"LaTeNcY", BenchWorkload::Latency},       {"", BenchWorkload::Latency}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ok({"m", "--workload", c.text}).workload, c.expected);
  }
}

TEST(Cli, RejectedValuesExitWithStatusOneAndTheCheckMessage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "model-path is required"},
      {{"m", "--workload", "x"},
       "--workload: invalid bench mode. please use either latency or "
       "throughput."},
      {{"m", "--workload", "latencyy"}, "invalid bench mode. please use either latency or throughput."},
      {{"m", "--workload", "throughputs"}, "invalid bench mode. please use either latency or throughput."},
      {{"m", "-n", "-5"}, "--queries: invalid digit found in string"},
      {{"m", "-n", "5s"}, "invalid digit found in string"},
      {{"m", "-n", "0x10"}, "invalid digit found in string"},
      {{"m", "-n", "1e3"}, "invalid digit found in string"},
      {{"m", "-n", "+"}, "invalid digit found in string"},
      {{"m", "-n", " 5"}, "invalid digit found in string"},
      {{"m", "-n", ""}, "cannot parse integer from empty string"},
      {{"m", "-n", "18446744073709551616"}, "number too large to fit in target type"},
      {{"m", "-b", "99999999999999999999"}, "--batch: number too large to fit in target type"},
      {{"m", "-w", "x"}, "--workers: invalid digit found in string"},
      {{"m", "-t", "-1"}, "--io-threads: invalid digit found in string"},
      {{"m", "--duration", "1.5"}, "--duration: invalid digit found in string"},
      {{"m", "-d", "\xff"}, "invalid UTF-8"},
      {{"m", "-o", "\xfe"}, "invalid UTF-8"},
      {{"m", "-n", "1", "-n", "2"}, "--queries"},
      {{"m", "-o", "a", "--output", "b"}, "--output"},
      {{"m", "-n"}, "--queries"},
      {{"m", "--bogus"}, "--bogus"},
      {{"m", "other"}, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, StartsWith("error: "));
    EXPECT_THAT(exit.err, HasSubstr(c.message));
    EXPECT_THAT(exit.err, EndsWith("try '--help'.\n"));
  }
}

TEST(Cli, NumbersAcceptAPlusAndTheFullRange) {
  EXPECT_EQ(parse_ok({"m", "-n", "+5"}).min_query_count, 5u);
  EXPECT_EQ(parse_ok({"m", "-n", "18446744073709551615"}).min_query_count, UINT64_MAX);
  EXPECT_EQ(parse_ok({"m", "-n", "007"}).min_query_count, 7u);
}

TEST(Cli, PathsStayRawBytes) {
  const BenchArgs args = parse_ok({"m\xff.onnx", "-C", "c\xfe", "-T", "t\xfd"});
  EXPECT_EQ(args.model_path.native(), "m\xff.onnx");
  EXPECT_EQ(args.compiler_config->native(), "c\xfe");
  EXPECT_EQ(args.trace_output->native(), "t\xfd");
}

TEST(Cli, Version) {
  for (const char* flag : {"-V", "--version"}) {
    const auto parsed = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    EXPECT_EQ(std::get<CliExit>(parsed).status, 0);
    EXPECT_EQ(std::get<CliExit>(parsed).out, "HalcyteAI Runtime Bench 0.11.0-dev.231127\n");
    EXPECT_EQ(std::get<CliExit>(parsed).err, "");
  }
}

TEST(Cli, Help) {
  const auto parsed = parse({"m", "-h"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  const auto& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(std::get<CliExit>(parse({"--help"})).out, exit.out);
  EXPECT_EQ(exit.out,
            "HalcyteAI Runtime Bench 0.11.0-dev.231127\n"
            "halcyte-bench runs a onnx or Halcyte executable with random generated "
            "input values\n"
            "Usage: halcyte-bench [OPTIONS] model-path\n"
            "\n"
            "Positionals:\n"
            "  model-path REQUIRED             \n"
            "\n"
            "Options:\n"
            "  -h,--help                       Print help information\n"
            "  -V,--version                    Print version information\n"
            "  --workload <workload>=L         Sets the bench workload which can be "
            "either latency-oriented (L) or "
            "throughput-oriented (T)\n"
            "  -C,--compiler-config <compiler-config>\n"
            "                                  Sets a file path for compiler "
            "configuration (YAML format)\n"
            "  -d,--devices <devices>          Designates NPU devices to be used "
            "(e.g., \"tavrin(2)*1\" or "
            "\"npu0pe0-1\")\n"
            "  -w,--workers <number>=1         Sets the number of workers\n"
            "  -b,--batch <number>             Sets the number of batch size, which "
            "should be exponents of two. For "
            "inputs in ENF format, batch size must equal batch sized used for "
            "compilation\n"
            "  -t,--io-threads <number>=1      Sets the number of I/O Threads\n"
            "  --duration <min-duration>=0     Sets the minimum test time in "
            "seconds. Both min_query_count and "
            "min_duration should be met to finish the test\n"
            "  -n,--queries <min-query-count>=1\n"
            "                                  Sets the minimum number of test "
            "queries. Both min_query_count and "
            "min_duration_ms should be met to finish the test\n"
            "  -T,--trace-output <trace-output>\n"
            "                                  Sets a file path for profiling result "
            "(Chrome Trace JSON format)\n"
            "  -v,--verbose                    Print verbose log\n"
            "  -o,--output <bench-result-path> Create json file that has information "
            "about the benchmark\n"
            "\n"
            "EXAMPLES: \n"
            "\n"
            "    halcyte-bench ./model.onnx --workload L -n 1000 -b 8 \n"
            "\n"
            "    -> Runs benchmark using model.onnx focused on "
            "latency-oriented-workload with 1000 queries and batch "
            "size 8. \n"
            "\n"
            "    halcyte-bench ./model.onnx --workload T -n 1000 -b 8 -w 8 -t 8 \n"
            "\n"
            "    -> Runs benchmark using model.onnx focused on "
            "throughput-oriented-workload with 1000 queries, batch "
            "size 8, 8 workers and 8 io threads.\n");
}

}  // namespace
}  // namespace halcyte
