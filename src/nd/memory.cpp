#include "nd/memory.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte::nd {

namespace {

// Blocks below MAP_THRESHOLD come from malloc, aligned inside a block padded
// by ALIGNMENT bytes: the heap recycles freed blocks of a size it has seen
// (up to its own mapping limit of 32 MiB), so their pages are mapped already.
// (aligned_alloc is avoided: its padded requests keep missing the heap's
// recycling threshold and get fresh mappings every time.) From the threshold
// on, blocks are mapped from the kernel, 2 MiB-aligned with huge pages
// requested: zeroed by the kernel, and one fault maps 2 MiB instead of 4 KiB,
// which matters where faults are dear (virtual machines).
constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
constexpr std::uint64_t MAP_THRESHOLD = std::uint64_t{32} << 20;

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// round_up(capacity, HUGE_PAGE) fresh bytes at a HUGE_PAGE boundary: maps one
// huge page more than needed and gives back the unaligned ends.
std::byte* map_huge(std::uint64_t capacity) {
  const std::uint64_t len = round_up(capacity, HUGE_PAGE);
  void* raw = ::mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::byte*>(raw);
  const std::uint64_t head = round_up(reinterpret_cast<std::uintptr_t>(base), HUGE_PAGE) -
                             reinterpret_cast<std::uintptr_t>(base);
  if (head != 0) ::munmap(base, head);
  if (HUGE_PAGE - head != 0) ::munmap(base + head + len, HUGE_PAGE - head);
  // Only advice: without huge pages the block is still valid and zeroed.
  ::madvise(base + head, len, MADV_HUGEPAGE);
  return base + head;
}

// Non-null and aligned, never dereferenced: the data of empty blocks.
std::byte* placeholder() { return reinterpret_cast<std::byte*>(Memory::ALIGNMENT); }

}  // namespace

std::shared_ptr<Memory> Memory::allocate(std::uint64_t capacity) { return allocate(capacity, true); }

std::shared_ptr<Memory> Memory::allocate_for_overwrite(std::uint64_t capacity) { return allocate(capacity, false); }

std::shared_ptr<Memory> Memory::allocate(std::uint64_t capacity, bool zero) {
  if (capacity > MAX_CAPACITY) [[unlikely]]
    panic(fmt::format("allocation of {} bytes exceeds the limit of {} bytes", capacity, MAX_CAPACITY));
  if (capacity == 0) return std::make_shared<Memory>(Token{}, placeholder(), 0, Kind::Placeholder, nullptr, nullptr);
  if (capacity >= MAP_THRESHOLD) {
    std::byte* p = map_huge(capacity);
    try {
      return std::make_shared<Memory>(Token{}, p, capacity, Kind::Mapped, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
      ::munmap(p, round_up(capacity, HUGE_PAGE));
      throw;
    }
  }
  void* block = std::malloc(capacity + ALIGNMENT);
  if (block == nullptr) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  std::byte* p = static_cast<std::byte*>(block) + (round_up(address, ALIGNMENT) - address);
  if (zero) std::memset(p, 0, capacity);
  try {
    return std::make_shared<Memory>(Token{}, p, capacity, Kind::Heap, block, nullptr);
  } catch (const std::bad_alloc&) {
    std::free(block);
    throw;
  }
}

std::shared_ptr<Memory> Memory::adopt(std::byte* data, std::uint64_t capacity, std::function<void()> release) {
  if (data == nullptr) {
    check(capacity == 0, "capacity == 0 for adopted null data");
    data = placeholder();
  }
  return std::make_shared<Memory>(Token{}, data, capacity, Kind::Adopted, nullptr, std::move(release));
}

Memory::~Memory() {
  switch (kind_) {
    case Kind::Placeholder:
      break;
    case Kind::Heap:
      std::free(block_);
      break;
    case Kind::Mapped:
      ::munmap(data_, round_up(capacity_, HUGE_PAGE));
      break;
    case Kind::Adopted:
      if (release_) release_();
      break;
  }
}

}  // namespace halcyte::nd
