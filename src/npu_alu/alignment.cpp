/*
 * Forwards two configuration values, defined here so that the header needs no configuration
 * include.
 */
#include "npu_alu/alignment.hpp"

#include "npu_config/global.hpp"

namespace halcyte {

std::uint64_t sram_access_alignment() { return global_config().sram_access_width; }

std::uint64_t dram_bulk_alignment() { return global_config().total_dram_bulk_size(); }

}  // namespace halcyte
