/*
 * Computes how many positions a dilated, strided window takes along each axis, steps multi-axis
 * indices, and picks named axes out of activation shapes. Window sizes build on each other:
 * dilated_kernel_size feeds conv_output_size, which conv_output_shape applies axis by axis.
 * Nothing is kept between calls, and bad sizes panic instead of wrapping.
 */
#include "npu_alu/shape.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/checked.hpp"
#include "base/panic.hpp"

namespace halcyte {

std::uint64_t dilated_kernel_size(std::uint64_t kernel, std::uint64_t dilation) {
  // Checked first because kernel - 1 is unsigned and would wrap for 0.
  if (kernel == 0) [[unlikely]]
    panic(fmt::format("kernel({}) > 0", kernel));
  // Kernel 3 with dilation 2 spans 2 * 2 + 1 = 5 positions.
  return add_or_panic(mul_or_panic(dilation, kernel - 1), std::uint64_t{1});
}

std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride, std::uint64_t dilation) {
  const std::uint64_t extent = dilated_kernel_size(kernel, dilation);
  if (input < extent) [[unlikely]]
    panic(fmt::format("input({}) >= kernel({})", input, extent));
  const std::uint64_t span = input - extent;
  // Input 10, extent 5 and stride 2 leave a span of 5: 5 / 2 + 1 = 3 positions, remainder 1.
  // Braces evaluate left to right, so checked_div stops a zero stride before the % sees it.
  return {checked_div(span, stride) + 1, span % stride};
}

nd::Shape conv_output_shape(std::span<const std::uint64_t> input, std::span<const std::uint64_t> kernel,
                            std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations) {
  const std::size_t count = std::min({input.size(), kernel.size(), strides.size(), dilations.size()});
  nd::Shape output(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    output[i] = conv_output_size(input[i], kernel[i], strides[i], dilations[i]).first;
  return output;
}

// With limits {2, 3}, {0, 2} steps to {1, 0}, and {1, 2} wraps to {0, 0} and returns false. The
// starting index is not reported by any call, so callers handle it before the first step. An index
// without axes returns false at once.
bool next_row_major(std::span<std::uint64_t> index, std::span<const std::uint64_t> limits) {
  for (std::size_t axis = index.size(); axis-- > 0;) {
    if (++index[axis] < limits[axis]) return true;
    index[axis] = 0;
  }
  return false;
}

std::uint64_t mul_sizes(std::uint64_t a, std::uint64_t b) { return mul_or_panic(a, b); }

namespace {

// The axis `name` sits at for ranks 2, 3 and 4; -1 where it has none.
std::uint64_t activation_axis(std::span<const std::uint64_t> shape, const char* name, int rank2, int rank3, int rank4) {
  // Stays -1 for ranks other than 2 to 4 and for ranks whose argument is -1, so one test covers
  // both.
  int axis = -1;
  if (shape.size() == 2) axis = rank2;
  if (shape.size() == 3) axis = rank3;
  if (shape.size() == 4) axis = rank4;
  if (axis < 0) [[unlikely]]
    panic(fmt::format("activation shape [{}] has no {} axis", fmt::join(shape, ", "), name));
  return shape[static_cast<std::size_t>(axis)];
}

}  // namespace

std::uint64_t shape_height(std::span<const std::uint64_t> shape) { return activation_axis(shape, "height", 0, 0, 1); }
std::uint64_t shape_width(std::span<const std::uint64_t> shape) { return activation_axis(shape, "width", 1, 1, 2); }
std::uint64_t shape_channel(std::span<const std::uint64_t> shape) {
  return activation_axis(shape, "channel", -1, 2, 3);
}
std::uint64_t shape_batch(std::span<const std::uint64_t> shape) { return activation_axis(shape, "batch", -1, -1, 0); }

}  // namespace halcyte
