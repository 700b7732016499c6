#pragma once
// The heap an operator's call holds, against what its plan states: the
// tests of the plans that are their arms' records. Measured with the
// sanitizer build's allocator hooks (base/peak_heap.hpp); elsewhere nothing
// is measured, and a test that compares skips, so that its report shows
// the check did not run.

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "base/peak_heap.hpp"
#include "executor/arm/plan.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte::executor_testing {

// Small allocations a call makes besides the plan's amounts: its
// dispatch's records, error texts, the parallel loops' tasks.
inline constexpr std::uint64_t UNPLANNED_BYTES = std::uint64_t{64} << 10;

inline constexpr const char* HEAP_UNMEASURED = "the heap is measured only under the sanitizer build";

struct HeldHeap {
  std::uint64_t peak = 0;    // 0 where the heap is not watched
  std::uint64_t result = 0;  // the result's bytes
};

// The heap compute() holds at most, its result included, on one thread:
// a buffer each task makes is counted once.
template <typename F>
HeldHeap held_heap(F&& compute) {
  HeldHeap held;
  tbb::task_arena(1).execute([&] { held.peak = peak_heap_of([&] { held.result = compute().size(); }); });
  return held;
}

// That the call held its result and no more than `scratch` besides, and at
// least `share` of `scratch`: the plan neither leaves out what the arm
// allocates nor states much that it does not. Where the heap was not
// watched the test is marked skipped; its other checks still count.
inline void expect_held_as_planned(const HeldHeap& held, std::uint64_t scratch, double share = 0.75) {
  if (held.peak == 0) GTEST_SKIP() << HEAP_UNMEASURED;
  EXPECT_LE(held.peak, held.result + scratch + UNPLANNED_BYTES) << "the plan states " << scratch << " B of scratch";
  EXPECT_GE(static_cast<double>(held.peak + UNPLANNED_BYTES), share * static_cast<double>(held.result + scratch))
      << "the call held " << held.peak << " B, its result " << held.result << " B";
}

// The same for a plan that states the larger of its paths: each path's call
// held no more than `scratch`, and the largest at least `share` of it.
inline void expect_paths_held_as_planned(std::initializer_list<HeldHeap> paths, std::uint64_t scratch,
                                         double share = 0.75) {
  const HeldHeap* most = nullptr;
  for (const HeldHeap& held : paths) {
    if (held.peak == 0) GTEST_SKIP() << HEAP_UNMEASURED;
    EXPECT_LE(held.peak, held.result + scratch + UNPLANNED_BYTES) << "the plan states " << scratch << " B of scratch";
    if (most == nullptr || held.peak > most->peak) most = &held;
  }
  if (most != nullptr) expect_held_as_planned(*most, scratch, share);
}

// That `op`'s call over `tensors` held no more than its plan states on the
// plain path and on each instruction set's fast path, against the plan made
// on that set (on one thread), and that the plan states little more than
// the larger of the two held (`share`, as above).
inline void expect_every_path_held_as_planned(const OperatorOption& op, const TensorLookup& tensors,
                                              double share = 0.75) {
  const auto held_on = [&](KernelPath path) {
    const KernelPathScope paths(path);
    return held_heap([&] { return calculate_operator_option(op, tensors); });
  };
  const HeldHeap plain = held_on(KernelPath::Plain);
  for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512}) {
    const KernelIsaScope sets(isa);
    SCOPED_TRACE(::testing::Message() << "set " << static_cast<int>(kernel_isa()));
    std::uint64_t planned = 0;
    tbb::task_arena(1).execute([&] { planned = operator_plan(op, tensors).scratch; });
    expect_paths_held_as_planned({plain, held_on(KernelPath::Fast)}, planned, share);
  }
}

}  // namespace halcyte::executor_testing
