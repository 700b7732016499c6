#pragma once
// The paths of the executor's kernels that the tests compare bit for bit:
// the plain loops, and the fast path on each vector instruction set (capped
// at the CPU's widest), on one thread and on several. Float results agree
// as results_agree (base/testing.hpp) has it, every bit but a NaN's sign and
// payload; any other result byte for byte.

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/testing.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/element_type.hpp"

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

// The elements that `bytes` holds, as E.
template <typename E>
std::vector<E> elements_of_bytes(std::span<const std::byte> bytes) {
  std::vector<E> out(bytes.size() / sizeof(E));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(E));
  return out;
}

// Whether two results of elements of `type` agree as the paths promise:
// f32 and f64 results by results_agree, bf16 ones so too, each widened to
// f32 (exactly: distinct bits stay distinct, a NaN stays a NaN); others,
// integers among them, byte for byte.
inline testing::AssertionResult results_agree_as(const ElementType& type, std::span<const std::byte> got,
                                                 std::span<const std::byte> want) {
  if (got.size() != want.size())
    return testing::AssertionFailure() << "lengths differ: " << got.size() << " and " << want.size() << " bytes";
  switch (type.kind()) {
    case ElementKind::Float32: return results_agree(elements_of_bytes<float>(got), elements_of_bytes<float>(want));
    case ElementKind::Float64: return results_agree(elements_of_bytes<double>(got), elements_of_bytes<double>(want));
    case ElementKind::Bfloat16: {
      const auto widened = [](std::span<const std::byte> b) {
        std::vector<float> out;
        for (const std::uint16_t bits : elements_of_bytes<std::uint16_t>(b))
          out.push_back(std::bit_cast<float>(std::uint32_t{bits} << 16));
        return out;
      };
      return results_agree(widened(got), widened(want));
    }
    default:
      if (std::ranges::equal(got, want)) return testing::AssertionSuccess();
      const auto at = std::ranges::mismatch(got, want).in1 - got.begin();
      return testing::AssertionFailure() << "byte " << at << " of " << got.size() << ": " << static_cast<int>(got[at])
                                         << " and " << static_cast<int>(want[at]);
  }
}

// The bytes of compute() on the plain path, whose result holds elements of
// `type`; every run's result is expected to agree with them.
template <typename F>
std::vector<std::byte> expect_every_run_as_plain(const ElementType& type, F&& compute) {
  std::vector<std::byte> plain;
  {
    const KernelPathScope path(KernelPath::Plain);
    plain = bytes_of(compute());
  }
  for_each_kernel_run([&] { EXPECT_TRUE(results_agree_as(type, bytes_of(compute()), plain)); });
  return plain;
}

// expect_every_run_as_plain over every instruction set at 1, 3 and 8
// threads: for a fast path whose choice rests on the values, each set's
// kernels and each split of the work, uneven ones too.
template <typename F>
std::vector<std::byte> expect_every_set_and_split_as_plain(const ElementType& type, F&& compute) {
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
        EXPECT_TRUE(results_agree_as(type, bytes_of(compute()), plain));
      });
    }
  return plain;
}

}  // namespace halcyte::executor_testing
