#pragma once
// The paths of the executor's kernels that the tests compare bit for bit:
// the plain loops, and the fast path on each vector instruction set (capped
// at the CPU's widest), on one thread and on several.

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte::executor_testing {

struct KernelRun {
  const char* name;
  KernelPath path;
  KernelIsa isa;
  int threads;
};

inline constexpr KernelRun KERNEL_RUNS[] = {
    {"plain", KernelPath::Plain, KernelIsa::Avx512, 1},
    {"fast, sse2, 1 thread", KernelPath::Fast, KernelIsa::Sse2, 1},
    {"fast, avx2, 4 threads", KernelPath::Fast, KernelIsa::Avx2, 4},
    {"fast, widest up to avx-512, 1 thread", KernelPath::Fast, KernelIsa::Avx512, 1},
    {"fast, widest up to avx-512, 4 threads", KernelPath::Fast, KernelIsa::Avx512, 4},
};

// body() once per run, under the run's path, instruction set and threads.
template <typename F>
void for_each_kernel_run(F&& body) {
  for (const KernelRun& run : KERNEL_RUNS) {
    SCOPED_TRACE(run.name);
    tbb::task_arena(run.threads).execute([&] {
      const KernelPathScope path(run.path);
      const KernelIsaScope isa(run.isa);
      body();
    });
  }
}

// A result's bytes, for comparing the paths.
inline std::vector<std::byte> bytes_of(const Buffer& b) {
  const std::span<const std::byte> s = b.as_bytes();
  return std::vector<std::byte>(s.begin(), s.end());
}

// The bytes of compute() on the plain path, expected alike on every run.
template <typename F>
std::vector<std::byte> expect_every_run_as_plain(F&& compute) {
  std::vector<std::byte> plain;
  {
    const KernelPathScope path(KernelPath::Plain);
    plain = bytes_of(compute());
  }
  for_each_kernel_run([&] { EXPECT_EQ(bytes_of(compute()), plain); });
  return plain;
}

// expect_every_run_as_plain over every instruction set at 1, 3 and 8
// threads: for a fast path whose choice rests on the values, each set's
// kernels and each split of the work, uneven ones too.
template <typename F>
std::vector<std::byte> expect_every_set_and_split_as_plain(F&& compute) {
  std::vector<std::byte> plain;
  {
    const KernelPathScope path(KernelPath::Plain);
    plain = bytes_of(compute());
  }
  for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512})
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(isa) << ", " << threads << " threads");
      tbb::task_arena(threads).execute([&] {
        const KernelPathScope path(KernelPath::Fast);
        const KernelIsaScope scope(isa);
        EXPECT_EQ(bytes_of(compute()), plain);
      });
    }
  return plain;
}

}  // namespace halcyte::executor_testing
