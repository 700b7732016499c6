#pragma once
// A process that sees a processor without AVX-512 or AVX-VNNI, as the
// AVX2-only processors the kernels also serve: with CPUID made to fault
// (arch_prctl ARCH_SET_CPUID, where the processor and kernel allow it),
// every CPUID instruction traps, and a SIGSEGV handler answers it as the
// processor would, those features' bits cleared. Code that picks its
// kernels by CPUID once the hold is on (ours through
// __builtin_cpu_supports, ONNX Runtime's) then picks its AVX2 forms, so
// both sides of a comparison run what they would run there.
//
// It cannot make those instructions fault: code that uses them without
// asking still runs them. Choices made before the hold (the C library's
// own) stay, and a program that takes SIGSEGV for itself loses the hold.
// The setting is per thread and passed to threads started after it; an
// exec clears it (the preload, avx2_only_preload.cpp, sets it again).
//
// Thread-safety: hold_cpuid_to_avx2 is called once, before other threads
// start; the handler serves every thread.

#include <cstdint>

namespace halcyte::perf {

struct CpuidRegisters {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// What the held processor answers for `leaf` and `subleaf`, given what this
// one answered.
CpuidRegisters held_cpuid(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegisters real);

// Sets CPUID to fault in the calling thread and answers it as held_cpuid
// says. 0 once held, else the errno of the kernel's refusal (ENODEV where
// the processor cannot fault CPUID).
int hold_cpuid_to_avx2();

}  // namespace halcyte::perf
