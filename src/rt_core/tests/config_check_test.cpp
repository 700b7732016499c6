/*
 * Pins down which runtime configurations validation accepts, which it rejects and with what exact
 * message, and which it only warns about. Most tests change one setting of a default configuration
 * and compare the returned message, where an empty string means it passed. Version sources are
 * injected as callables, so no test depends on installed tools. Validation also depends on whether
 * an executor is running, so tests either run inside one or set use_dedicated_thread.
 */
#include "rt_core/session/config_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "async/executor.hpp"
#include "device_api/tests/log_lines.hpp"

namespace halcyte {
namespace {

// Versions inside the accepted range, >=0.11.0-dev and <0.12.0; a test replaces one callable to
// provoke a mismatch.
VersionSources compatible() {
  return {[] { return HalType::Sim; }, [] { return std::string("0.11.0"); },
          [] {
            return GetVersionResponse{"0.11.0-dev", "0df0f3971", "today"};
          }};
}

// The message validation throws, or "" when it passes.
std::string validation(const RuntimeConfig& config, const VersionSources& versions = compatible()) {
  try {
    // Only RtError becomes a message; another exception type escapes and fails the test.
    validate_runtime_config(config, versions);
  } catch (const RtError& error) {
    return error.message();
  }
  return "";
}

// Runs `body` on a task of a running executor.
template <typename F>
auto inside_executor(F body) {
  Executor executor = Executor::multi_thread({});
  // The body is a coroutine parameter, not a capture, so it lives in the coroutine's own frame.
  return executor.block_on([](F body) -> Task<decltype(body())> { co_return body(); }(std::move(body)));
}

TEST(AssignDefaultName, CountsOnlyUnnamedConfigurations) {
  RuntimeConfig first;
  RuntimeConfig named;
  named.name = "bench";
  RuntimeConfig second;
  assign_default_name(first);
  assign_default_name(named);
  assign_default_name(second);
  // Must hold before the next line: substr(8) skips the eight characters of "Runtime-" and throws
  // on a shorter name.
  ASSERT_TRUE(first.name.starts_with("Runtime-"));
  const unsigned long n = std::stoul(first.name.substr(8));
  EXPECT_EQ(named.name, "bench");
  // The number is relative because earlier calls in the process may have advanced the count: if
  // first got Runtime-4, second must get Runtime-5, the named one between them using up none.
  EXPECT_EQ(second.name, "Runtime-" + std::to_string(n + 1));
}

TEST(ValidateRuntimeConfig, SettingsInOrder) {
  struct Case {
    const char* label;
    std::function<void(RuntimeConfig&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"defaults", [](RuntimeConfig&) {}, ""},
      {"batch 24", [](RuntimeConfig& c) { c.commit_batch_size = 24; }, ""},
      {"batch 25", [](RuntimeConfig& c) { c.commit_batch_size = 25; },
       "invalid runtime config: commit_batch_size must be less than or equal 24"},
      {"fixed commit pinning", [](RuntimeConfig& c) { c.commit_thread_cpu_pinning_policy = PinFixed{1}; }, ""},
      {"round-robin commit pinning",
       [](RuntimeConfig& c) {
         c.commit_thread_cpu_pinning_policy = PinRoundRobin{0, 4};
       },
       "invalid runtime config: CpuPinningPolicy of CommitEventHandler doesn't allow the RoundRobin policy"},
      {"empty IO range",
       [](RuntimeConfig& c) {
         c.io_thread_pinning_policy = PinRoundRobin{3, 3};
       },
       "invalid runtime config: the round-robin range 3..3 of io_thread_pinning_policy holds no CPU"},
      {"IO range before the commit policy",
       [](RuntimeConfig& c) {
         // Both policies are invalid here, so the expected message proves that the IO range is
         // checked first.
         c.io_thread_pinning_policy = PinRoundRobin{2, 1};
         c.commit_thread_cpu_pinning_policy = PinRoundRobin{0, 1};
       },
       "invalid runtime config: the round-robin range 2..1 of io_thread_pinning_policy holds no CPU"},
      {"zero command queue", [](RuntimeConfig& c) { c.command_queue_capacity = 0; },
       "invalid runtime config: command_queue_capacity must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeConfig config;
    c.change(config);
    // Without the executor, the default configuration would fail for lack of a dedicated thread.
    EXPECT_EQ(inside_executor([&] { return validation(config); }), c.expected);
  }
}

TEST(ValidateRuntimeConfig, DedicatedThreadNeededOutsideAnExecutor) {
  RuntimeConfig config;
  EXPECT_EQ(validation(config),
            "invalid runtime config: use_dedicated_thread should be set if no running asynchronous runtime exists");
  config.use_dedicated_thread = true;
  EXPECT_EQ(validation(config), "");
}

TEST(ValidateRuntimeConfig, VersionMismatchComesFirst) {
  RuntimeConfig config;
  // Also invalid, as is the missing executor, yet only the version error may surface.
  config.commit_batch_size = 99;
  VersionSources old_hal = compatible();
  old_hal.hal_version = [] { return std::string("0.9.0"); };
  EXPECT_EQ(validation(config, old_hal),
            "incompatible toolchain. (halcyte-compiler version might be old): >=0.11.0-dev, <0.12.0 required, but "
            "0.9.0 found");
}

TEST(ValidateRuntimeConfig, UnbalancedIoPinningOnlyWarns) {
  const std::string warning =
      "io_thread_num % the count of round-robin range of\n"
      "                io_thread_pinning_policy is not zero";
  struct Case {
    PinRoundRobin range;
    bool warns;
  };
  // Relies on a default io_thread_num that 2 divides and 4 does not: 2 % 4 leaves 2 and warns, 2 %
  // 2 leaves 0.
  for (const Case c : {Case{{0, 4}, true}, Case{{0, 2}, false}, Case{{0, 1}, false}}) {
    testing::LogLines log(tracing::Level::Warn);
    RuntimeConfig config;
    config.use_dedicated_thread = true;
    config.io_thread_pinning_policy = c.range;
    EXPECT_EQ(validation(config), "");
    EXPECT_EQ(log.containing(warning).size(), c.warns ? 1U : 0U) << c.range.end;
  }
}

TEST(WarnDeprecatedEnvs, OnlyTheDeprecatedVariableWarns) {
  testing::LogLines log(tracing::Level::Warn);
  ::unsetenv("NPU_DEVNAME");
  ::setenv("HALCYTE_DEVICES", "npu0", 1);
  warn_deprecated_envs();
  EXPECT_TRUE(log.lines().empty());
  ::setenv("NPU_DEVNAME", "npu0", 1);
  warn_deprecated_envs();
  ::unsetenv("NPU_DEVNAME");
  ::unsetenv("HALCYTE_DEVICES");
  // Checked after both variables are unset, since a failed ASSERT returns at once and would leave
  // them set for later tests.
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_NE(log.lines()[0].find("NPU_DEVNAME will be deprecated. Use HALCYTE_DEVICES instead."), std::string::npos);
}

}  // namespace
}  // namespace halcyte
