#include "nd/memory.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "nd/block_cache.hpp"

namespace halcyte::nd {

namespace {

using detail::Block;
using detail::BlockCache;

// In the sanitizer build every block comes from the heap and none is cached:
// AddressSanitizer then tracks each one and keeps freed blocks in quarantine,
// so a view that outlives its array is reported instead of silently reading
// whichever array reuses the block next.
#if defined(HALCYTE_SANITIZE)
constexpr bool MAP_LARGE_BLOCKS = false;
#else
constexpr bool MAP_LARGE_BLOCKS = true;
#endif

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// Never destroyed: arrays held by other static objects may be released
// during static destruction, after this would have gone.
BlockCache& block_cache() {
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

std::uint64_t clear_block_cache() { return block_cache().clear(); }

// Non-null and aligned, never dereferenced: the data of empty blocks.
std::byte* placeholder() { return reinterpret_cast<std::byte*>(Memory::ALIGNMENT); }

}  // namespace

std::shared_ptr<Memory> Memory::allocate(std::uint64_t capacity) { return allocate(capacity, true); }

std::shared_ptr<Memory> Memory::allocate_for_overwrite(std::uint64_t capacity) { return allocate(capacity, false); }

std::shared_ptr<Memory> Memory::allocate(std::uint64_t capacity, bool zero) {
  if (capacity > MAX_CAPACITY) [[unlikely]]
    panic(fmt::format("allocation of {} bytes exceeds the limit of {} bytes", capacity, MAX_CAPACITY));
  if (capacity == 0) return std::make_shared<Memory>(Token{}, placeholder(), 0, Kind::Placeholder, nullptr, 0, nullptr);
  if (MAP_LARGE_BLOCKS && capacity >= detail::MAP_THRESHOLD) {
    const std::uint64_t len = detail::mapped_length(capacity);
    Block b = block_cache().take(len);
    if (b.data == nullptr)
      b = detail::map_block(len, clear_block_cache);  // zeroed by the kernel
    else if (zero)
      std::memset(b.data, 0, capacity);  // bytes past the capacity are never seen
    try {
      return std::make_shared<Memory>(Token{}, b.data, capacity, Kind::Mapped, nullptr, b.len, nullptr);
    } catch (const std::bad_alloc&) {
      block_cache().give(b);
      throw;
    }
  }
  return from_heap(capacity, zero);
}

std::shared_ptr<Memory> Memory::from_heap(std::uint64_t capacity, bool zero) {
  if (capacity == 0) return allocate(0, zero);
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

bool Memory::held_alone(const std::shared_ptr<Memory>& memory) noexcept {
  if (memory.use_count() != 1) return false;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences. Copying the pointer increments the
  // same count with acquire-release order: the same ordering as below, in a
  // form it sees. The copy's release leaves the count at one.
  static_cast<void>(std::shared_ptr<Memory>(memory));
#else
  // Pairs with the release by the holder that let go last, so its reads of
  // the bytes happen before the caller's writes.
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

Memory::~Memory() {
  switch (kind_) {
    case Kind::Placeholder: break;
    case Kind::Heap: std::free(block_); break;
    case Kind::Mapped: block_cache().give({data_, mapped_}); break;
    case Kind::Adopted:
      if (release_) release_();
      break;
  }
}

namespace {

std::atomic<std::uint64_t> kept_scratch_bytes{0};

// The block a thread keeps between leases, counted in kept_scratch_bytes
// while it is kept; given back when the thread ends.
struct KeptScratch {
  std::shared_ptr<Memory> block;
  ~KeptScratch() { drop(); }
  std::shared_ptr<Memory> take() {
    kept_scratch_bytes.fetch_sub(block->capacity(), std::memory_order_relaxed);
    return std::move(block);
  }
  void drop() {
    if (block) take().reset();
  }
};
thread_local KeptScratch kept_scratch;

}  // namespace

std::uint64_t ScratchLease::kept_bytes() noexcept { return kept_scratch_bytes.load(std::memory_order_relaxed); }

ScratchLease::ScratchLease(std::uint64_t capacity) {
  // The kept block serves when it holds the request with at most a quarter
  // of itself unused, as the shared cache fits its blocks.
  const std::shared_ptr<Memory>& kept = kept_scratch.block;
  if (kept && kept->capacity() >= capacity && kept->capacity() - capacity <= kept->capacity() / 4) {
    memory_ = kept_scratch.take();
    return;
  }
  memory_ = capacity < HEAP_BYTES ? Memory::from_heap(capacity, false) : Memory::allocate_for_overwrite(capacity);
}

// Nothing is kept in the sanitizer build, for the reason blocks are not
// cached there.
ScratchLease::~ScratchLease() {
  const std::uint64_t bytes = memory_->capacity();
  if (!MAP_LARGE_BLOCKS || bytes == 0 || bytes > KEPT_BYTES) return;
  kept_scratch.drop();
  if (kept_scratch_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > KEPT_TOTAL_BYTES) {
    kept_scratch_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return;
  }
  kept_scratch.block = std::move(memory_);
}

}  // namespace halcyte::nd
