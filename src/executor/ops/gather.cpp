// The single-index path of Gather: a rank-0 index picks one slab along
// `axis`, cut out of a clone of the input. Index tensors with axes take the
// general gather, which has not landed here.

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/slicing.hpp"

namespace halcyte::arms {

namespace {

std::int64_t single_index(const Tensor& indices) {
  const Buffer& b = indices.buffer;
  switch (indices.element_type.kind()) {
    case ElementKind::Int32:
    case ElementKind::RawInt32:
      if (b.size() < sizeof(std::int32_t)) break;
      return b.as_slice<std::int32_t>()[0];
    case ElementKind::RawInt64:
      if (b.size() < sizeof(std::int64_t)) break;
      return b.as_slice<std::int64_t>()[0];
    default:
      throw ExecutorError(fmt::format("Gather.indices has invalid element type ({})", display(indices.element_type)));
  }
  throw ExecutorError(fmt::format("Gather.indices holds no index ({} B)", b.size()));
}

}  // namespace

Buffer calculate(const OO::Gather& op, const TensorLookup& tensors) {
  const Tensor& indices = tensors.try_get(op.indices);
  const Tensor& input = tensors.try_get(op.input);
  if (indices.shape.ndim() != 0) not_implemented("Gather");
  const nd::Shape in_sizes = input.shape.logical_sizes();
  const std::uint64_t rank = in_sizes.size();
  if (op.axis >= rank) throw ExecutorError(fmt::format("Gather axis {} is out of range for rank {}", op.axis, rank));
  const std::int64_t length = static_cast<std::int64_t>(in_sizes[op.axis]);
  std::int64_t index = single_index(indices);
  if (index < 0) index += length;
  if (index < 0) throw ExecutorError("out of range integral type conversion attempted");
  if (index >= length) throw ExecutorError("Gather index is out of bounds");

  const nd::Shape out_sizes = tensors.try_get(op.output).shape.logical_sizes();
  // An output that dropped the gathered axis keeps one position along it.
  std::vector<std::uint64_t> lengths(out_sizes.begin(), out_sizes.end());
  if (lengths.size() + 1 == rank) lengths.insert(lengths.begin() + static_cast<std::ptrdiff_t>(op.axis), 1);
  lengths.resize(rank, 1);
  std::vector<SliceSpec> specs;
  for (std::uint64_t a = 0; a < rank; ++a)
    specs.push_back(SliceSpec{AxisIndex{static_cast<std::uint8_t>(a)},
                              a == op.axis ? static_cast<std::uint64_t>(index) : 0, lengths[a], 1});
  Tensor copy = tensors.try_get(op.input).clone();
  checked_slice(copy, "Gather", specs);
  return std::move(copy.buffer);
}

}  // namespace halcyte::arms
