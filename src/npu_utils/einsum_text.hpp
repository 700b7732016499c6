#pragma once
// Einsum over an equation text: "ij,jk->ik" and two arrays give the array
// whose axes follow the output letters, every letter absent from the output
// summed over.
//
// Grammar: two operands of one or more letters each ("a" to "z" and "A" to
// "Z"), separated by ",", then optionally "->" and zero or more output
// letters. Without "->" the output is the letters that occur once, in
// character-code order. A letter repeated within an operand takes that
// operand's diagonal; a letter of one operand only is broadcast over the
// other (in the output) or summed over that operand alone (elsewhere).
//
// Order of arithmetic: every output position is one fold from 0 over its
// terms, the contracted letters walked in the order they first occur in the
// lhs and then the rhs equation, the last one fastest, each term one product
// and one addition (never fused). Integers wrap modulo 2^32; in bf16 the
// product and the sum are each formed in f32 and rounded back to bf16 (to
// nearest even, subnormals kept, bf16_keeping_subnormals). A contracted
// letter of extent 0 gives sums of no terms: zeros. The float, bf16 and
// 32-bit integer forms run on the einsum engine (einsum.hpp), so a result
// does not depend on thread count or vector instruction set; the 64-bit float
// form is a plain loop in the same order.
//
// Errors: `EinsumEquationError` with the message alone, checked in this order:
// - "Invalid string": the equation is outside the grammar;
// - "Requested output has duplicate index", "Requested output contains an
//   index not found in inputs": the first offending output letter decides;
// - "number of indices in one or more operands does not match dimensions of
//   operand";
// - "repeated index with different size": a letter with two extents, within
//   an operand or between the two (extents of 1 are not broadcast);
// - "einsum extents [..] span more than 2^63 - 1 terms": the product of the
//   non-zero extents of all letters does not fit.
// Nothing is read before the checks pass. Pure; any thread.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "nd/array.hpp"

namespace halcyte {

class EinsumEquationError : public Error {
 public:
  using Error::Error;
};

// Built for float, bf16, std::int32_t and double.
template <typename T>
nd::Array<T> einsum_evaluate(std::string_view equation, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs);

// The extents of einsum_evaluate's result for operands of these shapes, after
// the same checks with the same errors; nothing is read or allocated, so a
// caller can compare the result with what it must fill first.
nd::Shape einsum_result_shape(std::string_view equation, const nd::Shape& lhs, const nd::Shape& rhs);

extern template nd::Array<float> einsum_evaluate(std::string_view, const nd::ArrayView<float>&,
                                                 const nd::ArrayView<float>&);
extern template nd::Array<bf16> einsum_evaluate(std::string_view, const nd::ArrayView<bf16>&,
                                                const nd::ArrayView<bf16>&);
extern template nd::Array<std::int32_t> einsum_evaluate(std::string_view, const nd::ArrayView<std::int32_t>&,
                                                        const nd::ArrayView<std::int32_t>&);
extern template nd::Array<double> einsum_evaluate(std::string_view, const nd::ArrayView<double>&,
                                                  const nd::ArrayView<double>&);

}  // namespace halcyte
