#pragma once
// The terms of the float sums that the dense and the depthwise fast paths
// share. For the fast paths' own files.

#include <bit>
#include <cstdint>
#include <span>

#include "base/small_types.hpp"
#include "npu_alu/bf16_rounding.hpp"

namespace halcyte {

enum class KernelIsa;  // ops/common/kernel_choice.hpp

namespace conv_fast_detail {

inline float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }
inline bool is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }

// The bf16 convolution term: widened exactly, the product and the sum each
// rounded back; a zero factor's term leaves the sum as it was.
struct Bf16ConvStep {
  using lhs_type = bf16;
  using rhs_type = bf16;
  using result_type = bf16;
  bf16 operator()(bf16 acc, bf16 x, bf16 w) const {
    if (is_zero(x) || is_zero(w)) return acc;
    return bf16_keeping_subnormals(widen(acc) + widen(bf16_keeping_subnormals(widen(x) * widen(w))));
  }
};

// A term skipped for a zero factor adds nothing to its sum, and where both
// factors are finite it is a product of +-0.0, whose addition leaves a sum
// that is not -0.0 as it is. A sum that starts from anything but -0.0 never
// becomes -0.0 (adding two values gives -0.0 only when both are), so where no
// start value is -0.0 the plain sum of every product gives the skipping
// sum's bits when no weight is zero, infinite or NaN, whatever the
// activations, or when no weight and no activation is infinite or NaN.

// Whether no element is zero, infinite or NaN, on the calling thread's
// instruction set or on `isa`, the set of the thread a pool item runs for.
// (These live in conv_float_terms.cpp.)
bool all_nonzero_finite(std::span<const float> v);
bool all_nonzero_finite(std::span<const float> v, KernelIsa isa);
// Whether no element is infinite or NaN; in parts on the calling thread's
// pool when `v` is long.
bool all_finite(std::span<const float> v);
// Whether no element is -0.0.
bool none_negative_zero(std::span<const float> v);

inline bool is_signalling_nan(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x7fffffffu) > 0x7f800000u && (bits & 0x00400000u) == 0;
}

}  // namespace conv_fast_detail
}  // namespace halcyte
