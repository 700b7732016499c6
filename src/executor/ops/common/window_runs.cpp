// The window maxima of channel runs: the vector lanes of the dense case once
// per instruction set (window_run_kernels.hpp), the scalar scan for the rest;
// and the quieting of NaNs in the same lanes.

#include <cstring>

#include "base/isa_sections.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/window.hpp"

namespace halcyte {

namespace {

HALCYTE_ISA_AVX2_BEGIN
namespace window_avx2 {
// A vector holds 8 floats, 4 doubles or 32 bytes here, and 8 bf16, which widen to floats. The
// four-vector loop thus takes 32 floats a step, against 16 in the SSE2 copy.
constexpr std::size_t BYTES = 32;
#include "executor/ops/common/window_run_kernels.hpp"
}  // namespace window_avx2
HALCYTE_ISA_AVX2_END

namespace window_sse2 {
constexpr std::size_t BYTES = 16;
#include "executor/ops/common/window_run_kernels.hpp"
}  // namespace window_sse2

template <typename T>
void strided_maximum_run(T* target, std::int64_t target_step, std::span<const WindowSource<T>> sources,
                         std::uint64_t count) {
  for (std::uint64_t k = 0; k < count; ++k) {
    const auto kk = static_cast<std::int64_t>(k);
    T current = sources[0].data[kk * sources[0].step];
    for (std::size_t s = 1; s < sources.size(); ++s) {
      const T& x = sources[s].data[kk * sources[s].step];
      // Negated rather than written as x >= current, so that a NaN on either side replaces: 3,
      // NaN, 1 gives 1, since NaN takes over from 3 and 1 from NaN.
      if (!window_keeps(current, x)) current = x;
    }
    target[kk * target_step] = current;
  }
}

}  // namespace

template <typename T>
void window_maximum_run(T* target, std::int64_t target_step, std::span<const WindowSource<T>> sources,
                        std::uint64_t count, KernelIsa isa) {
  bool dense = target_step == 1;
  // The vector loads read adjacent channels from every source, so a single pad source of step 0
  // sends the whole run to the scalar scan.
  for (const WindowSource<T>& s : sources) dense = dense && s.step == 1;
  if (!dense) return strided_maximum_run(target, target_step, sources, count);
  // Any other set takes the 32-byte lanes, so the caller must name one only on a processor with
  // AVX2.
  if (isa == KernelIsa::Sse2) return window_sse2::dense_maximum_run(target, sources.data(), sources.size(), count);
  window_avx2::dense_maximum_run(target, sources.data(), sources.size(), count);
}

void quiet_nans(float* data, std::uint64_t count, KernelIsa isa) {
  if (isa == KernelIsa::Sse2) return window_sse2::quiet_nans_run(data, count);
  window_avx2::quiet_nans_run(data, count);
}

// The template's body is visible in this file alone; another element type needs its own line below
// to link.
#define HALCYTE_WINDOW_MAXIMUM_RUN(T) \
  template void window_maximum_run(T*, std::int64_t, std::span<const WindowSource<T>>, std::uint64_t, KernelIsa);
HALCYTE_WINDOW_MAXIMUM_RUN(float)
HALCYTE_WINDOW_MAXIMUM_RUN(double)
HALCYTE_WINDOW_MAXIMUM_RUN(bf16)
HALCYTE_WINDOW_MAXIMUM_RUN(std::int8_t)
HALCYTE_WINDOW_MAXIMUM_RUN(std::uint8_t)
#undef HALCYTE_WINDOW_MAXIMUM_RUN

}  // namespace halcyte
