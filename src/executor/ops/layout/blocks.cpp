/*
 * Copies values into new storage in another form: one routine re-cuts raw bytes into blocks of a
 * different size, the other widens 32-bit integers to 64 bits.
 */
#include "executor/ops/layout/blocks.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/panic.hpp"

namespace halcyte {

Buffer resize_blocks(std::span<const std::byte> bytes, std::uint64_t in_block, std::uint64_t out_block) {
  check(in_block != 0, "in_block != 0");
  const std::uint64_t blocks = (bytes.size() + in_block - 1) / in_block;
  // Zero-filled, so the padding of short blocks is already in place.
  std::vector<std::uint8_t> out(blocks * out_block, 0);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t begin = b * in_block;
    // With 10 bytes in blocks of 4, the third block begins at 8 and copies 2 bytes. Rounding
    // `blocks` up, not further, keeps `begin` below the size, so the subtraction cannot wrap.
    const std::uint64_t n = std::min({in_block, out_block, bytes.size() - begin});
    std::memcpy(out.data() + b * out_block, bytes.data() + begin, n);
  }
  return Buffer::from_vec(std::move(out));
}

nd::Array<std::int64_t> widen_i32_to_i64(const nd::ArrayView<std::int32_t>& values) {
  std::vector<std::int64_t> out;
  out.reserve(values.len());
  nd::for_each(values, [&out](std::int32_t v) { out.push_back(v); });
  return nd::Array<std::int64_t>::from_vec(values.shape(), std::move(out));
}

}  // namespace halcyte
