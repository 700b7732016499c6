#pragma once
// The peak of the float contraction kernels' arithmetic on the machine at
// hand: their register tile (the rows and vectors of the einsum engine's
// kernels for an instruction set) over panels that stay in the first-level
// cache, with nothing else to do. Unfused, each step is a multiply and then
// an add, each rounded, as the kernels compute; fused, one multiply-add, for
// reference. One instance runs per thread of the calling task_arena, so a
// ceiling at four threads is what four threads of that pool reach at once.

#include <cstdint>
#include <memory>

#include "npu_utils/einsum.hpp"

namespace halcyte::perf {

enum class TileRounding { Unfused, Fused };

// Whether `isa` has a fused multiply-add on this CPU.
bool has_fused_tile(EinsumIsa isa);

class MulAddCeiling {
 public:
  // Throws Error when `rounding` is Fused and has_fused_tile(isa) is false,
  // or when the tile's sums differ in any bit from a scalar fold of the same
  // rounding (a compiler that fused the unfused tile, say).
  MulAddCeiling(EinsumIsa isa, TileRounding rounding, int instances);
  ~MulAddCeiling();
  MulAddCeiling(const MulAddCeiling&) = delete;
  MulAddCeiling& operator=(const MulAddCeiling&) = delete;

  // Every instance once, on the calling arena's threads.
  void run() const;
  // The multiply-accumulates of one run(), all instances together.
  std::uint64_t macs() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcyte::perf
