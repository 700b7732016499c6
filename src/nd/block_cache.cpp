#include "nd/block_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace halcyte::nd::detail {

namespace {

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

void* map_anonymous(std::uint64_t len, std::uint64_t (*on_refusal)()) {
  void* raw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED && on_refusal != nullptr && on_refusal() != 0)
    raw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  return raw;
}

}  // namespace

// From a huge page on, maps one huge page more than needed and gives back
// the unaligned ends.
Block map_block(std::uint64_t len, std::uint64_t (*on_refusal)()) {
  if (len < HUGE_PAGE) return {static_cast<std::byte*>(map_anonymous(len, on_refusal)), len};
  auto* base = static_cast<std::byte*>(map_anonymous(len + HUGE_PAGE, on_refusal));
  const std::uint64_t head =
      round_up(reinterpret_cast<std::uintptr_t>(base), HUGE_PAGE) - reinterpret_cast<std::uintptr_t>(base);
  if (head != 0) ::munmap(base, head);
  if (HUGE_PAGE - head != 0) ::munmap(base + head + len, HUGE_PAGE - head);
  // Only advice: without huge pages the block is still valid and zeroed.
  ::madvise(base + head, len, MADV_HUGEPAGE);
  return {base + head, len};
}

void unmap(Block b) noexcept { ::munmap(b.data, b.len); }

Block BlockCache::take(std::uint64_t len) {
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

void BlockCache::give(Block b) noexcept {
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

std::uint64_t BlockCache::clear() noexcept {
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

Block BlockCache::pop_oldest() noexcept {
  const Block b = blocks_[0];
  std::copy(blocks_.begin() + 1, blocks_.begin() + count_, blocks_.begin());
  --count_;
  bytes_ -= b.len;
  return b;
}

}  // namespace halcyte::nd::detail
