#pragma once
// Shared element storage: one block of bytes, held through
// std::shared_ptr<Memory> by every array (and tensor buffer) that uses it, so
// handing storage from one to the other never copies.
//
// Sharing rule (copy on write). Every holder of a Memory (an nd::Array, a
// tensor buffer) follows it, so that no holder sees its elements change
// through another:
// 1. A copy of a holder shares the Memory (copies the shared_ptr), unless
//    the Memory is exclusive (rule 3): then the copy gets bytes of its own.
// 2. A holder writes only to a Memory it holds alone. Before a write it
//    checks `held_alone(ptr)`; when that is false it "detaches": it copies
//    the bytes it uses into a fresh Memory, switches to that one, and drops
//    its share of the old one.
// 3. A holder that hands out a way to write later without asking it again (a
//    mutable view, a raw element pointer) first detaches, then calls
//    `make_exclusive()`. An exclusive Memory is never shared again (rule 1),
//    so writes through what was handed out reach this holder alone. The mark
//    lasts for the life of the Memory and follows it when a holder passes it
//    on by moving.
// 4. Handing a Memory to a new holder (Array::from_storage, a buffer
//    constructor) makes it one more sharer: the receiver follows rules 1-3.
//    A caller that keeps its own shared_ptr and writes through it breaks the
//    rule; pass the Memory by moving when it is exclusive.
// `data()` on a const Memory is read-only; `data_mut()` is for a holder that
// may write under rule 2 (or a creator filling a block nobody else sees yet).
//
// Ownership: the block lives until the last shared_ptr goes; then a block from
// `allocate` is freed (a large one may be kept in a small process-wide cache
// for the next allocation of about its size, see block_cache.hpp; not in the
// sanitizer build) and an adopted block is handed to its release routine,
// never cached.
// Thread-safety: the reference count is atomic and every function here may be
// called from any thread; the bytes themselves are not synchronised (holders
// detach before writing, so a shared block is only read).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace halcyte::nd {

class Memory {
  struct Token {};
  enum class Kind : std::uint8_t { Placeholder, Heap, Mapped, Adopted };

 public:
  // Alignment of every block from `allocate`.
  static constexpr std::size_t ALIGNMENT = 4096;
  // The largest capacity `allocate` accepts: 2^63 - 4096 bytes.
  static constexpr std::uint64_t MAX_CAPACITY = (std::uint64_t{1} << 63) - ALIGNMENT;

  // A fresh block of `capacity` bytes, ALIGNMENT-aligned and zero-filled.
  // Capacity 0 allocates nothing: data() is then a non-null, aligned
  // placeholder that must not be dereferenced. Panics above MAX_CAPACITY;
  // throws std::bad_alloc when the system has no memory.
  static std::shared_ptr<Memory> allocate(std::uint64_t capacity);

  // As `allocate`, but the bytes are left as they are (the block may be
  // recycled memory): for a caller that writes every byte before any other
  // code can see the block.
  static std::shared_ptr<Memory> allocate_for_overwrite(std::uint64_t capacity);

  // Adopts `capacity` bytes at `data` that the caller owns (any alignment;
  // null only with capacity 0). `release` runs exactly once, when the last
  // holder goes; it must not throw. Whatever the routine captures (the
  // original owner of the bytes, for example) lives as long as the Memory.
  static std::shared_ptr<Memory> adopt(std::byte* data, std::uint64_t capacity, std::function<void()> release);

  // Gives every cached block back to the system and returns their mapped
  // bytes in all (0 when the cache was empty, and always in the sanitizer
  // build). For tests and for callers about to need memory elsewhere; blocks
  // in use are not affected.
  static std::uint64_t release_cached_blocks() noexcept;

  // Whether `memory` is non-null and has no other holder, so that its holder
  // may write (sharing rule 2). Orders the other holders' earlier reads
  // before the caller's writes.
  static bool held_alone(const std::shared_ptr<Memory>& memory) noexcept;

  // Whether the Memory may no longer be shared (sharing rule 3).
  bool is_exclusive() const noexcept { return exclusive_.load(std::memory_order_relaxed); }
  // Marks the Memory exclusive for the rest of its life. Only its sole holder
  // calls this (after held_alone() was true).
  void make_exclusive() noexcept { exclusive_.store(true, std::memory_order_relaxed); }

  // `block` is what the heap returned for a heap block; `mapped` the mapped
  // length of a mapped block (at least `capacity`).
  Memory(Token, std::byte* data, std::uint64_t capacity, Kind kind, void* block, std::uint64_t mapped,
         std::function<void()> release) noexcept
      : data_(data), capacity_(capacity), kind_(kind), block_(block), mapped_(mapped), release_(std::move(release)) {}
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory();

  const std::byte* data() const noexcept { return data_; }
  // Writable bytes, under sharing rule 2.
  std::byte* data_mut() noexcept { return data_; }
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  std::byte* data_;
  std::uint64_t capacity_;
  Kind kind_;             // how the block is given back
  void* block_;           // what the heap returned, for a heap block
  std::uint64_t mapped_;  // the mapped length, for a mapped block
  std::atomic<bool> exclusive_{false};

  static std::shared_ptr<Memory> allocate(std::uint64_t capacity, bool zero);
  // A block from the heap whatever its size.
  static std::shared_ptr<Memory> from_heap(std::uint64_t capacity, bool zero);
  std::function<void()> release_;
  friend class ScratchLease;
};

// Scratch bytes for the length of one call, kept by the calling thread for
// its next lease of about the same size instead of going back to the shared
// cache. A buffer packed afresh on every call then lands on the same bytes
// each time, so the pool's threads write the lines they wrote last call, and
// the call's result keeps the block it had: through the shared cache the two
// traded blocks of equal size on every call. A lease taken while another is
// out on the thread (a nested call) gets bytes of its own. Leases below
// 256 KiB come from the heap: the thread keeps its block anyway, and the
// depthwise kernel's bands of 180 KiB ran a fifth slower in mapped blocks.
// The bytes are left as they are: the caller writes before it reads.
class ScratchLease {
 public:
  // A thread keeps at most one block, of at most this size, and the threads
  // keep at most KEPT_TOTAL_BYTES in all: with many threads a bound per
  // thread alone would let idle memory grow with their number.
  static constexpr std::uint64_t KEPT_BYTES = std::uint64_t{16} << 20;
  static constexpr std::uint64_t KEPT_TOTAL_BYTES = std::uint64_t{64} << 20;
  // The bytes the threads keep between leases now, in all.
  static std::uint64_t kept_bytes() noexcept;
  static constexpr std::uint64_t HEAP_BYTES = std::uint64_t{256} << 10;

  // At least `capacity` bytes, ALIGNMENT-aligned; throws as `allocate`.
  explicit ScratchLease(std::uint64_t capacity);
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  std::byte* data() noexcept { return memory_->data_mut(); }

 private:
  std::shared_ptr<Memory> memory_;
};

}  // namespace halcyte::nd
