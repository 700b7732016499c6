#pragma once
// Permutations and address records of buffer layouts for the executor: the
// axis order that brings one layout's axes, or its in-slice axes, into the
// order of another, and how logical axes lie in a layout's slice memory.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {

// The permutation that brings `from`'s axes (partitioning, in-slice, tail)
// into `to`'s order, matched by tag: permutation_between of their tags, with
// its errors.
std::vector<std::uint64_t> projection_permutation(const BufferShape& from, const BufferShape& to);

// Positions p of a's axes (partitioning, in-slice, tail) such that entry i of
// the target order is a's axis p[i]. The target keeps a's partitioning and
// tail axes in place, puts a's in-slice axes of size 1 first in the in-slice
// group, then the in-slice axes of b whose size is not 1, in b's order
// (tags compared whole). Throws the permutation error ("incompatible
// sequences", ...) unless a's non-unit in-slice tags rearrange b's.
std::vector<std::uint64_t> permutation_to_in_slice_order(const BufferShape& a, const BufferShape& b);

// The address records of `axes` in `layout`'s slice memory (tail dense,
// in-slice after the aligned tail, partitions stepped by powers of two):
// BufferShape::axis_decompositions. Alignment 0 panics.
std::vector<AxisAddressTerms> axis_decompositions(const BufferShape& layout, std::span<const AxisTagSize> axes);

}  // namespace halcyte
