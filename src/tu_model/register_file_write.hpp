#pragma once
// The register-file write both generations' loads end with: the flit filter
// that keeps the first V of every period of P flits, and the bytes it keeps.
// `valid_size` without a configuration reads `global_config()`.
//
// Broken invariants (zero widths or flit counts, chunk lengths that do not
// divide, ranges outside their chunks, a short written flit) panic. Records
// and sources are only read.

#include <cstdint>
#include <span>

#include "npu_config/config.hpp"
#include "npu_ir/tu_records.hpp"

namespace halcyte {

// Bytes the write keeps of `rf_size`: in every period of P flits of W bytes
// (W the aligned fetch-network width) the first V; a partial flit does not
// count. P = 4, V = 3, W = 32, rf_size 320 keep 256.
std::uint64_t valid_size(const WriteToRegisterFile& write, const Config& config);
std::uint64_t valid_size(const WriteToRegisterFile& write);

// The flit filter: per slice chunk of `source` (chunks by the partitioning
// volume of `input_shape`), bytes [src_start, src_start + len) cut into flits
// of `flit_size`; flit i is copied when i mod P < V, packed from dst_start of
// the slice's chunk of `destination`.
void write(const WriteToRegisterFile& write, std::span<const std::byte> source, std::span<std::byte> destination,
           std::uint64_t src_start, std::uint64_t dst_start, std::uint64_t len);

}  // namespace halcyte
