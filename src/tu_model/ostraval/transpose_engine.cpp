#include "tu_model/ostraval/transpose_engine.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

// Per slice: `count` rows of `take` elements read every `stride` elements of
// `source` (slices of `source_slice` elements), written every `out_stride`
// elements (slices of `out_slice`), the rest zero.
std::vector<std::byte> regroup(std::span<const std::byte> source, std::uint64_t width, std::uint64_t slices,
                               std::uint64_t source_slice, std::uint64_t count, std::uint64_t stride,
                               std::uint64_t take, std::uint64_t out_stride) {
  const std::uint64_t out_slice = count * out_stride;
  std::vector<std::byte> out(slices * out_slice * width, std::byte{0});
  if (count != 0 && take != 0 && (count - 1) * stride + take > source_slice)
    throw TuModelError(fmt::format("re-read of {} rows of {} every {} exceeds the stored slice of {} elements", count,
                                   take, stride, source_slice));
  if (slices * source_slice * width > source.size())
    throw TuModelError(fmt::format("input of {} bytes holds fewer than {} slices of {} elements", source.size(), slices,
                                   source_slice));
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t r = 0; r < count; ++r)
      std::memcpy(out.data() + (s * out_slice + r * out_stride) * width,
                  source.data() + (s * source_slice + r * stride) * width, take * width);
  return out;
}

}  // namespace

ElementType quantization_axis_to_last(const ElementType& type, std::uint64_t rank) {
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr || rank < 2) return type;
  QuantizationInfo moved = *info;
  for (AxisIndex& axis : moved.axes)
    if (axis.eq_usize(rank - 2)) axis = AxisIndex::from_usize(rank - 1);
  return ElementType(type.kind(), std::move(moved));
}

Tensor calculate(const TransposeEngine& engine, const Buffer& input) {
  const BufferShape& in_shape = stage_buffer_shape(engine.input_shape, "transpose engine input shape");
  Tensor tensor = Tensor::with_buffer(in_shape, engine.element_type, input);
  tensor = std::move(tensor).decode_int4();
  if (engine.option.is<TransposeOption::TransposeNone>()) return std::move(tensor).encode_int4();
  const BufferShape& out_shape = stage_buffer_shape(engine.output_shape, "transpose engine output shape");
  const std::uint64_t width = tensor.element_type.size_in_bytes();
  const std::uint64_t slices = in_shape.partitioning_shape.volume();
  std::uint64_t k = 0, f = 0;
  if (const auto* swap = engine.option.get_if<TransposeOption::SwapLastAxes>()) k = swap->num_target_axes;
  if (const auto* frag = engine.option.get_if<TransposeOption::SwapFragmentedLastAxes>()) {
    k = frag->num_target_axes;
    f = frag->num_fragment_outer_axes;
  }
  std::vector<std::uint64_t> in_slice;
  for (const AxisTagSize& a : in_shape.in_slice_shape.axes()) in_slice.push_back(a.size);
  check(k + f <= in_slice.size(), "target and fragment axes are in-slice axes");
  // Tail collapse and compaction: rows of the tail volume, unpadded.
  const std::uint64_t t = in_shape.tail_volume();
  std::uint64_t rows = in_shape.in_slice_volume();
  std::vector<std::byte> dense = regroup(tensor.buffer.as_bytes(), width, slices, rows * in_shape.aligned_tail_volume(),
                                         rows, in_shape.aligned_tail_volume(), t, t);
  // Fragment axes join the tail; the target axes merge into one in-slice axis.
  std::uint64_t tail = t;
  for (std::uint64_t i = 0; i < f; ++i) tail *= in_slice[in_slice.size() - 1 - i];
  in_slice.resize(in_slice.size() - f);
  std::uint64_t merged = 1;
  for (std::uint64_t i = 0; i < k; ++i) merged *= in_slice[in_slice.size() - 1 - i];
  in_slice.resize(in_slice.size() - k);
  in_slice.push_back(merged);
  rows = tail == 0 ? 0 : rows * t / tail;
  // The tail cropped to the output's trailing in-slice volume, stored in
  // rows aligned to the compacted tail.
  const std::uint64_t m = in_slice.size() - 1;
  std::uint64_t r = 1;
  const auto& out_in_slice = out_shape.in_slice_shape.axes();
  for (std::uint64_t i = m; i < out_in_slice.size(); ++i) r *= out_in_slice[i].size;
  if (r > tail) throw TuModelError("sliced size must be smaller or equal to original size");
  const std::uint64_t row_stride = align_up(r, t);
  const std::vector<std::byte> cropped = regroup(dense, width, slices, rows * tail, rows, tail, r, row_stride);
  // A quantization along the merged axis follows the elements to the tail
  // axis that now holds them.
  const std::uint64_t rank = in_shape.partitioning_shape.ndim() + in_slice.size() + 1;
  const ElementType element_type = quantization_axis_to_last(tensor.element_type, rank);
  // Re-read under the output's in-slice and tail axes, then laid out in the
  // output shape.
  const std::uint64_t out_tail = out_shape.tail_volume();
  const std::vector<std::byte> relabelled =
      regroup(cropped, width, slices, rows * row_stride, out_shape.in_slice_volume(), align_up(out_tail, t), out_tail,
              out_shape.aligned_tail_volume());
  Tensor out = Tensor::with_buffer(out_shape, element_type, Buffer::from_slice(std::span<const std::byte>(relabelled)));
  return std::move(out).encode_int4();
}

}  // namespace halcyte
