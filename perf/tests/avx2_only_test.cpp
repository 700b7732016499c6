/*
 * Checks the CPUID filter in two ways: as a plain function on made-up register values, and in
 * force in a live process. The live tests install the hold in a forked child, so the test runner
 * keeps its own CPUID answers and signal handlers. The child reports through its exit status: 0 or
 * FAULT_SEEN for success, small numbers for the check that failed, NO_FAULTING to skip.
 */
#include <cpuid.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "avx2_only.hpp"

namespace halcyte::perf {
namespace {

CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegisters r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

bool same(const CpuidRegisters& a, const CpuidRegisters& b) {
  return a.eax == b.eax && a.ebx == b.ebx && a.ecx == b.ecx && a.edx == b.edx;
}

// The one is unsigned, so bit(31) is a defined shift and gives 0x80000000.
constexpr std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

TEST(HeldCpuid, ClearsTheWiderSetsAndKeepsWhatAnAvx2ProcessorHas) {
  // With every bit set on input, a clear bit in the result can only have been cleared by the
  // filter.
  const CpuidRegisters all{~0u, ~0u, ~0u, ~0u};
  struct Case {
    const char* feature;
    std::uint32_t leaf, subleaf;
    std::uint32_t CpuidRegisters::*reg;
    int bit;
    bool kept;
  };
  const Case cases[] = {
      {"AVX-512 F", 7, 0, &CpuidRegisters::ebx, 16, false},
      {"AVX-512 BW", 7, 0, &CpuidRegisters::ebx, 30, false},
      {"AVX-512 VL", 7, 0, &CpuidRegisters::ebx, 31, false},
      {"AVX-512 VNNI", 7, 0, &CpuidRegisters::ecx, 11, false},
      {"AVX-512 FP16", 7, 0, &CpuidRegisters::edx, 23, false},
      {"AMX INT8", 7, 0, &CpuidRegisters::edx, 25, false},
      {"AVX-VNNI", 7, 1, &CpuidRegisters::eax, 4, false},
      {"AVX-512 BF16", 7, 1, &CpuidRegisters::eax, 5, false},
      {"AVX-VNNI-INT8", 7, 1, &CpuidRegisters::edx, 4, false},
      {"AVX10", 7, 1, &CpuidRegisters::edx, 19, false},
      {"AVX2", 7, 0, &CpuidRegisters::ebx, 5, true},
      {"BMI2", 7, 0, &CpuidRegisters::ebx, 8, true},
      {"VAES", 7, 0, &CpuidRegisters::ecx, 9, true},
      {"VPCLMULQDQ", 7, 0, &CpuidRegisters::ecx, 10, true},
      {"FMA", 1, 0, &CpuidRegisters::ecx, 12, true},
      {"OSXSAVE", 1, 0, &CpuidRegisters::ecx, 27, true},
      {"AVX", 1, 0, &CpuidRegisters::ecx, 28, true},
      {"leaf 7, subleaf 2", 7, 2, &CpuidRegisters::edx, 0, true},
      {"LZCNT", 0x80000001, 0, &CpuidRegisters::ecx, 5, true},
  };
  for (const Case& c : cases) {
    const CpuidRegisters held = held_cpuid(c.leaf, c.subleaf, all);
    EXPECT_EQ((held.*c.reg & bit(c.bit)) != 0, c.kept) << c.feature;
  }
  // Only leaf 7's first two subleaves change.
  for (const std::uint32_t leaf : {0u, 1u, 0xDu, 0x80000001u}) EXPECT_TRUE(same(held_cpuid(leaf, 0, all), all)) << leaf;
}

// `body` in a child process; its exit status, or 128 + the signal that ended
// it.
int in_child(const std::function<int()>& body) {
  // The child leaves by _exit, which skips the exit handlers and stdio buffers it inherited from
  // the test runner.
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  // A failed fork or wait gives -1, which matches no expected status, so the calling test fails
  // instead of skipping.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr int NO_FAULTING = 77;

TEST(HeldProcess, AnswersCpuidWithoutTheWiderSetsOnEveryThread) {
  const int status = in_child([] {
    // Read before the hold, as the unfiltered answers to compare with.
    const CpuidRegisters vendor = cpuid(0, 0), features = cpuid(1, 0), extended = cpuid(7, 0);
    if (const int error = hold_cpuid_to_avx2(); error != 0) return error == ENODEV ? NO_FAULTING : 1;
    if (!same(cpuid(0, 0), vendor) || !same(cpuid(1, 0), features)) return 2;
    if (!same(cpuid(7, 0), held_cpuid(7, 0, extended)) || (cpuid(7, 0).ebx & bit(16)) != 0) return 3;
    int on_thread = 0;
    // The thread starts after the hold, so this shows that new threads are held too.
    std::thread([&] { on_thread = (cpuid(7, 0).ebx & bit(16)) != 0 ? 4 : 0; }).join();
    return on_thread;
  });
  if (status == NO_FAULTING) GTEST_SKIP() << "this processor or kernel cannot make CPUID fault";
  EXPECT_EQ(status, 0);
}

constexpr int FAULT_SEEN = 42;

void on_fault(int) { _exit(FAULT_SEEN); }

TEST(HeldProcess, AFaultOtherThanCpuidGoesToTheHandlerThatWasThere) {
  const int status = in_child([] {
    // Must come before the hold, which can only pass faults on to a handler already in place.
    signal(SIGSEGV, on_fault);
    if (const int error = hold_cpuid_to_avx2(); error != 0) return error == ENODEV ? NO_FAULTING : 1;
    if ((cpuid(7, 0).ebx & bit(16)) != 0) return 3;
    // No access is allowed to this page, so the write below raises SIGSEGV without any CPUID
    // involved.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 5;
    *static_cast<volatile int*>(page) = 1;
    return 6;
  });
  if (status == NO_FAULTING) GTEST_SKIP() << "this processor or kernel cannot make CPUID fault";
  // Death by an unhandled SIGSEGV would give 128 + 11 = 139 instead.
  EXPECT_EQ(status, FAULT_SEEN);
}

}  // namespace
}  // namespace halcyte::perf
