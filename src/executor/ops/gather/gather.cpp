// Gather: index tensors with axes copy, for every output position, the data
// element that the stored index selects along `axis`; a rank-0 index cuts
// one slab out of a clone of the input. Elements move bit for bit, so the
// element loop exists once per byte width. Index values and the output's
// declared sizes come from the model: every position that would leave the
// index or data tensor is an error before anything is read.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/gather/gather.hpp"
#include "executor/ops/layout/slicing.hpp"

namespace halcyte {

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

// Advances a row-major multi-index; false once it wraps around.
bool next_position(std::span<std::uint64_t> index, std::span<const std::uint64_t> sizes) {
  for (std::size_t i = index.size(); i-- > 0;) {
    if (++index[i] < sizes[i]) return true;
    index[i] = 0;
  }
  return false;
}

// The output's declared sizes against the rule "data sizes before `axis`,
// index sizes, data sizes after `axis`": fewer axes, or an extent past the
// tensor it reads from, would read outside the index or data tensor.
void check_output_sizes(const nd::Shape& out, const nd::Shape& data, const nd::Shape& index, std::uint64_t axis) {
  const std::uint64_t r = data.size();
  const std::uint64_t q = index.size();
  const auto fail = [&] {
    throw ExecutorError(fmt::format("Gather output sizes {} do not fit data {} with indices {} along axis {}",
                                    sizes_text(out), sizes_text(data), sizes_text(index), axis));
  };
  if (out.size() < axis + q || out.size() < r + q - 1) fail();
  for (std::uint64_t j = 0; j < axis; ++j)
    if (out[j] > data[j]) fail();
  for (std::uint64_t t = 0; t < q; ++t)
    if (out[axis + t] > index[t]) fail();
  for (std::uint64_t j = axis + 1; j < r; ++j)
    if (out[j + q - 1] > data[j]) fail();
}

// Index `k` checked against an axis of `d` positions and counted from its start.
inline std::int64_t checked_index(std::int64_t k, std::int64_t d) {
  if (k < -d || k >= d) throw ExecutorError("Gather index is out of bounds");
  return k < 0 ? k + d : k;
}

// The index stored at position `at`, as checked_index makes it.
template <typename I>
std::int64_t index_at(const nd::ArrayView<I>& indices, std::span<const std::uint64_t> at, std::int64_t d) {
  std::int64_t offset = 0;
  for (std::size_t t = 0; t < at.size(); ++t) offset += static_cast<std::int64_t>(at[t]) * indices.strides()[t];
  return checked_index(indices.data()[offset], d);
}

// Rows ahead of the one being copied whose bytes gather_rows fetches.
constexpr std::uint64_t GATHER_AHEAD = 4;

// gather_elements where the inner output axes are dense in the data: a run
// of rows per task copied into an array that is written whole, each row's
// index checked as it is met (an out-of-bounds one is the same error at
// whichever position it is met, and the array is dropped with it).
template <typename W, typename I>
nd::Array<W> gather_rows(const nd::ArrayView<W>& data, const nd::ArrayView<I>& indices, const nd::Shape& out_sizes,
                         std::uint64_t axis, std::uint64_t inner_volume) {
  const std::uint64_t q = indices.ndim();
  const std::int64_t d = static_cast<std::int64_t>(data.shape()[axis]);
  const std::span<const std::uint64_t> sizes(out_sizes.begin(), out_sizes.end());
  const auto outer_sizes = sizes.first(axis);
  const auto index_sizes = sizes.subspan(axis, q);
  std::uint64_t positions = 1;
  for (const std::uint64_t len : index_sizes) positions *= len;
  std::uint64_t outer_volume = 1;
  for (const std::uint64_t len : outer_sizes) outer_volume *= len;
  nd::Array<W> out = nd::Array<W>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out_sizes, sizeof(W))), out_sizes);
  W* dst = out.data_mut();
  const std::uint64_t rows = outer_volume * positions;
  const std::uint64_t row_bytes = inner_volume * sizeof(W);
  const std::int64_t axis_step = data.strides()[axis];
  try_parallel_for_shares(
      rows, std::max<std::uint64_t>(1, (std::uint64_t{64} << 10) / std::max<std::uint64_t>(row_bytes, 1)),
      [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t row = first; row < last; ++row) {
          std::uint64_t o = row / positions;
          std::int64_t outer_offset = 0;
          for (std::size_t j = outer_sizes.size(); j-- > 0;) {
            outer_offset += static_cast<std::int64_t>(o % outer_sizes[j]) * data.strides()[j];
            o /= outer_sizes[j];
          }
          const std::uint64_t position = row % positions;
          std::uint64_t p = position;
          std::int64_t index_offset = 0;
          for (std::size_t t = q; t-- > 0;) {
            index_offset += static_cast<std::int64_t>(p % index_sizes[t]) * indices.strides()[t];
            p /= index_sizes[t];
          }
          // The rows lie anywhere in the data, where the hardware does not
          // look ahead: a later row's bytes are asked for while this one is
          // copied. That row's index is checked when its turn comes; one
          // out of bounds is not fetched.
          if (q == 1 && position + GATHER_AHEAD < positions) {
            std::int64_t later = indices.data()[index_offset + GATHER_AHEAD * indices.strides()[0]];
            if (later < 0) later += d;
            if (later >= 0 && later < d) {
              const char* bytes = reinterpret_cast<const char*>(data.data() + outer_offset + later * axis_step);
              for (std::uint64_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(bytes + b);
            }
          }
          const std::int64_t k = checked_index(indices.data()[index_offset], d);
          std::memcpy(dst + row * inner_volume, data.data() + outer_offset + k * axis_step, row_bytes);
        }
      });
  return out;
}

template <typename W, typename I>
nd::Array<W> gather_elements(const nd::ArrayView<W>& data, const nd::ArrayView<I>& indices, const nd::Shape& out_sizes,
                             std::uint64_t axis) {
  if (nd::checked_len(out_sizes) == 0) return nd::Array<W>::zeros(out_sizes);
  const std::uint64_t q = indices.ndim();
  const std::int64_t d = static_cast<std::int64_t>(data.shape()[axis]);
  const std::span<const std::uint64_t> sizes(out_sizes.begin(), out_sizes.end());
  const auto outer_sizes = sizes.first(axis);
  const auto index_sizes = sizes.subspan(axis, q);
  const auto inner_sizes = sizes.subspan(axis + q);
  // Data steps of the inner output axes; axes past the data's rank repeat.
  std::vector<std::int64_t> inner_steps(inner_sizes.size(), 0);
  for (std::size_t m = 0; m < inner_steps.size() && axis + 1 + m < data.ndim(); ++m)
    inner_steps[m] = data.strides()[axis + 1 + m];
  std::uint64_t inner_volume = 1;
  bool dense = true;
  for (std::size_t m = inner_sizes.size(); m-- > 0;) {
    if (inner_sizes[m] != 1 && inner_steps[m] != static_cast<std::int64_t>(inner_volume)) dense = false;
    inner_volume *= inner_sizes[m];
  }
  if (dense && kernel_path() == KernelPath::Fast) return gather_rows(data, indices, out_sizes, axis, inner_volume);
  nd::Array<W> out = nd::Array<W>::zeros(out_sizes);
  W* dst = out.data_mut();
  std::vector<std::uint64_t> outer(outer_sizes.size(), 0);
  std::vector<std::uint64_t> at(q, 0);
  std::vector<std::uint64_t> inner(inner_sizes.size(), 0);
  do {
    std::int64_t outer_offset = 0;
    for (std::size_t j = 0; j < outer.size(); ++j)
      outer_offset += static_cast<std::int64_t>(outer[j]) * data.strides()[j];
    std::fill(at.begin(), at.end(), 0);
    do {
      const std::int64_t k = index_at(indices, at, d);
      const W* src = data.data() + outer_offset + k * data.strides()[axis];
      if (dense) {
        std::memcpy(dst, src, inner_volume * sizeof(W));
        dst += inner_volume;
        continue;
      }
      std::fill(inner.begin(), inner.end(), 0);
      do {
        std::int64_t offset = 0;
        for (std::size_t m = 0; m < inner.size(); ++m) offset += static_cast<std::int64_t>(inner[m]) * inner_steps[m];
        *dst++ = src[offset];
      } while (next_position(inner, inner_sizes));
    } while (next_position(at, index_sizes));
  } while (next_position(outer, outer_sizes));
  return out;
}

template <typename W>
void gather_width(Tensor& output, const Tensor& data, const Tensor& indices, std::uint64_t axis) {
  const nd::Shape out_sizes = output.shape.sizes();
  const nd::ArrayView<W> view = data.buffer_view<W>();
  if (axis >= view.ndim())
    throw ExecutorError(fmt::format("Gather axis {} is out of range for rank {}", axis, view.ndim()));
  if (indices.element_type.kind() == ElementKind::Int32) {
    const nd::ArrayView<std::int32_t> index = indices.array_view<std::int32_t>();
    if (nd::checked_len(out_sizes) != 0) check_output_sizes(out_sizes, view.shape(), index.shape(), axis);
    set_tensor_data_from_array(output, gather_elements(view, index, out_sizes, axis));
  } else {
    const nd::ArrayView<std::int64_t> index = indices.array_view<std::int64_t>();
    if (nd::checked_len(out_sizes) != 0) check_output_sizes(out_sizes, view.shape(), index.shape(), axis);
    set_tensor_data_from_array(output, gather_elements(view, index, out_sizes, axis));
  }
}

}  // namespace

void calculate_gather(Tensor& output, const Tensor& data, const Tensor& indices, std::uint64_t axis) {
  const ElementKind index_kind = indices.element_type.kind();
  const bool index_ok = index_kind == ElementKind::Int32 || index_kind == ElementKind::RawInt64;
  switch (index_ok ? data.element_type.kind() : ElementKind::Bool) {
    case ElementKind::Bfloat16: return gather_width<std::int16_t>(output, data, indices, axis);
    case ElementKind::Float32:
    case ElementKind::Int32: return gather_width<std::int32_t>(output, data, indices, axis);
    case ElementKind::Float64:
    case ElementKind::RawInt64: return gather_width<std::int64_t>(output, data, indices, axis);
    default:
      not_implemented(fmt::format("Gather: input/output type {}, indices type {}", display(data.element_type),
                                  display(indices.element_type)));
  }
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::Gather>::calculate(const OO::Gather& op, const TensorLookup& tensors) {
  const Tensor& indices = tensors.try_get(op.indices);
  const Tensor& input = tensors.try_get(op.input);
  if (indices.shape.ndim() != 0) {
    Tensor copy = tensors.try_get(op.output).clone();
    calculate_gather(copy, input, indices, op.axis);
    return std::move(copy.buffer);
  }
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
  check_slice_width(tensors.try_get(op.input), tensors.try_get(op.output), "Gather");
  Tensor copy = tensors.try_get(op.input).clone();
  checked_slice(copy, "Gather", specs);
  return std::move(copy.buffer);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// One data element copied for each element of the output, whose sizes are
// checked against the data and the indices before anything is allocated;
// a single index slices a copy of the input to them.
OperatorPlan Arm<OO::Gather>::plan(const OO::Gather&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
