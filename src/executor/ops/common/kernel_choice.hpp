#pragma once
// Which kernel an operator of the executor runs, for every family: the path
// and the instruction set, each the calling thread's own and, through the
// executor's parallel loops, that of every item they start.
//
// The path: the fast kernels, or the arithmetic model's plain loops, which
// the fast ones are held to bit for bit. Fast, unless a live KernelPathScope
// chose otherwise.
//
// The instruction set of the fast kernels (kernel_isa()): the widest the CPU
// and the operating system support, or the one a live KernelIsaScope chose,
// capped at the widest. The scope moves the lower layers' own knobs with it:
// the einsum engine's (EinsumIsaScope), whose contractions the kernels call,
// the arithmetic model's element loops (AluIsaScope: AVX2 from AVX2 up,
// scalar below) and nd's transposes (TransposeIsaScope), which move bytes
// alike on every set but not equally fast. A kernel that needs more than its
// set asks below what the CPU has beside it.
//
// Tests force both with the two scopes; executor/tests/ops/common/kernel_runs.hpp
// (for_each_kernel_run, expect_every_run_as_plain) runs a computation on every
// path and set, on one thread and on several. Results are the same on every
// path and set in every bit but a NaN's sign and payload: where a NaN comes
// out, the sets may give it another sign.

#include <optional>

#include "nd/transpose.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {

// The paths the operators can run: the fast one, or the arithmetic model's
// plain loops.
enum class KernelPath { Fast, Plain };

// The path operators called on this thread take: Fast, or the one a live
// `KernelPathScope` of this thread chose.
KernelPath kernel_path();

// Makes operators called on this thread take `path` until destroyed; scopes
// nest. For comparing the paths in tests and benchmarks.
class KernelPathScope {
 public:
  explicit KernelPathScope(KernelPath path);
  ~KernelPathScope();
  KernelPathScope(const KernelPathScope&) = delete;
  KernelPathScope& operator=(const KernelPathScope&) = delete;

 private:
  std::optional<KernelPath> previous_;
};

// The instruction sets of the fast kernels, narrowest first.
enum class KernelIsa { Sse2, Avx2, Avx512 };

// The widest set this CPU and its operating system run.
KernelIsa kernel_best_isa();

// The set kernels called on this thread take: the widest, or the one a live
// `KernelIsaScope` of this thread chose.
KernelIsa kernel_isa();

// Makes kernels called on this thread, and the einsum engine's, the element
// loops' and the transposes' below them, take `isa` capped at kernel_best_isa() until
// destroyed; scopes nest. For comparing the sets in tests and benchmarks.
class KernelIsaScope {
 public:
  explicit KernelIsaScope(KernelIsa isa);
  ~KernelIsaScope();
  KernelIsaScope(const KernelIsaScope&) = delete;
  KernelIsaScope& operator=(const KernelIsaScope&) = delete;

 private:
  std::optional<KernelIsa> previous_;
  EinsumIsaScope einsum_;
  AluIsaScope alu_;
  nd::detail::TransposeIsaScope transpose_;
};

// The path and set of the calling thread, for an item of a parallel loop to
// take on the thread that runs it.
struct KernelChoice {
  KernelPath path = kernel_path();
  KernelIsa isa = kernel_isa();
};

// Holds `choice` on this thread while alive, where it is not this thread's
// own already.
class KernelChoiceScope {
 public:
  explicit KernelChoiceScope(const KernelChoice& choice);
  KernelChoiceScope(const KernelChoiceScope&) = delete;
  KernelChoiceScope& operator=(const KernelChoiceScope&) = delete;

 private:
  std::optional<KernelPathScope> path_;
  std::optional<KernelIsaScope> isa_;
};

// Whether the CPU fuses multiply-adds in one instruction (with AVX2).
bool cpu_fuses_multiply_adds();

// Whether kernels on `isa` take the CPU's 8-bit dot products: AVX-512 with
// its dot-product instructions (VNNI).
bool dot_products_on(KernelIsa isa);

}  // namespace halcyte
