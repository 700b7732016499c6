/*
 * Converts tensor bytes between contiguous host form and padded slices, with one memcpy per slice
 * in either direction. Packing computes the padded size from the config, while gathering derives
 * both slice sizes from the lengths of its two spans. Gathering rejects slices without padding,
 * the case in which packing copies nothing and lends its input.
 */
#include "device_api/slices.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view SLICES_OWNER = "slices";

}  // namespace

HostBuffer pack_tensor_slices(const Config& config, const SliceLayout& layout, std::span<const std::byte> bytes) {
  // The device side only reads a packed source, so lending it is safe.
  auto* data = const_cast<std::byte*>(bytes.data());
  // Tested before the divisions, so a host-layout tensor may have a length that the slices do not
  // divide.
  if (layout.host_layout) return HostBuffer::borrowed(data, bytes.size());
  const std::uint64_t slices = config.num_slices;
  const std::uint64_t slice_size = checked_div<std::uint64_t>(bytes.size(), slices);
  // Catches the remainder: 10 bytes over 4 slices give slice_size 2, and 2 * 4 is not 10.
  if (slice_size * slices != bytes.size())
    panic(fmt::format("{} bytes do not split evenly over {} slices", bytes.size(), slices));
  const std::uint64_t bulk = config.size_dram_bulk;
  // Rounds up: slice_size 100 with bulk 32 gives (100 + 31) / 32 = 4 bulks, so 128.
  const std::uint64_t aligned = checked_div<std::uint64_t>(slice_size + bulk - 1, bulk) * bulk;
  if (aligned == slice_size) return HostBuffer::borrowed(data, bytes.size());
  HostBuffer packed = HostBuffer::allocate(slices * aligned);
  for (std::uint64_t i = 0; i < slices; ++i)
    std::memcpy(packed.data() + i * aligned, bytes.data() + i * slice_size, slice_size);
  return packed;
}

void gather_slices_from_npu(std::span<std::byte> dst, std::span<const std::byte> src, std::uint64_t num_slices,
                            std::uint64_t size_dram_bulk) {
  HALCYTE_TRACE(SLICES_OWNER, "gather_slices_from_npu({}, {}, {}, {})", dst.size(), src.size(), num_slices,
                size_dram_bulk);
  const std::uint64_t slice_size = checked_div<std::uint64_t>(dst.size(), num_slices);
  // The plain division relies on checked_div above having panicked for num_slices 0.
  const std::uint64_t aligned_slice_size = src.size() / num_slices;
  check_eq(checked_rem<std::uint64_t>(dst.size(), num_slices), 0u);
  check_eq(src.size() % num_slices, 0u);
  HALCYTE_TRACE(SLICES_OWNER, "slice_size: {}, aligned_slice_size: {}", slice_size, aligned_slice_size);
  check(aligned_slice_size > slice_size, "aligned_slice_size > slice_size");
  check_eq(checked_rem<std::uint64_t>(aligned_slice_size, size_dram_bulk), 0u);
  // An empty dst can pass the checks above, since any padded slice is larger than 0.
  check(slice_size != 0, "slice_size != 0");
  for (std::uint64_t k = 0; k < num_slices; ++k)
    std::memcpy(dst.data() + k * slice_size, src.data() + k * aligned_slice_size, slice_size);
}

}  // namespace halcyte
