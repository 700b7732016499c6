#include "executor/ops/softmax/lowered_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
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

std::optional<std::uint64_t> lowered_rows_result(const Tensor& input, const Tensor& output, std::uint64_t aligned) {
  const ElementKind kind = input.element_type.kind();
  if (kind != output.element_type.kind() || (kind != ElementKind::Int8 && kind != ElementKind::Uint8))
    return std::nullopt;
  return aligned;
}

namespace {

// The input's rows in the working label order, checked: `values` holds R
// rows of P x L elements.
template <typename T>
struct RowFrame {
  LoweredRows g;
  std::uint64_t width = 0;
  std::vector<T> values;
};

template <typename T>
RowFrame<T> open_rows(const Tensor& input, const AxisMap& order, std::string_view op, std::uint64_t row_count) {
  const nd::ArrayView<T> view = input.array_view<T>();
  const LoweredActivationShape& shape = input.shape.as_lowered_activation();
  const AxisMap labels = input.shape.axis_map();
  const std::vector<std::uint64_t> forward = axes_permutation(labels, order);
  RowFrame<T> f;
  f.g = lowered_rows(shape);
  const LoweredRows& g = f.g;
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
  f.width = g.blocks * g.stored;
  if (f.width == 0) throw ExecutorError(fmt::format("{}: the rows of the lowered input are empty", op));
  f.values = view.permuted_axes(forward).to_vec();
  if (f.values.size() != g.rows * f.width)
    throw ExecutorError(fmt::format("{}: {} elements do not form {} rows of {}", op, f.values.size(), g.rows, f.width));
  if (row_count < g.rows)
    throw ExecutorError(fmt::format("{}: {} rows, but only {} padding counts", op, g.rows, row_count));
  return f;
}

// The rewritten rows with their channel blocks padded to the aligned size,
// laid out again in the input's label order.
template <typename T>
Buffer close_rows(const Tensor& input, const AxisMap& order, RowFrame<T>&& f) {
  const LoweredActivationShape& shape = input.shape.as_lowered_activation();
  const LoweredRows& g = f.g;
  std::vector<std::uint64_t> sizes;
  for (const AxisLabel label : order) sizes.push_back(shape.axis_size(label).value_or(0));
  const std::vector<std::uint64_t> backward = axes_permutation(order, input.shape.axis_map());
  // Blocks without alignment cells in an order whose elements already lie
  // as the input's do (the axes it moves hold one entry): the rows are the
  // result.
  if (g.aligned == g.stored &&
      nd::ArrayView<T>::from_data(f.values, nd::Shape(sizes)).permuted_axes(backward).is_standard_layout())
    return Buffer::from_vec(std::move(f.values));
  // Alignment cells hold 0, not the zero point: that is what the NPU leaves
  // in them.
  std::vector<T> out(g.rows * g.blocks * g.aligned, T{0});
  for (std::uint64_t b = 0; b < g.rows * g.blocks; ++b)
    std::copy_n(f.values.begin() + static_cast<std::ptrdiff_t>(b * g.stored), g.stored,
                out.begin() + static_cast<std::ptrdiff_t>(b * g.aligned));
  const nd::ArrayView<T> ordered = nd::ArrayView<T>::from_data(out, nd::Shape(sizes));
  return Buffer::from_vec(ordered.permuted_axes(backward).to_vec());
}

// Rows one item of the pool takes at least.
constexpr std::uint64_t ROWS_PER_ITEM = 64;

}  // namespace

template <typename T>
Buffer map_lowered_rows(const Tensor& input, const AxisMap& order, std::string_view op, std::uint64_t row_count,
                        const std::function<nd::Array<T>(nd::Array<T>, std::uint64_t)>& row) {
  RowFrame<T> f = open_rows<T>(input, order, op, row_count);
  for (std::uint64_t r = 0; r < f.g.rows; ++r) {
    const auto first = f.values.begin() + static_cast<std::ptrdiff_t>(r * f.width);
    std::vector<T> cells(first, first + static_cast<std::ptrdiff_t>(f.width));
    const nd::Array<T> result = row(nd::Array<T>::from_vec(nd::Shape{1, f.width}, cells), r);
    const std::vector<T> done = result.to_vec();
    std::copy_n(done.begin(), f.width, first);
  }
  return close_rows(input, order, std::move(f));
}

template <typename T>
Buffer map_lowered_rows_in_place(const Tensor& input, const AxisMap& order, std::string_view op,
                                 std::uint64_t row_count, const std::function<void(std::span<T>, std::uint64_t)>& row) {
  RowFrame<T> f = open_rows<T>(input, order, op, row_count);
  parallel_rows_first_stop(f.g.rows, ROWS_PER_ITEM,
                           [&](std::uint64_t r) { row(std::span<T>(f.values.data() + r * f.width, f.width), r); });
  return close_rows(input, order, std::move(f));
}

template Buffer map_lowered_rows(const Tensor&, const AxisMap&, std::string_view, std::uint64_t,
                                 const std::function<nd::Array<std::uint8_t>(nd::Array<std::uint8_t>, std::uint64_t)>&);
template Buffer map_lowered_rows(const Tensor&, const AxisMap&, std::string_view, std::uint64_t,
                                 const std::function<nd::Array<std::int8_t>(nd::Array<std::int8_t>, std::uint64_t)>&);
template Buffer map_lowered_rows_in_place(const Tensor&, const AxisMap&, std::string_view, std::uint64_t,
                                          const std::function<void(std::span<std::uint8_t>, std::uint64_t)>&);
template Buffer map_lowered_rows_in_place(const Tensor&, const AxisMap&, std::string_view, std::uint64_t,
                                          const std::function<void(std::span<std::int8_t>, std::uint64_t)>&);

}  // namespace halcyte
