#pragma once
// How much host memory the process's runs may hold for their work at once,
// shared by every reader that sizes a buffer from outside data before it can
// check the data itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace halcyte {

// What the runs of the process may hold in host memory at once: an eighth of
// the machine's physical memory, or of the process's own limit where that is
// lower (its cgroup's memory limit, its address-space limit); 1 GiB where the
// system tells none of them. A run holds each of its host buffers about
// twice at most (a result and its copy, an output and the buffer that takes
// its place), and the slots of a model run side by side. Read once per
// process.
std::uint64_t host_memory_bound();

// Under an address-space limit, caps the allocator's per-thread arenas so
// that what they reserve (64 MiB each, used or not) keeps to an eighth of the
// limit: with one arena a thread, a few dozen threads took the whole limit
// and any allocation failed. The cap only ever lowers what the process has:
// a count the user set (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES) or the library's default that is lower stays. Nothing
// without a limit, or where the allocator is not the C library's. Once per
// process, before the process's threads allocate; any thread.
void fit_allocator_to_address_space();

// The arenas that fit `address_space_limit` (none without one).
std::optional<int> allocator_arenas_for(std::optional<std::uint64_t> address_space_limit);

// The lowest arena count the environment's values set (`arena_max`, the
// value of MALLOC_ARENA_MAX; `tunables`, of GLIBC_TUNABLES; either null when
// unset), read as the C library reads them; none where neither sets one.
std::optional<int> arenas_the_user_set(const char* arena_max, const char* tunables);

// The same from the amounts the system tells (none where it tells nothing).
std::uint64_t host_memory_share(std::optional<std::uint64_t> physical, std::optional<std::uint64_t> cgroup_limit,
                                std::optional<std::uint64_t> address_space_limit);

// A cgroup's memory limit from the text of its `memory.max` (version 2) or
// `memory.limit_in_bytes` (version 1): none for "max" and for anything but a
// decimal count of bytes that fits 64 bits.
std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text);

// The lowest memory limit of the process's cgroup and the cgroups above it,
// from `proc_cgroup` (the text of /proc/self/cgroup) and the hierarchy
// mounted at `cgroup_root` (/sys/fs/cgroup, a version-1 memory controller at
// its "memory" folder); none where no file tells one.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_cgroup,
                                                 const std::filesystem::path& cgroup_root);

}  // namespace halcyte
