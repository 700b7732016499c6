#pragma once
// The window record of the poolings and convolutions, and the window
// maximum of the max-pooling operators and their output-element functions.

#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

enum class KernelIsa;

// The steps of an operator's stride and dilation fields.
constexpr ConvWindow conv_window(const HeightWidth& stride, const HeightWidth& dilation) {
  return {stride.height, stride.width, dilation.height, dilation.width};
}

// The window of an operator's kernel, stride and dilation fields.
constexpr Window2d window_2d(const HeightWidth& kernel, const HeightWidth& stride, const HeightWidth& dilation) {
  return {conv_window(stride, dilation), kernel.height, kernel.width};
}

// The one rule of every window maximum: the running maximum `current` stays
// against the next element `x` only when it compares strictly greater (bf16
// as the real numbers its bits stand for), so a NaN or an equal value takes
// over. Inline, so that pooling loops can run it over whole channel rows.
template <typename T>
inline bool window_keeps(const T& current, const T& x) {
  if constexpr (std::is_same_v<T, bf16>)
    return std::bit_cast<float>(std::uint32_t{current.bits} << 16) > std::bit_cast<float>(std::uint32_t{x.bits} << 16);
  else
    return current > x;
}

// Scans a two-axis window of at least one element row by row; an element
// replaces the current one unless the current one compares greater. Equal
// maxima give the last; a NaN is returned only as the window's last element,
// otherwise the maximum after the last NaN wins. Panics on an empty window.
// Instances: double, float, bf16 (by value), int8, uint8.
template <typename T>
const T& window_maximum(const nd::ArrayView<T>& window);

// One element of a window over a run of channels: its value in the run's
// first channel and the step to the next channel's (0: a pad value that
// stands in every channel).
template <typename T>
struct WindowSource {
  const T* data;
  std::int64_t step;
};

// The window maxima of a run of `count` channels: target[k * target_step] is
// the maximum, by window_keeps in the order of `sources` (at least one), of
// sources[s].data[k * sources[s].step]. Where the target and every source
// have step 1 the channels go through vector lanes of `isa`; the bits are
// the scalar scan's on every set. Instances: float, double, bf16, int8,
// uint8.
template <typename T>
void window_maximum_run(T* target, std::int64_t target_step, std::span<const WindowSource<T>> sources,
                        std::uint64_t count, KernelIsa isa);

// Sets the quiet bit of every NaN among `count` floats, as their round trip
// through double precision does, in vector lanes of `isa`.
void quiet_nans(float* data, std::uint64_t count, KernelIsa isa);

// Output (n, i, j, c) of a max pooling over the padded input (N, H, W, C).
// Panics when the index has fewer than four entries or the window leaves
// the input.
double max_pool2d_output_element(const nd::ArrayView<double>& input, const Window2d& window,
                                 std::span<const std::uint64_t> index);

// Output (i, j, k) of the low-level max pooling over a padded image (H, W, C):
// adjacent rows and columns, whatever the operator's dilation. Panics as above.
template <typename T>
T low_level_max_pool_output_element(const nd::ArrayView<T>& image, const Window2d& window,
                                    std::span<const std::uint64_t> index);

// The whole low-level max pooling of a padded image (H, W, C): output
// (i, j, k) is low_level_max_pool_output_element at (i, j, k), with
// conv_output_size rows and columns (the dilation counts there only).
// Stops as conv_output_size does, and on a dilation of 0.
template <typename T>
nd::Array<T> low_level_max_pool(const nd::ArrayView<T>& image, const Window2d& window);

}  // namespace halcyte
