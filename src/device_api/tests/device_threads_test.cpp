#include "device_api/device_threads.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

using Cpus = std::vector<std::optional<std::size_t>>;

TEST(DeviceThreads, IoThreadCpus) {
  const struct {
    const char* label;
    ThreadPinning pinning;
    std::uint64_t count;
    Cpus cpus;
  } cases[] = {
      {"no pinning", ThreadPinning::none(), 2, {std::nullopt, std::nullopt}},
      {"one CPU for all", ThreadPinning::cpu(3), 3, {3, 3, 3}},
      {"round robin starts again", ThreadPinning::round_robin(4, 6), 3, {4, 5, 4}},
      {"round robin of one", ThreadPinning::round_robin(7, 8), 2, {7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(io_thread_cpus(c.pinning, c.count), c.cpus);
  }
  EXPECT_PANIC(io_thread_cpus(ThreadPinning::round_robin(6, 6), 1), "invalid Runtime Config");
}

TEST(DeviceThreads, CommitThreadCpu) {
  EXPECT_EQ(commit_thread_cpu(ThreadPinning::none()), std::nullopt);
  EXPECT_EQ(commit_thread_cpu(ThreadPinning::cpu(2)), 2u);
  EXPECT_PANIC(commit_thread_cpu(ThreadPinning::round_robin(0, 2)),
               "CpuPinningPolicy of CommitEventHandler doesn't allow the round-robin policy");
}

TEST(DeviceThreads, AFatalErrorGoesToTheConfiguredHandler) {
  DeviceThreadConfig config;
  std::vector<std::string> reports;
  config.on_fatal_error = [&](const std::string& report) { reports.push_back(report); };
  device_fatal_error(config, "wait for commit has interrupted");
  EXPECT_EQ(reports, std::vector<std::string>{"wait for commit has interrupted"});
}

}  // namespace
}  // namespace halcyte
