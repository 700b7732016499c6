/*
 * Pins down what a RuntimeConfig starts with, which settings check_runtime_settings refuses and
 * with what exact text, when it logs a warning, and how device strings are stored. Most tests go
 * through failure_of, which runs the check inside a single-threaded executor and turns a
 * RuntimeConfigError into its message. An empty message therefore means that the config was
 * accepted. Changing the wording of a failure means changing the expected texts here as well.
 */
#include "rt_common/runtime_config.hpp"

#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "async/task.hpp"
#include "device_api/tests/log_lines.hpp"

namespace halcyte {
namespace {

// Runs the check inside an executor, where the dedicated-thread rule holds.
void check_inside_executor(const RuntimeConfig& config) {
  Executor executor = Executor::single_thread({});
  // The config comes in as a by-value parameter, so the coroutine frame owns its copy and nothing
  // depends on a capture in the lambda object.
  executor.block_on([](RuntimeConfig c) -> Task<void> {
    check_runtime_settings(c);
    // Makes the lambda a coroutine; without a co_ keyword it would be an ordinary function that
    // returns no Task.
    co_return;
  }(config));
}

std::string failure_of(const RuntimeConfig& config) {
  try {
    // Only RuntimeConfigError is turned into text; an exception of another type leaves this
    // function and fails the test that called it.
    check_inside_executor(config);
  } catch (const RuntimeConfigError& error) {
    return error.what();
  }
  return "";
}

TEST(RuntimeConfig, Defaults) {
  RuntimeConfig config;
  EXPECT_EQ(config.commit_wait_timeout_ms, 10u);
  EXPECT_EQ(config.command_queue_capacity, 2048u);
  EXPECT_EQ(config.max_blocking_threads, 2u);
  EXPECT_EQ(config.event_loop_worker_threads, 2u);
  EXPECT_EQ(config.scheduler_queue_capacity, 16u);
  EXPECT_EQ(config.commit_batch_size, 24u);
  EXPECT_EQ(config.commit_queue_capacity, 2048u);
  EXPECT_EQ(config.io_thread_num, 2u);
  EXPECT_FALSE(config.use_dedicated_thread);
  EXPECT_FALSE(config.devices);
  EXPECT_TRUE(config.name.empty());
  EXPECT_EQ(failure_of(config), "");
  // Outside an executor only a dedicated driver thread will do.
  EXPECT_THROW(check_runtime_settings(config), RuntimeConfigError);
  // Only this flag differs from the throwing call before it, so the flag alone decides the
  // outcome.
  config.use_dedicated_thread = true;
  EXPECT_NO_THROW(check_runtime_settings(config));
}

TEST(RuntimeConfig, SettingsChecks) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(RuntimeConfig&);
    std::string failure;
  };
  // The three batch rows fix the accepted range at 1 to 24. The commit thread refuses round robin
  // even for 0..4, which does hold CPUs, while the I/O policy is refused only because 2..2 is
  // empty: the end is not part of the range.
  const Case cases[] = {
      {"batch 24", [](RuntimeConfig& c) { c.commit_batch_size = 24; }, ""},
      {"batch 25", [](RuntimeConfig& c) { c.commit_batch_size = 25; },
       "invalid runtime config: commit_batch_size must be less than or equal 24"},
      {"batch 0", [](RuntimeConfig& c) { c.commit_batch_size = 0; },
       "invalid runtime config: commit_batch_size must be greater than 0"},
      {"command queue 0", [](RuntimeConfig& c) { c.command_queue_capacity = 0; },
       "invalid runtime config: command_queue_capacity must be greater than 0"},
      {"scheduler queue 0", [](RuntimeConfig& c) { c.scheduler_queue_capacity = 0; },
       "invalid runtime config: scheduler_queue_capacity must be greater than 0"},
      {"commit queue 0", [](RuntimeConfig& c) { c.commit_queue_capacity = 0; },
       "invalid runtime config: commit_queue_capacity must be greater than 0"},
      {"workers 0", [](RuntimeConfig& c) { c.event_loop_worker_threads = 0; },
       "invalid runtime config: event_loop_worker_threads must be greater than 0"},
      {"commit fixed", [](RuntimeConfig& c) { c.commit_thread_cpu_pinning_policy = PinFixed{3}; }, ""},
      {"commit round robin",
       [](RuntimeConfig& c) {
         c.commit_thread_cpu_pinning_policy = PinRoundRobin{0, 4};
       },
       "invalid runtime config: CpuPinningPolicy of CommitEventHandler doesn't allow the RoundRobin policy"},
      {"empty io range",
       [](RuntimeConfig& c) {
         c.io_thread_pinning_policy = PinRoundRobin{2, 2};
       },
       "invalid runtime config: the round-robin range 2..2 of io_thread_pinning_policy holds no CPU"},
      {"no timeout", [](RuntimeConfig& c) { c.commit_wait_timeout_ms.reset(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from fresh defaults, so one row's change can't cause the next row's
    // failure.
    RuntimeConfig config;
    c.change(config);
    EXPECT_EQ(failure_of(config), c.failure);
  }
}

TEST(RuntimeConfig, RoundRobinWarningOnlyForUnevenThreads) {
  struct Case {
    std::uint64_t end;
    bool warns;
  };
  // With the default io_thread_num of 2, a range of four CPUs leaves 2 % 4 = 2 and warns; 2 % 2
  // and 2 % 1 are both 0 and stay silent.
  for (Case c : {Case{4, true}, Case{2, false}, Case{1, false}}) {
    SCOPED_TRACE(c.end);
    testing::LogLines log(tracing::Level::Warn);
    RuntimeConfig config;
    config.io_thread_pinning_policy = PinRoundRobin{0, c.end};
    EXPECT_EQ(failure_of(config), "");
    std::vector<std::string> lines = log.lines();
    // Must be an ASSERT: it ends the test on a wrong count, before lines[0] is read from a vector
    // that may be empty.
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_NE(lines[0].find("io_thread_num % the count of round-robin range of\n"
                              "                io_thread_pinning_policy is not zero"),
                std::string::npos);
    }
  }
}

TEST(RuntimeConfig, SetDevices) {
  RuntimeConfig config;
  config.set_devices("npu0pe0-1").set_io_thread_num(4);
  // Stops the test before the optional is dereferenced without a value.
  ASSERT_TRUE(config.devices);
  EXPECT_EQ(*config.devices, DeviceConfig::parse("npu0pe0-1"));
  EXPECT_EQ(config.io_thread_num, 4u);
  config.set_devices("tavrin(2)*1");
  EXPECT_EQ(*config.devices, DeviceConfig::parse("tavrin(2)*1"));
  try {
    config.set_devices("gpu0");
    // Reached only if the bad string was accepted; without it a missing exception would go
    // unnoticed.
    FAIL() << "expected an error";
  } catch (const RuntimeConfigError& error) {
    EXPECT_EQ(error.kind(), RuntimeConfigError::Kind::DeviceConfigParsingError);
    EXPECT_STREQ(error.what(), "invalid device configuration: gpu0");
  }
  EXPECT_EQ(*config.devices, DeviceConfig::parse("tavrin(2)*1"));  // unchanged by the failure
}

}  // namespace
}  // namespace halcyte
