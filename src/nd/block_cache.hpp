#pragma once
// Internal to nd: the mapped large blocks behind Memory and the cache of
// released ones. Separate from memory.cpp so that the cache's policy is
// tested on its own, also in the sanitizer build where Memory does not use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace halcyte::nd::detail {

// Blocks below MAP_THRESHOLD come from malloc, aligned inside a block padded
// by Memory::ALIGNMENT bytes. From the threshold on, blocks are mapped from
// the kernel (zeroed by it) and cached when released: the heap does not keep
// blocks of these sizes reliably (it maps them afresh or gives freed ones
// back to the system when the free space at its top passes a limit, and a
// thread's arena shrinks on its own), so a chain of stages that each return
// a few MiB faulted thousands of fresh pages per call. The threshold is the
// heap's own first one for mapping: a convolution of 64 channels at 56 x 56
// (200 KiB arrays) on four threads ran at half its rate with those blocks
// faulted in anew on every call. Lengths are whole
// pages; from HUGE_ROUNDING on they are whole huge pages, and blocks of a
// huge page or more start at a HUGE_PAGE boundary with huge pages requested,
// so that one fault maps 2 MiB instead of 4 KiB, which matters where faults
// are dear (virtual machines).
inline constexpr std::uint64_t PAGE = 4096;
inline constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
inline constexpr std::uint64_t MAP_THRESHOLD = std::uint64_t{128} << 10;
inline constexpr std::uint64_t HUGE_ROUNDING = std::uint64_t{32} << 20;

// The mapped length of a block of `capacity` bytes (at least MAP_THRESHOLD,
// at most Memory::MAX_CAPACITY).
constexpr std::uint64_t mapped_length(std::uint64_t capacity) {
  const std::uint64_t unit = capacity >= HUGE_ROUNDING ? HUGE_PAGE : PAGE;
  return (capacity + unit - 1) / unit * unit;
}

// A mapped block: `len` bytes (a multiple of PAGE) at `data`.
struct Block {
  std::byte* data = nullptr;
  std::uint64_t len = 0;
};

// `len` (a multiple of PAGE) fresh, zeroed bytes, at a HUGE_PAGE boundary
// when `len` is at least HUGE_PAGE. When the system refuses, `on_refusal`
// (which gives memory back, returning the bytes freed) runs and the map is
// tried once more if it freed any; throws std::bad_alloc after that.
Block map_block(std::uint64_t len, std::uint64_t (*on_refusal)() = nullptr);
void unmap(Block b) noexcept;

// Released mapped blocks are kept for reuse: on virtual machines the first
// touch of freshly mapped pages costs about as much as the copy that fills
// them, so a routine returning a new 64 MiB array ran at under half of
// memcpy's speed, and at almost all of it into pages mapped before.
//
// Bounds: at most CACHE_BLOCKS blocks and CACHE_BYTES bytes are kept (a block
// above CACHE_BYTES is never kept); over either bound the oldest blocks are
// unmapped. Thirty-two blocks cover a chain of stages whose outputs are all
// freed and allocated again by the next call, with a few threads doing so at
// once, while the memory held idle stays within four 64 MiB arrays.
//
// Fit: a request takes the smallest cached block that holds it with at most a
// quarter of the block left unused (lengths as mapped_length gives them). So
// a reused block never wastes more than a quarter of itself, yet arrays that
// differ by a few rows (a pad and a crop of the same data) share blocks; a
// request no block fits maps fresh memory. The blocks keep their old bytes:
// the caller zeroes what must be.
//
// Thread-safety: every member may be called from any thread.
class BlockCache {
 public:
  static constexpr std::size_t CACHE_BLOCKS = 32;
  static constexpr std::uint64_t CACHE_BYTES = std::uint64_t{256} << 20;
  static_assert(CACHE_BYTES % HUGE_PAGE == 0 && CACHE_BYTES >= HUGE_ROUNDING);

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() { clear(); }

  // Takes out the best cached block for `len` bytes; {} when none fits.
  Block take(std::uint64_t len);
  // Keeps `b` as the newest block, unmapping the oldest ones over the bound
  // (or `b` itself when it is above CACHE_BYTES).
  void give(Block b) noexcept;
  // Unmaps every block; returns their bytes in all.
  std::uint64_t clear() noexcept;

 private:
  // Caller holds mutex_ and count_ != 0.
  Block pop_oldest() noexcept;

  std::mutex mutex_;
  std::array<Block, CACHE_BLOCKS> blocks_{};  // [0, count_) oldest first
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;  // sum of their lengths
};

}  // namespace halcyte::nd::detail
