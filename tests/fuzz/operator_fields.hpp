#pragma once
// For the CPU-task mutation test: the fields of an operator option, reached
// through the records' own field lists (the same lists the wire codecs
// use), so every kind's fields can be renumbered or changed without code
// per kind.

#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "npu_ir/operator.hpp"

namespace halcyte::testing {

// Gives every tensor index of `op` (nested records included) a fresh number
// from `next` on, in field order, and an empty list of tensors two fresh
// ones: a default-built operator then names distinct tensors. Returns the
// next free number.
std::uint64_t renumber_tensors(OperatorOption& op, std::uint64_t next);

// Changes one field of `op`, picked at random: a number to an edge value
// (0, 1, powers of two up to 2^63, 2^64 - 2, the type's limits, negatives), a float to
// an edge (NaN, infinities, 0, -1, huge), a flag flipped, an enumeration to
// another of its values, a text to another, a list shortened, emptied or
// grown, an option toggled, a tensor index to one of `tensors` or to one no
// tensor has, an axis size or label changed, an element type replaced.
// Returns "<field path> = <new value>", or "" when `op` has no field.
std::string mutate_operator_field(OperatorOption& op, std::span<const TensorIndex> tensors, std::mt19937_64& random);

// The edge values of the fields of `op` one by one, for a sweep: each number,
// float, flag, enumeration, axis and tensor field and each size of a shape
// carried in a field (nested records included) set to each of its edges in
// turn. `field_edges` counts them; edge k of the
// sweep (k below the count) is set by `set_field_edge`, which returns
// "<field path> = <new value>".
std::size_t field_edges(const OperatorOption& op, std::span<const TensorIndex> tensors);
std::string set_field_edge(OperatorOption& op, std::span<const TensorIndex> tensors, std::size_t k);

// Empties every list of tensors of `op` (nested records included); returns
// how many tensors the lists held.
std::uint64_t clear_tensor_lists(OperatorOption& op);

// The edge values numbers are set to.
std::uint64_t edge_number(std::mt19937_64& random);

}  // namespace halcyte::testing
