#pragma once
// The paths of the convolution and matrix-product operators that the tests
// compare bit for bit: the plain loops, and the fast path on each vector
// instruction set (capped at the CPU's widest), on one thread and on several.

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include "executor/ops/conv/conv_fast.hpp"
#include "npu_utils/einsum.hpp"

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

}  // namespace halcyte::executor_testing
