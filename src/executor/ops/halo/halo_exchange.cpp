#include "executor/ops/halo/halo_exchange.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"

namespace halcyte {

namespace {

// A tensor's storage (its projection's sizes with the tail merged and
// aligned) seen as rows: the outer and inner axes pick a row, the other axes,
// in storage order, its elements.
struct RowLayout {
  std::uint64_t partitions = 0;
  std::uint64_t rows_per_partition = 0;
  nd::Shape sizes;          // storage sizes: partitioning, in-slice, merged tail
  std::uint64_t outer = 0;  // position of the outer axis
  std::uint64_t inner = 0;  // position of the inner axis
  std::int64_t outer_stride = 0;
  std::uint64_t row_words = 0;
  std::uint64_t volume = 0;  // saturating
  bool too_large = false;    // a volume past 64 bits
  std::uint64_t rows() const { return multiply_amounts({partitions, rows_per_partition}); }
};

RowLayout row_layout(const Tensor& tensor) {
  const ProjectionShape& shape = tensor.shape.as_projection();
  const AxisTagSizeStride& inner = shape.inner_in_slice_axis();
  if (!inner.tag.is_label_stride())
    throw ExecutorError(fmt::format("inner axis tag should have stride 1(tag: {})", display(inner.tag)));
  const AxisTagSizeStride& outer = shape.outer_partitioning_axis(inner.tag);
  RowLayout layout;
  layout.sizes = shape.sizes_with_merged_tail();
  layout.inner = shape.partitioning_shape.axes.size();
  layout.outer = static_cast<std::uint64_t>(&outer - shape.partitioning_shape.axes.data());
  layout.partitions = outer.size;
  layout.rows_per_partition = inner.size;
  layout.outer_stride = outer.tag.is_label_stride() ? static_cast<std::int64_t>(*outer.tag.stride()) : -1;
  layout.volume = 1;
  for (const std::uint64_t s : layout.sizes)
    layout.too_large = layout.too_large || __builtin_mul_overflow(layout.volume, s, &layout.volume);
  if (layout.too_large) layout.volume = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t rows = layout.rows();
  layout.row_words = rows == 0 ? 0 : layout.volume / rows;
  return layout;
}

// The sizes come from the IR file: a layout past 64 bits would wrap the
// measures the copy is sized by.
void check_volume(const Tensor& tensor, const RowLayout& layout, const char* which) {
  if (layout.too_large)
    throw ExecutorError(fmt::format("HaloExchange {} layout {} holds more than 2^64 elements", which, tensor.shape));
}

// The element offset of row (p, r) and of its k-th element, in storage order
// with the outer and inner axes taken out.
struct RowIndexer {
  const RowLayout& layout;
  std::vector<std::uint64_t> strides;  // dense strides of the storage sizes

  explicit RowIndexer(const RowLayout& l) : layout(l), strides(l.sizes.size()) {
    std::uint64_t s = 1;
    for (std::size_t k = l.sizes.size(); k-- > 0;) {
      strides[k] = s;
      s *= l.sizes[k];
    }
  }
  std::uint64_t row(std::uint64_t p, std::uint64_t r) const {
    return p * strides[layout.outer] + r * strides[layout.inner];
  }
  // The elements of a row that lie one after another: the axes after the
  // inner one, which are last.
  std::uint64_t trailing_run() const {
    std::uint64_t n = 1;
    for (std::size_t a = layout.inner + 1; a < layout.sizes.size(); ++a) n *= layout.sizes[a];
    return n == 0 ? 1 : n;
  }
  // Element k of a row: its digits over the other axes, last fastest.
  std::uint64_t element(std::uint64_t k) const {
    std::uint64_t offset = 0;
    for (std::size_t a = layout.sizes.size(); a-- > 0;) {
      if (a == layout.outer || a == layout.inner) continue;
      offset += (k % layout.sizes[a]) * strides[a];
      k /= layout.sizes[a];
    }
    return offset;
  }
};

void check_buffer(const Tensor& tensor, const RowLayout& layout, std::uint64_t width, const char* which) {
  const std::uint64_t bytes = multiply_amounts({layout.volume, width});
  if (tensor.buffer.size() != bytes)
    throw ExecutorError(
        fmt::format("HaloExchange {} buffer holds {} B, its layout needs {} B", which, tensor.buffer.size(), bytes));
}

}  // namespace

Tensor calculate_halo_exchange(const Tensor& input, Tensor output, const LoweredSlide& lowered_slide,
                               std::uint64_t original_axis_size) {
  const RowLayout in = row_layout(input);
  const RowLayout out = row_layout(output);
  check_volume(input, in, "input");
  check_volume(output, out, "output");
  const std::uint64_t bits = input.element_type.size_in_bits();
  if (bits == 4) not_implemented("calculate_halo_exchange for i4");
  if (output.element_type.size_in_bits() != bits)
    throw ExecutorError(fmt::format("HaloExchange output element width ({} bits) differs from the input's ({} bits)",
                                    output.element_type.size_in_bits(), bits));
  if (out.outer_stride < 0)
    throw ExecutorError(fmt::format("HaloExchange output outer axis tag has no stride (shape: {})", output.shape));
  const std::uint64_t input_rows = in.rows();
  if (original_axis_size > input_rows)
    throw ExecutorError(
        fmt::format("HaloExchange original axis size {} exceeds the input's {} rows", original_axis_size, input_rows));
  if (in.row_words != out.row_words && in.row_words != 1)
    throw ExecutorError(fmt::format("HaloExchange input rows of {} elements do not fit output rows of {}", in.row_words,
                                    out.row_words));
  const std::uint64_t width = bits / 8;
  check_buffer(input, in, width, "input");
  // Every output row is written below, copied or zeroed (rows no input row
  // reaches), so the block needs no zeroing first; written before it becomes
  // a buffer, it stays shareable.
  const std::uint64_t out_bytes = out.volume * width;
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(out_bytes);
  // Rows of no elements: their count may be far past any tensor's.
  if (out_bytes == 0) {
    output.buffer = Buffer(std::move(memory), 0);
    return output;
  }

  const RowIndexer from(in);
  const RowIndexer to(out);
  const std::byte* src = input.buffer.as_bytes().data();
  std::byte* dst = memory->data_mut();
  const std::uint64_t stride = static_cast<std::uint64_t>(out.outer_stride);
  // A row is runs of consecutive elements in both layouts (the axes after
  // the inner one are dense); their offsets are computed once.
  const std::uint64_t run = in.row_words == 1 ? 1 : std::gcd(from.trailing_run(), to.trailing_run());
  const std::uint64_t runs = out.row_words / run;
  std::vector<std::uint64_t> src_runs(runs), dst_runs(runs);
  for (std::uint64_t j = 0; j < runs; ++j) {
    src_runs[j] = from.element(in.row_words == 1 ? 0 : j * run);
    dst_runs[j] = to.element(j * run);
  }
  for (std::uint64_t o = 0; o < out.partitions; ++o) {
    for (std::uint64_t i = 0; i < out.rows_per_partition; ++i) {
      const std::uint64_t g = o * stride + i;
      const std::uint64_t dst_row = to.row(o, i);
      if (g < lowered_slide.lpad || g - lowered_slide.lpad >= original_axis_size) {
        for (std::uint64_t j = 0; j < runs; ++j) std::memset(dst + (dst_row + dst_runs[j]) * width, 0, run * width);
        continue;
      }
      const std::uint64_t r = g - lowered_slide.lpad;
      const std::uint64_t src_row = from.row(r / in.rows_per_partition, r % in.rows_per_partition);
      for (std::uint64_t j = 0; j < runs; ++j)
        std::memcpy(dst + (dst_row + dst_runs[j]) * width, src + (src_row + src_runs[j]) * width, run * width);
    }
  }
  output.buffer = Buffer(std::move(memory), out_bytes);
  return output;
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::HaloExchange>::calculate(const OO::HaloExchange& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  return calculate_halo_exchange(input, output.empty_like(), op.lowered_slide, op.original_axis_size).buffer;
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// Every output row visited, and copied or zeroed run by run (no row of an
// output without elements); the runs' offsets in two tables of a row's
// elements.
OperatorPlan Arm<OO::HaloExchange>::plan(const OO::HaloExchange& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  std::optional<RowLayout> out;
  try {
    out = row_layout(*output);
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  return {add_amounts({tensor_elements(*input), out->volume == 0 ? 0 : out->rows(), out->volume}),
          multiply_amounts({2 * sizeof(std::uint64_t), out->row_words})};
}

}  // namespace halcyte::arms
