#pragma once
// The peak of the float contraction kernels' arithmetic on the machine at
// hand: their register tile (the rows and vectors of the einsum engine's
// kernels for an instruction set) over panels that stay in the first-level
// cache, with nothing else to do. Unfused, each step is a multiply and then
// an add, each rounded, as the kernels compute; fused, one multiply-add, for
// reference. Each instance runs on a thread of its own of the calling
// task_arena, all of them at once, so a ceiling at four threads is what four
// threads of that pool reach together.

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

  // Every instance once, each on a thread of its own of the calling arena,
  // released together once all have started; the seconds from the release
  // to the last instance's end. A round in which a thread ran two instances
  // (the second after the first) is run again; throws Error when none of
  // many rounds gives each its own thread (an arena of fewer threads).
  double run() const;
  // The multiply-accumulates of one run(), all instances together.
  std::uint64_t macs() const;
  // The rounds run() has run again so far.
  std::uint64_t repeated_rounds() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcyte::perf
