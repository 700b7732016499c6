#pragma once
// HaloExchange: a partitioned tensor's rows along one axis laid out again so
// that every output partition holds a window of rows starting `S` rows (the
// stride of the output's outer axis tag) after the previous one, its first
// `lpad` rows of the whole axis being padding. Rows of the tensor are the
// pairs (partition, row within it); all other axes form one row. Rows that
// no input row reaches stay zero.
//
// Errors (ExecutorError or the shapes' TensorShapeError): a shape that is no
// projection, no in-slice axis, an inner axis tag that is no label with
// stride 1, no outer axis, an output outer axis tag without a stride,
// `original_axis_size` beyond the input's rows, rows of another length
// (other than input rows of length 1, which are repeated), element widths
// that differ, a buffer other than its shape needs. Stops (Panic): Int4 and
// RawInt4 ("not implemented: calculate_halo_exchange for i4").

#include <cstdint>

#include "npu_ir/option_values.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// `output` supplies shape and element type; its buffer is replaced.
Tensor calculate_halo_exchange(const Tensor& input, Tensor output, const LoweredSlide& lowered_slide,
                               std::uint64_t original_axis_size);

}  // namespace halcyte
