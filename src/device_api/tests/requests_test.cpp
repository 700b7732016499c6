/*
 * Checks the value types that device requests are built from: tensor lists, host buffers, device
 * kinds and ids, errors, and the requests themselves. Much of it pins exact texts, so a change of
 * wording or field order in a debug form fails here. The buffer tests cover alignment, zero
 * filling, reuse and ownership, because requests take their buffers by move and release them when
 * they are destroyed.
 */
#include "device_api/requests.hpp"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/hal.hpp"
#include "device_api/raw_npu.hpp"

namespace halcyte {
namespace {

TEST(IoBatchArray, HoldsAtMostEightTensors) {
  IoBatchArray batch;
  for (std::uint32_t i = 0; i < 8; ++i) batch.push_back(i);
  EXPECT_TRUE(batch.full());
  // The ninth item stops the program instead of being dropped, and the list keeps its eight.
  EXPECT_PANIC(batch.push_back(8), "a list of at most 8 items is full");
  EXPECT_EQ(batch.size(), 8u);
  EXPECT_EQ(IoBatchArray({1, 2}).debug(), "IoBatchArray([1, 2])");
}

TEST(DeviceRequests, DebugForms) {
  EXPECT_EQ((TensorsReady{TensorLocation::HostDram, IoBatchArray({3})}).debug(),
            "TensorsReady { location: HostDram, tensors: IoBatchArray([3]) }");

  std::byte target[64];
  // The order is source, target, size, aligned size, tensor index and loadable. The 64 bytes
  // wanted and the 128 transferred differ here so that swapping the two would show in the text.
  const IoReadRequest read{0x1f00, target, 64, 128, 3, false};
  EXPECT_EQ(read.debug(), fmt::format("IoReadRequest {{ src: 0x1f00, dest: {} (64 B), tensor_idx: 3, aligned_size: "
                                      "128 B, loadable: false }}",
                                      static_cast<const void*>(target)));

  // The request owns its buffer; the text names the tensor and the size, never the buffer's
  // address, so it can be written out literally.
  const IoWriteRequest write{HostBuffer::allocate(48), 0xabc0, 5};
  EXPECT_EQ(write.debug(), "IoWriteRequest { src: Tensor(5) (48 B), dest: 0xabc0 }");

  WaitRequest wait;
  wait.addr = 4096;
  wait.index = 3;
  EXPECT_EQ(wait.debug(), "WaitRequest { addr: 4096, index: 3, buf_with_aligned_size: None }");
  // The read-back form prints its two sizes and leaves the target pointer out.
  wait.buf_with_aligned_size = WaitRequest::ReadBack{target, 64, 128};
  EXPECT_EQ(wait.debug(), "WaitRequest { addr: 4096, index: 3, buf_with_aligned_size: (64 B, 128 B) }");
}

TEST(HostBuffer, NewMemoryIsAlignedAndZeroFilled) {
  const HostBuffer buffer = HostBuffer::allocate(5000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % HostBuffer::ALIGNMENT, 0u);
  EXPECT_EQ(buffer.size(), 5000u);
  for (std::byte b : buffer.bytes()) ASSERT_EQ(b, std::byte{0});
  // One byte over the limit stops the program rather than returning an empty buffer.
  EXPECT_PANIC(HostBuffer::allocate(HostBuffer::MAX_SIZE + 1), "called `Result::unwrap()` on an `Err` value");
}

// Memory to be overwritten has the size and alignment of any other, at the
// heap's sizes and the kept blocks', and is released as the others are.
TEST(HostBuffer, MemoryForOverwriteIsAlignedAndWritable) {
  EXPECT_EQ(HostBuffer::allocate_for_overwrite(0).size(), 0u);
  // One byte, a few pages and an odd size just over 1 MiB, so that both the heap and the kept
  // blocks are used and sizes need not be multiples of the alignment.
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{5000}, (std::uint64_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    HostBuffer buffer = HostBuffer::allocate_for_overwrite(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % HostBuffer::ALIGNMENT, 0u);
    ASSERT_EQ(buffer.size(), size);
    // The contents are unspecified until written, so the test fills the buffer before it copies or
    // compares anything.
    std::memset(buffer.data(), 0x5a, size);
    const HostBuffer copy = buffer.clone();
    EXPECT_EQ(std::memcmp(copy.data(), buffer.data(), size), 0);
  }
  EXPECT_PANIC(HostBuffer::allocate_for_overwrite(HostBuffer::MAX_SIZE + 1),
               "called `Result::unwrap()` on an `Err` value");
}

// Large blocks are kept mapped for the next buffer of their size: one made
// where another was just written and released is still all zeros, and a
// copy holds its source's bytes, at every size from the heap's to the kept
// blocks'.
TEST(HostBuffer, ReusedMemoryIsZeroFilledAndCopiesHoldTheirBytes) {
  for (const std::uint64_t size :
       {std::uint64_t{1}, std::uint64_t{5000}, std::uint64_t{256} << 10, (std::uint64_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    // The first round leaves blocks full of 0xa5 behind when its buffers are released. The second
    // asks for the same size, so a block reused without clearing would fail the zero check.
    for (int round = 0; round < 2; ++round) {
      HostBuffer written = HostBuffer::allocate(size);
      for (std::byte b : written.bytes()) ASSERT_EQ(b, std::byte{0});
      std::memset(written.data(), 0xa5, size);
      // The copy is written in full as well, so the next round may be handed either of two dirty
      // blocks.
      const HostBuffer copy = HostBuffer::copy_from(written.bytes());
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.data()) % HostBuffer::ALIGNMENT, 0u);
      ASSERT_EQ(copy.size(), size);
      EXPECT_EQ(std::memcmp(copy.data(), written.data(), size), 0);
    }
  }
}

TEST(HostBuffer, OwnershipMovesAndClonesCopy) {
  // The explicit length of 6 leaves out the literal's terminating zero.
  HostBuffer a = HostBuffer::copy_from(std::as_bytes(std::span("abcdef", 6)));
  const std::byte* data = a.data();
  HostBuffer b = std::move(a);
  // The address is unchanged, so a move hands over the block and does not copy it. Pointers into
  // the buffer stay valid for as long as the new owner keeps it.
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(a.size(), 0u);  // NOLINT: the moved-from buffer is the empty kind
  const HostBuffer c = b.clone();
  // A clone has its own block, so it keeps its bytes when `b` is assigned a new buffer below.
  EXPECT_NE(c.data(), b.data());
  EXPECT_EQ(std::memcmp(c.data(), "abcdef", 6), 0);
  b = HostBuffer::allocate(8);  // releases the first block
  EXPECT_EQ(HostBuffer().clone().size(), 0u);
}

TEST(HostBuffer, BorrowedBytesAreNeverReleased) {
  // Freeing bytes of the stack would be caught by the address sanitizer.
  std::byte bytes[16] = {std::byte{7}};
  {
    // A borrowed buffer only points at memory owned elsewhere, so that memory must outlive it;
    // hence the inner scope, which ends before `bytes` does.
    HostBuffer borrowed = HostBuffer::borrowed(bytes, sizeof bytes);
    EXPECT_TRUE(borrowed.is_borrowed());
    const HostBuffer copy = borrowed.clone();
    // Cloning turns borrowed bytes into owned ones, so a clone may outlive the memory it was made
    // from.
    EXPECT_FALSE(copy.is_borrowed());
    EXPECT_EQ(copy.data()[0], std::byte{7});
    // The borrowed mark has to survive the move into the request, whose destruction at the end of
    // this scope must not free the stack array.
    const IoWriteRequest request{std::move(borrowed), 0, 1};
  }
  EXPECT_EQ(bytes[0], std::byte{7});
}

TEST(DeviceKind, FromArchitectureAndSliceCount) {
  const struct {
    std::uint32_t architecture_id;
    std::uint32_t num_slices;
    DeviceKind kind;
    const char* text;
    const char* debug;
  } cases[] = {
      {0, 64, DeviceKind::TAVRIN, "tavrin", "TAVRIN"},
      {0, 128, DeviceKind::TAVRIN_2PE, "tavrin-2pe", "TAVRIN_2PE"},
      {1, 64, DeviceKind::OSTRAVAL, "ostraval", "OSTRAVAL"},
      {1, 128, DeviceKind::OSTRAVAL_2PE, "ostraval-2pe", "OSTRAVAL_2PE"},
      {1, 256, DeviceKind::OSTRAVAL_4PE, "ostraval-4pe", "OSTRAVAL_4PE"},
      {2, 64, DeviceKind::TAVRIN_B0, "tavrin-b0", "TAVRIN_B0"},
      {2, 128, DeviceKind::TAVRIN_B0_2PE, "tavrin-b0-2pe", "TAVRIN_B0_2PE"},
      {0, 1, DeviceKind::DPES_1, "1dpes", "DPES_1"},
      {0, 4, DeviceKind::DPES_4, "4dpes", "DPES_4"},
      {0, 8, DeviceKind::DPES_8, "8dpes", "DPES_8"},
      {0, 16, DeviceKind::DPES_16, "16dpes", "DPES_16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Neither number is enough alone: 64 slices mean three different kinds on architectures 0, 1
    // and 2, and architecture 0 covers kinds from 1 to 128 slices.
    EXPECT_EQ(device_kind_from(c.architecture_id, c.num_slices), c.kind);
    EXPECT_EQ(device_kind_text(c.kind), c.text);
    EXPECT_EQ(device_kind_debug(c.kind), c.debug);
  }
  // Both numbers are known by themselves, but 256 slices go only with architecture 1. An unlisted
  // pair stops the program instead of falling back to a near kind.
  EXPECT_PANIC(device_kind_from(2, 256), "Unknown device: architecture_id = 2, num_slices = 256");
  EXPECT_PANIC(device_kind_from(1000, 64), "Unknown device: architecture_id = 1000, num_slices = 64");
}

TEST(DeviceId, FromDeviceFiles) {
  const struct {
    const char* path;
    const char* text;
    const char* debug;
  } cases[] = {
      {"/dev/npu1pe0", "npu:1:0", "DeviceId(1, Single(0))"},
      {"/dev/npu0pe0-1", "npu:0:0-1", "DeviceId(0, Fusion(0, 1))"},
      {"/dev/npu0", "npu:0:*", "DeviceId(0, MultiCore)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DeviceId id = DeviceId::from_device(DeviceFile::from_path(c.path));
    EXPECT_EQ(id.text(), c.text);
    EXPECT_EQ(id.debug(), c.debug);
  }
  const DeviceId a = DeviceId::from_device(DeviceFile::from_path("/dev/npu0pe0-1"));
  // Only the file name decides the identity, so the same name in another directory gives an equal
  // id, and equal ids must hash alike to work as map keys.
  const DeviceId b = DeviceId::from_device(DeviceFile::from_path("/elsewhere/npu0pe0-1"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(DeviceIdHash{}(a), DeviceIdHash{}(b));
  // PE 0 alone and the fusion of PEs 0 and 1 are different devices, although they share a core.
  EXPECT_NE(a, DeviceId::from_device(DeviceFile::from_path("/dev/npu0pe0")));
}

TEST(NpuApiError, TextsAndConversionFromHalErrors) {
  const DeviceId id = DeviceId::from_device(DeviceFile::from_path("/dev/npu0pe0-1"));
  using Tag = NpuApiErrorKind::Tag;
  const struct {
    NpuApiErrorKind kind;
    const char* text;
  } cases[] = {
      {NpuApiErrorKind::of(Tag::LibraryOpenFailed), "fail to open library (deivce: npu:0:0-1)"},
      {NpuApiErrorKind::of(Tag::DeviceOpenFailed), "fail to initialize the device (device: npu:0:0-1, code: 5)"},
      {NpuApiErrorKind::io_failed(IoOperation::DramWrite),
       "fail to IO operation (DramWrite) (device: npu:0:0-1, code: 5)"},
      {NpuApiErrorKind::io_failed(IoOperation::DramRead),
       "fail to IO operation (DramRead) (device: npu:0:0-1, code: 5)"},
      {NpuApiErrorKind::of(Tag::ProgramBinaryFailed), "fail to program the device (device: npu:0:0-1, code: 5)"},
      {NpuApiErrorKind::memory_alloc_failed(4096),
       "fail to allocate DRAM memory (required: 4096B, device: npu:0:0-1, code: 5)"},
      {NpuApiErrorKind::of(Tag::Other), "unknown NPU API error (device: npu:0:0-1, code: 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Code 5 is passed each time, but the text of a failed library load leaves it out, as no
    // device call produced a code.
    EXPECT_EQ(NpuApiError(id, c.kind, 5).message(), c.text);
  }

  // A HAL code becomes the cause, and the kind is the one the caller passed for the operation it
  // was attempting.
  const NpuApiError from_code = to_npu_api_error(HalError::hal(5), id, NpuApiErrorKind::memory_alloc_failed(64));
  EXPECT_EQ(from_code.cause(), 5);
  EXPECT_EQ(from_code.debug(),
            "NpuApiError { device: DeviceId(0, Fusion(0, 1)), kind: MemoryAllocFailed { required: 64 }, cause: 5, "
            "backtrace: \"\" }");
  const NpuApiError from_load =
      to_npu_api_error(HalError::failed_to_load_library("gone"), id, NpuApiErrorKind::of(Tag::DeviceOpenFailed));
  // A library that could not be loaded overrides the caller's kind: DeviceOpenFailed was passed,
  // but the result says LibraryOpenFailed, with cause 0 in place of a code.
  EXPECT_EQ(from_load.kind().tag, Tag::LibraryOpenFailed);
  EXPECT_EQ(from_load.cause(), 0);
  EXPECT_EQ(from_load.message(), "fail to open library (deivce: npu:0:0-1)");

  EXPECT_EQ(HalError::hal(-3).message(), "Hal(-3)");
  // The name is printed as a quoted string, so quotes inside it are escaped.
  EXPECT_EQ(HalError::failed_to_load_library("a \"b\"").message(), "FailedToLoadLibrary(\"a \\\"b\\\"\")");
  EXPECT_EQ((DeviceTaskBody{0, 1, 64}).debug(), "NpuTaskBody { pe_id: 0, task_info_index: 1, entry: Some(64) }");
  EXPECT_EQ((DeviceTaskBody{2, 3, std::nullopt}).debug(), "NpuTaskBody { pe_id: 2, task_info_index: 3, entry: None }");
  EXPECT_EQ(commit_info_debug(CommitInfo{4096, 64}), "CommitInfo { addr: 4096, size: 64 }");
  EXPECT_EQ((DramAddressRange{0, 0}).debug(), "DramAddressRange { base: 0, limit: 0 }");
}

// A batch prints its requests one after another with no separator. The target's address differs
// between runs, so the expected text is formatted from the pointer instead of being written out.
std::string read_request_pair(std::byte* target) {
  const void* dest = target;
  return fmt::format(
      "IoReadRequest {{ src: 0x10, dest: {} (64 B), tensor_idx: 1, aligned_size: 64 B, loadable: true }}"
      "IoReadRequest {{ src: 0x20, dest: {} (64 B), tensor_idx: 2, aligned_size: 64 B, loadable: true }}",
      dest, dest);
}

TEST(DeviceRequests, IoRequestDebugForms) {
  std::byte target[64];
  IoReadBatch reads;
  reads.push_back(IoReadRequest{0x10, target, 64, 64, 1, true});
  reads.push_back(IoReadRequest{0x20, target, 64, 64, 2, true});
  // The batch is moved into the request, so `reads` must not be used afterwards. The second member
  // is null here and does not appear in the text.
  const IoRequest read{IoRequest::Read{std::move(reads), nullptr}};
  EXPECT_EQ(read.debug(), read_request_pair(target));

  IoWriteBatch writes;
  writes.push_back(IoWriteRequest{HostBuffer::allocate(8), 0x40, 3});
  EXPECT_EQ((IoRequest{IoRequest::Write{std::move(writes), nullptr}}).debug(),
            "IoWriteRequest { src: Tensor(3) (8 B), dest: 0x40 }");
  // The vectored forms print the device address and the tensor list, with an underscore for the
  // host side, so an empty list of host buffers is enough here.
  EXPECT_EQ((IoRequest{IoRequest::ReadV{IoBatchArray({1, 2}), 0x1000, {}, nullptr}}).debug(),
            "IoRequest::ReadV(0x1000, _, IoBatchArray([1, 2]), ..)");
  EXPECT_EQ((IoRequest{IoRequest::WriteV{IoBatchArray({4}), {}, 0x2000, nullptr}}).debug(),
            "IoRequest::WriteV(_, 0x2000, IoBatchArray([4]), ..)");
  EXPECT_EQ((IoRequest{IoRequest::Follow{}}).debug(), "IoRequest::Follow");
  EXPECT_EQ((IoRequest{IoRequest::Terminate{}}).debug(), "IoRequest::Terminate(_)");
}

}  // namespace
}  // namespace halcyte
