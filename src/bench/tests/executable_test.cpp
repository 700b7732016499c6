// The real halcyte-bench program, started as a user starts it.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/cli.hpp"
#include "telemetry/tests/trace_file.hpp"

namespace halcyte {
namespace {

using telemetry::testing::read_file;
using ::testing::HasSubstr;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Executable : public ::testing::Test {
 protected:
  // Our own fixed arguments only, each quoted for the shell.
  Outcome run(const std::vector<std::string>& args) {
    std::string command = HALCYTE_BENCH_EXE;
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " >'" + dir.file("out").string() + "' 2>'" + dir.file("err").string() + "' </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir.file("out")), read_file(dir.file("err"))};
  }
  std::string model() {
    const auto path = dir.file("model.onnx");
    std::ofstream(path) << "not read before the runtime";
    return path.string();
  }
  telemetry::testing::TraceDir dir;
};

TEST_F(Executable, HelpAndVersion) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, std::get<CliExit>(parse_cli({"halcyte-bench", "--help"})).out);
  EXPECT_EQ(help.err, "");
  Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "HalcyteAI Runtime Bench 0.11.0-dev.231127\n");
}

TEST_F(Executable, CommandLineErrorsExitWithOne) {
  Outcome none = run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("model-path is required"));
  EXPECT_EQ(run({model(), "-n", "x"}).status, 1);
}

TEST_F(Executable, RunFailuresExitWith255AndLeaveTheReportAlone) {
  const auto report = dir.file("report.json");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{model(), "-b", "0", "-o", report.string()}, "ERROR: batch size must be a positive integer\n"},
      {{model(), "-T", dir.file("missing/trace.json").string(), "-o", report.string()}, "ERROR: "},
      {{model(), "-d", "x(", "-o", report.string()}, "ERROR: invalid device configuration: x(\n"},
      // Each of these once left the run waiting for ever without a word.
      {{model(), "-w", "0", "-o", report.string()},
       "ERROR: the number of workers (-w, --workers) must be a positive integer\n"},
      {{model(), "-t", "0", "-o", report.string()},
       "ERROR: the number of I/O threads (-t, --io-threads) must be a positive integer\n"},
      {{model(), "-b", "9223372036854775808", "-o", report.string()},
       "ERROR: the batch size (-b, --batch) must be at most 1048576, not 9223372036854775808\n"},
      // These once reached an allocation or a thread per unit.
      {{model(), "-t", "4294967296", "-o", report.string()},
       "ERROR: the number of I/O threads (-t, --io-threads) must be at most 1024, not 4294967296\n"},
      {{model(), "-w", "4294967296", "-o", report.string()},
       "ERROR: the number of workers (-w, --workers) must be at most 1024, not 4294967296\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, ::testing::StartsWith(c.err));
    EXPECT_FALSE(std::filesystem::exists(report));
  }
}

// The tests' environment has no HAL on the loader's path: the loader's own
// ERROR line, then the run's error.
TEST_F(Executable, MissingHalEndsTheRun) {
  const auto report = dir.file("report.json");
  const Outcome o = run({model(), "-o", report.string()});
  EXPECT_EQ(o.status, 255);
  EXPECT_THAT(o.out, ::testing::StartsWith("ERROR [hal] "));
  EXPECT_THAT(o.err, ::testing::StartsWith("ERROR: the NPU's HAL library cannot be loaded: "));
  EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
}  // namespace halcyte
