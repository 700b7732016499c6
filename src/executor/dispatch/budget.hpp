#pragma once
// The one budget every operator call is held to, whatever its kind: its plan
// (plan.hpp, each kind's own) against the work its declared tensors call for
// and the memory a run may hold.
//   - work at most WORK_SLACK times its useful work (useful.hpp), plus
//     WORK_BASE: a field
//     that makes the arm do more than the declared tensors imply (windows
//     moved off the input by a padding, a shape carried in a field, a
//     broadcast the output does not hold, subscripts that pair every element
//     of one operand with every element of another) is refused, however
//     small the tensors, and a real layer never is, however large;
//   - scratch at most SCRATCH_PER_BYTE per byte of its tensors, plus
//     SCRATCH_BASE;
//   - its inputs, its results held twice (the result and the run's copy of
//     it) and its scratch together at most the run's share of host memory;
//   - a result its kind sizes by another tensor (plan.hpp's `result`) no
//     larger than its outputs.
// The slack admits what real layers do past their useful work: a 3 x 3
// window over a map of one pixel reads nine taps, one of them on the input.
//
// Registration checks each operator once over its declared tensors; an
// operator with a tensor of a dynamic shape is checked per request, before
// its arm runs (prepared.hpp).
//
// Thread-safety: stateless; the host memory is read once per process.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "executor/arm/plan.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

inline constexpr std::uint64_t WORK_SLACK = 16;
inline constexpr std::uint64_t WORK_BASE = std::uint64_t{1} << 26;
inline constexpr std::uint64_t SCRATCH_PER_BYTE = 64;
inline constexpr std::uint64_t SCRATCH_BASE = std::uint64_t{64} << 20;

// One call's plan with the tensors it is measured against.
struct OperatorDemand {
  OperatorPlan plan;
  std::uint64_t useful = 0;  // what its declared tensors call for (useful.hpp)
  // Its distinct tensors, constants, a sub-graph's own and what an embedded
  // model makes included.
  std::uint64_t tensor_bytes = 0;
  std::uint64_t input_bytes = 0;  // its inputs that hold no data of their own
  // Those inputs one by one, in the operator's order (a tensor once).
  std::vector<std::pair<TensorIndex, std::uint64_t>> inputs;
  std::uint64_t output_bytes = 0;
  // Its work and scratch bounds, and what it holds in host memory.
  std::uint64_t work_bound() const;
  std::uint64_t scratch_bound() const;
  std::uint64_t held() const;
  // What it holds beside the inputs in `counted` (ascending), which its
  // caller holds already: a run's results that a later operator reads.
  std::uint64_t held_beside(std::span<const TensorIndex> counted) const;
};

// `op`'s kind's plan over `tensors` and the tensors' sizes.
OperatorDemand operator_demand(const OperatorOption& op, const TensorLookup& tensors);

// Throws ExecutorError naming the kind, what one call would do and the bound
// it passes: "Conv2d would do 19791209300004 element operations where its
// tensors call for 136, past the 67110040 it may do (16 times those and
// 67108864)", "LowLevelTuContraction needs 4294967552 B of scratch memory
// for its 258 B of tensors, past the 67125376 B they allow (64 a byte and
// 67108864 B)", "Exp holds 5368709120 B in host memory (1073741824 B of
// inputs, twice 1073741824 B of results, 2147483648 B of scratch), past the
// 3221225472 B a run may hold". First a result the plan sizes past what the
// outputs hold, before anything is made ("LowLevelL2Normalization would
// make a result of 4194304 B for its output tensor 2, which holds 32 B"),
// then the work, the scratch and the host memory.
void check_operator_budget(const OperatorOption& op, const TensorLookup& tensors, std::uint64_t host_share);

}  // namespace halcyte
