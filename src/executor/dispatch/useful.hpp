#pragma once
// The useful work of one call of an operator: what its declared tensors call
// for, to which the budget (budget.hpp) holds the work its plan states. It is
// measured here, never stated by a kind (arms.hpp), from the tensors and the
// geometry a kind states of them:
//   - every element the operator's distinct tensors store, once;
//   - a contraction's terms (ProductGeometry): the square root of the
//     product of its tensors' stored elements, which for [M, K] by [K, N]
//     into [M, N] is M x N x K, for a batch all three carry a little more,
//     and which no declared size that stores nothing raises;
//   - a window operation's taps that land in its input (WindowGeometry),
//     along each axis as landing_taps counts them, times the operations at
//     each; for a pooling, its outputs times its window inside the input;
//   - a sub-graph's inner operators' own, over its tensors (InnerGraph); an
//     embedded model's, as its graph declares them (EmbeddedModel).
//
// Thread-safety: stateless.

#include <cstdint>

#include "executor/arm/plan.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

std::uint64_t useful_work(const OperatorOption& op, const TensorLookup& tensors);

// The measures of the two geometries, saturating at 2^64 - 1.
std::uint64_t contraction_terms(const ProductGeometry& product);
std::uint64_t landing_work(const WindowGeometry& windows);

}  // namespace halcyte
