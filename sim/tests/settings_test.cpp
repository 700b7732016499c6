/*
 * Checks how a comma-separated settings text becomes a Settings value, and what a device built
 * from one does when nothing is committed. Valid items are read back through the parsed fields and
 * through fault lookups by function and call number; bad items must be refused with an exact
 * message. The tests share no state and do not depend on their order.
 */
#include "sim/hal/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing.hpp"
#include "sim/hal/sim_device.hpp"
#include "sim/hal/sim_hal.h"

namespace halcyte::sim {
namespace {

TEST(SimSettings, ItemsOfTheVariable) {
  const Settings s = parse_settings(
      "config=ostraval,delay_us=250,fail=npu_write_to_dram:3:2,fail=npu_wait_for_commit_all:13:1:3,"
      "type=tavrin,version=0.12.0");
  EXPECT_EQ(s.config, "ostraval");
  EXPECT_EQ(s.delay_us, 250u);
  EXPECT_EQ(s.hal_type, "tavrin");
  EXPECT_EQ(s.version, "0.12.0");
  // A fault item reads <function>:<status>:<first>:<count>. 3:2 gives status 3 from call 2 on with
  // no end, so call 1000 still fails; 13:1:3 covers calls 1 to 3, so call 4 is back to 0.
  const struct {
    const char* function;
    std::uint64_t call;
    std::int32_t status;
  } calls[] = {
      {"npu_write_to_dram", 1, 0},        {"npu_write_to_dram", 2, 3},        {"npu_write_to_dram", 1000, 3},
      {"npu_wait_for_commit_all", 1, 13}, {"npu_wait_for_commit_all", 3, 13}, {"npu_wait_for_commit_all", 4, 0},
      {"npu_read_from_dram", 1, 0},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.call));
    EXPECT_EQ(s.fault(c.function, c.call), c.status);
  }
  const Settings defaults = parse_settings("");
  EXPECT_EQ(defaults.config, "tavrin");
  EXPECT_EQ(defaults.delay_us, 0u);
  EXPECT_TRUE(defaults.faults.empty());
  EXPECT_TRUE(defaults.full_waits);
  EXPECT_FALSE(parse_settings("full_waits=0").full_waits);
}

// A poller without commits to take sleeps through its whole limit, not in
// slices that would wake it for nothing.
TEST(SimSettings, AWaitWithoutCommitsLastsItsTimeLimit) {
  SimDevice device(parse_settings(""));
  halcyte_hal_commit_info commits[4];
  // Starts non-zero so that the final check shows the wait itself stored 0.
  std::uint32_t count = 7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.wait_for_commits(commits, 4, 30, &count), HALCYTE_SIM_TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(count, 0u);
}

TEST(SimSettings, ItemsThatDoNotParse) {
  // In the last case the trailing comma leaves an empty item, which is an error, although a wholly
  // empty text yields the defaults.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"delay_us", "'delay_us' is not <key>=<value>"},
      {"colour=red", "'colour=red': unknown key 'colour'"},
      {"delay_us=-1", "delay_us=-1: '-1' is not a number"},
      {"fail=npu_write_to_dram", "fail=npu_write_to_dram: expected <function>:<status>[:<first>[:<count>]]"},
      {"fail=destroy_npu:1", "fail=destroy_npu:1: no fault can be injected into 'destroy_npu'"},
      {"fail=version:1", "fail=version:1: no fault can be injected into 'version'"},
      {"fail=npu_read_from_dram:0", "fail=npu_read_from_dram:0: a fault needs a non-zero status"},
      {"fail=npu_read_from_dram:1:0", "fail=npu_read_from_dram:1:0: calls are counted from 1"},
      {"fail=npu_read_from_dram:1:1:1:1",
       "fail=npu_read_from_dram:1:1:1:1: expected <function>:<status>[:<first>[:<count>]]"},
      {"config=tavrin,", "'' is not <key>=<value>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_ERROR_CHAIN(parse_settings(c.text), c.error);
  }
}

}  // namespace
}  // namespace halcyte::sim
