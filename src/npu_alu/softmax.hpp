#pragma once
// Quantized softmax and Lp normalization of 8-bit arrays along their last
// axis, bit-exact with the NPU. Both rewrite the array they are given in
// place, row by row; a row is a run of last-axis length elements in memory
// order, so the array must be in standard layout. The forms taking an
// ArchitectureKind are the core; the others read the process-wide
// configuration for every row. An empty last axis, or no rows, returns the
// array unchanged. Row sums run in 64 bits and stop at 2^31 - 1, so long
// rows saturate instead of wrapping.
//
// Stops: an array without axes ("array has no last axis") or not in standard
// layout ("array of shape [..] and strides [..] is not in standard layout");
// softmax: a table index past the table ("index out of bounds: ..."), a sum
// below 0 after the dummies ("sum_of_exps(-524288) should be non-negative"),
// an output exponent of 32 or more ("exponent(33) should be less than
// bit_len(32)"); Lp: p other than 1 and 2 ("l1/l2 normalization implemented
// only, but given p: 3", before anything else).

#include <cstdint>
#include <span>
#include <type_traits>

#include "base/checked.hpp"
#include "nd/array.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_config/config.hpp"

namespace halcyte {

// Entry (-k) mod 256 = exp(-k * input_scale * beta) * 2^31 in double,
// capped at 2^31 - 1, rounded half away from zero; NaN gives 0. One entry
// per table entry of the process-wide configuration (256).
nd::Array<std::int32_t> softmax_exp_table(double input_scale, float beta);

// Each element x of a row with maximum m becomes its share of the row's
// exponentials table[(x - m) mod 256], in steps of 2^-output_fraction_bits
// (Int8: offset by -128), saturated. `num_dummy` times the last element's
// term is taken off the sum in 32-bit two's complement (both wrap); a sum
// of 0 gives every element the lowest value. Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_softmax(nd::Array<T> input, const nd::ArrayView<std::int32_t>& table,
                               std::uint64_t output_fraction_bits, std::int32_t num_dummy, ArchitectureKind kind);
template <typename T>
nd::Array<T> quantized_softmax(nd::Array<T> input, const nd::ArrayView<std::int32_t>& table,
                               std::uint64_t output_fraction_bits, std::int32_t num_dummy);

// quantized_softmax of one row (at least one element) in place, for `kind`;
// the table has one axis. The same stops.
template <typename T>
void quantized_softmax_row(std::span<T> row, const nd::ArrayView<std::int32_t>& table,
                           std::uint64_t output_fraction_bits, std::int32_t num_dummy, ArchitectureKind kind);

// A table entry's term of a row's sum: the entry from 0 to 12 integer bits.
inline std::int32_t softmax_term(std::int32_t entry) { return rescale_fixed_point(entry, 0, 12); }

// What turns a row's entries into their shares: the reciprocal of the sum
// and the right shift after it (below 32).
struct SoftmaxRowScale {
  std::int32_t multiplier = 0;
  std::uint64_t exponent = 0;
};

// The scale of a row whose terms sum to `terms` (in 64 bits, unsaturated)
// and whose last element's term is `last_term`, as quantized_softmax_row
// finds it between its two passes, with its two stops after the table's.
SoftmaxRowScale quantized_softmax_row_scale(std::int64_t terms, std::int32_t last_term, std::int32_t num_dummy,
                                            std::uint64_t output_fraction_bits, ArchitectureKind kind);

// An element's share from its table entry (Int8: offset by -128), saturated.
template <typename T>
T softmax_share(std::int32_t entry, const SoftmaxRowScale& scale) {
  const std::int32_t y = saturating_rounding_doubling_high_mul(scale.multiplier, entry);
  constexpr std::int64_t OFFSET = std::is_signed_v<T> ? -128 : 0;
  return saturating_cast<T>(static_cast<std::int64_t>(rounding_right_shift(y, scale.exponent)) + OFFSET);
}

// Each element x of a row becomes output_zero_point + 128 * (x -
// input_zero_point) / norm, the row's L1 (p = 1) or L2 (p = 2) norm of the
// differences, rounded by multiply_by_quantized_multiplier and saturated.
// Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_lp_normalization(nd::Array<T> array, std::int32_t input_zero_point,
                                        std::int32_t output_zero_point, std::uint64_t p, ArchitectureKind kind);
template <typename T>
nd::Array<T> quantized_lp_normalization(nd::Array<T> array, std::int32_t input_zero_point,
                                        std::int32_t output_zero_point, std::uint64_t p);

}  // namespace halcyte
