#pragma once
// The paths of the convolution and matrix-product operators that the tests
// compare bit for bit: the plain loops, and the fast path on each vector
// instruction set (capped at the CPU's widest), on one thread and on several.

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte::executor_testing {

struct ConvRun {
  const char* name;
  ConvPath path;
  EinsumIsa isa;
  int threads;
};

inline constexpr ConvRun CONV_RUNS[] = {
    {"plain", ConvPath::Plain, EinsumIsa::Avx512, 1},
    {"fast, sse2, 1 thread", ConvPath::Fast, EinsumIsa::Sse2, 1},
    {"fast, avx2, 4 threads", ConvPath::Fast, EinsumIsa::Avx2, 4},
    {"fast, widest up to avx-512, 1 thread", ConvPath::Fast, EinsumIsa::Avx512, 1},
    {"fast, widest up to avx-512, 4 threads", ConvPath::Fast, EinsumIsa::Avx512, 4},
};

// body() once per run, under the run's path, instruction set and threads.
template <typename F>
void for_each_conv_run(F&& body) {
  for (const ConvRun& run : CONV_RUNS) {
    SCOPED_TRACE(run.name);
    tbb::task_arena(run.threads).execute([&] {
      const ConvPathScope path(run.path);
      const EinsumIsaScope isa(run.isa);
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
    const ConvPathScope path(ConvPath::Plain);
    plain = bytes_of(compute());
  }
  for_each_conv_run([&] { EXPECT_EQ(bytes_of(compute()), plain); });
  return plain;
}

// expect_every_run_as_plain over every instruction set at 1, 3 and 8
// threads: for a fast path whose choice rests on the values, each set's
// kernels and each split of the work, uneven ones too.
template <typename F>
std::vector<std::byte> expect_every_set_and_split_as_plain(F&& compute) {
  std::vector<std::byte> plain;
  {
    const ConvPathScope path(ConvPath::Plain);
    plain = bytes_of(compute());
  }
  for (const EinsumIsa isa : {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512})
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(isa) << ", " << threads << " threads");
      tbb::task_arena(threads).execute([&] {
        const ConvPathScope path(ConvPath::Fast);
        const EinsumIsaScope scope(isa);
        EXPECT_EQ(bytes_of(compute()), plain);
      });
    }
  return plain;
}

}  // namespace halcyte::executor_testing
