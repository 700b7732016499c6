#include "executor/ops/common/kernel_choice.hpp"

namespace halcyte {

namespace {

thread_local std::optional<KernelPath> chosen_path;

}  // namespace

KernelPath kernel_path() { return chosen_path.value_or(KernelPath::Fast); }

KernelPathScope::KernelPathScope(KernelPath path) : previous_(chosen_path) { chosen_path = path; }

KernelPathScope::~KernelPathScope() { chosen_path = previous_; }

bool cpu_fuses_multiply_adds() {
  static const bool fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return fma;
}

bool cpu_has_dot_products() {
  static const bool available = __builtin_cpu_supports("avx512vnni") && einsum_best_isa() == EinsumIsa::Avx512;
  return available;
}

}  // namespace halcyte
