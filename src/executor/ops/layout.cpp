// Layout arms: they move elements (or only relabel them) and compute
// nothing. Most work on a clone of a tensor (which shares memory until it is
// written) and return the clone's buffer; the container is never written.

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/blocks.hpp"
#include "executor/ops/slicing.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte::arms {

namespace {

// The logical elements of `t`, row-major, in a buffer of its storage width.
Buffer row_major_buffer(const Tensor& t) {
  return visit_storage(t.element_type, [&t]<typename T>() { return Buffer::from_array(t.to_array<T>()); });
}

}  // namespace

// Two routes: with no strided shape on either side the input's buffer is returned as it stands and
// no sizes are compared. If either side is strided, the logical elements are gathered row-major
// and written back through the output's layout.
Buffer calculate(const OO::Reshape& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  if (!input.shape.is_strided() && !output.shape.is_strided()) return input.buffer;
  Tensor copy = output.clone();
  if (input.shape.volume() != copy.shape.volume())
    throw TensorError("Given shape's length should match with self's length");
  const Buffer elements = row_major_buffer(input);
  // The gathered elements are described by a plain shape of the output's logical sizes, which fits
  // them only because the volumes were found equal above.
  copy.to_shape(TensorShape(UnlabeledShape{copy.shape.logical_sizes()}), elements);
  return std::move(copy.buffer);
}

// No element is touched: the result is the input's buffer with its size set to the bytes the
// output needs.
Buffer calculate(const OO::View& op, const TensorLookup& tensors) {
  Buffer shared = tensors.try_get(op.input).buffer;
  shared.set_size(tensors.try_get(op.output).size_in_bytes());
  return shared;
}

Buffer calculate(const OO::Unpack& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.output).clone();
  // Zero-filled: the region the input does not cover reads as zeros.
  copy.buffer = BufferMemory::allocate(copy.size_in_bytes());
  const Tensor& input = tensors.try_get(op.input);
  // One zero per axis puts the input at the origin: a 2x3 input in a 4x4 output fills rows 0-1 of
  // columns 0-2.
  const std::vector<std::uint64_t> starts(copy.shape.ndim(), 0);
  copy.copy_data_from(starts, input);
  return std::move(copy.buffer);
}

// Offsets and steps come from the op, but the lengths come from the output's logical sizes.
Buffer calculate(const OO::Slice& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  Tensor copy = tensors.try_get(op.input).clone();
  const nd::Shape lengths = output.shape.logical_sizes();
  // The shortest list decides how many axes get a spec: 2 offsets, 3 lengths and 3 steps give
  // specs for axes 0 and 1 only.
  const std::size_t n = std::min({op.offset.size(), lengths.size(), op.steps.size()});
  std::vector<SliceSpec> specs;
  specs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (op.steps[i] == 0) panic("assertion failed: step != 0");
    specs.push_back(SliceSpec{AxisIndex{static_cast<std::uint8_t>(i)}, op.offset[i], lengths[i], op.steps[i]});
  }
  checked_slice(copy, "Slice", specs);
  return std::move(copy.buffer);
}

Buffer calculate(const OO::LowLevelSlice& op, const TensorLookup& tensors) {
  const TensorShape shape = tensors.try_get(op.output).shape;
  Tensor copy = tensors.try_get(op.input).clone();
  const nd::Shape lengths = shape.sizes();
  // Without this check no axis in the loop would match `op.axis`, and the offset would be dropped
  // silently.
  if (op.axis.value >= lengths.size()) throw ExecutorError(fmt::format("invalid slice axis({})", op.axis.value));
  std::vector<SliceSpec> specs;
  // Each axis gets a spec, but only `op.axis` is offset: sizes {2, 8, 4} with axis 1 and offset 3
  // start at 0, 3 and 0.
  for (std::size_t a = 0; a < lengths.size(); ++a)
    specs.push_back(
        SliceSpec{AxisIndex{static_cast<std::uint8_t>(a)}, a == op.axis.value ? op.offset : 0, lengths[a], 1});
  checked_slice(copy, "LowLevelSlice", specs);
  return std::move(copy.buffer);
}

Buffer calculate(const OO::LowLevelExpand& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  const nd::Shape from = copy.shape.sizes();
  const nd::Shape to = tensors.try_get(op.output).shape.sizes();
  // The ranks are compared first because `std::equal` reads as many entries of `to` as `from` has.
  // No axis may shrink, which also keeps the unsigned `to[i] - from[i]` below from wrapping.
  if (from.size() != to.size() || !std::equal(from.begin(), from.end(), to.begin(), std::less_equal<>()))
    throw ExecutorError(fmt::format("LowLevelExpand cannot grow {} to {}", sizes_text(from), sizes_text(to)));
  std::vector<std::pair<std::int64_t, std::int64_t>> pads;
  // Growth goes after the existing elements: {2, 3} to {2, 5} gives the pairs (0, 0) and (0, 2).
  for (std::size_t i = 0; i < from.size(); ++i) pads.emplace_back(0, static_cast<std::int64_t>(to[i] - from[i]));
  copy.pad(pads, false);
  return std::move(copy.buffer);
}

Buffer calculate(const OO::LowLevelReshape& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  const std::optional<std::uint64_t> in_volume = input.shape.aligned_volume();
  const std::optional<std::uint64_t> out_volume = output.shape.aligned_volume();
  if (!in_volume || !out_volume) panic("called `Option::unwrap()` on a `None` value");
  // Both volumes are divisors below, so zero has to stop here.
  if (*in_volume == 0 || *out_volume == 0) panic("attempt to calculate the remainder with a divisor of zero");
  const std::uint64_t in_bytes = input.size_in_bytes();
  const std::uint64_t out_bytes = output.size_in_bytes();
  if (in_bytes % *in_volume != 0 || out_bytes % *out_volume != 0) panic("called `Option::unwrap()` on a `None` value");
  check_eq(in_bytes / *in_volume, out_bytes / *out_volume);
  // The widths match by now, so equal volumes mean equal byte counts and the input's buffer can be
  // returned unchanged.
  if (*in_volume == *out_volume) return input.buffer;
  return resize_blocks(input.buffer.as_bytes(), *in_volume, *out_volume);
}

Buffer calculate(const OO::Pad& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  std::vector<std::pair<std::int64_t, std::int64_t>> pads;
  pads.reserve(op.pad.size());
  for (const UsizePair& p : op.pad) {
    // The op's amounts are unsigned while `pad` takes signed ones; anything above INT64_MAX would
    // turn negative in the cast.
    if (p.first > static_cast<std::uint64_t>(INT64_MAX) || p.second > static_cast<std::uint64_t>(INT64_MAX))
      throw ExecutorError(fmt::format("Pad amount ({}, {}) is out of range", p.first, p.second));
    pads.emplace_back(static_cast<std::int64_t>(p.first), static_cast<std::int64_t>(p.second));
  }
  copy.pad(pads, op.value == PadValue::Min);
  return std::move(copy.buffer);
}

// The new axis order is read from the output's axis labels, whereas Permute takes it from the op
// and never looks at the output.
Buffer calculate(const OO::Transpose& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  Tensor copy = tensors.try_get(op.input).clone();
  copy.permute_to(output.shape.axis_map());
  return std::move(copy.buffer);
}

Buffer calculate(const OO::Permute& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  copy.permute(op.perm);
  return std::move(copy.buffer);
}

}  // namespace halcyte::arms
