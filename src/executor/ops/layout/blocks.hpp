#pragma once
// Element routines on the way from a computed array to an output buffer.

#include <cstdint>
#include <span>

#include "nd/array.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {

// `bytes` cut into blocks of `in_block` (the last may be short), each
// zero-padded or cut to `out_block`, joined in order. Worked example: the
// bytes 1..10 in blocks of 4 to blocks of 6 give 1 2 3 4 0 0 5 6 7 8 0 0 9 10
// 0 0 0 0. `in_block` 0 panics.
Buffer resize_blocks(std::span<const std::byte> bytes, std::uint64_t in_block, std::uint64_t out_block);

// Each element sign-extended, in an array of the same shape.
nd::Array<std::int64_t> widen_i32_to_i64(const nd::ArrayView<std::int32_t>& values);

}  // namespace halcyte
