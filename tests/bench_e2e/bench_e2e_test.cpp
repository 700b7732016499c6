// halcyte-bench from end to end, started as a user starts it, against the
// stand-ins: a device tree made here, the stand-in HAL on the loader's path,
// the stand-in compiler bridge on PATH and the demo model written by the
// project's generator. The child gets an environment of our own making.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/defs/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/temp_dir.hpp"
#include "npu_config/config.hpp"
#include "sim/device_tree/device_tree.hpp"
#include "tests/bench_e2e/bench_environment.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/common/onnx_text_model.hpp"
#include "tests/common/shapes.hpp"

namespace halcyte {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  pid_t pid = 0;
  int status = -1;  // the exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// A hang becomes a failure instead of stalling the suite.
constexpr std::chrono::minutes HANG_LIMIT{5};

Outcome spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::filesystem::path& out,
                       const std::filesystem::path& err) {
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome outcome;
  const int spawned = ::posix_spawn(&outcome.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(outcome.pid, &raw, WNOHANG);
    if (done == outcome.pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return outcome;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << program << " did not end in time";
      ::kill(outcome.pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

// y = Frobnicate(x) of an operator domain no compiler knows.
constexpr const char* CUSTOM_OPERATOR_MODEL = R"(
<ir_version: 8, opset_import: ["" : 13, "org.example" : 1]>
frobnicate (float[1, 16] x) => (float[1, 16] y) {
  y = org.example.Frobnicate(x)
}
)";

// x quantized to int8 on the host, copied by the NPU, dequantized on the host.
constexpr const char* QDQ_MODEL = R"(
<ir_version: 8, opset_import: ["" : 13]>
qdq (float[1, 64] x) => (float[1, 64] y) <float s = {0.05}, int8 z = {3}> {
  q = QuantizeLinear(x, s, z)
  y = DequantizeLinear(q, s, z)
}
)";

// A host stage the CPU executor has no arm for.
constexpr const char* CAST_TO_HALF_MODEL = R"(
<ir_version: 8, opset_import: ["" : 13]>
half (float[1, 16] x) => (float16[1, 16] y) {
  y = Cast<to = 10>(x)
}
)";

class BenchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::can_make_device_nodes(dir_.path())) GTEST_SKIP() << "this process may not make device nodes";
    tree_ = sim::make_device_tree(dir_.file("tree"), sim::DeviceTreeSpec::standard(1));
    const Outcome made = spawn_and_wait(HALCYTE_SIM_ONNX_MODEL_EXE, {model_.string()}, environment({}),
                                        dir_.file("model.out"), dir_.file("model.err"));
    ASSERT_EQ(made.status, 0) << made.err;
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    return testing::bench_environment(tree_, extra);
  }

  Outcome bench(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    return spawn_and_wait(HALCYTE_BENCH_EXE, args, environment(extra_env), dir_.file("bench.out"),
                          dir_.file("bench.err"));
  }

  testing::TempDir dir_{"bench-e2e"};
  sim::DeviceTree tree_;
  std::filesystem::path model_ = dir_.file("relu.onnx");
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of "<digits><suffix>", or none.
std::optional<std::uint64_t> number_before(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  text.remove_suffix(suffix.size());
  if (!all_digits(text)) return std::nullopt;
  return std::stoull(std::string(text));
}

// "<digits>.<two digits>/s"
bool is_rate(std::string_view text) {
  const std::size_t dot = text.find('.');
  return dot != std::string_view::npos && all_digits(text.substr(0, dot)) && text.size() == dot + 5 &&
         all_digits(text.substr(dot + 1, 2)) && text.ends_with("/s");
}

// The numbers of the text report's latency lines ("Min latency (us)    : 12"), by label.
std::map<std::string, std::uint64_t> latency_lines(const std::string& report) {
  std::map<std::string, std::uint64_t> values;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t unit = line.find(" (us)");
    const std::size_t colon = line.find(": ");
    if (unit == std::string::npos || colon == std::string::npos || colon < unit) continue;
    std::string label = line.substr(0, unit);
    if (label.ends_with(" latency")) label.resize(label.size() - 8);
    const std::string number = line.substr(colon + 2);
    if (all_digits(number)) values[label] = std::stoull(number);
  }
  return values;
}

double qps_of(const std::string& report) {
  constexpr std::string_view LABEL = "QPS(Throughput): ";
  const std::size_t at = report.find(LABEL);
  if (at == std::string::npos) return -1.0;
  const std::string rate = report.substr(at + LABEL.size(), report.find('\n', at) - at - LABEL.size());
  return is_rate(rate) ? std::stod(rate) : -1.0;
}

void expect_ordered_latencies(const std::map<std::string, std::uint64_t>& v) {
  ASSERT_EQ(v.size(), 7U);
  EXPECT_LE(v.at("Min"), v.at("50th percentile"));
  EXPECT_LE(v.at("50th percentile"), v.at("95th percentile"));
  EXPECT_LE(v.at("95th percentile"), v.at("99th percentile"));
  EXPECT_LE(v.at("99th percentile"), v.at("99.9th percentile"));
  EXPECT_LE(v.at("99.9th percentile"), v.at("Max"));
  EXPECT_LE(v.at("Min"), v.at("Mean"));
  EXPECT_LE(v.at("Mean"), v.at("Max"));
  EXPECT_GT(v.at("Max"), 0U);
}

TEST_F(BenchEndToEnd, WorkloadsPrintTheirReport) {
  const struct {
    std::string workload;
    std::string queries;
    std::string first_line;
  } cases[] = {
      {"latency", "50", "This benchmark was executed with latency-workload"},
      {"throughput", "200", "This benchmark was executed with throughput-workload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workload);
    const Outcome o = bench({model_.string(), "--workload", c.workload, "-n", c.queries});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");  // no spinner without a terminal
    EXPECT_THAT(o.out, StartsWith(std::string(70, '=') + "\n" + c.first_line));
    EXPECT_THAT(o.out, HasSubstr("\n" + c.queries + " queries executed with batch size 1\n"));
    EXPECT_GT(qps_of(o.out), 0.0);
    expect_ordered_latencies(latency_lines(o.out));
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Failed requests")));
  }
}

TEST_F(BenchEndToEnd, JsonReportReadsBack) {
  const std::filesystem::path report = dir_.file("report.json");
  const Outcome o = bench({model_.string(), "--workload", "throughput", "-n", "120", "-o", report.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");  // the report went to the file
  const nlohmann::json json = nlohmann::json::parse(read_file(report));
  EXPECT_EQ(json.at("model_data").at("path"), model_.string());
  const std::string md5 = json.at("model_data").at("md5");
  EXPECT_EQ(md5.size(), 34 + model_.string().size()) << md5;
  EXPECT_TRUE(std::all_of(md5.begin(), md5.begin() + 32,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(md5.substr(32), "  " + model_.string());
  // The stand-in bridge's version.
  EXPECT_EQ(json.at("compiler_version"), "0.11.0-dev (rev: 0df0f3971 built_at: 2026-01-01T00:00:00Z)");
  EXPECT_TRUE(json.at("hal_version").is_string());
  EXPECT_TRUE(json.at("git_revision").is_string());
  const nlohmann::json& result = json.at("result");
  EXPECT_EQ(result.at("mode"), "Throughput");
  EXPECT_EQ(result.at("total num queries"), 120);
  EXPECT_EQ(result.at("batch size"), 1);
  EXPECT_TRUE(is_rate(result.at("qps").get<std::string>())) << result.at("qps");
  EXPECT_TRUE(number_before(result.at("total run time").get<std::string>(), " us")) << result.at("total run time");
  EXPECT_FALSE(result.contains("failed requests"));
  std::map<std::string, std::uint64_t> latency;
  const std::map<std::string, std::string> labels = {{"min", "Min"},
                                                     {"max", "Max"},
                                                     {"mean", "Mean"},
                                                     {"50th percentile", "50th percentile"},
                                                     {"95th percentile", "95th percentile"},
                                                     {"99th percentile", "99th percentile"},
                                                     {"99.9th percentile", "99.9th percentile"}};
  for (const auto& [key, value] : result.at("latency stats").items()) {
    const std::optional<std::uint64_t> number = number_before(value.get<std::string>(), " us");
    ASSERT_TRUE(number) << key << ": " << value;
    ASSERT_TRUE(labels.contains(key)) << key;
    latency[labels.at(key)] = *number;
  }
  expect_ordered_latencies(latency);
}

// The runtime's spans under the benchmark's own process; the NPU's spans
// under the device's process id, one row per slot: "Task" spans with the
// instruction spans inside them.
TEST_F(BenchEndToEnd, TraceHoldsRuntimeAndDeviceSpans) {
  const std::filesystem::path trace = dir_.file("trace.json");
  constexpr int QUERIES = 20;
  const Outcome o = bench({model_.string(), "-n", std::to_string(QUERIES), "-T", trace.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json events = nlohmann::json::parse(read_file(trace));
  ASSERT_TRUE(events.is_array());

  std::map<std::string, int> runtime_spans;
  std::map<std::string, nlohmann::json> tasks;  // by span id
  std::vector<nlohmann::json> instructions;
  std::map<std::int64_t, std::string> process_names;
  for (const nlohmann::json& e : events) {
    const std::string ph = e.at("ph");
    if (ph == "M") {
      if (e.at("name") == "process_name") process_names[e.at("pid")] = e.at("args").at("name");
      continue;
    }
    const std::string cat = e.value("cat", "");
    if (cat == "Runtime") {
      EXPECT_EQ(e.at("pid"), o.pid) << e;
      ++runtime_spans[e.at("name")];
    } else if (cat == "NPU") {
      EXPECT_EQ(ph, "X") << e;
      if (e.at("name") == "Task") {
        tasks[e.at("args").at("span_id")] = e;
      } else {
        instructions.push_back(e);
      }
    }
  }
  for (const char* name : {"Register", "Compile", "ProgramBinary"}) EXPECT_EQ(runtime_spans[name], 1) << name;
  EXPECT_EQ(runtime_spans["Inference"], QUERIES);

  ASSERT_FALSE(tasks.empty());
  EXPECT_LE(tasks.size(), static_cast<std::size_t>(QUERIES));
  std::map<std::string, int> inside;
  for (const auto& [id, task] : tasks) {
    const std::int64_t pid = task.at("pid");
    EXPECT_NE(pid, o.pid);
    EXPECT_EQ(process_names[pid], "npu:0:0-1");
    EXPECT_EQ(task.at("tid").get<std::uint64_t>(), std::stoull(task.at("args").at("dram_base").get<std::string>()));
    EXPECT_EQ(task.at("args").at("model_name"), "Model-0000");
  }
  for (const nlohmann::json& instruction : instructions) {
    const std::string parent = instruction.at("args").at("parent_span_id");
    ASSERT_TRUE(tasks.contains(parent)) << instruction;
    const nlohmann::json& task = tasks.at(parent);
    EXPECT_EQ(instruction.at("pid"), task.at("pid"));
    EXPECT_EQ(instruction.at("tid"), task.at("tid"));
    EXPECT_GE(instruction.at("ts").get<double>(), task.at("ts").get<double>());
    EXPECT_LE(instruction.at("ts").get<double>() + instruction.at("dur").get<double>(),
              task.at("ts").get<double>() + task.at("dur").get<double>() + 0.002);  // microsecond rounding
    ++inside[parent];
  }
  // The demo program stores its output and commits it.
  for (const auto& [id, task] : tasks) EXPECT_EQ(inside[id], 2) << task;
}

TEST_F(BenchEndToEnd, FailedRunsExitWith255AndWriteNoReport) {
  const std::filesystem::path custom = dir_.file("custom.onnx");
  testing::write_onnx_text_model(custom, CUSTOM_OPERATOR_MODEL);
  const std::filesystem::path missing = dir_.file("missing.onnx");
  const struct {
    std::string name;
    std::filesystem::path model;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"no such model", missing, {}, "ERROR: fail to open " + missing.string() + ": No such file or directory"},
      // The bridge's own line says what it refused; the benchmark's error follows.
      {"the bridge refuses the model",
       custom,
       {},
       "halcyte-compiler-bridge: operator Frobnicate of domain org.example is not supported (Compilation error)\n"
       "ERROR: runtime error: Compilation error: Compilation error\n"},
      // Each failed version reply says what was wrong with it.
      {"the bridge exits with an error after its version",
       model_,
       {"HALCYTE_SIM_BRIDGE_MODE=exit:1"},
       "ERROR: other fatal error: Failed to decode the compiler response: the compiler bridge exited with status 1 "
       "after its reply\n"},
      {"a version reply that does not decode",
       model_,
       {"HALCYTE_SIM_BRIDGE_MODE=malformed"},
       "ERROR: other fatal error: Failed to decode the compiler response: failed to decode Protobuf message: "
       "GetVersionResponse.version: unexpected EOF\n"},
      {"a version reply past its bound",
       model_,
       {"HALCYTE_SIM_BRIDGE_MODE=endless:4294967296"},
       "ERROR: other fatal error: Failed to decode the compiler response: the compiler bridge announced a response of "
       "4294967296 bytes, more than the 65536 a version reply may need\n"},
      {"the device cannot be programmed",
       model_,
       {"HALCYTE_SIM_HAL=fail=npu_program_binary:4"},
       "ERROR: runtime error: Fail to execute device operation: fail to program the device (device: npu:0:0-1, "
       "code: 4)\n"},
  };
  const std::filesystem::path report = dir_.file("report.json");
  // A bridge that never answers: the exchange's time limit ends the run.
  const std::filesystem::path silent = dir_.file("silent-bridge");
  std::filesystem::create_directories(silent);
  std::ofstream(silent / "halcyte-compiler-bridge") << "#!/bin/sh\nexec sleep 600\n";
  std::filesystem::permissions(silent / "halcyte-compiler-bridge", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const Outcome hung =
      bench({model_.string(), "-n", "5", "-o", report.string()},
            {"PATH=" + silent.string() + ":" + (path ? path : "/usr/bin:/bin"), "HALCYTE_BRIDGE_TIMEOUT=1"});
  EXPECT_EQ(hung.status, 255);
  EXPECT_THAT(hung.err, HasSubstr("the compiler bridge did not reply within 1 s (set HALCYTE_BRIDGE_TIMEOUT to change "
                                  "the limit)"));
  EXPECT_FALSE(std::filesystem::exists(report));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = bench({c.model.string(), "-n", "5", "-o", report.string()}, c.env);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith(c.err));
    EXPECT_FALSE(std::filesystem::exists(report));
  }
  // A compiled executable that does not decode says where it failed (its
  // reason alone read "io error: " for a text past the end).
  const Outcome cut = bench({model_.string(), "-n", "5"}, {"HALCYTE_SIM_BRIDGE_MODE=cut-output"});
  EXPECT_EQ(cut.status, 255);
  EXPECT_THAT(cut.err, HasSubstr("Failed to decode the compiler response: the compiled output (445 B) does not decode "
                                 "as an executable: its payload does not decode at byte "));
}

// Host stages before and after the NPU task run as CPU tasks in both workloads.
TEST_F(BenchEndToEnd, QdqModelRunsWithCpuTasks) {
  const std::filesystem::path qdq = dir_.file("qdq.onnx");
  testing::write_onnx_text_model(qdq, QDQ_MODEL);
  for (const char* workload : {"latency", "throughput"}) {
    SCOPED_TRACE(workload);
    const Outcome o = bench({qdq.string(), "--workload", workload, "-n", "40"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, HasSubstr("\n40 queries executed with batch size 1\n"));
    EXPECT_GT(qps_of(o.out), 0.0);
    expect_ordered_latencies(latency_lines(o.out));
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Failed requests")));
  }
}

// Each query submits the quantize and the dequantize task and computes both.
TEST_F(BenchEndToEnd, TraceHoldsCpuTaskSpans) {
  const std::filesystem::path qdq = dir_.file("qdq.onnx");
  testing::write_onnx_text_model(qdq, QDQ_MODEL);
  const std::filesystem::path trace = dir_.file("trace.json");
  constexpr int QUERIES = 10;
  const Outcome o = bench({qdq.string(), "-n", std::to_string(QUERIES), "-T", trace.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json events = nlohmann::json::parse(read_file(trace));
  ASSERT_TRUE(events.is_array());
  std::map<std::string, int> runtime_spans;
  for (const nlohmann::json& e : events) {
    if (e.at("ph") == "M" || e.value("cat", "") != "Runtime") continue;
    ++runtime_spans[e.at("name")];
  }
  EXPECT_EQ(runtime_spans["SubmitCPUTask"], 2 * QUERIES);
  EXPECT_EQ(runtime_spans["UpdateCPUTaskOutputs"], 2 * QUERIES);
  // A computation's span is named after its operator.
  EXPECT_EQ(runtime_spans["Quantize"], QUERIES);
  EXPECT_EQ(runtime_spans["Dequantize"], QUERIES);
  EXPECT_EQ(runtime_spans["Inference"], QUERIES);
}

// A CPU task that cannot be computed fails every request; the run ends, its
// report counting the failures.
TEST_F(BenchEndToEnd, UncomputableHostStageExitsWith255) {
  const std::filesystem::path half = dir_.file("half.onnx");
  testing::write_onnx_text_model(half, CAST_TO_HALF_MODEL);
  const std::filesystem::path report = dir_.file("report.json");
  const Outcome o = bench({half.string(), "-n", "5", "-o", report.string()});
  EXPECT_EQ(o.status, 255);
  // The log names the operator; the benchmark's error follows.
  EXPECT_THAT(o.out, HasSubstr("calculating operator#0 (Cast): not yet implemented: Cast: f16"));
  EXPECT_EQ(o.err, "ERROR: all 5 requests failed\n");
  const nlohmann::json json = nlohmann::json::parse(read_file(report));
  EXPECT_EQ(json.at("result").at("failed requests"), 5);
}

// The demo's three queries often take under a millisecond: their rate is
// still a number.
TEST_F(BenchEndToEnd, AShortRunHasAFiniteRate) {
  const Outcome o = bench({model_.string(), "-n", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\n3 queries executed with batch size 1\n"));
  EXPECT_GT(qps_of(o.out), 0.0) << o.out;
}

// The trace's bytes go out at the end of the run, into a device that takes
// none: the run fails, naming the file, and prints no report.
TEST_F(BenchEndToEnd, ATraceThatCannotBeWrittenEndsTheRun) {
  const Outcome o = bench({model_.string(), "-n", "5", "-T", "/dev/full"});
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ERROR: the trace file '/dev/full' is incomplete (No space left on device): "));
}

// Executables as a compiler lays them out (tests/common), given to the
// benchmark as ENF files, on a device of each generation with that
// generation's configuration: every query runs each CPU task (a span named
// after its operator) and each NPU task (a device "Task" span).
TEST_F(BenchEndToEnd, CompilerLikeExecutablesRunOnBothGenerations) {
  const struct {
    const char* name;
    sim::SimDeviceSpec device;
  } generations[] = {{"tavrin", sim::SimDeviceSpec::standard(0)}, {"ostraval", sim::SimDeviceSpec::ostraval(0)}};
  const struct {
    const char* name;
    Executable (*make)(const Config&);
    std::vector<std::string> cpu_spans;
    int npu_tasks;
  } models[] = {
      {"labelled", testing::labelled_copy_executable, {}, 1},
      {"lowered", testing::lowered_round_trip_executable, {"Lower", "Unlower"}, 1},
      {"between",
       testing::host_kinds_between_npu_tasks_executable,
       {"Transpose", "Softmax", "Quantize", "Dequantize"},
       2},
  };
  constexpr int QUERIES = 12;
  for (const auto& generation : generations) {
    const sim::DeviceTree tree = sim::make_device_tree(dir_.file(std::string("tree-") + generation.name),
                                                       sim::DeviceTreeSpec{{generation.device}, {}, {}});
    const std::vector<std::string> env = {std::string("NPU_GLOBAL_CONFIG_PATH=") + generation.name,
                                          std::string("HALCYTE_SIM_HAL=config=") + generation.name,
                                          "HALCYTE_DEVFS_ROOT=" + tree.devfs.string(),
                                          "HALCYTE_SYSFS_ROOT=" + tree.sysfs.string()};
    for (const auto& model : models) {
      SCOPED_TRACE(std::string(generation.name) + " " + model.name);
      const std::filesystem::path enf = dir_.file(std::string(model.name) + ".enf");
      testing::write_executable(enf.string(), model.make(*config_by_name(generation.name)));
      const std::filesystem::path trace = dir_.file("trace.json");
      const Outcome o = bench({enf.string(), "-n", std::to_string(QUERIES), "-T", trace.string()}, env);
      ASSERT_EQ(o.status, 0) << o.err << o.out;
      EXPECT_THAT(o.out, HasSubstr("\n" + std::to_string(QUERIES) + " queries executed with batch size 1\n"));
      EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Failed requests")));
      std::map<std::string, int> runtime_spans;
      int device_tasks = 0;
      for (const nlohmann::json& e : nlohmann::json::parse(read_file(trace))) {
        if (e.at("ph") == "M") continue;
        if (e.value("cat", "") == "Runtime") ++runtime_spans[e.at("name")];
        if (e.value("cat", "") == "NPU" && e.at("name") == "Task") ++device_tasks;
      }
      EXPECT_EQ(runtime_spans["Inference"], QUERIES);
      EXPECT_EQ(runtime_spans["SubmitCPUTask"], QUERIES * static_cast<int>(model.cpu_spans.size()));
      for (const std::string& name : model.cpu_spans) EXPECT_EQ(runtime_spans[name], QUERIES) << name;
      EXPECT_EQ(runtime_spans["SubmitNPUTask"], QUERIES * model.npu_tasks);
      EXPECT_EQ(device_tasks, QUERIES * model.npu_tasks);
    }
  }
}

// A tensor a CPU task writes is ready only after the task, whatever bytes
// the executable declares for it, so a failing task fails every request
// (some used to succeed with the NPU's copy of t's declared bytes); a
// constant an output hands over stays for the next requests, also one that
// no task touches; a task overwriting the constant it reads, and tasks that
// wait for each other, are refused. A benchmark that stops at
// its first failure while other runs still have NPU work in flight ends
// without a panic.
TEST_F(BenchEndToEnd, ReadinessFollowsProducersOverManyRequests) {
  const Config& config = *config_by_name("tavrin");
  // The output tensor's index follows.
  const std::string refused_noop = "calculating operator#0 (Noop): operator#0 gave 64 B for its output tensor ";
  const struct {
    const char* name;
    Executable executable;
    int status;
    std::string out;
    std::string latency_err, throughput_err;
  } cases[] = {
      {"produced tensor holding data", testing::noop_into_npu_copy_executable(config, 8, 8, -2.5F), 0,
       " queries executed with batch size 1\n", "", ""},
      {"failing producer", testing::noop_into_npu_copy_executable(config, 16, 8, -2.5F), 255, refused_noop,
       "ERROR: all 200 requests failed\n", "ERROR: failed to run the benchmark: "},
      {"failing task beside NPU work", testing::failing_beside_npu_copy_executable(config), 255, refused_noop,
       "ERROR: all 200 requests failed\n", "ERROR: failed to run the benchmark: "},
      {"constant output", testing::constant_output_executable(config, 7.0F), 0, " queries executed with batch size 1\n",
       "", ""},
      {"constant output no task touches", testing::untouched_constant_output_executable(config, 2.0F, 7.0F, false), 0,
       " queries executed with batch size 1\n", "", ""},
      {"constant output beside an NPU task alone",
       testing::untouched_constant_output_executable(config, 2.0F, 7.0F, true), 0,
       " queries executed with batch size 1\n", "", ""},
      {"tasks waiting for each other", testing::cpu_task_cycle_executable(config), 255, "",
       "invalid executable: tasks: task 0 (operator#0 Add) waits for task 1 (operator#1 Noop), which waits for task 0",
       "invalid executable: tasks: task 0 (operator#0 Add) waits for task 1 (operator#1 Noop), which waits for task "
       "0"},
      {"constant overwritten in place", testing::add_in_place_on_constant_executable(config, 7.0F, 3.0F), 255, "",
       "invalid executable: tensors: tensor 0 holds constant data, but task 0 (operator#0 Add) overwrites it while "
       "reading it",
       "invalid executable: tensors: tensor 0 holds constant data, but task 0 (operator#0 Add) overwrites it while "
       "reading it"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path enf = dir_.file("readiness.enf");
    testing::write_executable(enf.string(), c.executable);
    for (const char* workload : {"latency", "throughput"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + workload);
      const Outcome o = bench({enf.string(), "--workload", workload, "-n", "200", "-w", "8", "-t", "4"});
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_THAT(o.out, HasSubstr(c.out));
      if (c.status == 0) {
        EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Failed requests")));
      }
      EXPECT_THAT(o.err, HasSubstr(workload == std::string("latency") ? c.latency_err : c.throughput_err));
      EXPECT_THAT(o.err + o.out, ::testing::Not(HasSubstr("panicked")));
    }
  }
}

// An 8-bit convolution [1, 28, 28, C] by [C, K, K, C], padding K / 2, and
// an 8-bit product [64, 256] by [256, 256], both with constant weights, as
// the only CPU tasks of their executables.
Executable eight_bit_convolution(const Config& config, std::uint64_t c, std::uint64_t k) {
  using testing::ti;
  constexpr std::uint64_t H = 28, W = 28;
  std::vector<std::int8_t> weights(c * k * k * c);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::int8_t>(i * 37 % 127 - 63);
  std::vector<std::int32_t> bias(c);
  for (std::uint64_t o = 0; o < c; ++o) bias[o] = static_cast<std::int32_t>(o * 11) - 100;
  TensorMap tensors;
  tensors.inner.emplace(ti(1), Tensor(testing::nhwc(1, H, W, c), ElementType::new_i8(-3, 0.05)));
  tensors.inner.emplace(ti(2), Tensor::with_buffer(testing::nhwc(c, k, k, c), ElementType::new_i8(0, 0.02),
                                                   Buffer::from_vec(std::move(weights))));
  tensors.inner.emplace(ti(3), Tensor::with_buffer(testing::plain({c}), ElementType::unit_scale_i32(),
                                                   Buffer::from_vec(std::move(bias))));
  tensors.inner.emplace(ti(4), Tensor(testing::nhwc(1, H, W, c), ElementType::new_i8(5, 2.0)));
  const OperatorOption::Conv2d op{ti(1),
                                  ti(2),
                                  ti(3),
                                  ti(4),
                                  Padding::uniform(k / 2),
                                  HeightWidth::ones(),
                                  HeightWidth::ones(),
                                  Clipping::unbounded(),
                                  1};
  return testing::cpu_operators_executable(config, std::move(tensors), {op});
}

Executable eight_bit_product(const Config& config) {
  using testing::ti;
  constexpr std::uint64_t M = 64, K = 256, N = 256;
  std::vector<std::int8_t> b(K * N);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::int8_t>(i * 29 % 255 - 127);
  TensorMap tensors;
  tensors.inner.emplace(ti(1), Tensor(testing::plain({M, K}), ElementType::new_i8(-3, 0.05)));
  tensors.inner.emplace(
      ti(2), Tensor::with_buffer(testing::plain({K, N}), ElementType::new_i8(0, 0.02), Buffer::from_vec(std::move(b))));
  tensors.inner.emplace(ti(3), Tensor(testing::plain({M, N}), ElementType::new_i8(5, 4.0)));
  return testing::cpu_operators_executable(config, std::move(tensors), {OperatorOption::MatMul{ti(1), ti(2), ti(3)}});
}

// The kernels the quantized convolutions of a run's log (on standard output) took.
std::vector<std::string> quantized_kernels(const std::string& log) {
  std::vector<std::string> kernels;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (const auto at = line.find("quantized Conv2d ["); at != std::string::npos)
      kernels.push_back(line.substr(line.find("]: ", at) + 3));
  return kernels;
}

// Under the benchmark's own tracing set-up, with a trace file and without,
// an 8-bit convolution of 7.2 M multiply-adds and an 8-bit product take a
// fast kernel: no layer wants the per-element trace, so its text is never
// built (it was, for every element, for a registry that drops it). Asked
// for, the trace is written, from the plain loops.
TEST_F(BenchEndToEnd, EightBitKernelsKeepTheirFastPathUnderTheBenchmarksTracing) {
  const Config& config = *config_by_name("tavrin");
  const std::string paths = "HALCYTE_LOG=halcyte_executor::conv::quantized=debug";
  const struct {
    const char* name;
    Executable executable;
  } cases[] = {{"convolution", eight_bit_convolution(config, 32, 3)}, {"product", eight_bit_product(config)}};
  for (const auto& c : cases) {
    const std::filesystem::path enf = dir_.file("eight-bit.enf");
    testing::write_executable(enf.string(), c.executable);
    for (const bool traced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (traced ? ", with a trace file" : ""));
      std::vector<std::string> args{enf.string(), "-n", "3"};
      if (traced) args.insert(args.end(), {"-T", dir_.file("trace.json").string()});
      const Outcome o = bench(args, {paths});
      ASSERT_EQ(o.status, 0) << o.err << o.out;
      const std::vector<std::string> kernels = quantized_kernels(o.out);
      EXPECT_GE(kernels.size(), 3u) << o.out;
      for (const std::string& kernel : kernels) EXPECT_THAT(kernel, ::testing::Not(HasSubstr("plain"))) << kernel;
    }
  }
  const std::filesystem::path enf = dir_.file("small.enf");
  testing::write_executable(enf.string(), eight_bit_convolution(config, 2, 1));
  const Outcome o = bench({enf.string(), "-n", "1"}, {paths + ",npu_alu::quantization::convolution=debug"});
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_THAT(quantized_kernels(o.out), ::testing::ElementsAre("plain loops, for the per-element trace"));
  EXPECT_THAT(o.out, HasSubstr("input_slice X weight_slice: "));
  EXPECT_THAT(o.out, HasSubstr("quantized: "));
}

}  // namespace
}  // namespace halcyte
