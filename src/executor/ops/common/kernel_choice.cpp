/*
 * Keeps each thread's kernel path and instruction set in two optional thread-local values, which
 * the scopes set and put back and the getters read with a default. Scopes must end in the reverse
 * order of their creation, on the thread that made them, because each restores the value it found.
 */
#include "executor/ops/common/kernel_choice.hpp"

#include <algorithm>

namespace halcyte {

namespace {

// Empty means no scope has chosen, which differs from a scope that chose the default.
thread_local std::optional<KernelPath> chosen_path;
thread_local std::optional<KernelIsa> chosen_isa;

EinsumIsa einsum_set(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512: return EinsumIsa::Avx512;
    case KernelIsa::Avx2: return EinsumIsa::Avx2;
    case KernelIsa::Sse2: break;
  }
  return EinsumIsa::Sse2;
}

nd::detail::TransposeIsa transpose_set(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512: return nd::detail::TransposeIsa::Avx512;
    case KernelIsa::Avx2: return nd::detail::TransposeIsa::Avx2;
    case KernelIsa::Sse2: break;
  }
  return nd::detail::TransposeIsa::Sse2;
}

}  // namespace

KernelPath kernel_path() { return chosen_path.value_or(KernelPath::Fast); }

KernelPathScope::KernelPathScope(KernelPath path) : previous_(chosen_path) { chosen_path = path; }

KernelPathScope::~KernelPathScope() { chosen_path = previous_; }

// The einsum engine's detection is the CPU's and the operating system's.
KernelIsa kernel_best_isa() {
  // Detected once per process; later calls on any thread reuse the result.
  static const KernelIsa best = [] {
    switch (einsum_best_isa()) {
      case EinsumIsa::Avx512: return KernelIsa::Avx512;
      case EinsumIsa::Avx2: return KernelIsa::Avx2;
      case EinsumIsa::Sse2: break;
    }
    return KernelIsa::Sse2;
  }();
  return best;
}

KernelIsa kernel_isa() { return chosen_isa.value_or(kernel_best_isa()); }

KernelIsaScope::KernelIsaScope(KernelIsa isa)
    : previous_(chosen_isa),
      einsum_(einsum_set(std::min(isa, kernel_best_isa()))),
      alu_(isa == KernelIsa::Sse2 ? AluIsa::Scalar : AluIsa::Avx2),
      transpose_(transpose_set(isa)) {
  // The enumerators run from narrowest to widest, so min is the cap: Avx512 requested on an AVX2
  // machine stores Avx2.
  chosen_isa = std::min(isa, kernel_best_isa());
}

KernelIsaScope::~KernelIsaScope() { chosen_isa = previous_; }

// `choice` has to be built on the thread that starts the loop, since its default members read the
// constructing thread's values. A scope is opened only for a part that differs, so matching
// choices change nothing.
KernelChoiceScope::KernelChoiceScope(const KernelChoice& choice) {
  if (choice.path != kernel_path()) path_.emplace(choice.path);
  if (choice.isa != kernel_isa()) isa_.emplace(choice.isa);
}

bool cpu_fuses_multiply_adds() {
  static const bool fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return fma;
}

bool dot_products_on(KernelIsa isa) {
  static const bool vnni = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vnni");
  }();
  // VNNI on the CPU is not enough: a thread narrowed to Avx2 gets false here.
  return isa == KernelIsa::Avx512 && vnni;
}

}  // namespace halcyte
