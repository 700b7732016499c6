/*
 * Filters fetched bytes on their way into a register file and computes how many survive. Both
 * functions rest on the same period rule, but valid_size measures flits by the configured fetch
 * width and write by the record's flit_size, so callers sizing a buffer with one for the other
 * need these equal.
 */
#include "tu_model/register_file_write.hpp"

#include <algorithm>
#include <cstring>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

// For W = 32, P = 4, V = 3 and rf_size 320: 10 flits make 2 full periods with 2 left over, so 2 *
// 3 + min(3, 2) = 8 flits are kept.
std::uint64_t valid_size(const WriteToRegisterFile& w, const Config& config) {
  const std::uint64_t width = config.aligned_fetch_network_width().first;
  const std::uint64_t flits = checked_div(w.rf_size, width);
  const std::uint64_t full = checked_div(flits, w.write_flits_per_period);
  const std::uint64_t rest = flits % w.write_flits_per_period;
  return mul_or_panic(
      add_or_panic(mul_or_panic(full, w.write_valid_flits_per_period), std::min(w.write_valid_flits_per_period, rest)),
      width);
}

std::uint64_t valid_size(const WriteToRegisterFile& w) { return valid_size(w, global_config()); }

void write(const WriteToRegisterFile& w, std::span<const std::byte> source, std::span<std::byte> destination,
           std::uint64_t src_start, std::uint64_t dst_start, std::uint64_t len) {
  const BufferShape& input = stage_buffer_shape(w.input_shape, "register-file write input shape");
  const std::uint64_t slices = input.partitioning_shape.volume();
  check(slices != 0, "partitioning volume != 0");
  check(source.size() % slices == 0 && destination.size() % slices == 0, "chunks divide the buffers");
  const std::uint64_t src_chunk = source.size() / slices;
  const std::uint64_t dst_chunk = destination.size() / slices;
  check(src_chunk != 0 && dst_chunk != 0, "chunk lengths != 0");
  const std::uint64_t flit = w.flit_size;
  for (std::uint64_t s = 0; s < slices; ++s) {
    check(src_start <= src_chunk && len <= src_chunk - src_start, "source range inside its chunk");
    // Needed for termination, as pos advances by flit; the source range is still checked before
    // it.
    if (flit == 0) continue;
    const std::byte* from = source.data() + s * src_chunk + src_start;
    std::byte* to = destination.data() + s * dst_chunk;
    std::uint64_t at = dst_start;
    for (std::uint64_t i = 0, pos = 0; pos < len; ++i, pos += flit) {
      if (checked_rem(i, w.write_flits_per_period) >= w.write_valid_flits_per_period) continue;
      // A short last flit is fatal only if it would be copied; in a skipped position it is passed
      // over.
      check(len - pos >= flit, "written flit is whole");
      check(at <= dst_chunk && flit <= dst_chunk - at, "destination range inside its chunk");
      std::memcpy(to + at, from + pos, flit);
      at += flit;
    }
  }
}

}  // namespace halcyte
