/*
 * Checks how a directive string such as "npu0=debug,warn" turns into yes or no for a level and a
 * target. Tests parse a string into an EnvFilter, query enabled, and look at the list of rejected
 * directives or at the resulting default and maximum levels. The process default level takes part
 * when a string has no bare level, so tests that depend on it set it first and the fixture puts it
 * back to Error.
 */
#include "tracing/env_filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halcyte::tracing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Restores the process default level.
class EnvFilterTest : public ::testing::Test {
 protected:
  void TearDown() override { set_default_level(Level::Error); }
};

TEST_F(EnvFilterTest, DirectivesDecideByTheMostSpecificTarget) {
  set_default_level(Level::Error);
  const struct {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"", Level::Error, "npu0", true},  // the process default
      {"", Level::Warn, "npu0", false},
      {"info", Level::Info, "npu0", true},
      {"info", Level::Debug, "npu0", false},
      {"DEBUG", Level::Debug, "any", true},
      {"warning", Level::Warn, "any", true},
      {"off", Level::Error, "npu0", false},
      {"npu0=debug", Level::Debug, "npu0", true},
      {"npu0=debug", Level::Debug, "npu1", false},  // the rest keep the default
      {"npu0=debug", Level::Error, "npu1", true},
      {"warn,npu0=off", Level::Error, "npu0", false},
      {"warn,npu0=off", Level::Warn, "npu1", true},
      {"a::b=trace", Level::Trace, "a::b", true},
      {"a::b=trace", Level::Trace, "a::b::c", true},
      {"a::b=trace", Level::Trace, "a::bc", false},  // module path, not text prefix
      {"a=warn,a::b=trace", Level::Trace, "a::b::c", true},
      {"a::b=trace,a=warn", Level::Debug, "a::b", true},  // order does not beat specificity
      {"a::b=trace,a=warn", Level::Info, "a::x", false},
      {"a=trace,a=warn", Level::Info, "a", false},                      // the later of equal targets
      {"halcyte_rt_core", Level::Trace, "halcyte_rt_core::dag", true},  // a bare target: every level
      {" npu0 = info , error ", Level::Info, "npu0", true},
      {"info", Level::Off, "npu0", false},
  };
  // The list of invalid directives must stay empty for these rows, so the empty string, mixed
  // case, surrounding blanks and a bare target count as valid input, not as skipped input.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.directives << "' " << level_name(c.level) << " " << c.target);
    std::vector<std::string> invalid;
    const EnvFilter filter = EnvFilter::parse(c.directives, &invalid);
    EXPECT_THAT(invalid, IsEmpty());
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled);
  }
}

TEST_F(EnvFilterTest, InvalidDirectivesAreListedAndSkipped) {
  std::vector<std::string> invalid;
  // The empty entry between the two commas is neither applied nor listed. The valid info and
  // npu1=trace still take effect around the rejected ones, so npu0 falls back to info because its
  // own directive was skipped.
  const EnvFilter filter = EnvFilter::parse("npu0=loud,=debug,a=b=c,info,x y,,npu1=trace", &invalid);
  EXPECT_THAT(invalid, ElementsAre("npu0=loud", "=debug", "a=b=c", "x y"));
  EXPECT_TRUE(filter.enabled(Level::Info, "npu0"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "npu0"));
  EXPECT_TRUE(filter.enabled(Level::Trace, "npu1"));
}

TEST_F(EnvFilterTest, WithoutABareLevelTheProcessDefaultAppliesAtEachTest) {
  const EnvFilter filter = EnvFilter::parse("npu0=trace");
  set_default_level(Level::Error);
  EXPECT_FALSE(filter.enabled(Level::Info, "other"));
  EXPECT_EQ(filter.default_level(), Level::Error);
  EXPECT_EQ(filter.max_level(), Level::Trace);
  // The filter is not parsed again. Info for "other" can flip from refused to accepted because the
  // process default is read at the time of the call.
  set_default_level(Level::Info);
  EXPECT_TRUE(filter.enabled(Level::Info, "other"));
  const EnvFilter fixed = EnvFilter::parse("warn");
  EXPECT_EQ(fixed.default_level(), Level::Warn);
  EXPECT_EQ(fixed.max_level(), Level::Warn);
}

}  // namespace
}  // namespace halcyte::tracing
