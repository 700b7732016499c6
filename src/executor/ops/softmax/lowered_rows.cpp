#include "executor/ops/softmax/lowered_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "executor/arm/error.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

LoweredRows lowered_rows(const LoweredActivationShape& shape) {
  LoweredRows g;
  g.rows = shape.batch() * shape.second_axis_size() * shape.width() * shape.height();
  g.blocks = shape.last_partition_size();
  g.stored = shape.last_axis_size();
  g.aligned = g.stored + shape.last_axis_padding();
  return g;
}

template <typename T>
Buffer map_lowered_rows(const Tensor& input, const AxisMap& order, std::string_view op, std::uint64_t row_count,
                        const std::function<nd::Array<T>(nd::Array<T>, std::uint64_t)>& row) {
  const nd::ArrayView<T> view = input.array_view<T>();
  const LoweredActivationShape& shape = input.shape.as_lowered_activation();
  const AxisMap labels = input.shape.axis_map();
  const std::vector<std::uint64_t> forward = axes_permutation(labels, order);
  const LoweredRows g = lowered_rows(shape);
  // The rows run over C, and every row is cut into blocks of the last axis's
  // stored size: with another axis last, the two must hold as many elements,
  // and C's blocks are unaligned, so the last axis must need no padding.
  const std::uint64_t channels = shape.plain_channel();
  if (g.stored != channels)
    throw ExecutorError(fmt::format("{}: the last axis of the lowered input holds {} elements where C holds {}", op,
                                    g.stored, channels));
  if (g.aligned != shape.channel())
    throw ExecutorError(fmt::format("{}: the last axis of the lowered input is aligned to {} elements where C holds {}",
                                    op, g.aligned, shape.channel()));
  const std::uint64_t width = g.blocks * g.stored;
  if (width == 0) throw ExecutorError(fmt::format("{}: the rows of the lowered input are empty", op));
  const std::vector<T> values = view.permuted_axes(forward).to_vec();
  if (values.size() != g.rows * width)
    throw ExecutorError(fmt::format("{}: {} elements do not form {} rows of {}", op, values.size(), g.rows, width));
  if (row_count < g.rows)
    throw ExecutorError(fmt::format("{}: {} rows, but only {} padding counts", op, g.rows, row_count));

  // Alignment cells hold 0, not the zero point: that is what the NPU leaves
  // in them.
  std::vector<T> out(g.rows * g.blocks * g.aligned, T{0});
  for (std::uint64_t r = 0; r < g.rows; ++r) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(r * width);
    std::vector<T> cells(first, first + static_cast<std::ptrdiff_t>(width));
    const nd::Array<T> result = row(nd::Array<T>::from_vec(nd::Shape{1, width}, cells), r);
    const std::vector<T> done = result.to_vec();
    for (std::uint64_t p = 0; p < g.blocks; ++p)
      std::copy_n(done.begin() + static_cast<std::ptrdiff_t>(p * g.stored), g.stored,
                  out.begin() + static_cast<std::ptrdiff_t>((r * g.blocks + p) * g.aligned));
  }
  std::vector<std::uint64_t> sizes;
  for (const AxisLabel label : order) sizes.push_back(shape.axis_size(label).value_or(0));
  const std::vector<std::uint64_t> backward = axes_permutation(order, labels);
  const nd::ArrayView<T> ordered = nd::ArrayView<T>::from_data(out, nd::Shape(sizes));
  return Buffer::from_vec(ordered.permuted_axes(backward).to_vec());
}

template Buffer map_lowered_rows(const Tensor&, const AxisMap&, std::string_view, std::uint64_t,
                                 const std::function<nd::Array<std::uint8_t>(nd::Array<std::uint8_t>, std::uint64_t)>&);
template Buffer map_lowered_rows(const Tensor&, const AxisMap&, std::string_view, std::uint64_t,
                                 const std::function<nd::Array<std::int8_t>(nd::Array<std::int8_t>, std::uint64_t)>&);

}  // namespace halcyte
