#pragma once
// Measures the layout kinds' plans share. Like the plan's own (plan.hpp)
// they never throw: a shape the tensor routines cannot measure gives what
// the comments say.

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "executor/arm/plan.hpp"

namespace halcyte {

// The elements `shape` stores. A shape made from fields that its own measure
// refuses (a product past 64 bits) counts 2^64 - 1, so that no budget admits
// it.
std::uint64_t storage_elements(const TensorShape& shape);
// Those elements in bytes of `type` (a sub-byte type counts a byte each).
std::uint64_t storage_bytes(const TensorShape& shape, const ElementType& type);

// The elements of the tensors of `indices` the container holds, each once
// per entry.
std::uint64_t elements_of(const TensorLookup& tensors, std::initializer_list<TensorIndex> indices);

// The bytes by which a result of `result` B outgrows the `declared` tensor
// it is stored as (all of it without one): memory the budget's results do
// not count.
std::uint64_t past_declared(std::uint64_t result, const Tensor* declared);

}  // namespace halcyte
