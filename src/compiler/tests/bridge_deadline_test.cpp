// The exchange with bridges that do not play along: a helper left holding the
// pipe, no answer at all, no exit after the reply, a stream without end.
// CTest gives these suites a time limit, so a regression fails, never hangs.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.hpp"
#include "compiler/bridge.hpp"
#include "compiler/tests/stand_in.hpp"
#include "rt_common/tests/fixtures.hpp"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using testing::bridge_error_of;
using testing::ScopedEnv;

// A shell-script bridge in a folder of its own; `pid_file` is where the
// scripts below leave the pid of the process that lingers.
class ScriptBridge {
 public:
  explicit ScriptBridge(const std::string& name, const std::string& body)
      : folder_(fs::path(::testing::TempDir()) / ("bridge_" + name + "_" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    const fs::path script = folder_ / "bridge.sh";
    std::ofstream(script) << "#!/bin/sh\nPID_FILE='" << pid_file().string() << "'\n" << body;
    fs::permissions(script, fs::perms::owner_all);
    command_ = BridgeCommand{script.string(), {}};
  }
  ~ScriptBridge() {
    if (const std::optional<pid_t> pid = lingering()) ::kill(*pid, SIGKILL);
    fs::remove_all(folder_);
  }
  const BridgeCommand& command() const { return command_; }
  fs::path pid_file() const { return folder_ / "pid"; }
  std::optional<pid_t> lingering() const {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
  }

 private:
  fs::path folder_;
  BridgeCommand command_;
};

// An empty reply frame: a get-version response with three empty texts.
constexpr const char* EMPTY_FRAME = "printf '\\000\\000\\000\\000\\000\\000\\000\\000'\n";

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(BridgeDeadline, ReadingStopsAtTheEndOfTheFrame) {
  // The helper keeps the bridge's standard output open for a minute. The
  // bridge reads the request first: one that exits before it is written
  // fails the write instead.
  ScriptBridge bridge("linger", std::string("cat > /dev/null\nsleep 60 &\necho $! > \"$PID_FILE\"\n") + EMPTY_FRAME);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge_get_version(GetVersionRequest{}, bridge.command()).version, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_TRUE(bridge.lingering());
}

TEST(BridgeDeadline, SilentOrLingeringBridgesAreKilledAtTheLimit) {
  ScopedEnv limit(BRIDGE_TIMEOUT_ENV, "1");
  // A request larger than a pipe holds, for the bridge that never reads.
  std::vector<ModelSource> models = {testing::source_of(std::vector<std::uint8_t>(4 << 20, 1), ModelFormat::Onnx)};
  struct Case {
    const char* name;
    std::string body;
    bool compile;
    std::string text;
  };
  const std::string late =
      "the compiler bridge did not reply within 1 s (set HALCYTE_BRIDGE_TIMEOUT to change the limit)";
  const Case cases[] = {
      {"never-answers", "echo $$ > \"$PID_FILE\"\nexec sleep 60\n", false, late},
      {"never-reads", "echo $$ > \"$PID_FILE\"\nexec sleep 60\n", true, late},
      {"never-exits", std::string("echo $$ > \"$PID_FILE\"\n") + EMPTY_FRAME + "exec sleep 60\n", false, late},
      {"endless-text", "echo $$ > \"$PID_FILE\"\nexec yes\n", false, late},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBridge bridge(c.name, c.body);
    BridgeError error = bridge_error_of([&] {
      if (c.compile)
        bridge_compile(CompileOptions{}, std::nullopt, std::nullopt, std::nullopt, models, bridge.command());
      else
        bridge_get_version(GetVersionRequest{}, bridge.command());
    });
    EXPECT_EQ(error.kind(), BridgeError::Kind::Io);
    EXPECT_EQ(error.io_code(), std::errc::timed_out);
    EXPECT_EQ(error.what(), c.text);
    // The bridge itself has been killed and reaped.
    const std::optional<pid_t> pid = bridge.lingering();
    ASSERT_TRUE(pid);
    EXPECT_FALSE(alive(*pid));
  }
}

TEST(BridgeDeadline, BridgeThatDoesNotExitAfterItsReplyIsKilled) {
  // Well within the version query's limit: the short wait after the reply ends it.
  ScriptBridge bridge("no-exit", std::string("echo $$ > \"$PID_FILE\"\n") + EMPTY_FRAME + "exec sleep 60\n");
  BridgeError error = bridge_error_of([&] { bridge_get_version(GetVersionRequest{}, bridge.command()); });
  EXPECT_EQ(error.io_code(), std::errc::timed_out);
  EXPECT_STREQ(error.what(), "the compiler bridge did not exit within 5 s after its reply");
  ASSERT_TRUE(bridge.lingering());
  EXPECT_FALSE(alive(*bridge.lingering()));
}

TEST(BridgeDeadline, TimeLimitsAndTheirOverride) {
  const BridgeRequest version = GetVersionRequest{};
  const BridgeRequest compile = CompileRequest{};
  EXPECT_EQ(bridge_timeout(version), BRIDGE_VERSION_TIMEOUT);
  EXPECT_EQ(bridge_timeout(compile), BRIDGE_COMPILE_TIMEOUT);
  EXPECT_LT(BRIDGE_VERSION_TIMEOUT, BRIDGE_COMPILE_TIMEOUT);
  {
    ScopedEnv limit(BRIDGE_TIMEOUT_ENV, "86400");
    EXPECT_EQ(bridge_timeout(version), std::chrono::seconds(86400));
    EXPECT_EQ(bridge_timeout(compile), std::chrono::seconds(86400));
  }
  for (const char* value : {"", "0", "-1", "+5", "1.5", "10s", " 10", "86401", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ScopedEnv limit(BRIDGE_TIMEOUT_ENV, value);
    // Refused before any child starts: this program does not exist.
    BridgeError error = bridge_error_of([] { bridge_get_version(GetVersionRequest{}, {"/nonexistent/bridge", {}}); });
    EXPECT_EQ(error.kind(), BridgeError::Kind::Io);
    EXPECT_EQ(error.io_code(), std::errc::invalid_argument);
    EXPECT_EQ(error.what(), fmt::format("HALCYTE_BRIDGE_TIMEOUT must be a whole number of seconds from 1 to 86400, "
                                        "not {:?}",
                                        value));
  }
}

}  // namespace
}  // namespace halcyte
