// TensorDmaGather: the slices of the input at the listed positions along
// `axis`, joined in index order with the axis kept, then written through the
// output's projection. Elements move bit for bit, once per byte width. Index
// values come from the model and are checked before anything is copied.

#include <fmt/format.h>

#include <cstring>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/gather/gather.hpp"
#include "nd/layout.hpp"
#include "npu_ir_common/tensor_gather.hpp"

namespace halcyte {

namespace {

// Widths by element kind; 0 for the packed 4-bit kinds, which no view shows.
std::size_t stored_width(ElementKind kind) {
  switch (kind) {
    case ElementKind::Int4:
    case ElementKind::RawInt4: return 0;
    default: return ElementType(kind).size_in_bytes();
  }
}

// The runs of a gather of `count` slices along `axis` of an input of
// `sizes`: the runs of the leading axes, the elements of one slice, and the
// elements of the slices joined (saturating), which the join writes and the
// runs' starts count at most.
struct SliceExtents {
  std::uint64_t outer = 1;
  std::uint64_t inner = 1;
  std::uint64_t joined = 0;
};

SliceExtents slice_extents(std::span<const std::uint64_t> sizes, std::uint64_t axis, std::uint64_t count) {
  SliceExtents e;
  for (std::uint64_t a = 0; a < axis && a < sizes.size(); ++a) e.outer = multiply_amounts({e.outer, sizes[a]});
  for (std::uint64_t a = axis + 1; a < sizes.size(); ++a) e.inner = multiply_amounts({e.inner, sizes[a]});
  e.joined = multiply_amounts({e.outer, count, e.inner});
  return e;
}

// The slices a gather takes: their positions along the axis, and the runs
// of elements around it (outer runs of the leading axes, inner elements per
// slice). Throws the index and shape errors in that order.
struct Slices {
  std::vector<std::uint64_t> positions;
  nd::Shape sizes;
  std::uint64_t outer = 1;
  std::uint64_t inner = 1;
  std::uint64_t total = 0;
};

Slices plan_slices(const nd::ArrayView<std::int32_t>& indices, std::uint64_t axis_size, std::uint64_t axis,
                   const nd::Shape& sizes) {
  Slices slices;
  slices.positions.reserve(indices.len());
  nd::for_each(indices, [&](const std::int32_t& v) {
    const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    if (i >= axis_size) throw ExecutorError(fmt::format("index ({}) out of bound ({})", i, axis_size));
    slices.positions.push_back(i);
  });
  // The pieces lose the gathered axis and are joined along the axis that
  // followed it, so the last axis has nothing to join along.
  if (slices.positions.empty()) throw nd::ShapeError("unsupported operation");
  if (axis + 1 >= sizes.size()) throw nd::ShapeError("out of bounds indexing");
  slices.sizes = sizes;
  nd::Shape joined = sizes;
  joined[axis] = slices.positions.size();
  // A joined count past the array's range is the join's overflow.
  try {
    slices.total = nd::checked_len(joined);
  } catch (const nd::ShapeError&) {
    throw nd::ShapeError("arithmetic overflow");
  }
  const SliceExtents extents = slice_extents(sizes.span(), axis, slices.positions.size());
  slices.outer = extents.outer;
  slices.inner = extents.inner;
  return slices;
}

// The slices joined into a new buffer, row-major.
template <typename W>
Buffer join_slices(const Slices& slices, std::uint64_t axis, const nd::ArrayView<W>& input) {
  if (slices.total == 0) return Buffer::from_vec(std::vector<W>());
  const nd::Shape& sizes = slices.sizes;
  // Every element is written below, so the storage starts unwritten.
  nd::Array<W> out = nd::Array<W>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{slices.total}, sizeof(W))),
      nd::Shape{slices.total});
  W* dst = out.view_mut().data();
  const bool dense = input.is_standard_layout();
  std::vector<std::uint64_t> at(sizes.size(), 0);
  for (std::uint64_t o = 0; o < slices.outer; ++o) {
    // The leading coordinates of run o.
    std::uint64_t rest = o;
    for (std::uint64_t a = axis; a-- > 0;) {
      at[a] = rest % sizes[a];
      rest /= sizes[a];
    }
    for (const std::uint64_t i : slices.positions) {
      at[axis] = i;
      std::fill(at.begin() + static_cast<std::ptrdiff_t>(axis) + 1, at.end(), 0);
      if (dense) {
        std::memcpy(dst, input.get(at), slices.inner * sizeof(W));
        dst += slices.inner;
        continue;
      }
      for (std::uint64_t k = 0; k < slices.inner; ++k) {
        *dst++ = *input.get(at);
        for (std::size_t a = sizes.size(); a-- > axis + 1;) {
          if (++at[a] < sizes[a]) break;
          at[a] = 0;
        }
      }
    }
  }
  return Buffer::from_array(std::move(out));
}

// Writes the gathered slices of `input` through `result`'s projection. A
// dense input lends its slices as runs of its own buffer, so nothing is
// joined first; short runs are joined, as a start per run would outweigh
// them.
template <typename W>
void gather_width(const nd::ArrayView<std::int32_t>& indices, std::uint64_t axis_size, std::uint64_t axis,
                  const Tensor& input, Tensor& result) {
  const nd::ArrayView<W> view = input.buffer_view<W>();
  const Slices slices = plan_slices(indices, axis_size, axis, view.shape());
  const bool runs = slices.total != 0 && view.is_standard_layout() &&
                    slices.inner * sizeof(W) >= sizeof(std::uint64_t) && input.buffer.size() % sizeof(W) == 0 &&
                    input.buffer.capacity() % sizeof(W) == 0;
  if (!runs) {
    result.gather_projection(join_slices(slices, axis, view));
    return;
  }
  const auto base =
      static_cast<std::uint64_t>(reinterpret_cast<const std::byte*>(view.data()) - input.buffer.as_bytes().data()) /
      sizeof(W);
  std::vector<std::uint64_t> starts;
  starts.reserve(slices.outer * slices.positions.size());
  for (std::uint64_t o = 0; o < slices.outer; ++o)
    for (const std::uint64_t i : slices.positions) starts.push_back(base + (o * axis_size + i) * slices.inner);
  gather_projection_runs(result, input.buffer, BufferRuns{starts, slices.inner});
}

}  // namespace

template <typename W>
Buffer tensor_dma_gather(const nd::ArrayView<std::int32_t>& indices, std::uint64_t axis_size, std::uint64_t axis,
                         const nd::ArrayView<W>& input) {
  return join_slices(plan_slices(indices, axis_size, axis, input.shape()), axis, input);
}

#define HALCYTE_DMA_GATHER(W)                                                                         \
  template Buffer tensor_dma_gather(const nd::ArrayView<std::int32_t>&, std::uint64_t, std::uint64_t, \
                                    const nd::ArrayView<W>&);
HALCYTE_DMA_GATHER(std::uint8_t)
HALCYTE_DMA_GATHER(std::int16_t)
HALCYTE_DMA_GATHER(std::int32_t)
HALCYTE_DMA_GATHER(std::int64_t)
#undef HALCYTE_DMA_GATHER

Buffer calculate_tensor_dma_gather(const OperatorOption::TensorDmaGather& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& indices = tensors.try_get(op.indices);
  const Tensor& output = tensors.try_get(op.output);
  const ProjectionShape& projection = output.shape.as_projection();
  const nd::ArrayView<std::int32_t> index = indices.array_view<std::int32_t>();
  if (index.ndim() == 0) throw ExecutorError("TensorDmaGather.indices has no axes");
  const nd::Shape in_sizes = input.shape.sizes();
  // The axis position keeps the low byte only, as axis indices do.
  const std::uint64_t axis = op.axis & 0xffU;
  if (axis >= in_sizes.size())
    throw ExecutorError(fmt::format("TensorDmaGather axis {} is out of range for rank {}", axis, in_sizes.size()));
  const std::uint64_t axis_size = in_sizes[axis];
  Tensor result(TensorShape(projection), input.element_type);
  switch (stored_width(input.element_type.kind())) {
    case 1: gather_width<std::uint8_t>(index, axis_size, axis, input, result); break;
    case 2: gather_width<std::int16_t>(index, axis_size, axis, input, result); break;
    case 4: gather_width<std::int32_t>(index, axis_size, axis, input, result); break;
    case 8: gather_width<std::int64_t>(index, axis_size, axis, input, result); break;
    default: (void)input.array_view<i4>();  // the 4-bit view's refusal
  }
  return std::move(result.buffer);
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::TensorDmaGather>::calculate(const OO::TensorDmaGather& op, const TensorLookup& tensors) {
  return calculate_tensor_dma_gather(op, tensors);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// Each index is checked, the slices are joined (or, from a dense input, a
// start listed for each run) and the output's positions read from them: the
// join holds every slice an index selects, whatever the output reads, so
// indices that select far more than the output holds are work past its
// tensors.
OperatorPlan Arm<OO::TensorDmaGather>::plan(const OO::TensorDmaGather& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* indices = find_tensor(tensors, op.indices);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || indices == nullptr || output == nullptr) return {};
  const std::optional<nd::Shape> sizes = tensor_sizes(*input);
  const std::uint64_t axis = op.axis & 0xffU;
  if (!sizes || axis + 1 >= sizes->size()) return {};
  const std::uint64_t count = tensor_elements(*indices), positions = tensor_elements(*output);
  const SliceExtents extents = slice_extents(sizes->span(), axis, count);
  return {add_amounts({count, extents.joined, positions}),
          add_amounts({multiply_amounts({extents.joined, bytes_per_element(*input)}), multiply_amounts({8, count})})};
}

}  // namespace halcyte::arms
