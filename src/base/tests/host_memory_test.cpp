#include "base/host_memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The child's part of the test below: its environment names the address
// space it limits itself to before it fits its allocator.
constexpr const char* PROBE_LIMIT = "HALCYTE_ARENA_PROBE_LIMIT";
constexpr int PROBE_THREADS = 32;
constexpr std::uint64_t ARENA_BYTES = std::uint64_t{64} << 20;

// The arenas the allocator has made: its report lists each as a heap.
int allocator_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return -1;
  ::malloc_info(0, report);
  std::fclose(report);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  std::free(text);
  return heaps;
}

// Threads that each allocate while all of them are alive take as many
// arenas as the allocator allows them.
int arenas_taken_by_threads() {
  std::latch all_allocated(PROBE_THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < PROBE_THREADS; ++t)
    threads.emplace_back([&] {
      void* block = std::malloc(256);
      all_allocated.arrive_and_wait();
      std::free(block);
    });
  for (std::thread& thread : threads) thread.join();
  return allocator_arenas();
}

#endif

// Run in a child as a user would start the process (the library reads its
// arena settings from the environment when the process starts). Under an
// address-space limit the arenas that threads take reserve an eighth of it
// at most, even where the user's setting allowed more, and a setting of the
// user's that is lower is kept; without a limit, the user's setting holds.
TEST(HostMemory, TheAllocatorsArenasFitAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators take neither the limit nor the setting";
#else
  if (const char* limit = std::getenv(PROBE_LIMIT)) {
    const rlimit address_space{std::strtoull(limit, nullptr, 10), RLIM_INFINITY};
    if (address_space.rlim_cur != 0) {
      ASSERT_EQ(::setrlimit(RLIMIT_AS, &address_space), 0);
    }
    fit_allocator_to_address_space();
    std::printf("arenas %d\n", arenas_taken_by_threads());
    return;
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto arenas_in_child = [&](std::uint64_t limit, const char* user_setting) {
    std::string command =
        "env -u MALLOC_ARENA_MAX -u GLIBC_TUNABLES " + std::string(PROBE_LIMIT) + "=" + std::to_string(limit) + " ";
    if (user_setting != nullptr) command += "MALLOC_ARENA_MAX=" + std::string(user_setting) + " ";
    command += "'" + std::string(self) + "' --gtest_filter=HostMemory.TheAllocatorsArenasFitAnAddressSpaceLimit";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    int arenas = -1;
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) std::sscanf(line, "arenas %d", &arenas);
    return ::pclose(child) == 0 ? arenas : -1;
  };
  constexpr std::uint64_t LIMIT = 4000000000;
  struct Case {
    const char* label;
    std::uint64_t limit;  // 0: none
    const char* user_setting;
    int least, most;  // most 0: as many as fit the limit
  };
  const Case cases[] = {
      // The threads still spread over more than one arena.
      {"a limit alone", LIMIT, nullptr, 2, 0},
      {"a limit under a user's higher setting", LIMIT, "64", 2, 0},
      {"a limit under a user's lower setting", LIMIT, "1", 1, 1},
      {"a user's setting without a limit", 0, "3", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int arenas = arenas_in_child(c.limit, c.user_setting);
    EXPECT_GE(arenas, c.least);
    if (c.most != 0) {
      EXPECT_LE(arenas, c.most);
    }
    if (c.limit != 0) {
      EXPECT_LE(static_cast<std::uint64_t>(arenas) * ARENA_BYTES, c.limit / 8);
    }
  }
#endif
}

// The count the user set is read as the C library reads it, the lower of
// the two settings winning; a setting it ignores sets nothing.
TEST(HostMemory, TheArenasTheUserSetAreReadAsTheLibraryReadsThem) {
  struct Case {
    const char* arena_max;
    const char* tunables;
    std::optional<int> set;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"4", nullptr, 4},
      {"0x10", nullptr, 16},
      {"3junk", nullptr, 3},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"-2", nullptr, std::nullopt},
      {"99999999999999999999", nullptr, std::numeric_limits<int>::max()},
      {nullptr, "glibc.malloc.arena_max=2", 2},
      {nullptr, "glibc.malloc.check=3:glibc.malloc.arena_max=5:glibc.malloc.tcache_count=0", 5},
      {nullptr, "glibc.malloc.arena_test=1", std::nullopt},
      {"8", "glibc.malloc.arena_max=2", 2},
      {"1", "glibc.malloc.arena_max=6", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arena_max ? c.arena_max : "(unset)") + " / " + (c.tunables ? c.tunables : "(unset)"));
    EXPECT_EQ(arenas_the_user_set(c.arena_max, c.tunables), c.set);
  }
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
