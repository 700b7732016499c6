#pragma once
// The frame of the lowered 8-bit row operators: the activation brought to a
// fixed label order, cut into rows of P channel blocks of L stored channels,
// each row replaced by a function of it, the channel blocks padded with zeros
// to their aligned size and the whole laid out again in the input's label
// order.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "nd/array.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Row geometry of a lowered activation: R rows of P blocks of L stored
// (Ca aligned) channels.
struct LoweredRows {
  std::uint64_t rows = 0;
  std::uint64_t blocks = 0;
  std::uint64_t stored = 0;
  std::uint64_t aligned = 0;
};

// `row` gets row r as a [1, P x L] array and returns its replacement of the
// same shape. Rows past `row_count` are not computed; fewer rows than R is
// an ExecutorError naming `op`, as are empty rows and, when the last axis is
// not C, a last axis whose stored size differs from C's or that is padded.
// Throws the shape-kind and permutation errors of the shape. Instances: u8,
// i8.
template <typename T>
Buffer map_lowered_rows(const Tensor& input, const AxisMap& order, std::string_view op, std::uint64_t row_count,
                        const std::function<nd::Array<T>(nd::Array<T>, std::uint64_t)>& row);

// The same with each row rewritten in place by `row` (its P x L elements),
// the rows in parallel: a row reads and writes only its own elements. A
// Panic of a row reaches the caller only after every row has run, the
// first one in row order.
template <typename T>
Buffer map_lowered_rows_in_place(const Tensor& input, const AxisMap& order, std::string_view op,
                                 std::uint64_t row_count, const std::function<void(std::span<T>, std::uint64_t)>& row);

LoweredRows lowered_rows(const LoweredActivationShape& shape);

// The bytes of the result a row operator makes from `input` over an 8-bit
// pair of types (one for each of its `aligned` cells, whatever `output`
// declares), for its plan; none for other types, which its arm refuses
// before it makes any.
std::optional<std::uint64_t> lowered_rows_result(const Tensor& input, const Tensor& output, std::uint64_t aligned);

}  // namespace halcyte
