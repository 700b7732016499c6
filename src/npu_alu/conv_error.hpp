#pragma once
// The error the convolutions of the arithmetic model throw for operands that
// do not fit together (ranks, channel counts) and for sums that leave 32 bits.

#include <cstdint>

#include "base/error.hpp"
#include "nd/dims.hpp"

namespace halcyte {

class ConvolutionError : public Error {
 public:
  using Error::Error;
};

// The four operand checks of the convolutions over any number of spatial
// axes, in this order: equal ranks, input depth = weight depth * groups,
// as many strides as dilations, as many strides as spatial axes. Rank 0
// stops on the missing channel axis.
void check_general_conv_operands(const nd::Shape& input, const nd::Shape& weight, std::size_t stride_count,
                                 std::size_t dilation_count, std::uint64_t groups);

}  // namespace halcyte
