/*
 * Checks convolution operand shapes in a fixed order and throws ConvolutionError at the first
 * mismatch; rank 0 panics instead.
 */
#include "npu_alu/conv_error.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

void check_general_conv_operands(const nd::Shape& input, const nd::Shape& weight, std::size_t stride_count,
                                 std::size_t dilation_count, std::uint64_t groups) {
  const std::size_t rank = input.size();
  if (rank != weight.size())
    throw ConvolutionError(fmt::format("input ndim({}) is not equal to weight ndim({}).", rank, weight.size()));
  // Two shapes of rank 0 pass the check above, and rank - 1 would wrap.
  if (rank == 0) [[unlikely]]
    panic_index_out_of_bounds(0, ~std::uint64_t{0});
  const std::uint64_t depth = input[rank - 1];
  const std::uint64_t weight_depth = weight[rank - 1];
  // In 128 bits the product cannot wrap; in 64, 2^63 * 2 would match depth 0.
  if (static_cast<unsigned __int128>(weight_depth) * groups != depth)
    throw ConvolutionError(
        fmt::format("input depth({}) is not equal to weight depth({}) * groups({}).", depth, weight_depth, groups));
  if (stride_count != dilation_count)
    throw ConvolutionError(
        fmt::format("stride length({}) is not equal to dilation length({}).", stride_count, dilation_count));
  // Adding 2 on this side avoids rank - 2, which would wrap at rank 1.
  if (stride_count + 2 != rank)
    throw ConvolutionError(fmt::format("stride length({}) is not equal to input ndim({}) - 2.", stride_count, rank));
}

}  // namespace halcyte
