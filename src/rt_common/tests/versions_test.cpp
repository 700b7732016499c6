/*
 * Checks version parsing, ordering and requirement matching, then the table of required versions
 * built on them. The matching cases come first because the table tests rely on the same rules.
 * Rows of the table are compared by address, so required_versions and required_versions_for have
 * to return references to lasting objects rather than fresh copies.
 */
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "rt_common/required_versions.hpp"
#include "rt_common/semver.hpp"

namespace halcyte {
namespace {

TEST(Semver, ParsesAndPrints) {
  Version v = Version::parse("0.11.0-dev.231127+build.5");
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 11u);
  EXPECT_EQ(v.patch, 0u);
  // Guards the indexing below. A numeric identifier is held as an integer and others as strings;
  // std::get throws if the variant holds the other type.
  ASSERT_EQ(v.pre.size(), 2u);
  EXPECT_EQ(std::get<std::string>(v.pre[0]), "dev");
  EXPECT_EQ(std::get<std::uint64_t>(v.pre[1]), 231127u);
  EXPECT_EQ(v.to_string(), "0.11.0-dev.231127+build.5");
}

TEST(Semver, RejectsMalformedVersions) {
  // Among the rejected forms are leading zeros, empty identifiers and surrounding space.
  // 18446744073709551616 is 2^64, one more than a 64-bit field can hold.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+", "a.b.c",
                           "1.2.3-a$", "18446744073709551616.0.0", " 1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Version::parse(text), SemverError);
  }
  // A requirement needs a comparison operator on each part, so a bare version fails, as do a
  // trailing comma and the tilde form.
  for (const char* text : {"1.2", ">=1.2.3,", "~1.2.3", "1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(VersionReq::parse(text), SemverError);
  }
}

TEST(Semver, Precedence) {
  // Ascending, from the versioning rules' own example chain.
  const char* chain[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1-0",          "1.0.1",      "1.2.0",        "2.0.0"};
  // Neighbours are compared in both directions. The pair beta.2 and beta.11 shows that numeric
  // identifiers compare as numbers, since as text "11" would sort before "2".
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(chain[i]);
    EXPECT_LT(Version::parse(chain[i]), Version::parse(chain[i + 1]));
    EXPECT_GT(Version::parse(chain[i + 1]), Version::parse(chain[i]));
  }
  // Build metadata takes no part in equality.
  EXPECT_EQ(Version::parse("1.0.0+a"), Version::parse("1.0.0+b"));
}

TEST(Semver, RequirementMatching) {
  struct Case {
    const char* req;
    const char* version;
    bool matches;
  };
  // A tagged version matches only if a comparator with the same three numbers carries a tag too.
  // Thus 0.10.5-dev fails >=0.10.0-dev, <0.11.0 although it lies between the bounds, while
  // 0.10.0-dev.1 passes. 0.11.0-alpha fails by plain order, as alpha sorts before dev.
  const Case cases[] = {
      {">=0.11.0-dev, <0.12.0", "0.11.0-dev", true},
      {">=0.11.0-dev, <0.12.0", "0.11.0-dev.231127", true},
      {">=0.11.0-dev, <0.12.0", "0.11.0", true},
      {">=0.11.0-dev, <0.12.0", "0.11.7", true},
      {">=0.11.0-dev, <0.12.0", "0.12.0-dev", false},  // no comparator names 0.12.0 with a tag
      {">=0.11.0-dev, <0.12.0", "0.11.0-alpha", false},
      {">=0.10.0-dev, <0.11.0", "0.10.5-dev", false},
      {">=0.10.0-dev, <0.11.0", "0.10.0-dev.1", true},
      {">=0.10.0-dev, <0.11.0", "0.10.9", true},
      {">=0.11.0, <0.13.0", "0.12.3", true},
      {">=0.11.0, <0.13.0", "0.13.0", false},
      {">=0.11.0, <0.13.0", "0.12.0-beta", false},
      {">=1.3.0, <1.8.0", "1.7.9", true},
      {">=1.3.0, <1.8.0", "1.8.0", false},
      {">=1.5.0, <1.10.0", "1.9.0", true},
      {">=1.5.0, <1.10.0", "1.10.0", false},
      {"=1.2.3", "1.2.3+meta", true},
      {">1.2.3,<=1.2.5", "1.2.5", true},
      {">1.2.3,<=1.2.5", "1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.req) + " ~ " + c.version);
    EXPECT_EQ(VersionReq::parse(c.req).matches(Version::parse(c.version)), c.matches);
  }
}

TEST(RequiredVersions, RowForThisRuntime) {
  const RequiredVersions& row = required_versions();
  EXPECT_EQ(&row, &required_versions());
  EXPECT_TRUE(row.toolchain.matches(Version::parse("0.11.0-dev")));
  EXPECT_FALSE(row.toolchain.matches(Version::parse("0.10.9")));
  EXPECT_TRUE(row.hal.matches(Version::parse("0.12.3")));
  EXPECT_TRUE(row.firmware.matches(Version::parse("1.7.9")));
  EXPECT_FALSE(row.driver.matches(Version::parse("1.10.0")));
}

TEST(RequiredVersions, RowByRuntimeVersion) {
  const RequiredVersions& row2 = required_versions();
  const RequiredVersions& row1 = required_versions_for(Version::parse("0.10.9"));
  EXPECT_NE(&row1, &row2);
  EXPECT_EQ(&required_versions_for(Version::parse("0.11.0")), &row2);
  EXPECT_EQ(&required_versions_for(Version::parse("0.10.0-dev.1")), &row1);
  // A tagged build between releases finds no row and panics, even though 0.10.9 has one.
  EXPECT_PANIC(required_versions_for(Version::parse("0.10.5-dev")), "No required versions found");
  EXPECT_PANIC(required_versions_for(Version::parse("0.12.0")), "No required versions found");
}

TEST(RequiredVersions, BadTextNamesTheField) {
  // The third argument is the driver's; the panic has to name that field and quote the bad text.
  EXPECT_PANIC(parse_required_versions(">=1.0.0", ">=1.0.0", "bogus", ">=1.0.0", ">=1.0.0"),
               "invalid DRIVER version: expected a comparison operator in 'bogus'");
}

}  // namespace
}  // namespace halcyte
