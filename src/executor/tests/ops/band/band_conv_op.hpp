#pragma once
// A band convolution's operator for the band tests.

#include <cstdint>

#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte::executor_testing {

// Over tensors 1 to 4 (input, filter, bias, output), stride and dilation 1.
template <typename Op>
Op band_conv_op(std::uint64_t left, std::uint64_t right, const LabeledShape& original_filter_shape) {
  Op op;
  op.input = ti(1);
  op.filter = ti(2);
  op.bias = ti(3);
  op.output = ti(4);
  op.horizontal_padding = {left, right};
  op.stride = HeightWidth::ones();
  op.dilation = HeightWidth::ones();
  op.original_filter_shape = original_filter_shape;
  return op;
}

}  // namespace halcyte::executor_testing
