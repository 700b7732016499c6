#include "nd/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/testing.hpp"

namespace halcyte::nd {
namespace {

bool all_zero(const Memory& m) {
  for (std::uint64_t i = 0; i < m.capacity(); ++i)
    if (m.data()[i] != std::byte{0}) return false;
  return true;
}

// Sizes on both sides of the page and of the switch to kernel-mapped blocks.
const std::vector<std::uint64_t> SIZES = {1, 7, 4095, 4096, 4097, (32 << 20) - 1, 32 << 20, (33 << 20) + 5};

TEST(Memory, AllocationIsAlignedAndZeroFilledEvenAfterReuse) {
  for (std::uint64_t size : SIZES) {
    SCOPED_TRACE(size);
    // Dirty a block of the same size and give it back, so that a recycled
    // block would show its old contents.
    {
      auto dirty = Memory::allocate(size);
      std::memset(dirty->data(), 0xA5, size);
    }
    auto m = Memory::allocate(size);
    EXPECT_EQ(m->capacity(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->data()) % Memory::ALIGNMENT, 0u);
    EXPECT_TRUE(all_zero(*m));
    // The whole capacity is writable (ASan checks the last byte).
    m->data()[size - 1] = std::byte{1};

    auto raw = Memory::allocate_for_overwrite(size);
    EXPECT_EQ(raw->capacity(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw->data()) % Memory::ALIGNMENT, 0u);
    raw->data()[0] = std::byte{1};
    raw->data()[size - 1] = std::byte{1};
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

}  // namespace
}  // namespace halcyte::nd
