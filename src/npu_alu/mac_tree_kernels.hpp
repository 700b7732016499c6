#pragma once
// Internal: the pieces of the float MAC tree shared by its scalar and vector
// forms.

#include <cstddef>
#include <cstdint>

namespace halcyte {

// Guard bits of the alignment, and the exponent distance from which a
// product adds nothing.
inline constexpr int MAC_TREE_GUARD_BITS = 14;
inline constexpr std::uint32_t MAC_TREE_ALIGN_WINDOW = 30;

namespace mac_tree_detail {
// The f32 pattern of a group's exact aligned sum s at largest exponent e_max:
// one rounding to nearest even, zeros and infinities at the ends.
std::uint32_t round_group_sum(int exponent_offset, std::uint32_t e_max, std::int64_t s);
}  // namespace mac_tree_detail

namespace alu_avx2 {
// The bfloat16 sums of `lanes` lanes (a multiple of 8) in groups of 2^shift
// into out[0 .. lanes >> shift); false, writing nothing, when some lane of
// either operand is infinite or NaN.
bool bf16_sum_tree(const std::uint16_t* lhs, const std::uint16_t* rhs, std::size_t lanes, int shift,
                   std::uint32_t* out);
}  // namespace alu_avx2

}  // namespace halcyte
