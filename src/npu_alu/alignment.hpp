#pragma once
// What the alignment helpers need to know of the hardware. The first two
// read the process-wide configuration at every call (the first call may
// create it); none keeps state, any thread may call them.

#include <cstdint>
#include <optional>

namespace halcyte {

// The SRAM access width of the configuration in force: the unit of SRAM word
// addresses, never 0.
std::uint64_t sram_access_alignment();

// size_dram_bulk * num_slices of the configuration in force, in 64 bits; 0
// when size_dram_bulk is 0.
std::uint64_t dram_bulk_alignment();

// The value as a 30-bit word address, or nothing from 2^30 up (the whole
// 64-bit value is compared, so nothing wraps).
constexpr std::optional<std::uint32_t> try_narrow_to_u30(std::uint64_t value) noexcept {
  if (value >= (std::uint64_t{1} << 30)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace halcyte
