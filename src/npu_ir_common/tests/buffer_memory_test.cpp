// Allocation, sharing and copy on write, byte and typed slices, adoption.
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {
namespace {

// Reads the address through const access. Asking for mutable bytes instead would split a shared
// block and change what the tests observe.
const std::byte* data_of(const Buffer& b) { return b.memory().data(); }

bool aligned(const Buffer& b) { return reinterpret_cast<std::uintptr_t>(data_of(b)) % BufferMemory::ALIGNMENT == 0; }

// A system block of `n` bytes holding 1, 2, 3, ...
Buffer memory_counting(std::uint64_t n) {
  // Values wrap at 8 bits, so the byte at index 255 is 0 and the pattern repeats every 256 bytes.
  // Short blocks hold distinct, non-zero values, which makes them easy to tell from zero fill.
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return Buffer::from_slice<std::uint8_t>(bytes);
}

std::vector<std::uint8_t> memory_bytes_of(const Buffer& b) {
  const std::span<const std::uint8_t> s = b.as_slice<std::uint8_t>();
  return {s.begin(), s.end()};
}

TEST(BufferMemory, AllocatesAlignedZeroFilledBlocks) {
  // 0 covers the block without bytes, 1 a size far below the alignment, and 4097 one byte more
  // than 4096. The reported capacity must be the requested count, even if alignment needs padding.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4097}}) {
    const Buffer b = BufferMemory::allocate(n);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b.capacity(), n);
    EXPECT_TRUE(aligned(b));
    EXPECT_EQ(memory_bytes_of(b), std::vector<std::uint8_t>(n, 0));
  }
  const Buffer empty;
  EXPECT_TRUE(empty.as_bytes().empty());
}

// Shrinking the size to 3 hides bytes 4 to 10 but does not discard them. The clone works on the
// block, which knows nothing of the size of its holder, so all 10 bytes must arrive.
TEST(BufferMemory, CloneCopiesTheWholeCapacity) {
  Buffer b = memory_counting(10);
  b.set_size(3);
  const auto copy = BufferMemory::clone(b.memory());
  EXPECT_EQ(copy->capacity(), 10u);
  EXPECT_NE(copy->data(), data_of(b));
  EXPECT_EQ(std::memcmp(copy->data(), data_of(b), 10), 0);
}

// The writer is the one that moves: first gets a new block at its first mutable access, and second
// keeps the old address and bytes.
TEST(Buffer, CopiesShareUntilOneWrites) {
  Buffer first = memory_counting(8);
  const Buffer second = first;
  EXPECT_EQ(data_of(first), data_of(second));

  first.as_bytes_mut()[0] = std::byte{99};
  EXPECT_NE(data_of(first), data_of(second));
  EXPECT_TRUE(aligned(first));
  EXPECT_EQ(memory_bytes_of(second), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(memory_bytes_of(first)[0], 99);
}

// Mutable access copies only when someone else holds the block, so a sole holder can keep writing
// without its address changing.
TEST(Buffer, MakeMutOnTheOnlyHolderCopiesNothing) {
  Buffer b = memory_counting(8);
  const std::byte* before = data_of(b);
  EXPECT_EQ(b.make_mut().data(), before);
  EXPECT_EQ(b.as_mut_slice<std::uint32_t>().data(), reinterpret_cast<const std::uint32_t*>(before));
}

// The copy made on write covers the capacity, not just the used size. Were only the 4 used bytes
// copied, growing back to 12 would expose bytes that no longer match the original.
TEST(Buffer, CopyOnWriteKeepsBytesBeyondTheSize) {
  Buffer shared = memory_counting(12);
  shared.set_size(4);
  Buffer writer = shared;
  writer.make_mut();
  EXPECT_NE(data_of(writer), data_of(shared));
  EXPECT_EQ(writer.size(), 4u);
  writer.set_size(12);
  EXPECT_EQ(memory_bytes_of(writer), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// The write goes through a raw span, with no further call on b that could notice a new sharer.
// Handing out the span therefore has to mark the block, so that the next copy of the buffer
// duplicates it at once.
TEST(Buffer, WritesThroughAHandedOutSpanNeverReachALaterCopy) {
  Buffer b = memory_counting(4);
  std::span<std::byte> bytes = b.as_bytes_mut();
  const Buffer copy = b;  // the block is exclusive now: the copy gets its own bytes
  bytes[1] = std::byte{50};
  EXPECT_EQ(memory_bytes_of(copy), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(memory_bytes_of(b)[1], 50);
}

TEST(Buffer, CopiesWrittenOnOtherThreadsStayApart) {
  const Buffer original = memory_counting(4096);
  // The four elements and the original all start on one block. The vector must not be resized once
  // the threads run, since each of them refers to its own element in it.
  std::vector<Buffer> copies(4, original);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < copies.size(); ++t)
    threads.emplace_back([&copies, t] {
      // The range expression is evaluated once, so each thread detaches its buffer before its
      // first write. These detaches can run at the same time on one shared block, which the
      // sharing count has to withstand.
      for (std::byte& b : copies[t].as_bytes_mut()) b = std::byte{static_cast<std::uint8_t>(100 + t)};
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(memory_bytes_of(original)[0], 1);
  for (std::size_t t = 0; t < copies.size(); ++t)
    EXPECT_EQ(memory_bytes_of(copies[t]), std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(100 + t)));
}

TEST(Buffer, TypedSlicesCheckWidthAndRange) {
  Buffer b = BufferMemory::allocate(12);
  b.set_size(8);
  EXPECT_EQ(b.as_slice<float>().size(), 2u);
  b.set_size(6);
  // 6 bytes leave a remainder of 2 for a 4-byte element, and the message shows that remainder
  // against 0.
  EXPECT_PANIC(b.as_slice<float>(), assert_eq_message("2", "0"));
  EXPECT_PANIC(b.as_mut_slice<float>(), assert_eq_message("2", "0"));
  EXPECT_EQ(b.as_slice<std::uint16_t>().size(), 3u);
  b.set_size(8);
  // capacity 12 is no multiple of 8
  EXPECT_PANIC(b.as_slice<std::uint64_t>(), assert_eq_message("4", "0"));
}

// The size is a limit on what a holder sees, so it can shrink and grow again without losing bytes,
// up to the capacity. It belongs to the holder and not to the block.
TEST(Buffer, SetSizeStaysWithinTheCapacity) {
  Buffer b = memory_counting(6);
  b.set_size(2);
  EXPECT_EQ(memory_bytes_of(b), (std::vector<std::uint8_t>{1, 2}));
  b.set_size(6);
  EXPECT_EQ(memory_bytes_of(b), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_PANIC(b.set_size(7), "assertion failed: size <= self.mem.capacity");
  EXPECT_EQ(b.size(), 6u);
  // Another holder keeps its own size.
  const Buffer other = b;
  b.set_size(1);
  EXPECT_EQ(other.size(), 6u);
}

TEST(Buffer, FromVecAdoptsTheStorage) {
  std::vector<std::int32_t> v{1, 2, 3};
  v.reserve(4);
  // Taken after reserve, which may move the elements. The address has to be the one the buffer
  // adopts.
  const void* storage = v.data();
  Buffer b = Buffer::from_vec(std::move(v));
  EXPECT_EQ(b.size(), 12u);
  // Capacity counts the reserved elements in bytes, 4 * 4 = 16, while the size counts the used
  // ones, 3 * 4 = 12.
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(static_cast<const void*>(data_of(b)), storage);
  EXPECT_EQ(std::vector<std::int32_t>(b.as_slice<std::int32_t>().begin(), b.as_slice<std::int32_t>().end()),
            (std::vector<std::int32_t>{1, 2, 3}));
  // The spare capacity reads as zero, never as stale heap bytes.
  b.set_size(16);
  EXPECT_EQ(b.as_slice<std::int32_t>()[3], 0);

  const Buffer empty = Buffer::from_vec(std::vector<std::uint16_t>{});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.capacity(), 0u);
}

TEST(Buffer, AdoptedMemoryLivesWhileAnyCopyHoldsIt) {
  Buffer copy;
  {
    Buffer b = Buffer::from_vec(std::vector<std::uint8_t>{7, 8, 9});
    // b dies at the end of this scope, so from then on the copy alone keeps the adopted vector
    // storage alive.
    copy = b;
  }
  EXPECT_EQ(memory_bytes_of(copy), (std::vector<std::uint8_t>{7, 8, 9}));
  // A write to a shared adopted block moves the writer to a system block.
  Buffer a = Buffer::from_vec(std::vector<std::uint8_t>{7, 8, 9});
  Buffer c = a;
  c.make_mut();
  // Adopted storage has only the alignment its vector gave it. The detached block comes from the
  // buffer's own allocation and meets the stricter one.
  EXPECT_TRUE(aligned(c));
  EXPECT_EQ(memory_bytes_of(c), memory_bytes_of(a));
}

TEST(Buffer, FromSliceCopiesIntoASystemBlock) {
  const std::vector<float> values{1.5f, -2.0f};
  const Buffer b = Buffer::from_slice<float>(values);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_TRUE(aligned(b));
  EXPECT_EQ(b.as_slice<float>()[1], -2.0f);
}

// Both calls consume the buffer and leave it empty, but they release only its own hold on the
// block. The element width is checked as for typed slices: 6 bytes are no whole number of 4-byte
// integers.
TEST(Buffer, IntoVecAndIntoBytesCopyTheUsedElements) {
  Buffer b = Buffer::from_slice<std::int32_t>(std::vector<std::int32_t>{5, 6});
  const Buffer other = b;
  const std::vector<std::int32_t> v = std::move(b).into_vec<std::int32_t>();
  EXPECT_EQ(v, (std::vector<std::int32_t>{5, 6}));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(other.as_slice<std::int32_t>()[1], 6);  // the other holder keeps the block

  Buffer odd = memory_counting(6);
  EXPECT_PANIC(std::move(odd).into_vec<std::int32_t>(), assert_eq_message("2", "0"));

  const auto bytes = std::move(Buffer(memory_counting(3))).into_bytes();
  EXPECT_EQ(bytes->size(), 3u);
  EXPECT_EQ((*bytes)[2], std::byte{3});
  EXPECT_TRUE(Buffer().into_bytes()->empty());
}

TEST(Buffer, ArraysAndBuffersShareStorage) {
  auto array = nd::Array<float>::from_vec({2, 3}, {0, 1, 2, 3, 4, 5});
  // Remembered before the move, because the array no longer owns the elements afterwards.
  const float* elements = array.data();
  const Buffer b = Buffer::from_array(std::move(array));
  EXPECT_EQ(b.size(), 24u);
  EXPECT_EQ(reinterpret_cast<const float*>(data_of(b)), elements);

  // And back: the array shares the block, and a write to it leaves the buffer as it was.
  Buffer copy = b;
  auto back = nd::Array<float>::from_storage(std::move(copy).into_memory(), {6});
  EXPECT_EQ(back.data(), elements);
  // b still holds the block, so filling the array has to detach it first. Otherwise the last
  // element of b would read 9.
  back.fill(9.0f);
  EXPECT_EQ(b.as_slice<float>()[5], 5.0f);
}

TEST(Buffer, ArrayIntoVecGivesRowMajorOrder) {
  // Builds a fresh block for each case, since from_storage takes it over.
  const auto storage = [] { return nd::Array<float>::from_vec({6}, {1, 2, 3, 4, 5, 6}).into_storage(); };
  struct Case {
    const char* name;
    nd::Shape shape;
    nd::Strides strides;
    std::vector<float> want;
  };
  // Element (i, j) lies at i * stride0 + j * stride1. With strides 1 and 2 the first row reads
  // offsets 0, 2, 4 and gives 1, 3, 5. The stride of a length 1 axis is only ever multiplied by
  // index 0, so its value does not matter.
  const Case cases[] = {
      {"transposed 3 x 2", {2, 3}, {1, 2}, {1, 3, 5, 2, 4, 6}},
      {"row-major", {2, 3}, {3, 1}, {1, 2, 3, 4, 5, 6}},
      {"unit axis with any stride", {2, 1, 3}, {3, 5, 1}, {1, 2, 3, 4, 5, 6}},
      {"empty", {2, 0}, {1, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(array_into_vec(nd::Array<float>::from_storage(storage(), 0, c.shape, c.strides)), c.want);
  }
}

TEST(Buffer, FromArrayCopiesOnlyWhatIsNotRowMajor) {
  const auto base = nd::Array<float>::from_vec({2, 3}, {0, 1, 2, 3, 4, 5});
  // Transposed (strides 1, 3): copied into the transposed array's row-major order.
  const nd::Array<float> transposed = base.view().permuted_axes({1, 0}).to_owned();
  // Makes sure the owned copy really kept the transposed layout. If it were row-major, the test
  // would never reach the copying path.
  ASSERT_FALSE(transposed.is_standard_layout());
  const Buffer t = Buffer::from_array(transposed);
  EXPECT_EQ(std::vector<float>(t.as_slice<float>().begin(), t.as_slice<float>().end()),
            (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_NE(reinterpret_cast<const float*>(data_of(t)), transposed.data());

  // An axis of length 1 with any stride still counts as row-major.
  auto odd = nd::Array<float>::from_storage(nd::Memory::allocate(24), 0, {2, 1, 3}, {3, 7, 1});
  const float* odd_data = odd.data();
  EXPECT_EQ(reinterpret_cast<const float*>(data_of(Buffer::from_array(std::move(odd)))), odd_data);

  // Row-major, but not from the start of its block: the buffer would read the wrong elements.
  auto block = nd::Array<float>::from_vec({8}, {0, 1, 2, 3, 4, 5, 6, 7});
  // The offset counts elements, so the array starts at the value 2 while its block starts at 0.
  // Adopting the block as it is would yield 0 to 5.
  auto tail = nd::Array<float>::from_storage(std::move(block).into_storage(), 2, {6}, {1});
  const Buffer shifted = Buffer::from_array(std::move(tail));
  EXPECT_EQ(std::vector<float>(shifted.as_slice<float>().begin(), shifted.as_slice<float>().end()),
            (std::vector<float>{2, 3, 4, 5, 6, 7}));

  // An axis of length 0 leaves no elements, so the buffer is empty whatever the other lengths are.
  // A bool takes one byte, hence 5 bytes for 5 elements.
  EXPECT_EQ(Buffer::from_array(nd::Array<std::int64_t>::zeros({2, 0})).size(), 0u);
  EXPECT_EQ(Buffer::from_array(nd::Array<bool>::zeros({5})).size(), 5u);
}

}  // namespace
}  // namespace halcyte
