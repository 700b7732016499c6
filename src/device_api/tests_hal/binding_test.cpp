// The binding with the stand-in HAL on the loader's search path.

#include "device_api/hal.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests_hal/sim_env.hpp"

namespace halcyte {
namespace {

// The build passes this folder in as a macro; the loading tests below derive their library paths
// from it.
const std::string SIM_HAL_DIR = HALCYTE_SIM_HAL_DIR;

TEST(HalBinding, ResolvesTheWholeTableInOrder) {
  const auto entries = hal_function_table().entries();
  ASSERT_EQ(entries.size(), 33u);
  EXPECT_EQ(entries.front().name, "get_hal_type");
  // An entry from the middle pins the order further than the two ends alone would.
  EXPECT_EQ(entries[8].name, "npu_wait_for_commit_all");
  EXPECT_EQ(entries.back().name, "npu_exit_idle");
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_NE(entry.address, nullptr);
    EXPECT_TRUE(entry.error.empty());
  }
  // Every caller gets the same instance.
  EXPECT_EQ(&hal_function_table(), &hal_function_table());
}

TEST(HalBinding, IdentityOfTheStandIn) {
  EXPECT_EQ(hal_type(), HalType::Sim);
  EXPECT_EQ(hal_type_text(hal_type()), "sim");
  EXPECT_TRUE(is_simulated_hal());
  EXPECT_EQ(hal_version(), HALCYTE_SIM_HAL_VERSION);
  EXPECT_EQ(hal_git_short_hash(), HALCYTE_SIM_HAL_GIT_SHORT_HASH);
  EXPECT_EQ(hal_build_timestamp(), HALCYTE_SIM_HAL_BUILD_TIMESTAMP);
}

// The reported type changes several times within one process, so a type remembered from the first
// call would fail the later cases.
TEST(HalBinding, IdentityIsAskedAnewOnEveryCall) {
  const struct {
    const char* type;
    HalType expected;
    bool simulated;
  } cases[] = {
      {"tavrin", HalType::Tavrin, false},
      {"xrt", HalType::Xrt, false},
      {"qdx", HalType::Qdx, true},
      {"sim", HalType::Sim, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The setting has to stay in scope until the last expectation of this round, because the calls
    // below depend on it.
    testing::SimSettings settings((std::string("type=") + c.type).c_str());
    EXPECT_EQ(hal_type(), c.expected);
    EXPECT_EQ(hal_type_text(c.expected), c.type);
    EXPECT_EQ(is_simulated_hal(), c.simulated);
  }
  {
    // Names are matched case-sensitively: the lower-case spelling is accepted above.
    testing::SimSettings settings("type=TAVRIN");
    EXPECT_PANIC(hal_type(), "Unknown hal type: TAVRIN");
  }
  {
    testing::SimSettings settings("type=si\xffm");
    EXPECT_PANIC(hal_type(), "invalid UTF-8 encoding");
  }
  // A bad byte in the version is replaced by U+FFFD, the three bytes EF BF BD in UTF-8, whereas in
  // the type it panics.
  testing::SimSettings settings("version=0.12.\xff");
  EXPECT_EQ(hal_version(), "0.12.\xEF\xBF\xBD");
}

TEST(HalLoading, FallbackIsLoadedAfterAWarning) {
  testing::LogLines log(tracing::Level::Warn);
  const std::string absent = SIM_HAL_DIR + "/absent/libhalcyte_hal.so";
  const std::string fallback = SIM_HAL_DIR + "/fallback/libnpu.so";
  const HalFunctionTable table = load_hal_library(absent, fallback);
  for (const auto& entry : table.entries()) EXPECT_NE(entry.address, nullptr) << entry.name;
  const auto lines = log.lines();
  // A successful fallback leaves just the one warning, with nothing further at this level.
  ASSERT_EQ(lines.size(), 1u);
  // The path appears twice: once from the message itself and once at the start of the loader's own
  // error text.
  EXPECT_TRUE(lines[0].starts_with(" WARN [hal] Failed to load " + absent + " (" + absent + ": "));
  EXPECT_TRUE(lines[0].ends_with("), and will attempt to load " + fallback + " as a fallback"));
}

TEST(HalLoading, NeitherLibraryGivesTheLoadersText) {
  testing::LogLines log(tracing::Level::Warn);
  const std::string fallback = SIM_HAL_DIR + "/absent/libnpu.so";
  // Without this flag the test would pass when nothing is thrown, as the expectations sit inside
  // the handler.
  bool thrown = false;
  try {
    load_hal_library(SIM_HAL_DIR + "/absent/libhalcyte_hal.so", fallback);
  } catch (const HalError& error) {
    thrown = true;
    EXPECT_EQ(error.kind(), HalError::Kind::FailedToLoadLibrary);
    // The error that reaches the caller is about the fallback, the last library tried; the first
    // failure shows only in the log.
    EXPECT_TRUE(error.text().starts_with(fallback + ": ")) << error.text();
    const auto lines = log.lines();
    // The first line is the warning about the first library, the second the final error.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ERROR [hal] Failed to open a library: " + error.text());
  }
  EXPECT_TRUE(thrown);
}

// Loading succeeds although one symbol is absent: its entry keeps a null address and an error
// text, while the others resolve as usual.
TEST(HalLoading, MissingSymbolFailsOnlyWhenCalled) {
  const HalFunctionTable table = load_hal_library(SIM_HAL_DIR + "/without_dram_alloc/libhalcyte_hal.so");
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(entry.name);
    // Comparing two booleans checks both directions at once: the named entry must lack an address,
    // and no other entry may.
    EXPECT_EQ(entry.address == nullptr, entry.name == "npu_dram_alloc");
    EXPECT_EQ(entry.error.empty(), entry.name != "npu_dram_alloc");
  }
  // The panic comes from asking the table for the function, before there is a pointer to call.
  EXPECT_PANIC(table.npu_dram_alloc(), "Expected function, got error.");
  EXPECT_NE(table.npu_read_pc(), nullptr);
  EXPECT_NE(table.npu_dram_free(), nullptr);
}

}  // namespace
}  // namespace halcyte
