#pragma once
// The constants of the softmax kernels' exponential (float_row_kernels.hpp),
// which gives expf's bits. For the files that compile those kernels.

namespace halcyte {

// log2(e); 1.5 * 2^23, whose addition rounds to an integer; ln 2 as a part
// of 16 significant bits and the rest; and the polynomial
// (e^r - 1 - r) / r^2 ~ C2 + C3 r + ... + C6 r^4, fitted on |r| <= ln2 / 2
// (relative error of e^r about 1e-8 before rounding).
inline constexpr float EXP_LOG2E = 0x1.715476p+0F;
inline constexpr float EXP_ROUNDER = 0x1.8p+23F;
inline constexpr float EXP_LN2_HIGH = 0x1.62e4p-1F;
inline constexpr float EXP_LN2_LOW = 0x1.7f7d1cp-20F;
inline constexpr float EXP_C2 = 0x1p-1F;
inline constexpr float EXP_C3 = 0x1.5554dep-3F;
inline constexpr float EXP_C4 = 0x1.55551ap-5F;
inline constexpr float EXP_C5 = 0x1.120b62p-7F;
inline constexpr float EXP_C6 = 0x1.6d10fcp-10F;
// Below EXP_LOWEST every e^x rounds to +0, above EXP_HIGHEST to +infinity.
inline constexpr float EXP_LOWEST = -104.0F;
inline constexpr float EXP_HIGHEST = 89.0F;

}  // namespace halcyte
