// Loaded with LD_PRELOAD (scripts/as-avx2-only.sh): holds the process to
// what a processor without AVX-512 or AVX-VNNI offers (avx2_only.hpp) before
// the program's own code starts. Where that cannot be done the process ends
// at once, so that nothing is measured as AVX2 that ran otherwise.

#include <unistd.h>

#include <cstring>

#include "avx2_only.hpp"

namespace {

__attribute__((constructor)) void hold() {
  const int error = halcyte::perf::hold_cpuid_to_avx2();
  if (error == 0) return;
  const char* why = std::strerror(error);
  const char head[] = "as-avx2-only: the kernel does not let CPUID fault here (";
  (void)!write(STDERR_FILENO, head, sizeof head - 1);
  (void)!write(STDERR_FILENO, why, std::strlen(why));
  (void)!write(STDERR_FILENO, ")\n", 2);
  _exit(125);
}

}  // namespace
