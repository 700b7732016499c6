/*
 * Resolves the instruction set from a per-thread choice, falling back to a processor probe that
 * runs once per process.
 */
#include "npu_alu/alu_isa.hpp"

#include <algorithm>

namespace halcyte {
namespace {
thread_local std::optional<AluIsa> chosen_isa;
}  // namespace

AluIsa alu_best_isa() {
  static const AluIsa best = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return AluIsa::Avx2;
#endif
    return AluIsa::Scalar;
  }();
  return best;
}

AluIsa alu_isa() { return chosen_isa.value_or(alu_best_isa()); }

// AluIsa is declared narrowest first, so std::min caps the request.
AluIsaScope::AluIsaScope(AluIsa isa) : previous_(chosen_isa) { chosen_isa = std::min(isa, alu_best_isa()); }

AluIsaScope::~AluIsaScope() { chosen_isa = previous_; }

}  // namespace halcyte
