#include "nd/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
// which matters where faults are dear (virtual machines). Released mapped
// blocks go to a small cache (BlockCache below) rather than straight back.
constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
constexpr std::uint64_t MAP_THRESHOLD = std::uint64_t{32} << 20;

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// A mapped block: `len` bytes (a multiple of HUGE_PAGE) at `data`.
struct Block {
  std::byte* data = nullptr;
  std::uint64_t len = 0;
};

// Released mapped blocks are kept for reuse: on virtual machines the first
// touch of freshly mapped pages costs about as much as the copy that fills
// them, so a routine returning a new 64 MiB array ran at under half of
// memcpy's speed, and at almost all of it into pages mapped before.
//
// Bounds: at most CACHE_BLOCKS blocks and CACHE_BYTES bytes are kept (a block
// above CACHE_BYTES is never kept); over either bound the oldest blocks are
// unmapped. Four blocks cover the usual pattern (an operator's output freed
// and allocated again by the next call, a few threads doing so at once)
// while the memory held idle stays within four 64 MiB arrays.
//
// Fit: a request takes the smallest cached block that holds it with at most a
// quarter of the block left unused (lengths rounded to HUGE_PAGE). So a reused
// block never wastes more than a quarter of itself, yet arrays that differ by
// a few rows (a pad and a crop of the same data) share blocks; a request no
// block fits maps fresh memory. A reused block is zeroed by memset unless the
// caller overwrites every byte, so no array ever sees another's data.
constexpr std::size_t CACHE_BLOCKS = 4;
constexpr std::uint64_t CACHE_BYTES = std::uint64_t{256} << 20;
static_assert(CACHE_BYTES % HUGE_PAGE == 0 && CACHE_BYTES >= MAP_THRESHOLD);

void unmap(Block b) noexcept { ::munmap(b.data, b.len); }

class BlockCache {
 public:
  // Takes out the best cached block for `len` bytes; {} when none fits.
  Block take(std::uint64_t len) {
    const std::lock_guard lock(mutex_);
    std::size_t best = count_;
    // Newest first, so that among equal lengths the most recently used wins.
    for (std::size_t i = count_; i-- > 0;) {
      const std::uint64_t have = blocks_[i].len;
      if (have >= len && have - len <= have / 4 && (best == count_ || have < blocks_[best].len)) best = i;
    }
    if (best == count_) return {};
    const Block b = blocks_[best];
    std::copy(blocks_.begin() + best + 1, blocks_.begin() + count_, blocks_.begin() + best);
    --count_;
    bytes_ -= b.len;
    return b;
  }

  // Keeps `b` as the newest block, unmapping the oldest ones over the bound
  // (or `b` itself when it is above CACHE_BYTES).
  void give(Block b) noexcept {
    if (b.len > CACHE_BYTES) {
      unmap(b);
      return;
    }
    std::array<Block, CACHE_BLOCKS> evicted;
    std::size_t n_evicted = 0;
    {
      const std::lock_guard lock(mutex_);
      // Ends with the cache empty at the latest, as b.len <= CACHE_BYTES.
      while (count_ == CACHE_BLOCKS || bytes_ + b.len > CACHE_BYTES) evicted[n_evicted++] = pop_oldest();
      blocks_[count_++] = b;
      bytes_ += b.len;
    }
    // Unmapping takes a while for large blocks: not under the lock.
    for (std::size_t i = 0; i < n_evicted; ++i) unmap(evicted[i]);
  }

  std::uint64_t clear() noexcept {
    std::array<Block, CACHE_BLOCKS> evicted;
    std::size_t n_evicted = 0;
    std::uint64_t bytes = 0;
    {
      const std::lock_guard lock(mutex_);
      bytes = bytes_;
      while (count_ != 0) evicted[n_evicted++] = pop_oldest();
    }
    for (std::size_t i = 0; i < n_evicted; ++i) unmap(evicted[i]);
    return bytes;
  }

 private:
  // Caller holds mutex_ and count_ != 0.
  Block pop_oldest() noexcept {
    const Block b = blocks_[0];
    std::copy(blocks_.begin() + 1, blocks_.begin() + count_, blocks_.begin());
    --count_;
    bytes_ -= b.len;
    return b;
  }

  std::mutex mutex_;
  std::array<Block, CACHE_BLOCKS> blocks_{};  // [0, count_) oldest first
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;  // sum of their lengths
};

// Never destroyed: arrays held by other static objects may be released
// during static destruction, after this would have gone.
BlockCache& block_cache() {
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

// `len` (a multiple of HUGE_PAGE) fresh bytes at a HUGE_PAGE boundary: maps
// one huge page more than needed and gives back the unaligned ends. When the
// system refuses, the cached blocks are given back and the map tried again.
std::byte* map_huge(std::uint64_t len) {
  void* raw = ::mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED && block_cache().clear() != 0)
    raw = ::mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
  if (capacity == 0)
    return std::make_shared<Memory>(Token{}, placeholder(), 0, Kind::Placeholder, nullptr, 0, nullptr);
  if (capacity >= MAP_THRESHOLD) {
    const std::uint64_t len = round_up(capacity, HUGE_PAGE);
    Block b = block_cache().take(len);
    if (b.data == nullptr)
      b = {map_huge(len), len};  // zeroed by the kernel
    else if (zero)
      std::memset(b.data, 0, capacity);  // bytes past the capacity are never seen
    try {
      return std::make_shared<Memory>(Token{}, b.data, capacity, Kind::Mapped, nullptr, b.len, nullptr);
    } catch (const std::bad_alloc&) {
      block_cache().give(b);
      throw;
    }
  }
  void* block = std::malloc(capacity + ALIGNMENT);
  if (block == nullptr) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  std::byte* p = static_cast<std::byte*>(block) + (round_up(address, ALIGNMENT) - address);
  if (zero) std::memset(p, 0, capacity);
  try {
    return std::make_shared<Memory>(Token{}, p, capacity, Kind::Heap, block, 0, nullptr);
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
  return std::make_shared<Memory>(Token{}, data, capacity, Kind::Adopted, nullptr, 0, std::move(release));
}

std::uint64_t Memory::release_cached_blocks() noexcept { return block_cache().clear(); }

Memory::~Memory() {
  switch (kind_) {
    case Kind::Placeholder:
      break;
    case Kind::Heap:
      std::free(block_);
      break;
    case Kind::Mapped:
      block_cache().give({data_, mapped_});
      break;
    case Kind::Adopted:
      if (release_) release_();
      break;
  }
}

}  // namespace halcyte::nd
