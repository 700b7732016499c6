#include "npu_alu/shape.hpp"

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"

namespace halcyte {

std::uint64_t dilated_kernel_size(std::uint64_t kernel, std::uint64_t dilation) {
  if (kernel == 0) [[unlikely]]
    panic(fmt::format("kernel({}) > 0", kernel));
  return add_or_panic(mul_or_panic(dilation, kernel - 1), std::uint64_t{1});
}

std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride, std::uint64_t dilation) {
  const std::uint64_t extent = dilated_kernel_size(kernel, dilation);
  if (input < extent) [[unlikely]]
    panic(fmt::format("input({}) >= kernel({})", input, extent));
  const std::uint64_t span = input - extent;
  return {checked_div(span, stride) + 1, span % stride};
}

}  // namespace halcyte
