#include "avx2_only.hpp"

#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halcyte::perf {

namespace {

constexpr std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

// Leaf 7, subleaf 0: AVX-512 F, DQ, IFMA, PF, ER, CD, BW, VL; VBMI, VBMI2,
// VNNI, BITALG, VPOPCNTDQ; 4VNNIW, 4FMAPS, VP2INTERSECT, FP16, and the tile
// units (AMX BF16, TILE, INT8).
constexpr std::uint32_t LEAF7_EBX = bit(16) | bit(17) | bit(21) | bit(26) | bit(27) | bit(28) | bit(30) | bit(31);
constexpr std::uint32_t LEAF7_ECX = bit(1) | bit(6) | bit(11) | bit(12) | bit(14);
constexpr std::uint32_t LEAF7_EDX = bit(2) | bit(3) | bit(8) | bit(22) | bit(23) | bit(24) | bit(25);
// Subleaf 1: AVX-VNNI, AVX-512 BF16, AVX-IFMA; AVX-VNNI-INT8,
// AVX-NE-CONVERT, AVX-VNNI-INT16, AVX10.
constexpr std::uint32_t LEAF7_1_EAX = bit(4) | bit(5) | bit(23);
constexpr std::uint32_t LEAF7_1_EDX = bit(4) | bit(5) | bit(10) | bit(19);

struct sigaction before_hold {};

bool set_cpuid_faulting(bool faults) { return syscall(SYS_arch_prctl, ARCH_SET_CPUID, faults ? 0 : 1) == 0; }

void answer_cpuid(int signal, siginfo_t* info, void* context) {
  auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* at = reinterpret_cast<const unsigned char*>(registers[REG_RIP]);
  // A faulting CPUID comes as the kernel's own signal; any other fault goes
  // to what was there before, as the instruction runs again.
  if (info->si_code != SI_KERNEL || at[0] != 0x0F || at[1] != 0xA2) {
    sigaction(signal, &before_hold, nullptr);
    return;
  }
  const auto leaf = static_cast<std::uint32_t>(registers[REG_RAX]);
  const auto subleaf = static_cast<std::uint32_t>(registers[REG_RCX]);
  CpuidRegisters real;
  const int saved_errno = errno;
  set_cpuid_faulting(false);
  __cpuid_count(leaf, subleaf, real.eax, real.ebx, real.ecx, real.edx);
  set_cpuid_faulting(true);
  errno = saved_errno;
  const CpuidRegisters held = held_cpuid(leaf, subleaf, real);
  registers[REG_RAX] = held.eax;
  registers[REG_RBX] = held.ebx;
  registers[REG_RCX] = held.ecx;
  registers[REG_RDX] = held.edx;
  registers[REG_RIP] += 2;
}

}  // namespace

CpuidRegisters held_cpuid(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegisters real) {
  if (leaf == 7 && subleaf == 0) {
    real.ebx &= ~LEAF7_EBX;
    real.ecx &= ~LEAF7_ECX;
    real.edx &= ~LEAF7_EDX;
  } else if (leaf == 7 && subleaf == 1) {
    real.eax &= ~LEAF7_1_EAX;
    real.edx &= ~LEAF7_1_EDX;
  }
  return real;
}

int hold_cpuid_to_avx2() {
  // Twice would take its own handler for the one before.
  static bool held = false;
  if (held) return 0;
  struct sigaction action {};
  action.sa_sigaction = answer_cpuid;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &before_hold) != 0) return errno;
  if (!set_cpuid_faulting(true)) {
    const int error = errno;
    sigaction(SIGSEGV, &before_hold, nullptr);
    return error;
  }
  held = true;
  return 0;
}

}  // namespace halcyte::perf
