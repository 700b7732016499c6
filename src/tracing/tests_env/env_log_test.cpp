// Runs with HALCYTE_LOG="npu0=debug, loud=, warn".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracing/log.hpp"

namespace halcyte::tracing {
namespace {

using ::testing::ElementsAre;

TEST(LogEnvironment, DirectivesFromTheEnvironmentFilterTheConsole) {
  std::vector<std::string> lines;
  auto previous = set_sink([&](Level, std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(max_level(), Level::Warn);
  set_default_level(Level::Trace);  // a bare level in the variable wins over the default
  HALCYTE_DEBUG("npu0", "shown");
  HALCYTE_DEBUG("npu0::io", "shown below npu0");
  HALCYTE_INFO("npu1", "hidden");
  HALCYTE_WARN("npu1", "shown");
  set_sink(std::move(previous));
  EXPECT_THAT(lines, ElementsAre(" WARN [tracing] ignoring the invalid HALCYTE_LOG directive 'loud='",
                                 "DEBUG [npu0] shown", "DEBUG [npu0::io] shown below npu0", " WARN [npu1] shown"));
}

}  // namespace
}  // namespace halcyte::tracing
