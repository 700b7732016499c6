#include "base/host_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/temp_dir.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

// Under an address-space limit, the allocator's arenas reserve an eighth of
// it at most, one at the least; without one, they are left as they are.
TEST(HostMemory, TheAllocatorsArenasFitAnAddressSpaceLimit) {
  EXPECT_EQ(allocator_arenas_for(std::nullopt), std::nullopt);
  EXPECT_EQ(allocator_arenas_for(4000000000), 7);
  EXPECT_EQ(allocator_arenas_for(32 * GIB), 64);
  EXPECT_EQ(allocator_arenas_for(GIB / 4), 1);
}

// The share follows the lowest of the limits the system tells.
TEST(HostMemory, TheShareIsAnEighthOfTheLowestLimit) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> physical, cgroup, address_space;
    std::uint64_t share;
  };
  const Case cases[] = {
      {"physical alone", 64 * GIB, std::nullopt, std::nullopt, 8 * GIB},
      {"a cgroup below it", 64 * GIB, 16 * GIB, std::nullopt, 2 * GIB},
      {"a cgroup above it", 64 * GIB, 128 * GIB, std::nullopt, 8 * GIB},
      {"an address space below both", 64 * GIB, 16 * GIB, 8 * GIB, GIB},
      {"only an address space", std::nullopt, std::nullopt, 24 * GIB, 3 * GIB},
      {"nothing told", std::nullopt, std::nullopt, std::nullopt, GIB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(host_memory_share(c.physical, c.cgroup, c.address_space), c.share);
  }
}

TEST(HostMemory, ACgroupLimitIsOneDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {"1073741824\n", GIB},
      {"9223372036854771712\n", 9223372036854771712u},
      {"18446744073709551615", 18446744073709551615u},
      {"max\n", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"12 34", std::nullopt},
      {"", std::nullopt},
      {"0x100", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cgroup_memory_limit(c.text), c.limit);
  }
}

// The process's cgroup and those above it bind it, in either version of the
// hierarchy; a folder the mount does not show, and a file that holds no
// number, tell nothing.
TEST(HostMemory, TheLowestLimitOfTheCgroupAndItsParentsBinds) {
  testing::TempDir root("cgroup");
  const auto write = [&](const std::filesystem::path& relative, std::string_view text) {
    std::filesystem::create_directories((root.path() / relative).parent_path());
    root.write(relative.string(), text);
  };
  write("a/b/memory.max", "max\n");
  write("a/memory.max", "4294967296\n");
  write("memory.max", "8589934592\n");
  write("memory/x/memory.limit_in_bytes", "2147483648\n");
  write("memory/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(cgroup_memory_limit("0::/a/b\n", root.path()), 4 * GIB);
  EXPECT_EQ(cgroup_memory_limit("0::/\n", root.path()), 8 * GIB);
  EXPECT_EQ(cgroup_memory_limit("4:cpu,memory:/x\n0::/\n", root.path()), 2 * GIB);
  EXPECT_EQ(cgroup_memory_limit("4:memory:/elsewhere/y\n", root.path()), 9223372036854771712u);
  EXPECT_EQ(cgroup_memory_limit("4:cpu:/x\n", root.path()), std::nullopt);
  EXPECT_EQ(cgroup_memory_limit("garbage without colons\n0::/../../..\n", root.path()), 8 * GIB);
  EXPECT_EQ(cgroup_memory_limit("", root.path()), std::nullopt);
}

}  // namespace
}  // namespace halcyte
