#pragma once
// The error the convolutions of the arithmetic model throw for operands that
// do not fit together (ranks, channel counts) and for sums that leave 32 bits.

#include "base/error.hpp"

namespace halcyte {

class ConvolutionError : public Error {
 public:
  using Error::Error;
};

}  // namespace halcyte
