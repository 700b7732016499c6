#pragma once
// Shared element storage: one block of bytes, held through
// std::shared_ptr<Memory> by every array (and later tensor buffer) that uses
// it, so handing storage from one to the other never copies.
//
// Ownership: the block lives until the last shared_ptr goes; then a block from
// `allocate` is freed (a large one may be kept in a small process-wide cache
// for the next allocation of about its size, see memory.cpp) and an adopted
// block is handed to its release routine, never cached.
// Thread-safety: the reference count is atomic and every function here may be
// called from any thread; the bytes themselves are not synchronised (arrays
// make their storage unique before writing, see array.hpp).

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
  // bytes in all (0 when the cache was empty). For tests and for callers
  // about to need memory elsewhere; blocks in use are not affected.
  static std::uint64_t release_cached_blocks() noexcept;

  // `block` is what the heap returned for a heap block; `mapped` the mapped
  // length of a mapped block (at least `capacity`).
  Memory(Token, std::byte* data, std::uint64_t capacity, Kind kind, void* block, std::uint64_t mapped,
         std::function<void()> release) noexcept
      : data_(data),
        capacity_(capacity),
        kind_(kind),
        block_(block),
        mapped_(mapped),
        release_(std::move(release)) {}
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory();

  std::byte* data() const noexcept { return data_; }
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  std::byte* data_;
  std::uint64_t capacity_;
  Kind kind_;             // how the block is given back
  void* block_;           // what the heap returned, for a heap block
  std::uint64_t mapped_;  // the mapped length, for a mapped block

  static std::shared_ptr<Memory> allocate(std::uint64_t capacity, bool zero);
  std::function<void()> release_;
};

}  // namespace halcyte::nd
