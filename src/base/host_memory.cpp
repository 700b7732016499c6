#include "base/host_memory.hpp"

#include <unistd.h>

#include <limits>

#include "base/checked.hpp"

namespace halcyte {
namespace {

// The share of physical memory one run may hold, and the bound where the
// system does not tell its memory.
constexpr std::uint64_t HOST_MEMORY_SHARE = 8;
constexpr std::uint64_t UNKNOWN_MEMORY_BOUND = std::uint64_t{1} << 30;

}  // namespace

std::uint64_t host_memory_bound() {
  static const std::uint64_t bound = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UNKNOWN_MEMORY_BOUND;
    const auto bytes = checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
    return bytes.value_or(std::numeric_limits<std::uint64_t>::max()) / HOST_MEMORY_SHARE;
  }();
  return bound;
}

}  // namespace halcyte
