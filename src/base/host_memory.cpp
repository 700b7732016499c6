#include "base/host_memory.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/checked.hpp"

namespace halcyte {
namespace {

// The share of the process's memory its runs may hold, and the bound where
// the system does not tell its memory.
constexpr std::uint64_t HOST_MEMORY_SHARE = 8;
constexpr std::uint64_t UNKNOWN_MEMORY_BOUND = std::uint64_t{1} << 30;
// A limit file holds one number: more than this is not one.
constexpr std::size_t LIMIT_TEXT_MOST = 64;
// Folders looked through above the process's cgroup, at the most.
constexpr std::size_t CGROUP_DEPTH_MOST = 64;
// Of /proc/self/cgroup: a line per hierarchy.
constexpr std::size_t PROC_CGROUP_MOST = 16384;

std::optional<std::uint64_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size))
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

// What the C library's allocator reserves for each arena beside its main
// one on a 64-bit system.
constexpr std::uint64_t ARENA_RESERVATION = std::uint64_t{64} << 20;

std::optional<std::uint64_t> address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// At most `most` bytes from the start of a file; none when it cannot be read.
std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(most, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// One number, or none: a longer text is not one.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file_start(path, LIMIT_TEXT_MOST + 1);
  if (text && text->size() > LIMIT_TEXT_MOST) return std::nullopt;
  return text;
}

// "0::/a/b" (version 2) or "4:memory:/a/b" (version 1, the controller
// among others of its line): the hierarchy, the cgroup's folder in it and
// the name of its limit file.
struct CgroupPlace {
  std::filesystem::path hierarchy;
  std::filesystem::path folder;
  const char* file = nullptr;
};

bool names_memory(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = std::min(controllers.find(','), controllers.size());
    if (controllers.substr(0, comma) == "memory") return true;
    controllers.remove_prefix(std::min(comma + 1, controllers.size()));
  }
  return false;
}

std::vector<CgroupPlace> cgroup_places(std::string_view proc_cgroup, const std::filesystem::path& root) {
  std::vector<CgroupPlace> places;
  while (!proc_cgroup.empty()) {
    const std::size_t end = std::min(proc_cgroup.find('\n'), proc_cgroup.size());
    const std::string_view line = proc_cgroup.substr(0, end);
    proc_cgroup.remove_prefix(std::min(end + 1, proc_cgroup.size()));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    while (path.starts_with('/')) path.remove_prefix(1);
    std::filesystem::path folder = std::filesystem::path(path).lexically_normal().relative_path();
    // Never a folder above the hierarchy.
    if (std::any_of(folder.begin(), folder.end(), [](const std::filesystem::path& part) { return part == ".."; }))
      folder.clear();
    if (controllers.empty() && line.substr(0, first) == "0")
      places.push_back({root, folder, "memory.max"});
    else if (names_memory(controllers))
      places.push_back({root / "memory", folder, "memory.limit_in_bytes"});
  }
  return places;
}

}  // namespace

std::optional<int> allocator_arenas_for(std::optional<std::uint64_t> address_space_limit) {
  if (!address_space_limit) return std::nullopt;
  const std::uint64_t arenas = *address_space_limit / HOST_MEMORY_SHARE / ARENA_RESERVATION;
  return static_cast<int>(std::clamp<std::uint64_t>(arenas, 1, 1024));
}

namespace {

// A count as the C library reads it (strtoul's forms: decimal, 0x hex, 0
// octal), what follows its digits ignored, so that no count the library may
// have taken is passed. 0 and a text without digits leave its default.
std::optional<int> parse_arena_count(std::string_view text) {
  const std::string copy(text);
  if (copy.empty() || copy.front() < '0' || copy.front() > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  if (end == copy.c_str() || value == 0) return std::nullopt;
  if (errno == ERANGE) return std::numeric_limits<int>::max();
  return static_cast<int>(std::min<unsigned long long>(value, std::numeric_limits<int>::max()));
}

// The arenas the C library allows where nobody set a count: eight for each
// processor, counted as it counts them (the online ones, or those the
// process may run on): the fewer of the two, so that a cap never passes it.
int default_arena_count() {
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const long own = CPU_COUNT(&allowed);
    if (own > 0 && (processors <= 0 || own < processors)) processors = own;
  }
  return static_cast<int>(std::clamp<long>(processors, 1, 1 << 20) * 8);
}

}  // namespace

std::optional<int> arenas_the_user_set(const char* arena_max, const char* tunables) {
  std::optional<int> least;
  const auto take = [&](std::optional<int> count) {
    if (count && (!least || *count < *least)) least = count;
  };
  if (arena_max != nullptr) take(parse_arena_count(arena_max));
  std::string_view list = tunables != nullptr ? std::string_view(tunables) : std::string_view();
  constexpr std::string_view NAME = "glibc.malloc.arena_max=";
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(':'), list.size());
    const std::string_view entry = list.substr(0, end);
    if (entry.starts_with(NAME)) take(parse_arena_count(entry.substr(NAME.size())));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return least;
}

void fit_allocator_to_address_space() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    const std::optional<int> arenas = allocator_arenas_for(address_space_limit());
    if (!arenas) return;
    // Only ever lowered: a count the user set, or the library's own, that
    // is lower already stays.
    const int now = arenas_the_user_set(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))
                        .value_or(default_arena_count());
    if (*arenas < now) ::mallopt(M_ARENA_MAX, *arenas);
#endif
  });
}

std::uint64_t host_memory_share(std::optional<std::uint64_t> physical, std::optional<std::uint64_t> cgroup_limit,
                                std::optional<std::uint64_t> address_space_limit) {
  std::optional<std::uint64_t> least = physical;
  for (const std::optional<std::uint64_t>& limit : {cgroup_limit, address_space_limit})
    if (limit && (!least || *limit < *least)) least = limit;
  return least ? *least / HOST_MEMORY_SHARE : UNKNOWN_MEMORY_BOUND;
}

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::optional<std::uint64_t> tens = checked_mul(value, std::uint64_t{10});
    const std::optional<std::uint64_t> next =
        tens ? checked_add(*tens, static_cast<std::uint64_t>(c - '0')) : std::nullopt;
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_cgroup,
                                                 const std::filesystem::path& cgroup_root) {
  std::optional<std::uint64_t> least;
  for (const CgroupPlace& place : cgroup_places(proc_cgroup, cgroup_root)) {
    // The limits of the cgroups above bind it too, up to the hierarchy's own.
    std::filesystem::path folder = place.folder;
    for (std::size_t depth = 0; depth < CGROUP_DEPTH_MOST; ++depth) {
      if (const std::optional<std::string> text = read_small_file(place.hierarchy / folder / place.file))
        if (const std::optional<std::uint64_t> limit = parse_cgroup_memory_limit(*text))
          if (!least || *limit < *least) least = limit;
      if (folder.empty()) break;
      folder = folder.parent_path();
    }
  }
  return least;
}

std::uint64_t host_memory_bound() {
  static const std::uint64_t bound = [] {
    std::optional<std::uint64_t> cgroup;
    if (const std::optional<std::string> self = read_file_start("/proc/self/cgroup", PROC_CGROUP_MOST))
      cgroup = cgroup_memory_limit(*self, "/sys/fs/cgroup");
    return host_memory_share(physical_memory(), cgroup, address_space_limit());
  }();
  return bound;
}

}  // namespace halcyte
