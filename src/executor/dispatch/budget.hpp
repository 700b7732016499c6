#pragma once
// The one budget every operator call is held to, whatever its kind: what it
// needs (need.hpp, each kind's statement) against what its tensors justify
// and what a run may hold in host memory.
//   - work at most WORK_PER_BYTE per byte of its distinct tensors, plus
//     WORK_BASE;
//   - scratch at most SCRATCH_PER_BYTE per byte of its tensors, plus
//     SCRATCH_BASE;
//   - its inputs, its results held twice (the result and the run's copy of
//     it) and its scratch together at most the run's share of host memory.
// The multiples admit the heaviest real operators (a convolution's or a
// product's work grows faster than its tensors: about 1500 a byte in an
// 8-bit 3 x 3 convolution of 512 channels at 64 x 64, 64 in a 768 x 768
// Gemm); a field that takes the work past 2048 operations or the scratch
// past 64 bytes a byte of the tensors is refused, and the bases let small
// tensors do what small tensors can.
//
// Registration checks each operator once over its declared tensors; an
// operator with a tensor of a dynamic shape is checked per request, before
// its arm runs (prepared.hpp).
//
// Thread-safety: stateless; the host memory is read once per process.

#include <cstdint>

#include "executor/arm/need.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

inline constexpr std::uint64_t WORK_PER_BYTE = 2048;
inline constexpr std::uint64_t WORK_BASE = std::uint64_t{1} << 26;
inline constexpr std::uint64_t SCRATCH_PER_BYTE = 64;
inline constexpr std::uint64_t SCRATCH_BASE = std::uint64_t{64} << 20;

// One call's need with the tensors it is measured against.
struct OperatorDemand {
  OperatorNeed need;
  std::uint64_t tensor_bytes = 0;  // its distinct tensors, constants included
  std::uint64_t input_bytes = 0;   // its inputs that hold no data of their own
  std::uint64_t output_bytes = 0;
  // Its work and scratch bounds, and what it holds in host memory.
  std::uint64_t work_bound() const;
  std::uint64_t scratch_bound() const;
  std::uint64_t held() const;
};

// `op`'s kind's statement over `tensors` and the tensors' sizes.
OperatorDemand operator_demand(const OperatorOption& op, const TensorLookup& tensors);

// Throws ExecutorError naming the kind, what one call needs and the bound it
// passes: "Conv2dTranspose needs 412348317696 element operations for its
// 2097276 B of tensors, past the 4362330112 they allow (2048 a byte and
// 67108864)", "LowLevelTuContraction needs 4294967552 B of scratch memory for
// its 258 B of tensors, past the 67125376 B they allow (64 a byte and
// 67108864 B)", "Exp holds 5368709120 B in host memory (1073741824 B of
// inputs, twice 1073741824 B of results, 2147483648 B of scratch), past the
// 3221225472 B a run may hold". The work is checked first, then the scratch,
// then the host memory.
void check_operator_budget(const OperatorOption& op, const TensorLookup& tensors, std::uint64_t host_share);

}  // namespace halcyte
