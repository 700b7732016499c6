#pragma once
// The moves of a convolution's tensors between channel planes (C planes of
// an image's pixels, as an NCHW tensor lies) and pixels (each pixel's
// channels adjacent, as the kernels read and write them), at the width of
// the vector unit: blocks of a vector of each of a few planes, transposed
// in registers, on the instruction set the kernels take (kernel_isa()).
// They move elements and compute nothing, so every set gives the same
// bytes.
//
// Elements of 1, 2 or 4 bytes: one kernel per width serves every element
// type. The regions do not overlap. Thread-safety: none kept; calls on
// disjoint destinations may run at once.

#include <cstdint>

namespace halcyte {

// Where a move into pixels puts an image's pixel p = y * width + x: its
// channels from at[y * row_pitch + x * step] on, adjacent. A padded image
// takes its rows `row_pitch` apart and `at` at its first pixel; some of the
// channels go into pixels `step` apart.
template <typename T>
struct PixelRows {
  T* at;
  std::uint64_t width, row_pitch, step;
};

// Pixels [first, first + count) of one image's channel planes, `channels`
// planes `plane` elements apart from `planes` on, into pixels as `to` lays
// them out. Instances: f32, bf16, u8, i8.
template <typename T>
void planes_into_pixels(const T* planes, std::uint64_t plane, std::uint64_t channels, const PixelRows<T>& to,
                        std::uint64_t first, std::uint64_t count);

// Pixels [first, first + count) of `pixels` [N, P, C] (P pixels of C
// channels an image) into `planes` [N, C, P]. Instances: f32, bf16, u8,
// i8, i32.
template <typename T>
void pixels_into_planes(const T* pixels, T* planes, std::uint64_t plane, std::uint64_t channels, std::uint64_t first,
                        std::uint64_t count);

// The same, `pixels` holding them from pixel `first` on: a kernel's work
// unit moves the pixels it has just written. Instances as
// pixels_into_planes.
template <typename T>
void pixel_range_into_planes(const T* pixels, T* planes, std::uint64_t plane, std::uint64_t channels,
                             std::uint64_t first, std::uint64_t count);

// A caller that moves channel planes into pixels through a buffer on its
// own stack before reading them back: LAYOUT_STAGE_BYTES at a time, within
// the first-level cache. Runs of fewer pixels than the moves' blocks cost
// more than they save, so deep inputs move in slices of channels: `run`
// pixels of `slice` of the `channels` (at least 1) at a time, run * slice
// within the `staged` elements (at least 64).
constexpr std::uint64_t LAYOUT_STAGE_BYTES = 16384;
struct StagedRuns {
  std::uint64_t run, slice;
};
inline StagedRuns staged_runs(std::uint64_t channels, std::uint64_t staged) {
  constexpr std::uint64_t LEAST_RUN = 64;
  const std::uint64_t run = staged / channels > LEAST_RUN ? staged / channels : LEAST_RUN;
  return {run, channels < staged / run ? channels : staged / run};
}

// `count` pixels `step` elements apart from `pixels` on, `channels`
// elements each, into `channels` planes `plane` elements apart from
// `planes` on, `count` consecutive elements of each: a kernel's work unit
// moves its own pixels of some of the channels. Instances: f32, bf16, u8,
// i8.
template <typename T>
void pixel_run_into_planes(const T* pixels, std::uint64_t step, std::uint64_t channels, std::uint64_t count, T* planes,
                           std::uint64_t plane);

}  // namespace halcyte
