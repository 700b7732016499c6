#pragma once
// The table-driven 8-bit softmax of quantized_softmax_row (npu_alu) over
// many rows with one table, in vector lanes: the row maximum, the table
// lookups (gathers), the sum of the terms and each element's share, with
// the same integer results and the same stops in the same order.
//
// Thread-safety: immutable once made; rows may run on many threads at once.

#include <array>
#include <cstdint>
#include <span>

#include "executor/ops/common/kernel_choice.hpp"
#include "nd/array.hpp"
#include "npu_config/config.hpp"

namespace halcyte {

// Instances: u8, i8.
template <typename T>
class QuantizedSoftmaxRows {
 public:
  // For rows with `table` (one axis), on the calling thread's instruction
  // set (kernel_isa()). The table is read once, here: it must not change
  // while rows run.
  QuantizedSoftmaxRows(const nd::ArrayView<std::int32_t>& table, std::uint64_t output_fraction_bits,
                       ArchitectureKind kind);

  // quantized_softmax_row(row, table, output_fraction_bits, num_dummy,
  // kind) for a row of at least one element.
  void operator()(std::span<T> row, std::int32_t num_dummy) const;

 private:
  nd::ArrayView<std::int32_t> table_;
  std::uint64_t fraction_bits_;
  ArchitectureKind kind_;
  KernelIsa isa_;
  // Whether every index of 8 bits lies in the table; else each row takes
  // the plain loop, whose index check stops.
  bool whole_ = false;
  alignas(64) std::array<std::int32_t, 256> entries_{};
  alignas(64) std::array<std::int32_t, 256> terms_{};
};

// The rows of `data` (runs of `row_len` > 0 elements) rewritten by `rows`
// with `num_dummy`, in parallel. Where rows stop, the first one's stop in
// row order is raised once every row has run, as a walk row by row meets it.
template <typename T>
void quantized_softmax_rows_in_parallel(std::span<T> data, std::uint64_t row_len, const QuantizedSoftmaxRows<T>& rows,
                                        std::int32_t num_dummy);

}  // namespace halcyte
