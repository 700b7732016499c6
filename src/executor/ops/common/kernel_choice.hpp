#pragma once
// Which kernel an operator of the executor runs, for every family: the path
// and the instruction set, each the calling thread's own.
//
// The path: the fast kernels, or the arithmetic model's plain loops, which
// the fast ones are held to bit for bit. Fast, unless a live KernelPathScope
// of the calling thread chose otherwise.
//
// The instruction set of the fast kernels is the einsum engine's
// (einsum_isa(): the widest the CPU and the operating system support, or the
// one a live EinsumIsaScope of the calling thread chose, capped at the
// widest), so that one scope moves the engine's contractions and the
// executor's own loops together. A kernel that needs more than its set asks
// below what the CPU has beside it.
//
// Tests force both with the two scopes; executor/tests/ops/common/kernel_runs.hpp
// (for_each_kernel_run, expect_every_run_as_plain) runs a computation on every
// path and set, on one thread and on several. No result depends on either.

#include <optional>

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

// Whether the CPU fuses multiply-adds in one instruction (with AVX2).
bool cpu_fuses_multiply_adds();

// Whether the CPU has AVX-512's 8-bit dot products (VNNI) along with the
// widest set, AVX-512.
bool cpu_has_dot_products();

}  // namespace halcyte
