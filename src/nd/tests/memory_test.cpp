#include "nd/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing.hpp"
#include "nd/block_cache.hpp"

namespace halcyte::nd {
namespace {

bool all_zero(const Memory& m) {
  static const std::vector<std::byte> zeros(std::uint64_t{1} << 16);
  for (std::uint64_t at = 0; at < m.capacity(); at += zeros.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), m.capacity() - at);
    if (std::memcmp(m.data() + at, zeros.data(), n) != 0) return false;
  }
  return true;
}

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

constexpr std::uint64_t KIB = std::uint64_t{1} << 10;

// Sizes on both sides of the page, of the switch to mapped blocks, of the
// huge page and of the switch to whole huge pages.
const std::vector<std::uint64_t> SIZES = {
    1, 7, 4095, 4096, 4097, 128 * KIB - 1, 128 * KIB, 128 * KIB + 1, 2 * MIB + 3, 32 * MIB - 1, 32 * MIB, 33 * MIB + 5};

TEST(Memory, AllocationIsAlignedAndZeroFilledEvenAfterReuse) {
  for (std::uint64_t size : SIZES) {
    SCOPED_TRACE(size);
    // Dirty a block of the same size and give it back, so that a recycled
    // block would show its old contents.
    {
      auto dirty = Memory::allocate(size);
      std::memset(dirty->data_mut(), 0xA5, size);
    }
    auto m = Memory::allocate(size);
    EXPECT_EQ(m->capacity(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->data()) % Memory::ALIGNMENT, 0u);
    EXPECT_TRUE(all_zero(*m));
    // The whole capacity is writable (ASan checks the last byte).
    m->data_mut()[size - 1] = std::byte{1};

    auto raw = Memory::allocate_for_overwrite(size);
    EXPECT_EQ(raw->capacity(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw->data()) % Memory::ALIGNMENT, 0u);
    raw->data_mut()[0] = std::byte{1};
    raw->data_mut()[size - 1] = std::byte{1};
  }
}

TEST(Memory, ZeroCapacityIsAnAlignedPlaceholder) {
  auto m = Memory::allocate(0);
  EXPECT_EQ(m->capacity(), 0u);
  EXPECT_NE(m->data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->data()) % Memory::ALIGNMENT, 0u);
}

TEST(Memory, CapacityAboveTheLimitPanics) {
  EXPECT_PANIC(Memory::allocate(Memory::MAX_CAPACITY + 1),
               "allocation of 9223372036854771713 bytes exceeds the limit of 9223372036854771712 bytes");
}

TEST(Memory, AdoptedBlockIsReleasedOnceWhenTheLastHolderGoes) {
  int releases = 0;
  std::vector<std::uint32_t> owner = {1, 2, 3};
  std::byte* bytes = reinterpret_cast<std::byte*>(owner.data());
  auto m = Memory::adopt(bytes, owner.size() * 4, [&releases] { ++releases; });
  EXPECT_EQ(m->data(), bytes);
  EXPECT_EQ(m->capacity(), 12u);
  auto second = m;
  m.reset();
  EXPECT_EQ(releases, 0);
  second.reset();
  EXPECT_EQ(releases, 1);
}

TEST(Memory, AdoptedRoutineKeepsTheOriginalOwnerAlive) {
  auto owner = std::make_shared<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{7, 8});
  std::weak_ptr<std::vector<std::uint16_t>> watch = owner;
  auto* bytes = reinterpret_cast<std::byte*>(owner->data());
  auto m = Memory::adopt(bytes, 4, [owner] {});
  owner.reset();
  EXPECT_FALSE(watch.expired());
  std::uint16_t second;
  std::memcpy(&second, m->data() + 2, 2);
  EXPECT_EQ(second, 8);
  m.reset();
  EXPECT_TRUE(watch.expired());
}

// Blocks of 128 KiB and more are mapped; released ones are cached (at most
// 32 blocks and 256 MiB, lengths rounded to pages, from 32 MiB on to 2 MiB),
// except in the sanitizer build. Every test starts and ends with an empty cache, so
// release_cached_blocks() tells what was kept.
#if defined(HALCYTE_SANITIZE)
constexpr bool CACHING = false;
#else
constexpr bool CACHING = true;
#endif

class MemoryCache : public ::testing::Test {
 protected:
  void SetUp() override { Memory::release_cached_blocks(); }
  void TearDown() override { Memory::release_cached_blocks(); }
};

// The mapped length of a block of `capacity` bytes.
std::uint64_t mapped(std::uint64_t capacity) {
  const std::uint64_t unit = capacity >= 32 * MIB ? 2 * MIB : 4 * KIB;
  return (capacity + unit - 1) / unit * unit;
}

TEST(BlockCache, MappedLengthsAreWholePagesThenWholeHugePages) {
  for (std::uint64_t size : SIZES)
    if (size >= detail::MAP_THRESHOLD) {
      SCOPED_TRACE(size);
      EXPECT_EQ(detail::mapped_length(size), mapped(size));
      const detail::Block b = detail::map_block(detail::mapped_length(size));
      EXPECT_EQ(b.len, mapped(size));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % (b.len >= 2 * MIB ? 2 * MIB : 4 * KIB), 0u);
      b.data[0] = std::byte{1};
      b.data[b.len - 1] = std::byte{1};
      detail::unmap(b);
    }
}

struct FitCase {
  const char* label;
  std::vector<std::uint64_t> cached;  // given in this order
  std::uint64_t request;
  int reused;  // index into `cached`, or -1 for none
};

TEST(BlockCache, RequestTakesTheSmallestCachedBlockWithAtMostAQuarterUnused) {
  const std::vector<FitCase> cases = {
      {"same size", {64 * MIB}, 64 * MIB, 0},
      {"same mapped length", {33 * MIB + 5}, 32 * MIB, 0},
      {"smaller request within a quarter", {64 * MIB}, 48 * MIB + 1, 0},
      {"exactly a quarter unused", {64 * MIB}, 48 * MIB, 0},
      {"more than a quarter unused", {64 * MIB}, 46 * MIB, -1},
      {"larger request", {64 * MIB}, 64 * MIB + 1, -1},
      {"smallest fit, not the newest", {56 * MIB, 64 * MIB}, 50 * MIB, 0},
      {"smallest fit, not the oldest", {64 * MIB, 56 * MIB, 40 * MIB}, 50 * MIB, 1},
      {"same page count", {1 * MIB}, 1 * MIB - 4095, 0},
      {"a small request within a quarter", {1 * MIB}, 768 * KIB, 0},
      {"a page more than a quarter unused", {1 * MIB}, 764 * KIB, -1},
      {"a small block for a large request", {3 * MIB, 32 * MIB}, 3 * MIB, 0},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.label);
    detail::BlockCache cache;
    std::vector<std::byte*> cached;
    for (std::uint64_t size : c.cached) {
      const detail::Block b = detail::map_block(mapped(size));
      cached.push_back(b.data);
      cache.give(b);
    }
    const detail::Block got = cache.take(mapped(c.request));
    if (c.reused >= 0) {
      EXPECT_EQ(got.data, cached[static_cast<std::size_t>(c.reused)]);
      EXPECT_EQ(got.len, mapped(c.cached[static_cast<std::size_t>(c.reused)]));
      // The whole block is mapped (ASan checks nothing here, the kernel does).
      got.data[got.len - 1] = std::byte{1};
      detail::unmap(got);
    } else {
      EXPECT_EQ(got.data, nullptr);
    }
  }
}

struct BoundCase {
  const char* label;
  std::vector<std::uint64_t> sizes;  // given in this order
  std::uint64_t kept;
};

TEST(BlockCache, KeepsAtMost32BlocksAnd256MiBDroppingTheOldest) {
  std::vector<std::uint64_t> thirty_three(1, 2 * MIB);
  thirty_three.resize(33, 1 * MIB);
  const std::vector<BoundCase> cases = {
      {"a block of the whole bound is kept", {256 * MIB}, 256 * MIB},
      {"a block above the bound is not", {258 * MIB}, 0},
      {"nor does it disturb the cache", {40 * MIB, 300 * MIB}, 40 * MIB},
      {"a 33rd block drops the oldest", thirty_three, 32 * MIB},
      {"small blocks count against the byte bound", {256 * KIB, 200 * MIB, 56 * MIB}, 256 * MIB},
      {"the byte bound drops the oldest", {100 * MIB, 90 * MIB, 80 * MIB}, 170 * MIB},
      {"as many oldest as needed", {32 * MIB, 34 * MIB, 36 * MIB, 250 * MIB}, 250 * MIB},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.label);
    detail::BlockCache cache;
    for (std::uint64_t size : c.sizes) cache.give(detail::map_block(size));
    EXPECT_EQ(cache.clear(), c.kept);
    EXPECT_EQ(cache.clear(), 0u);
  }
}

TEST_F(MemoryCache, OnlyLargeAllocatedBlocksAreCachedAndNoneUnderTheSanitizer) {
  struct Case {
    const char* label;
    std::vector<std::uint64_t> sizes;
    std::uint64_t kept;
  };
  const std::vector<Case> cases = {
      {"heap blocks are never cached", {4096, 128 * KIB - 1}, 0},
      {"mapped blocks are",
       {128 * KIB, 1 * MIB + 5, 32 * MIB, 33 * MIB + 5},
       128 * KIB + 1 * MIB + 4 * KIB + 32 * MIB + 34 * MIB},
      {"above the bound they are not", {256 * MIB + 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::shared_ptr<Memory>> held;
    for (std::uint64_t size : c.sizes) held.push_back(Memory::allocate_for_overwrite(size));
    held.clear();
    EXPECT_EQ(Memory::release_cached_blocks(), CACHING ? c.kept : 0);
  }
}

TEST_F(MemoryCache, ReleasedLargeBlockIsNotReusedUnderTheSanitizer) {
  // A view that outlives its array must reach freed memory that
  // AddressSanitizer watches, not the next array of about the same size.
  const std::byte* first = nullptr;
  {
    auto m = Memory::allocate(32 * MIB);
    first = m->data();
  }
  auto next = Memory::allocate(32 * MIB);
  EXPECT_EQ(next->data() == first, CACHING);
}

TEST_F(MemoryCache, AdoptedMemoryIsNeverCached) {
  // Bytes from elsewhere, and the block of another Memory: only that
  // block's own release may cache it, once.
  int releases = 0;
  {
    std::vector<std::byte> owner(40 * MIB);
    auto m = Memory::adopt(owner.data(), owner.size(), [&releases] { ++releases; });
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(Memory::release_cached_blocks(), 0u);
  {
    auto owner = Memory::allocate(64 * MIB);
    auto m = Memory::adopt(owner->data_mut(), owner->capacity(), [owner, &releases] { ++releases; });
  }
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(Memory::release_cached_blocks(), CACHING ? 64 * MIB : 0);
}

TEST(ScratchLease, AThreadsNextLeaseOfAboutTheSameSizeGetsTheBytesOfItsLast) {
  // Not the shared cache's: a call's result allocated between two leases
  // would take the last one's block from there.
  struct Case {
    const char* label;
    std::uint64_t first;
    std::uint64_t then;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same size", 1 * MIB, 1 * MIB, CACHING},
      {"a quarter less", 1 * MIB, 768 * KIB, CACHING},
      {"more than a quarter less", 1 * MIB, 768 * KIB - 1, false},
      {"more", 1 * MIB, 1 * MIB + 1, false},
      {"a small block", 4 * KIB, 4 * KIB, CACHING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::byte* first = nullptr;
    {
      ScratchLease lease(c.first);
      first = lease.data();
      std::memset(lease.data(), 1, c.first);
    }
    // A result of the same size, through the shared cache, between them.
    const auto result = Memory::allocate_for_overwrite(c.first);
    ScratchLease next(c.then);
    EXPECT_EQ(next.data() == first, c.same);
    EXPECT_NE(result->data(), first);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next.data()) % Memory::ALIGNMENT, 0u);
    std::memset(next.data(), 2, c.then);
  }
  // A larger block goes back to the shared cache.
  Memory::release_cached_blocks();
  { ScratchLease large(ScratchLease::KEPT_BYTES + 1); }
  EXPECT_EQ(Memory::release_cached_blocks(), CACHING ? mapped(ScratchLease::KEPT_BYTES + 1) : 0);
}

TEST(ScratchLease, LeasesOutAtOnceNeverShareBytes) {
  // A lease taken while another is out (a nested call on the thread), and
  // one on another thread while this thread keeps a block.
  { ScratchLease warm(1 * MIB); }
  ScratchLease outer(1 * MIB);
  ScratchLease inner(1 * MIB);
  std::memset(outer.data(), 1, 1 * MIB);
  std::memset(inner.data(), 2, 1 * MIB);
  EXPECT_EQ(outer.data()[1 * MIB - 1], std::byte{1});
  { ScratchLease kept(1 * MIB); }
  const std::byte* theirs = nullptr;
  std::thread([&] {
    ScratchLease other(1 * MIB);
    theirs = other.data();
  }).join();
  ScratchLease mine(1 * MIB);
  EXPECT_NE(theirs, mine.data());
  EXPECT_NE(mine.data(), outer.data());
  EXPECT_NE(mine.data(), inner.data());
}

TEST(ScratchLease, ThreadsKeepABoundedTotalAndGiveItBackWhenTheyEnd) {
  // Each of more threads than the total allows keeps the largest block a
  // thread may keep, and waits until all have released theirs.
  constexpr int THREADS = static_cast<int>(ScratchLease::KEPT_TOTAL_BYTES / ScratchLease::KEPT_BYTES) + 2;
  const std::uint64_t before = ScratchLease::kept_bytes();
  std::mutex mutex;
  std::condition_variable changed;
  int released = 0;
  bool done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      { ScratchLease lease(ScratchLease::KEPT_BYTES); }
      std::unique_lock lock(mutex);
      ++released;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released == THREADS; });
    const std::uint64_t room = (ScratchLease::KEPT_TOTAL_BYTES - before) / ScratchLease::KEPT_BYTES;
    EXPECT_EQ(ScratchLease::kept_bytes(), before + (CACHING ? room * ScratchLease::KEPT_BYTES : 0));
    done = true;
    changed.notify_all();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ScratchLease::kept_bytes(), before);
}

TEST_F(MemoryCache, ConcurrentAllocationsNeverShareABlockOrShowOldBytes) {
  // Threads take and give back blocks of a few sizes as fast as they can,
  // stamping a byte in every 64 KiB (and the last) of each block they hold and
  // checking the stamps before the release: a block handed to two holders,
  // or reused without zeroing, shows another thread's stamp.
  constexpr int THREADS = 8;
  // Without the cache (sanitizer build) only the heap is exercised: fewer
  // rounds do. ThreadSanitizer shadows every fresh mapping, about a second a
  // round here; reuse and zeroing start within five rounds.
#if defined(__SANITIZE_THREAD__)
  constexpr int ROUNDS = 20;
#else
  constexpr int ROUNDS = CACHING ? 100 : 10;
#endif
  const std::vector<std::uint64_t> sizes = {256 * KIB, 3 * MIB + 7, 32 * MIB, 40 * MIB + 3, 64 * MIB};
  const auto each_sample = [](Memory& m, auto f) {
    for (std::uint64_t at = 0; at < m.capacity(); at += 64 * KIB) f(m.data_mut()[at]);
    f(m.data_mut()[m.capacity() - 1]);
  };
  std::vector<int> faults(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      int& fault = faults[static_cast<std::size_t>(t)];
      const auto stamp = static_cast<std::byte>(t + 1);
      const auto take = [&](std::uint64_t size, bool zero) {
        auto m = zero ? Memory::allocate(size) : Memory::allocate_for_overwrite(size);
        each_sample(*m, [&](std::byte& v) {
          fault += zero && v != std::byte{0};
          v = stamp;
        });
        return m;
      };
      for (int round = 0; round < ROUNDS; ++round) {
        auto a = take(sizes[static_cast<std::size_t>(t + round) % sizes.size()], round % 4 == 0);
        auto b = take(sizes[static_cast<std::size_t>(round) % sizes.size()], round % 4 == 2);
        each_sample(*a, [&](std::byte v) { fault += v != stamp; });
        each_sample(*b, [&](std::byte v) { fault += v != stamp; });
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(faults[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_LE(Memory::release_cached_blocks(), 256 * MIB);
}

}  // namespace
}  // namespace halcyte::nd
