#pragma once
// Operations on host buffers beyond the buffer type itself: adopting bytes,
// random fill, splitting into equal parts, and the per-slot buffer maps that
// runs fill and empty.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device_api/host_buffer.hpp"
#include "rt_common/metadata.hpp"

namespace halcyte {

// A slot's buffers, by tensor index.
using HostBufferMap = std::unordered_map<std::uint32_t, HostBuffer>;

// The bytes as a host buffer; the empty kind for no bytes.
HostBuffer host_buffer_from_vec(std::vector<std::byte> bytes);

// `n` bytes from a fresh xoshiro256++ generator seeded by the OS.
HostBuffer random_host_buffer(std::uint64_t n);

// The generator's fill, from a given seed (for reproducible fills).
void fill_xoshiro256pp(std::span<std::byte> out, const std::array<std::uint64_t, 4>& seed);

// `cnt` aligned copies of equal consecutive parts of `buffer`. Panics for
// cnt 0, a length that cnt does not divide, and an empty buffer.
std::deque<HostBuffer> host_buffer_chunks(const HostBuffer& buffer, std::uint64_t cnt);

// A fresh buffer per (size, tensor index), ordered by tensor index.
std::map<std::uint32_t, HostBuffer> allocate_input_buffers(
    std::span<const std::pair<std::uint64_t, std::uint32_t>> pairs);

// Takes the buffers of `indices` out of `map`, leaving a fresh buffer of the
// same size in each place. Panics "Buffer {index} is missing".
std::vector<std::pair<std::uint32_t, HostBuffer>> take_output_buffers(std::span<const std::uint32_t> indices,
                                                                      HostBufferMap& map);

// One random buffer of each tensor's size.
std::vector<HostBuffer> random_input_buffers(std::span<const TensorMeta> tensors);

}  // namespace halcyte
