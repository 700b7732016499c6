// The parallelogram layout: slices of the image height whose kept windows
// move by a constant step from slice to slice. In the working layout
// [N, Ho, Co, H, C, W] the rows of one (n, slice, co) are one contiguous
// run, so every move is a byte copy of whole row runs.

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/layout/layout_halo.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "npu_ir/reheight.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

namespace {

constexpr AxisMap PARALLELOGRAM_AXES{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                     AxisLabel::H, AxisLabel::C,  AxisLabel::W};

// The working layout of `shape`; a lowered activation of another axis order
// comes from the IR file and is refused.
LoweredActivationShape working_shape(const TensorShape& shape, std::uint64_t element_size) {
  LoweredActivationShape w = reheight_shape(shape, element_size);
  if (w.partition_ndim != 3 || w.axis_size_map.labels() != PARALLELOGRAM_AXES)
    throw ExecutorError(fmt::format("parallelogram layout should be N, Ho, Co, H, C, W: {}", shape));
  return w;
}

Buffer calculate_parallelogram_slice(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                     bool is_upward) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  const std::uint64_t e = in.element_type.size_in_bytes();
  const TensorShape in_shape(working_shape(in.shape, e));
  const LoweredActivationShape out_working = working_shape(out.shape, e);
  const nd::Shape s = in_shape.sizes();
  const std::uint64_t n = out_working.second_axis_size();
  const std::uint64_t in_h = s[3];
  const std::uint64_t out_h = out_working.height();
  if (n > s[1]) throw ExecutorError(fmt::format("parallelogram slice of {} slices from {} slices", n, s[1]));
  if (out_h > in_h) {
    if (n > 0) throw ExecutorError(fmt::format("parallelogram slice of {} rows from {} rows", out_h, in_h));
    // No slice moves: only the crop speaks, with its own error.
    Tensor w = in.clone();
    w.shape = in_shape;
    w.slice({SliceSpec{AxisIndex{3}, 0, out_h, 1}});
  }
  const std::uint64_t run = s[4] * s[5] * e;  // bytes of one row
  if (in.buffer.size() != in_shape.storage_volume() * e)
    throw ExecutorError(fmt::format("input of {} bytes for {}", in.buffer.size(), in_shape));
  const std::uint64_t d = in_h - out_h;
  const auto first_row = [&](std::uint64_t i) -> std::uint64_t {
    if (i >= n) return 0;
    if (is_upward) return (n - 1 - i) * (d / n);
    // A single slice starts at row 0 whatever the step.
    return n == 1 ? 0 : i * (d / (n - 1));
  };
  Buffer result = BufferMemory::allocate(s[0] * s[1] * s[2] * out_h * run);
  const std::byte* src = in.buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  for (std::uint64_t b = 0; b < s[0]; ++b)
    for (std::uint64_t i = 0; i < s[1]; ++i) {
      const std::uint64_t l = first_row(i);
      for (std::uint64_t co = 0; co < s[2]; ++co) {
        const std::uint64_t block = (b * s[1] + i) * s[2] + co;
        std::memcpy(dst + block * out_h * run, src + (block * in_h + l) * run, out_h * run);
      }
    }
  return result;
}

// The copy's measures: the input's working layout grown to the output's
// rows, and the band moved between neighbouring slices.
struct CopyExtent {
  LoweredActivationShape working;
  nd::Shape sizes;  // N, Ho, Co, H, C, W of the input
  std::uint64_t hout = 0;
  std::uint64_t band_rows = 0;  // |H - valid_slice_height|
  bool grows_on_top = false;
  // The grown tensor, in bytes; saturating.
  std::uint64_t grown_bytes(const ElementType& type) const {
    TensorShape grown(working);
    grown.index_mut(AxisIndex{3}) = hout;
    return storage_bytes(grown, type);
  }
};

CopyExtent copy_extent(const Tensor& in, const Tensor& out, std::uint64_t valid_slice_height) {
  const std::uint64_t e = in.element_type.size_in_bytes();
  CopyExtent x{working_shape(in.shape, e), {}, working_shape(out.shape, e).height(), 0, false};
  x.sizes = TensorShape(x.working).sizes();
  const std::uint64_t h = x.sizes[3];
  x.grows_on_top = h > valid_slice_height;
  x.band_rows = x.grows_on_top ? h - valid_slice_height : valid_slice_height - h;
  return x;
}

Buffer calculate_parallelogram_copy(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                    std::uint64_t valid_slice_height) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  const std::uint64_t e = in.element_type.size_in_bytes();
  const CopyExtent extent = copy_extent(in, out, valid_slice_height);
  const LoweredActivationShape& in_working = extent.working;
  const std::uint64_t hout = extent.hout;
  const nd::Shape& s = extent.sizes;
  const std::uint64_t ho = s[1];
  const std::uint64_t h = s[3];
  const std::uint64_t v = valid_slice_height;
  const bool grows_on_top = extent.grows_on_top;
  const std::uint64_t d = extent.band_rows;

  Tensor w = in.clone();
  w.shape = TensorShape(in_working);
  w.element_type.with_zero_point(0);
  // Every block below must lie inside the grown rows (and Hout - H must not
  // wrap): the IR file can break this, so it is an error.
  if (ho > 0 && (hout < h || (d > 0 && (ho - 1 > (hout - h) / d))))
    throw ExecutorError(
        fmt::format("parallelogram copy to {} rows from {} slices of {} rows with valid height {}", hout, ho, h, v));
  // Every input slice keeps its N, Co and row sizes: an output of fewer of
  // them cannot hold what the input's grown to its rows.
  if (const std::uint64_t bytes = extent.grown_bytes(in.element_type); bytes > out.size_in_bytes())
    throw ExecutorError(fmt::format("parallelogram copy of {} to {} rows gives {} B, more than the {} B of {}",
                                    in.shape, hout, bytes, out.size_in_bytes(), out.shape));
  const auto grow = static_cast<std::int64_t>(hout - h);
  w.pad(Tensor::AxisPadding{AxisIndex{3}, grows_on_top ? grow : 0, grows_on_top ? 0 : grow}, false);

  const std::uint64_t run = s[4] * s[5] * e;  // bytes of one row
  std::byte* data = w.buffer.as_bytes_mut().data();
  const auto at = [&](std::uint64_t n, std::uint64_t slice, std::uint64_t co, std::uint64_t row) {
    return data + (((n * ho + slice) * s[2] + co) * hout + row) * run;
  };
  // Below the data of the last slice the rows hold the real zero point.
  if (!grows_on_top && ho > 0 && hout > h) {
    const FillPattern zero_point = fill_pattern(in.element_type);
    for (std::uint64_t n = 0; n < s[0]; ++n)
      for (std::uint64_t co = 0; co < s[2]; ++co)
        fill_elements(at(n, ho - 1, co, h), (hout - h) * run / zero_point.width, zero_point);
  }
  // Step i moves a band of d rows of ho - i slices one slice on; a step reads
  // its whole source before writing, as its blocks may overlap.
  std::vector<std::byte> band;
  for (std::uint64_t i = 1; i < ho && d > 0; ++i) {
    const std::uint64_t src_slice = grows_on_top ? i - 1 : i;
    const std::uint64_t dst_slice = grows_on_top ? i : i - 1;
    const std::uint64_t src_row = grows_on_top ? h + d * (ho - 1 - i) : d * (i - 1);
    const std::uint64_t dst_row = grows_on_top ? d * (ho - 1 - i) : h + d * (i - 1);
    const std::uint64_t bytes = d * run;
    band.resize(s[0] * (ho - i) * s[2] * bytes);
    std::byte* cursor = band.data();
    for (std::uint64_t n = 0; n < s[0]; ++n)
      for (std::uint64_t k = 0; k < ho - i; ++k)
        for (std::uint64_t co = 0; co < s[2]; ++co, cursor += bytes)
          std::memcpy(cursor, at(n, src_slice + k, co, src_row), bytes);
    cursor = band.data();
    for (std::uint64_t n = 0; n < s[0]; ++n)
      for (std::uint64_t k = 0; k < ho - i; ++k)
        for (std::uint64_t co = 0; co < s[2]; ++co, cursor += bytes)
          std::memcpy(at(n, dst_slice + k, co, dst_row), cursor, bytes);
  }
  return std::move(w.buffer);
}

}  // namespace

namespace arms {

Buffer Arm<OO::ParallelogramSlice>::calculate(const OO::ParallelogramSlice& op, const TensorLookup& tensors) {
  return calculate_parallelogram_slice(tensors, op.input, op.output, op.is_upward);
}

Buffer Arm<OO::ParallelogramCopy>::calculate(const OO::ParallelogramCopy& op, const TensorLookup& tensors) {
  return calculate_parallelogram_copy(tensors, op.input, op.output, op.valid_slice_height);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

// Each kept row run copied once into a result of the input's slices: at
// most the input.
OperatorPlan arms::Arm<OperatorOption::ParallelogramSlice>::plan(const OperatorOption::ParallelogramSlice&,
                                                                 const TensorLookup&) {
  return LINEAR_ONLY;
}
// The input grown to the output's rows, then step i moves a band of
// |H - valid_slice_height| rows of Ho - i slices through a buffer of its
// own.
OperatorPlan arms::Arm<OperatorOption::ParallelogramCopy>::plan(const OperatorOption::ParallelogramCopy& op,
                                                                const TensorLookup& tensors) {
  const Tensor* in = find_tensor(tensors, op.input);
  const Tensor* out = find_tensor(tensors, op.output);
  if (in == nullptr || out == nullptr) return {};
  std::optional<CopyExtent> extent;
  try {
    extent = copy_extent(*in, *out, op.valid_slice_height);
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  const nd::Shape& s = extent->sizes;
  const std::uint64_t width = bytes_per_element(*in);
  const std::uint64_t grown = extent->grown_bytes(in->element_type);
  // Row runs of the band: N x Co x band rows of each of the Ho - i slices.
  const std::uint64_t run = multiply_amounts({s[0], s[2], extent->band_rows, s[4], s[5]});
  const std::uint64_t steps = s[1] < 2 ? 0 : multiply_amounts({s[1], s[1] - 1}) / 2;
  const std::uint64_t largest = s[1] < 2 ? 0 : multiply_amounts({run, s[1] - 1, width});
  return {add_amounts({tensor_elements(*in), multiply_amounts({2, grown / width}), multiply_amounts({2, run, steps})}),
          add_amounts({grown, largest, past_declared(grown, out)})};
}

}  // namespace halcyte
