/*
 * Runs the model benchmark from end to end on a fake provider and checks the results, the log
 * lines and what reaches the output streams and files. A FakeScript says which step is to fail,
 * and the provider's log records what the benchmark asked of it, to be read once the run is over.
 * Tests that use run() call run_model_bench and see failures as exceptions, while those on the
 * Main fixture go through async_main and see an exit status and error text. The tests in between
 * check single steps: how a configuration becomes session options and a runtime, and how arguments
 * become a configuration.
 */
#include "bench/model_bench.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/executor.hpp"
#include "base/testing.hpp"
#include "base/yaml_document.hpp"
#include "bench/tests/fake_apt.hpp"
#include "bench/tests/fake_runtime.hpp"
#include "bench/tests/log_capture.hpp"
#include "telemetry/tests/trace_file.hpp"

namespace halcyte {
namespace {

using ::testing::ElementsAre;
using testing::FakeProvider;
using testing::FakeScript;
using ::testing::HasSubstr;
using testing::lines_with;
using testing::LogCapture;
using ::testing::SizeIs;

// With a minimum duration of zero the query count alone decides how long a run lasts, which makes
// the number of requests predictable. Without a batch each request holds one query.
BenchConfig config_for(BenchWorkload workload, std::uint64_t queries, std::optional<std::uint64_t> batch = {}) {
  BenchConfig config;
  config.model_path = "model.onnx";
  config.workload = workload;
  config.min_query_count = queries;
  config.min_duration = std::chrono::nanoseconds{0};
  config.batch = batch;
  return config;
}

// Errors of the benchmark come out of block_on as exceptions, which the failure tests rely on.
BenchResult run(BenchConfig config, const std::shared_ptr<FakeProvider>& provider) {
  Executor executor = Executor::multi_thread({.thread_name = "bench-test", .worker_threads = 2});
  return executor.block_on(run_model_bench(std::move(config), provider));
}

// Every recorded request: a key of `batch` consecutive identifiers, all
// identifiers below `queries` handed out once.
void expect_requests(const BenchResult& result, std::uint64_t requests, std::uint64_t batch) {
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_EQ(result.stats.elapsed_times().size(), requests);
  std::set<std::uint64_t> seen;
  for (const auto& [key, time] : result.stats.elapsed_times()) {
    ASSERT_EQ(key.size(), batch);
    // Keys start on multiples of the batch size: with a batch of 4 they begin at 0, 4, 8 and so
    // on.
    EXPECT_EQ(key.front() % batch, 0u);
    for (std::size_t i = 0; i < key.size(); ++i) {
      EXPECT_EQ(key[i], key.front() + i);
      // insert() reports false for an identifier already seen, in this request or an earlier one.
      EXPECT_TRUE(seen.insert(key[i]).second);
    }
    EXPECT_TRUE(time.ended());
  }
  // All identifiers are distinct, so the largest one settles the range: 5 requests of 2 give 10
  // identifiers, and a maximum of 9 leaves no gap. `requests` must be at least 1, since an empty
  // set has no last element.
  EXPECT_EQ(*seen.rbegin(), requests * batch - 1);
  EXPECT_EQ(result.stats.completed_request_count(), requests);
  EXPECT_EQ(result.total_queries, requests * batch);
}

TEST(ModelBench, LatencyRunsEveryWorkItemThroughTheRunner) {
  auto provider = std::make_shared<FakeProvider>();
  const BenchResult result = run(config_for(BenchWorkload::Latency, 10, 2), provider);
  expect_requests(result, 5, 2);
  EXPECT_EQ(result.stats.failed_request_count(), 0u);
  EXPECT_THAT(provider->log->input_sizes, SizeIs(5));
  // Every request carries both inputs of the model, in this order.
  for (const auto& sizes : provider->log->input_sizes) EXPECT_THAT(sizes, ElementsAre(1024u, 12u));
  EXPECT_TRUE(provider->log->inputs_aligned);
  // Exactly one shutdown each: the session and the runtime are neither left open nor closed twice.
  EXPECT_EQ(provider->log->session_shutdowns, 1);
  EXPECT_EQ(provider->log->runtime_shutdowns, 1);
  EXPECT_EQ(provider->log->session_options->queue_size, 1000u);
  EXPECT_EQ(provider->log->model, "model.onnx");
}

TEST(ModelBench, ThroughputSubmitsUnderTheRequestKey) {
  auto provider = std::make_shared<FakeProvider>();
  const BenchResult result = run(config_for(BenchWorkload::Throughput, 20, 4), provider);
  expect_requests(result, 5, 4);
  ASSERT_THAT(provider->log->contexts, SizeIs(5));
  for (const RequestKey& context : provider->log->contexts) {
    // The context passed with a submission is the very key under which the request is timed, and
    // that is how a completion finds its start time.
    EXPECT_EQ(result.stats.elapsed_times().count(context), 1u);
  }
  EXPECT_EQ(provider->log->session_shutdowns, 1);
  EXPECT_EQ(provider->log->runtime_shutdowns, 1);
}

TEST(ModelBench, NoQueriesMakeAnEmptyResult) {
  for (const BenchWorkload workload : {BenchWorkload::Latency, BenchWorkload::Throughput}) {
    SCOPED_TRACE(workload_name(workload));
    auto provider = std::make_shared<FakeProvider>();
    const BenchResult result = run(config_for(workload, 0), provider);
    EXPECT_EQ(result.total_queries, 0u);
    // An exact zero also rules out NaN, which a division of zero queries by zero time would give
    // and which equals nothing.
    EXPECT_EQ(result.qps, 0.0);
    EXPECT_THAT(print_report(result), HasSubstr("Max latency (us)    : 0"));
  }
}

TEST(ModelBench, AFailedRequestIsTimedCountedAndLogged) {
  LogCapture log;
  FakeScript script;
  // The batch is 1 here, so request 1 has the key [1] that the log line shows.
  script.failing_requests = {1};
  auto provider = std::make_shared<FakeProvider>(script);
  const BenchResult result = run(config_for(BenchWorkload::Latency, 3), provider);
  // The failed request still has an end time and still counts as completed: 3 completed, 1 of them
  // failed.
  expect_requests(result, 3, 1);
  EXPECT_EQ(result.stats.failed_request_count(), 1u);
  EXPECT_THAT(lines_with(log, "Failed to execute bench IDs"),
              ElementsAre(HasSubstr("[halcyte_bench::verifier] Failed to execute bench IDs (#[1]): Boom")));
  EXPECT_THAT(print_report(result), ::testing::EndsWith("\nFailed requests: 1"));
}

TEST(ModelBench, FailuresBeforeTheLoad) {
  // `runtimes` is the number of runtimes asked of the provider. A 0 shows that the batch size, the
  // device text and the trace file are dealt with before the runtime is created; the failed
  // attempt to create one counts as 1.
  const struct {
    const char* name;
    std::function<void(BenchConfig&, FakeScript&)> setup;
    const char* message;
    int runtimes;
  } cases[] = {
      {"batch 0", [](BenchConfig& c, FakeScript&) { c.batch = 0; }, "batch size must be a positive integer", 0},
      {"device text", [](BenchConfig& c, FakeScript&) { c.devices = "x("; }, "invalid device configuration: x(", 0},
      {"runtime", [](BenchConfig&, FakeScript& s) { s.runtime_fails = true; }, "incompatible firmware version", 1},
      {"session", [](BenchConfig&, FakeScript& s) { s.session_fails = true; }, "failed to read the model file", 1},
      {"trace file", [](BenchConfig& c, FakeScript&) { c.trace_output = "/nonexistent-dir/trace.json"; },
       "/nonexistent-dir/trace.json", 0},
  };
  for (const BenchWorkload workload : {BenchWorkload::Latency, BenchWorkload::Throughput}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(workload_name(workload)) + " " + c.name);
      BenchConfig config = config_for(workload, 4);
      FakeScript script;
      // The setup may change the script, so the provider is built from it only afterwards.
      c.setup(config, script);
      auto provider = std::make_shared<FakeProvider>(script);
      try {
        run(config, provider);
        // Reached only when run() did not throw. The failure is recorded and the remaining cases
        // still run.
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
      EXPECT_EQ(provider->log->runtimes, c.runtimes);
    }
  }
}

TEST(ModelBench, UncleanShutdownsWarnAndStillGiveAResult) {
  LogCapture log;
  FakeScript script;
  script.session_shutdown_ok = false;
  script.runtime_shutdown_ok = false;
  // One log spans both runs, so the list below fixes the order: first the runner and its runtime
  // from the latency run, then the completion queue and its runtime from the throughput run.
  for (const BenchWorkload workload : {BenchWorkload::Latency, BenchWorkload::Throughput}) {
    auto provider = std::make_shared<FakeProvider>(script);
    BenchConfig config = config_for(workload, 2);
    config.verbose = true;
    // A shutdown that goes wrong comes after the measuring, so the result is still returned in
    // full.
    EXPECT_EQ(run(config, provider).total_queries, 2u);
  }
  EXPECT_THAT(
      lines_with(log, "shuts down abnormally"),
      ElementsAre(HasSubstr("Runner shuts down abnormally"), HasSubstr("Runtime shuts down abnormally"),
                  HasSubstr("Completion queue shuts down abnormally"), HasSubstr("Runtime shuts down abnormally")));
}

TEST(ModelBench, AQueueErrorEndsTheThroughputRunAsAFailure) {
  // With 5 queries the generator has handed out everything and waits for
  // reports that never come; with 1000 it is still handing out work.
  for (const std::uint64_t queries : {5u, 1000u}) {
    SCOPED_TRACE(queries);
    LogCapture log;
    FakeScript script;
    // The limit of 2 lies below both query counts, so requests are still open when the queue
    // breaks.
    script.queue_fails_after = 2;
    auto provider = std::make_shared<FakeProvider>(script);
    EXPECT_ERROR_CHAIN(run(config_for(BenchWorkload::Throughput, queries), provider),
                       "failed to run the benchmark: QueueBroken");
    // A fresh log for each count lets this check that the error is logged exactly once, besides
    // being thrown.
    EXPECT_THAT(lines_with(log, "failed to run the benchmark"), ElementsAre(HasSubstr("QueueBroken")));
  }
}

TEST(ModelBench, AQueueClosedTooEarlyEndsTheRunAsAFailure) {
  for (const std::uint64_t queries : {5u, 1000u}) {
    SCOPED_TRACE(queries);
    FakeScript script;
    // The queue ends in an orderly way here, without an error of its own. With 5 queries some
    // requests are still unanswered, so the run must turn the early end into a failure and not
    // return a partial result.
    script.queue_closes_after = 2;
    auto provider = std::make_shared<FakeProvider>(script);
    EXPECT_ERROR_CHAIN(run(config_for(BenchWorkload::Throughput, queries), provider),
                       "the completion queue closed before every request completed");
  }
}

TEST(ModelBench, ASubmitErrorEndsTheRun) {
  FakeScript script;
  script.submit_fails = true;
  auto provider = std::make_shared<FakeProvider>(script);
  // The error of the submission reaches the caller, though the generator may still have work to
  // hand out.
  EXPECT_ERROR_CHAIN(run(config_for(BenchWorkload::Throughput, 5), provider), "input 0 has 3 bytes, expected 1024");
}

TEST(ModelBench, TraceFileIsAChromeTrace) {
  telemetry::testing::TraceDir dir;
  BenchConfig config = config_for(BenchWorkload::Throughput, 8);
  config.trace_output = dir.file("trace.json");
  run(config, std::make_shared<FakeProvider>());
  const auto trace = nlohmann::json::parse(telemetry::testing::read_file(*config.trace_output));
  ASSERT_TRUE(trace.is_array());
  // The file is finished when the run returns: every submission's span is in it.
  std::size_t submits = 0;
  // value() returns the default where an event lacks the field, so other kinds of event are passed
  // over without an exception. "b" opens an asynchronous span in the Chrome trace format, and
  // counting the openings alone counts each submission once: 8 queries of batch 1 give 8.
  for (const auto& event : trace) {
    if (event.value("ph", "") == "b" && event.value("name", "") == "Submit") ++submits;
  }
  EXPECT_EQ(submits, 8u);
}

TEST(SessionOptions, ModelChecksByExtension) {
  LogCapture log;
  // This level lets the warning through to the log. The test ends by setting Error, so later tests
  // do not inherit Warn.
  tracing::set_default_level(tracing::Level::Warn);
  // `passed_on` says whether the compiler settings reach the session. Only the exact extension
  // .enf drops them with a warning: .ENF differs in case, and model.enf.bak ends in .bak.
  // std::filesystem sees no extension in dir.enf/model or in .enf, and then the settings are
  // dropped silently. An extension that is not valid text still passes them on.
  const struct {
    const char* path;
    bool passed_on;
    bool warns;
  } cases[] = {
      {"dir/model.onnx", true, false}, {"model.enf", false, true},      {"model.ENF", true, false},
      {"model.enf.bak", true, false},  {"dir.enf/model", false, false}, {".enf", false, false},
      {"model.\xff", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    BenchConfig config = config_for(BenchWorkload::Latency, 1, 8);
    config.model_path = c.path;
    config.compiler_config = YAML::Load("{opt: 1}");
    config.worker_num = 3;
    // The log keeps the lines of all earlier cases, so each case compares the count before and
    // after its own call.
    const std::size_t warnings_before = lines_with(log, "already compiled as ENF").size();
    const BenchSessionOptions options = session_options_for(config);
    EXPECT_EQ(options.compiler_config.has_value(), c.passed_on);
    EXPECT_EQ(options.compile_options.has_value(), c.passed_on);
    if (options.compile_options) {
      EXPECT_EQ(options.compile_options->batch_size, 8u);
      EXPECT_EQ(options.compile_options->first_switch, false);
    }
    EXPECT_EQ(lines_with(log, "already compiled as ENF").size() - warnings_before, c.warns ? 1u : 0u);
    EXPECT_EQ(options.worker_num, 3u);
    EXPECT_EQ(options.queue_size, 1000u);
    EXPECT_FALSE(options.graph_dump_path);
  }
  // model.onnx would pass by its extension, so here the missing batch alone leaves the compile
  // options out.
  BenchConfig no_batch = config_for(BenchWorkload::Latency, 1);
  EXPECT_FALSE(session_options_for(no_batch).compile_options);
  tracing::set_default_level(tracing::Level::Error);
}

TEST(SessionOptions, DotGraphFromTheEnvironment) {
  BenchConfig config = config_for(BenchWorkload::Latency, 1);
  config.model_path = "dir/model.enf";
  ::setenv("ENABLE_DOT_GRAPH", "", 1);
  // An empty value already counts as set. The suffix is added to the whole name and does not
  // replace .enf.
  EXPECT_EQ(session_options_for(config).graph_dump_path, std::filesystem::path("dir/model.enf.dot"));
  ::setenv("ENABLE_DOT_GRAPH", "\xff", 1);  // not text: as if unset
  EXPECT_FALSE(session_options_for(config).graph_dump_path);
  ::unsetenv("ENABLE_DOT_GRAPH");
  // Removing the variable also keeps it from reaching tests that run later in the same process.
  EXPECT_FALSE(session_options_for(config).graph_dump_path);
}

TEST(PrepareRuntime, DeviceTextAndIoThreadsReachTheRuntime) {
  FakeProvider provider;
  BenchConfig config = config_for(BenchWorkload::Latency, 1);
  config.devices = "npu0pe0-1";
  config.io_thread_num = 4;
  prepare_runtime(config, provider);
  // Parsing the same text again gives the expected value, so the test does not depend on how a
  // device configuration is laid out.
  EXPECT_EQ(provider.log->runtime_config->devices, DeviceConfig::parse("npu0pe0-1"));
  EXPECT_EQ(provider.log->runtime_config->io_thread_num, 4u);
}

TEST(BenchConfigFromArgs, DefaultsArePresentValues) {
  // Only the model path is given. The minimums and the queue size then hold real values, while the
  // batch and the query count stay empty, so a caller can tell that they were not chosen.
  BenchArgs args;
  args.model_path = "m.onnx";
  const BenchConfig config = bench_config_from_args(args, std::nullopt);
  EXPECT_EQ(config.min_query_count, 1u);
  EXPECT_EQ(config.min_duration, std::chrono::nanoseconds{0});
  EXPECT_EQ(config.queue_size, 1000u);
  EXPECT_FALSE(config.batch);
  EXPECT_FALSE(config.query_count);
  EXPECT_FALSE(config.until_fail);
}

// async_main with the fake runtime: what reaches standard output, standard
// error and the report file.
struct MainRun {
  int status;
  std::string out;
  std::string err;
};

// Standard output goes to `standard_output` when given, else into `out`.
MainRun run_main(BenchArgs args, std::shared_ptr<FakeProvider> provider, std::ostream* standard_output = nullptr) {
  // The streams are declared before the executor and so outlive it, along with any work on its
  // threads that may still write to them.
  std::ostringstream out, err;
  Executor executor = Executor::multi_thread({.thread_name = "bench-test", .worker_threads = 2});
  const int status = executor.block_on(
      async_main(std::move(args), std::move(provider), standard_output ? *standard_output : out, err));
  return {status, out.str(), err.str()};
}

// GoogleTest builds a new fixture for every test, so a change to `args` stays within its test. The
// members are constructed before the constructor's body runs, which is why it can already use
// `dir` and `args`.
class Main : public ::testing::Test {
 protected:
  Main() {
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // puts its bytes in place before a run reads it.
    std::ofstream(dir.file("model.onnx"), std::ios::binary) << "model bytes";
    args.model_path = dir.file("model.onnx");
    args.min_query_count = 4;
  }
  telemetry::testing::TraceDir dir;
  testing::FakeAptOnPath apt;
  BenchArgs args;
};

TEST_F(Main, TextReportWithoutOutputPath) {
  const MainRun r = run_main(args, std::make_shared<FakeProvider>());
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith(std::string(70, '=') + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\n4 queries executed with batch size 1\n"));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");
}

TEST_F(Main, JsonReportWithOutputPath) {
  args.bench_result_path = dir.file("report.json");
  args.workload = BenchWorkload::Throughput;
  args.batch = 2;
  const MainRun r = run_main(args, std::make_shared<FakeProvider>());
  EXPECT_EQ(r.status, 0);
  // With a report path the JSON goes to that file alone, and standard output stays empty.
  EXPECT_EQ(r.out, "");
  const auto json = nlohmann::json::parse(telemetry::testing::read_file(*args.bench_result_path));
  EXPECT_EQ(json["result"]["mode"], "Throughput");
  // The total counts queries, not requests: 4 queries in batches of 2 are 2 requests.
  EXPECT_EQ(json["result"]["total num queries"], 4);
  EXPECT_EQ(json["result"]["batch size"], 2);
  EXPECT_EQ(json["compiler_version"], "0.10.0 (rev: abcdef0 built_at: 2026-12-01)");
  EXPECT_EQ(json["hal_version"], "Version: 9.8.7");
  EXPECT_EQ(json["model_data"]["path"], args.model_path.string());
  // The text has the layout of an md5sum line: the digest, two spaces, then the path.
  EXPECT_THAT(json["model_data"]["md5"].get<std::string>(), HasSubstr("  " + args.model_path.string()));
}

TEST_F(Main, FailedRunLeavesTheReportFileAlone) {
  args.bench_result_path = dir.file("report.json");
  std::ofstream(*args.bench_result_path) << "earlier";
  args.batch = 0;
  const MainRun r = run_main(args, std::make_shared<FakeProvider>());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: batch size must be a positive integer\n");
  // The earlier content survives, so a run that fails must not have opened the report file for
  // writing, as that would have emptied it.
  EXPECT_EQ(telemetry::testing::read_file(*args.bench_result_path), "earlier");
}

TEST_F(Main, ReportFileThatCannotBeCreated) {
  // The directory `missing` does not exist, and the report is not meant to create it, so opening
  // the file gives error 2.
  args.bench_result_path = dir.file("missing/report.json");
  const MainRun r = run_main(args, std::make_shared<FakeProvider>());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Bench Report file with path: " + args.bench_result_path->string() +
                       ", could not be created due to following reason: No such file or directory (os error 2)\n");
}

// Each output of a run on a device that takes no byte: the bytes go out only
// when they are flushed or the file is finished, and the failure still ends
// the run, naming the output.
TEST_F(Main, OutputsThatCannotBeWrittenEndTheRun) {
  const struct {
    const char* name;
    std::function<void(BenchArgs&)> setup;
    bool full_stdout;
    std::string err;  // its start
  } cases[] = {
      {"text report", [](BenchArgs&) {}, true,
       "ERROR: failed to write the report to standard output: No space left on device (os error 28)\n"},
      {"report file", [](BenchArgs& a) { a.bench_result_path = "/dev/full"; }, false,
       "ERROR: failed to write /dev/full: No space left on device (os error 28)\n"},
      {"trace file",
       [](BenchArgs& a) {
         a.trace_output = "/dev/full";
         a.workload = BenchWorkload::Throughput;
       },
       false, "ERROR: the trace file '/dev/full' is incomplete (No space left on device): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so the trace path of one case cannot leak into another.
    BenchArgs with = args;
    c.setup(with);
    // /dev/full accepts being opened and refuses the data with error 28, so the failure shows up
    // only when buffered bytes are written out.
    std::ofstream full("/dev/full");
    const MainRun r = run_main(with, std::make_shared<FakeProvider>(), c.full_stdout ? &full : nullptr);
    EXPECT_EQ(r.status, 255);
    // Empty for a different reason in each row: the text went to the full device, the report was
    // meant for a file, or the broken trace ended the run before a report was printed.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
  }
}

TEST_F(Main, UnusableCompilerConfigWarnsAndRuns) {
  std::filesystem::create_directory(dir.file("folder.yaml"));
  std::ofstream(dir.file("comma.yaml")) << "  ,";
  // The key, the space and the line break add 4 bytes to a value that already fills the limit, so
  // the file is just over it.
  std::ofstream(dir.file("huge.yaml")) << "a: " << std::string(MAX_YAML_TEXT_SIZE, 'x') << "\n";
  const struct {
    const char* file;
    const char* warning;
  } cases[] = {
      {"missing.yaml", "Invalid CompilerConfig file. (Io(Os { code: 2, message: \"No such file or directory\" }))"},
      {"folder.yaml", "Invalid CompilerConfig file. (Io(Os { code: 21, message: \"Is a directory\" }))"},
      // The text yaml-cpp's all-documents loader allocated on without end.
      {"comma.yaml",
       "Invalid CompilerConfig file. (Yaml(deserializing from YAML containing more than one document is not "
       "supported))"},
      {"huge.yaml",
       "Invalid CompilerConfig file. (Io(Custom { kind: InvalidData, error: \"the file is larger than 1048576 "
       "bytes\" }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    args.compiler_config = dir.file(c.file);
    args.verbose = true;
    auto provider = std::make_shared<FakeProvider>();
    EXPECT_EQ(run_main(args, provider).status, 0);
    // The run succeeds without a compiler configuration, so an unusable file counts as if none had
    // been given.
    EXPECT_FALSE(provider->log->session_options->compiler_config);
    // The closing bracket belongs to the search text: it keeps out lines from inner modules such
    // as halcyte_bench::verifier.
    const auto lines = lines_with(log, "halcyte_bench]");
    // ASSERT, because the two lines are indexed below.
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[0], HasSubstr(c.warning));
    EXPECT_THAT(lines[1], HasSubstr("Run with default configurations for now."));
  }
}

TEST_F(Main, CompilerConfigReachesTheSession) {
  // An empty map is still a configuration and must arrive as a map, not be taken for an absent
  // one.
  std::ofstream(dir.file("cc.yaml")) << "{}";
  args.compiler_config = dir.file("cc.yaml");
  auto provider = std::make_shared<FakeProvider>();
  EXPECT_EQ(run_main(args, provider).status, 0);
  ASSERT_TRUE(provider->log->session_options->compiler_config);
  EXPECT_TRUE(provider->log->session_options->compiler_config->IsMap());
}

TEST_F(Main, EveryRequestFailedExitsWithAFailure) {
  FakeScript script;
  // These are all the requests of the run, as the fixture asks for 4 queries of batch 1. A run
  // with only some failures would return a result; here the report is still printed in full, and
  // the status and the error text tell of the failure.
  script.failing_requests = {0, 1, 2, 3};
  const MainRun r = run_main(args, std::make_shared<FakeProvider>(script));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("\nFailed requests: 4\n"));
  EXPECT_EQ(r.err, "ERROR: all 4 requests failed\n");
}

}  // namespace
}  // namespace halcyte
