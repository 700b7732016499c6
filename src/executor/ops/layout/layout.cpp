// Layout arms: they move elements (or only relabel them) and compute
// nothing. Most work on a clone of a tensor (which shares memory until it is
// written) and return the clone's buffer; the container is never written.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/layout/blocks.hpp"
#include "executor/ops/layout/layout_join.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "executor/ops/layout/slicing.hpp"
#include "nd/width_view.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte::arms {

namespace {

// Below this many bytes, or with one thread, a permutation copies on the
// caller's thread alone.
constexpr std::uint64_t PARALLEL_PERMUTE_BYTES = std::uint64_t{1} << 18;

// Tensor::permute's buffer for a plain row-major tensor of 1, 2, 4 or 8-byte
// elements whose result is plain row-major too, from PARALLEL_PERMUTE_BYTES
// on and with several threads: the result's first axis of several positions
// in bands, each band a transposing copy of its own, the bands in parallel.
// Nothing for any other tensor or permutation, which Tensor::permute serves
// (and refuses) as before.
std::optional<Buffer> permute_in_bands(const Tensor& t, std::span<const std::uint64_t> perm) {
  const int workers = parallel_workers();
  if (workers <= 1 || (t.shape.get_if<LabeledShape>() == nullptr && t.shape.get_if<UnlabeledShape>() == nullptr))
    return std::nullopt;
  const std::uint64_t volume = t.shape.volume(), bytes = t.buffer.size();
  if (bytes < PARALLEL_PERMUTE_BYTES || volume == 0 || bytes % volume != 0) return std::nullopt;
  const std::uint64_t width = bytes / volume;
  if ((width != 1 && width != 2 && width != 4 && width != 8) || !is_row_major_storage(t.shape, t.element_type, width))
    return std::nullopt;
  const std::size_t n = t.shape.ndim();
  std::vector<std::size_t> axes(perm.begin(), perm.end());
  std::vector<bool> seen(n, false);
  if (axes.size() != n) return std::nullopt;
  for (const std::size_t a : axes) {
    if (a >= n || seen[a]) return std::nullopt;
    seen[a] = true;
  }
  TensorShape next = t.shape;
  next.permute(perm);
  if (!is_row_major_storage(next, t.element_type, width)) return std::nullopt;
  std::optional<Buffer> result;
  nd::by_width(width, [&]<std::size_t W>() {
    // A signed integer of the width: a storage type the views take.
    using E = std::make_signed_t<typename nd::WidthIntOf<W>::type>;
    const nd::ArrayView<E> moved = t.buffer_view<E>().permuted_axes(std::span<const std::size_t>(axes));
    nd::Array<E> out = nd::Array<E>::from_storage(nd::Memory::allocate_for_overwrite(bytes), moved.shape());
    std::size_t axis = 0;
    while (axis + 1 < n && moved.shape()[axis] < 2) ++axis;
    const std::uint64_t extent = moved.shape()[axis];
    const std::uint64_t band = std::max<std::uint64_t>(1, extent / (4 * static_cast<std::uint64_t>(workers)));
    nd::ArrayViewMut<E> target = out.view_mut();
    try_parallel_for_shares(extent, band, [&](std::uint64_t first, std::uint64_t last) {
      const nd::Slice rows(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
      target.slice_axis(axis, rows).assign(moved.slice_axis(axis, rows));
    });
    result = Buffer::from_array(std::move(out));
  });
  return result;
}

// The logical elements of `t`, row-major, in a buffer of its storage width.
Buffer row_major_buffer(const Tensor& t) {
  return visit_storage(t.element_type, [&t]<typename T>() { return Buffer::from_array(t.to_array<T>()); });
}

// The elements of `sizes` grown on each axis by its pair (the axes past the
// pairs kept), saturating at 2^64 - 1.
std::uint64_t padded_volume(const nd::Shape& sizes, std::span<const UsizePair> pad) {
  std::uint64_t padded = 1;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    padded =
        multiply_amounts({padded, i < pad.size() ? add_amounts({sizes[i], pad[i].first, pad[i].second}) : sizes[i]});
  return padded;
}

// The pairs come from the model and the padded copy is the result: a pair
// for an axis the input lacks, or more elements than the output holds (when
// the container has it and its size is known), is refused before the copy is
// made.
void check_pad_fits(std::span<const UsizePair> pad, const TensorShape& input, const Tensor* output) {
  const nd::Shape sizes = input.logical_sizes();
  if (pad.size() > sizes.size())
    throw ExecutorError(fmt::format("Pad: {} pad pairs for a tensor of {} axes", pad.size(), sizes.size()));
  // An undetermined dynamic output takes whatever size the result has.
  if (output == nullptr || (output->shape.is_dynamic() && output->shape.get_if<DynamicShape>()->sizes() == nullptr))
    return;
  const std::uint64_t padded = padded_volume(sizes, pad);
  const std::uint64_t holds = output->shape.storage_volume();
  if (padded <= holds) return;
  std::string pairs;
  for (const UsizePair& p : pad) pairs += (pairs.empty() ? "" : ", ") + wire_debug_text(p);
  throw ExecutorError(fmt::format("Pad: padding {} by [{}] gives {}{} elements, more than the {} its output holds",
                                  sizes_text(sizes), pairs, padded == UINT64_MAX ? "at least " : "", padded, holds));
}

}  // namespace

Buffer Arm<OO::Reshape>::calculate(const OO::Reshape& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  if (!input.shape.is_strided() && !output.shape.is_strided()) return input.buffer;
  Tensor copy = output.clone();
  if (input.shape.volume() != copy.shape.volume())
    throw TensorError("Given shape's length should match with self's length");
  const Buffer elements = row_major_buffer(input);
  copy.to_shape(TensorShape(UnlabeledShape{copy.shape.logical_sizes()}), elements);
  return std::move(copy.buffer);
}

Buffer Arm<OO::View>::calculate(const OO::View& op, const TensorLookup& tensors) {
  Buffer shared = tensors.try_get(op.input).buffer;
  const std::uint64_t size = tensors.try_get(op.output).size_in_bytes();
  // The sizes come from the model: a view past the input's memory is refused
  // before the buffer would stop on it.
  if (size > shared.capacity())
    throw ExecutorError(fmt::format("View: its output of {} B is larger than the {} B its input's memory holds", size,
                                    shared.capacity()));
  shared.set_size(size);
  return shared;
}

Buffer Arm<OO::Unpack>::calculate(const OO::Unpack& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.output).clone();
  // Zero-filled: the region the input does not cover reads as zeros.
  copy.buffer = BufferMemory::allocate(copy.size_in_bytes());
  const Tensor& input = tensors.try_get(op.input);
  // The copy routine takes equal ranks for granted.
  const std::size_t rank = copy.shape.logical_sizes().size();
  if (input.shape.logical_sizes().size() != rank || copy.shape.ndim() != rank)
    throw ExecutorError(fmt::format("Unpack: its input {} and its output {} differ in rank", input.shape, copy.shape));
  const std::vector<std::uint64_t> starts(copy.shape.ndim(), 0);
  copy.copy_data_from(starts, input);
  return std::move(copy.buffer);
}

Buffer Arm<OO::Slice>::calculate(const OO::Slice& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  check_slice_width(tensors.try_get(op.input), output, "Slice");
  Tensor copy = tensors.try_get(op.input).clone();
  const nd::Shape lengths = output.shape.logical_sizes();
  const std::size_t n = std::min({op.offset.size(), lengths.size(), op.steps.size()});
  std::vector<SliceSpec> specs;
  specs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The slicing routine stops on a zero step; the model's is an error.
    if (op.steps[i] == 0) throw ExecutorError(fmt::format("Slice: step 0 on axis {}", i));
    specs.push_back(SliceSpec{AxisIndex{static_cast<std::uint8_t>(i)}, op.offset[i], lengths[i], op.steps[i]});
  }
  checked_slice(copy, "Slice", specs);
  return std::move(copy.buffer);
}

Buffer Arm<OO::LowLevelSlice>::calculate(const OO::LowLevelSlice& op, const TensorLookup& tensors) {
  const TensorShape shape = tensors.try_get(op.output).shape;
  check_slice_width(tensors.try_get(op.input), tensors.try_get(op.output), "LowLevelSlice");
  Tensor copy = tensors.try_get(op.input).clone();
  const nd::Shape lengths = shape.sizes();
  if (op.axis.value >= lengths.size()) throw ExecutorError(fmt::format("invalid slice axis({})", op.axis.value));
  std::vector<SliceSpec> specs;
  for (std::size_t a = 0; a < lengths.size(); ++a)
    specs.push_back(
        SliceSpec{AxisIndex{static_cast<std::uint8_t>(a)}, a == op.axis.value ? op.offset : 0, lengths[a], 1});
  checked_slice(copy, "LowLevelSlice", specs);
  return std::move(copy.buffer);
}

Buffer Arm<OO::LowLevelExpand>::calculate(const OO::LowLevelExpand& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  const nd::Shape from = copy.shape.sizes();
  const nd::Shape to = tensors.try_get(op.output).shape.sizes();
  if (from.size() != to.size() || !std::equal(from.begin(), from.end(), to.begin(), std::less_equal<>()))
    throw ExecutorError(fmt::format("LowLevelExpand cannot grow {} to {}", sizes_text(from), sizes_text(to)));
  std::vector<std::pair<std::int64_t, std::int64_t>> pads;
  for (std::size_t i = 0; i < from.size(); ++i) pads.emplace_back(0, static_cast<std::int64_t>(to[i] - from[i]));
  copy.pad(pads, false);
  return std::move(copy.buffer);
}

Buffer Arm<OO::LowLevelReshape>::calculate(const OO::LowLevelReshape& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  // Both shapes come from the model: what the block copy cannot take is
  // refused naming the tensor.
  const auto element_bytes = [](const Tensor& t, std::string_view role) {
    const std::optional<std::uint64_t> volume = t.shape.aligned_volume();
    if (!volume || *volume == 0)
      throw ExecutorError(fmt::format("LowLevelReshape: its {} {} has no aligned volume", role, t.shape));
    const std::uint64_t bytes = t.size_in_bytes();
    if (bytes % *volume != 0)
      throw ExecutorError(fmt::format("LowLevelReshape: the {} B of its {} {} are no multiple of its aligned volume {}",
                                      bytes, role, t.shape, *volume));
    return std::pair{*volume, bytes / *volume};
  };
  const auto [in_volume, in_width] = element_bytes(input, "input");
  const auto [out_volume, out_width] = element_bytes(output, "output");
  if (in_width != out_width)
    throw ExecutorError(
        fmt::format("LowLevelReshape: its input holds {} B per aligned element, its output {} B", in_width, out_width));
  if (in_volume == out_volume) return input.buffer;
  return resize_blocks(input.buffer.as_bytes(), in_volume, out_volume);
}

Buffer Arm<OO::Pad>::calculate(const OO::Pad& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  check_pad_fits(op.pad, copy.shape, tensors.try_get_optional(op.output));
  std::vector<std::pair<std::int64_t, std::int64_t>> pads;
  pads.reserve(op.pad.size());
  for (const UsizePair& p : op.pad) {
    if (p.first > static_cast<std::uint64_t>(INT64_MAX) || p.second > static_cast<std::uint64_t>(INT64_MAX))
      throw ExecutorError(fmt::format("Pad amount ({}, {}) is out of range", p.first, p.second));
    pads.emplace_back(static_cast<std::int64_t>(p.first), static_cast<std::int64_t>(p.second));
  }
  copy.pad(pads, op.value == PadValue::Min);
  return std::move(copy.buffer);
}

Buffer Arm<OO::Transpose>::calculate(const OO::Transpose& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  Tensor copy = tensors.try_get(op.input).clone();
  // permute_to's permutation, which its own checks refuse where it has none.
  const AxisMap current = copy.shape.axis_map(), target = output.shape.axis_map();
  if (current != target) {
    std::vector<std::uint64_t> permutation;
    bool complete = true;
    for (const AxisLabel label : target) {
      const std::optional<std::size_t> at = current.position(label);
      complete = complete && at.has_value();
      if (at) permutation.push_back(*at);
    }
    if (complete)
      if (std::optional<Buffer> moved = permute_in_bands(copy, permutation)) return std::move(*moved);
  }
  copy.permute_to(target);
  return std::move(copy.buffer);
}

Buffer Arm<OO::Permute>::calculate(const OO::Permute& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  if (std::optional<Buffer> moved = permute_in_bands(copy, op.perm)) return std::move(*moved);
  copy.permute(op.perm);
  return std::move(copy.buffer);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// `input` grown on each axis by (before, after): a padded array of the new
// logical sizes, stored again through the input's layout when that layout
// is not compact (the strided, lowered and buffer kinds). Nothing for a
// shape the padding refuses.
OperatorPlan padded_plan(const Tensor& input, std::span<const UsizePair> grow, const Tensor* output) {
  const std::optional<nd::Shape> sizes = logical_sizes_of(input);
  if (!sizes || grow.size() > sizes->size()) return {};
  TensorShape next = input.shape;
  try {
    for (std::size_t k = 0; k < grow.size(); ++k) {
      std::uint64_t& size = next.index_mut(AxisIndex::from_usize(k));
      size = add_amounts({size, grow[k].first, grow[k].second});
    }
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  const std::uint64_t padded = padded_volume(*sizes, grow);
  const std::uint64_t stored = storage_elements(next);
  const std::uint64_t width = bytes_per_element(input);
  const bool compact = stored == padded;
  return {add_amounts({tensor_elements(input), padded, compact ? 0 : stored}),
          add_amounts({compact ? 0 : multiply_amounts({padded, width}),
                       past_declared(multiply_amounts({stored, width}), output)})};
}

// The input's axes reordered by `perm`: one pass into a buffer of the
// permuted shape's storage (a lowered activation aligns the axis that comes
// last, whatever its size). A strided input only permutes its shape.
OperatorPlan permuted_plan(const Tensor& input, std::span<const std::uint64_t> perm, const Tensor* output) {
  if (input.shape.is_strided()) return {};
  TensorShape next = input.shape;
  try {
    next.permute(perm);
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  const std::uint64_t stored = storage_elements(next);
  return {add_amounts({tensor_elements(input), stored}),
          past_declared(multiply_amounts({stored, bytes_per_element(input)}), output)};
}

}  // namespace

// A strided side: the input's logical elements row-major in a buffer of
// their own, then written through the output's layout. A stride of 0 makes
// those elements far more than the tensors store.
OperatorPlan Arm<OO::Reshape>::plan(const OO::Reshape& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr || (!input->shape.is_strided() && !output->shape.is_strided()))
    return LINEAR_ONLY;
  const std::uint64_t elements = tensor_elements(*input);
  return {multiply_amounts({3, elements}), multiply_amounts({elements, bytes_per_element(*input)})};
}
// The input's memory, shared.
OperatorPlan Arm<OO::View>::plan(const OO::View&, const TensorLookup&) { return LINEAR_ONLY; }
// The output's buffer, and the input copied into it once (its rank and
// extent checked first).
OperatorPlan Arm<OO::Unpack>::plan(const OO::Unpack&, const TensorLookup&) { return LINEAR_ONLY; }
// The kept elements once, at most the input's; a strided input only narrows.
OperatorPlan Arm<OO::Slice>::plan(const OO::Slice&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::LowLevelSlice>::plan(const OO::LowLevelSlice&, const TensorLookup&) { return LINEAR_ONLY; }
// The input padded to the output's sizes in its own layout: a strided output
// may store far fewer elements than its sizes.
OperatorPlan Arm<OO::LowLevelExpand>::plan(const OO::LowLevelExpand& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const std::optional<nd::Shape> from = tensor_sizes(*input), to = tensor_sizes(*output);
  if (!from || !to || from->size() != to->size()) return {};
  std::vector<UsizePair> grow;
  for (std::size_t k = 0; k < from->size(); ++k) {
    if ((*to)[k] < (*from)[k]) return {};
    grow.push_back({0, (*to)[k] - (*from)[k]});
  }
  return padded_plan(*input, grow, output);
}
// One block copy into the output's size.
OperatorPlan Arm<OO::LowLevelReshape>::plan(const OO::LowLevelReshape&, const TensorLookup&) { return LINEAR_ONLY; }
// The pairs come from the model: without an output of known size to hold
// the result they alone size it.
OperatorPlan Arm<OO::Pad>::plan(const OO::Pad& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {};
  return padded_plan(*input, op.pad, find_tensor(tensors, op.output));
}
OperatorPlan Arm<OO::Transpose>::plan(const OO::Transpose& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  std::vector<std::uint64_t> perm;
  try {
    const AxisMap current = input->shape.axis_map();
    for (const AxisLabel label : output->shape.axis_map()) {
      const std::optional<std::size_t> at = current.position(label);
      if (!at) return {};
      perm.push_back(*at);
    }
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  // Labels already in order move nothing.
  if (std::is_sorted(perm.begin(), perm.end())) return {};
  return permuted_plan(*input, perm, output);
}
// The output is not read: the permutation alone sizes the result.
OperatorPlan Arm<OO::Permute>::plan(const OO::Permute& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {};
  return permuted_plan(*input, op.perm, find_tensor(tensors, op.output));
}

}  // namespace halcyte::arms
