#pragma once
// The per-slice layout of tensors in NPU DRAM: a tensor's bytes are split
// evenly over the device's slices and each slice is padded to a multiple of
// `size_dram_bulk`. Packing goes from host bytes to that layout, gathering
// back from it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "device_api/host_buffer.hpp"
#include "npu_config/config.hpp"

namespace halcyte {

// What packing needs of a tensor's layout record: whether its shape is a
// labeled or tagged one (stored in host layout, never sliced).
struct SliceLayout {
  bool host_layout = false;
  bool operator==(const SliceLayout&) const = default;
};

// The bytes in NPU slice layout. When nothing needs padding (host layout,
// slices already aligned, no bytes) the result borrows `bytes`; otherwise it
// is a new 4096-aligned buffer of num_slices * aligned slice bytes, slice i at
// offset i * aligned. Panics for num_slices or size_dram_bulk 0 and for a
// byte count that the slices do not divide.
HostBuffer pack_tensor_slices(const Config& config, const SliceLayout& layout, std::span<const std::byte> bytes);

// Copies the first dst.size() / num_slices bytes of every slice of `src`
// (src.size() / num_slices bytes each) to `dst`, one after the other. Panics
// when a length does not divide, when the slices are not padded, or when the
// padded slice is no multiple of size_dram_bulk.
void gather_slices_from_npu(std::span<std::byte> dst, std::span<const std::byte> src, std::uint64_t num_slices,
                            std::uint64_t size_dram_bulk);

}  // namespace halcyte
