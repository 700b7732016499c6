// The first generation's dot-product engine: the derived shapes and the
// integer contraction, on the kernels of the second generation's
// first-generation-like model. Its text form stands beside the second
// generation's.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/spread_loop.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "npu_utils/einsum.hpp"
#include "npu_utils/view_axes.hpp"
#include "tu_model/dpe_operands.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

using Head = tavrin::HeadContractionMode;
using Tail = tavrin::TailContractionMode;

const BufferShape& dpe_input(const tavrin::DotProductEngine& engine) {
  return stage_buffer_shape(engine.input_shape, "dot-product engine input shape");
}

// num_axes of the tail contraction; Max sums like Add.
std::uint64_t tail_axes(const tavrin::DotProductEngine& engine) {
  if (const auto* add = engine.tail_contraction_mode.get_if<Tail::Add>()) return add->num_axes;
  if (const auto* max = engine.tail_contraction_mode.get_if<Tail::Max>()) return max->num_axes;
  return 0;
}

// The filter bytes as calculate_tavrin on the sequencer would have copied
// them.
Buffer copied_filter(const TavrinFilter& filter) {
  const std::span<const std::uint8_t> bytes = filter.buffer.as_slice<std::uint8_t>();
  const auto view = nd::ArrayView<std::uint8_t>::from_data(bytes, filter.sizes, filter.strides, filter.offset);
  return Buffer::from_vec(view.to_vec());
}

// Where the layout keeps the row-major order of its elements in memory
// (each axis's stride spans everything inside it), the start of row r (all
// axes but the innermost) in elements; none for other layouts.
struct OrderedRows {
  std::vector<std::uint64_t> sizes, strides;
  std::uint64_t offset = 0, rows = 1, inner = 0;

  std::uint64_t start(std::uint64_t r) const {
    std::uint64_t at = offset;
    for (std::size_t d = sizes.size() - 1; d-- > 0;) {
      at += (r % sizes[d]) * strides[d];
      r /= sizes[d];
    }
    return at;
  }
};

std::optional<OrderedRows> ordered_rows(const ArrayLayout& layout, std::uint64_t elements) {
  OrderedRows o;
  o.sizes.assign(layout.sizes.begin(), layout.sizes.end());
  o.strides.assign(layout.strides.begin(), layout.strides.end());
  o.offset = layout.offset;
  if (o.sizes.empty()) return std::nullopt;
  std::uint64_t extent = 1;
  for (std::size_t d = o.sizes.size(); d-- > 0;) {
    if (o.sizes[d] == 0 || o.strides[d] < extent) return std::nullopt;
    std::uint64_t reach = 0;
    if (__builtin_mul_overflow(o.sizes[d] - 1, o.strides[d], &reach) || __builtin_add_overflow(reach, extent, &extent))
      return std::nullopt;
  }
  if (o.offset > elements || extent > elements - o.offset) return std::nullopt;
  o.inner = o.sizes.back();
  for (std::size_t d = 0; d + 1 < o.sizes.size(); ++d) o.rows *= o.sizes[d];
  return o;
}

typedef std::int32_t I32x4 __attribute__((vector_size(16)));

// Rows [r0, r1) of `sums` (row-major over the layout's sizes, `sums`
// holding row r0 first) written into `block`, together with the zeros of
// the stretch of the block between the first of those rows and the next:
// one pass, each byte written once. Nothing past a row's last element is
// written but the gap up to the next row of the stretch, which may be
// another task's.
void write_rows(const OrderedRows& rows, std::uint64_t elements, const std::int32_t* sums, std::uint64_t r0,
                std::uint64_t r1, std::int32_t* block) {
  const std::uint64_t step = rows.strides.back(), inner = rows.inner;
  std::uint64_t at = r0 == 0 ? 0 : rows.start(r0);  // the first element not written yet
  for (std::uint64_t r = r0; r < r1; ++r) {
    const std::uint64_t start = rows.start(r);
    std::fill(block + at, block + start, 0);
    std::int32_t* __restrict to = block + start;
    const std::int32_t* __restrict row = sums + (r - r0) * inner;
    if (step == 1) {
      std::copy(row, row + inner, to);
    } else if (step == 2) {
      // Four values and their zeros as two vector stores.
      std::uint64_t j = 0;
      for (; j + 4 < inner; j += 4) {
        I32x4 v;
        std::memcpy(&v, row + j, sizeof v);
        const I32x4 lo = __builtin_shufflevector(v, I32x4{}, 0, 4, 1, 4);
        const I32x4 hi = __builtin_shufflevector(v, I32x4{}, 2, 4, 3, 4);
        std::memcpy(to + 2 * j, &lo, sizeof lo);
        std::memcpy(to + 2 * j + 4, &hi, sizeof hi);
      }
      for (; j + 1 < inner; ++j) {
        to[2 * j] = row[j];
        to[2 * j + 1] = 0;
      }
      to[2 * (inner - 1)] = row[inner - 1];
    } else {
      for (std::uint64_t j = 0; j + 1 < inner; ++j) {
        to[j * step] = row[j];
        std::fill(to + j * step + 1, to + (j + 1) * step, 0);
      }
      to[(inner - 1) * step] = row[inner - 1];
    }
    at = start + (inner - 1) * step + 1;
  }
  std::fill(block + at, block + (r1 == rows.rows ? elements : rows.start(r1)), 0);
}

Tensor with_block(const BufferShape& shape, std::shared_ptr<nd::Memory> block, std::uint64_t elements) {
  Tensor out(shape, ElementType::new_i32(1.0));
  out.buffer = Buffer(std::move(block), elements * sizeof(std::int32_t));
  out.validate();
  return out;
}

// The sums (row-major over the output's sizes) stored under the output
// shape, as assign_array stores them: rows are spread over the pool, each
// stretch of the block zeroed and written once. Other layouts go through
// assign_array.
Tensor store_sums(const BufferShape& shape, const nd::Array<std::int32_t>& sums) {
  const ArrayLayout layout = shape.dims_and_strides();
  const std::uint64_t elements = shape.storage_volume();
  const std::optional<OrderedRows> rows =
      sums.shape() == layout.sizes && sums.is_standard_layout() ? ordered_rows(layout, elements) : std::nullopt;
  if (!rows) {
    Tensor out(shape, ElementType::new_i32(1.0));
    out.assign_array(sums.view());
    return out;
  }
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(elements * sizeof(std::int32_t));
  auto* block = reinterpret_cast<std::int32_t*>(memory->data_mut());
  const std::uint64_t grain = std::max<std::uint64_t>(1, 16384 / rows->inner);
  const SpreadLoop spread(tbb::this_task_arena::max_concurrency() > 1);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, rows->rows, grain), [&](const tbb::blocked_range<std::uint64_t>& range) {
        write_rows(*rows, elements, sums.data() + range.begin() * rows->inner, range.begin(), range.end(), block);
      });
  return with_block(shape, std::move(memory), elements);
}

}  // namespace

std::vector<std::uint64_t> head_contraction_axes(const tavrin::DotProductEngine& engine) {
  if (const auto* add = engine.head_contraction_mode.get_if<Head::Add>()) return add->axes;
  if (engine.head_contraction_mode.is<Head::Max>()) {
    const std::uint64_t n = dpe_input(engine).in_slice_shape.ndim();
    check(n > 0, "a maximum head contraction has an in-slice axis");
    return {n - 1};
  }
  return {};
}

BufferShape filter_shape(const tavrin::DotProductEngine& engine) {
  BufferShape shape = dpe_input(engine);
  if (engine.mac_rows >= 2)
    shape.in_slice_shape.axes_mut().push_back(
        {AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), engine.mac_rows});
  return shape;
}

BufferShape output_shape(const tavrin::DotProductEngine& engine) {
  const Config& config = global_config();
  const BufferShape& input = dpe_input(engine);
  TaggedShape in_slice = filter_shape(engine).in_slice_shape;
  const std::vector<std::uint64_t> head = head_contraction_axes(engine);
  for (auto it = head.rbegin(); it != head.rend(); ++it) {
    check_index(*it, in_slice.ndim());
    in_slice.axes_mut().erase(*it, *it + 1);
  }
  TaggedShape tail = input.tail_shape;
  const std::uint64_t n = tail_axes(engine);
  std::uint64_t a = config.mac_width;
  if (n != 0) {
    auto& axes = tail.axes_mut();
    axes.erase(axes.size() - std::min<std::uint64_t>(n, axes.size()), axes.size());
    // The innermost n axes counted through the tail, then the in-slice,
    // then the partitioning part.
    const std::vector<const AxisTagSize*> all = input.axes();
    check(n <= all.size(), "the tail contraction reduces existing axes");
    std::uint64_t p = engine.input_element_type.packing_factor();
    for (std::uint64_t k = all.size() - n; k < all.size(); ++k) p = mul_or_panic(p, all[k]->size);
    if (p != 0) a >>= std::countr_zero(p);
  }
  if (config.gat_data_width == 0) panic(std::string(DIVIDE_BY_ZERO));
  BufferShape shape{input.partitioning_shape, std::move(in_slice), std::move(tail),
                    align_up(a, std::uint64_t{config.gat_data_width})};
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    panic(fmt::format("{}: {}", e.message(), display(shape)));
  }
  return shape;
}

Tensor calculate_tavrin(const tavrin::DotProductEngine& engine, const Buffer& input, const Buffer& filter) {
  const BufferShape& in_shape = dpe_input(engine);
  const std::uint64_t np = in_shape.partitioning_shape.ndim();
  const nd::Array<std::int32_t> a = to_i32_minus_zero_point(byte_view(input, in_shape), engine.input_element_type);
  nd::ArrayView<std::int32_t> av = a.view();
  // The fed input is shared by the MAC rows, not copied for each.
  if (engine.mac_rows >= 2) insert_broadcast_axis(av, np + in_shape.in_slice_shape.ndim(), engine.mac_rows);
  const nd::Array<std::int32_t> f =
      to_i32_minus_zero_point(byte_view(filter, filter_shape(engine)), engine.filter_element_type);
  check_eq(av.shape(), f.shape(), "dot-product operand shapes");
  nd::Array<std::int32_t> product = nd::Array<std::int32_t>::zeros(f.shape());
  {
    std::int32_t* out = product.data_mut();
    std::uint64_t i = 0;
    nd::zip_for_each(av, f.view(), [&](std::int32_t x, std::int32_t y) { out[i++] = wrapping_mul(x, y); });
  }
  const std::vector<std::uint64_t> head = head_contraction_axes(engine);
  const std::uint64_t in_slice = in_shape.in_slice_shape.ndim() + (engine.mac_rows >= 2 ? 1 : 0);
  const bool maximum = engine.head_contraction_mode.is<Head::Max>();
  for (auto it = head.rbegin(); it != head.rend(); ++it) {
    check_index(*it, in_slice);
    product = reduce_axis(product, np + *it, maximum);
  }
  for (std::uint64_t k = 0; k < tail_axes(engine); ++k) {
    check(product.ndim() > 0, "a tail axis to contract");
    product = reduce_axis(product, product.ndim() - 1, false);
  }
  Tensor out(output_shape(engine), ElementType::new_i32(1.0));
  out.assign_array(product.view());
  return out;
}

Tensor calculate_tavrin(const tavrin::DotProductEngine& engine, const Buffer& input, const TavrinFilter& filter) {
  if (!filter.in_place) return calculate_tavrin(engine, input, filter.buffer);
  if (engine.head_contraction_mode.is<Head::Max>()) return calculate_tavrin(engine, input, copied_filter(filter));
  const BufferShape& in_shape = dpe_input(engine);
  const std::uint64_t np = in_shape.partitioning_shape.ndim();
  const ArrayLayout fl = filter_shape(engine).dims_and_strides();
  std::uint64_t volume = 1, walked = 1;
  for (const std::uint64_t s : fl.sizes) volume *= s;
  for (const std::uint64_t s : filter.sizes) walked *= s;
  // The copied filter is read through the filter shape's layout; in place
  // the walk must be that layout's row-major order.
  std::optional<nd::Strides> strides;
  if (fl.offset == 0 && fl.is_row_major() && volume == walked && volume != 0)
    strides = restride_walk(filter.sizes, filter.strides, fl.sizes);
  const std::uint64_t n = fl.sizes.size();
  const std::uint64_t in_slice = in_shape.in_slice_shape.ndim() + (engine.mac_rows >= 2 ? 1 : 0);
  std::vector<bool> contracted(n, false);
  // The element-wise path removes the head axes one by one from the last
  // listed: only a strictly increasing list names the axes it lists.
  const std::vector<std::uint64_t> head = head_contraction_axes(engine);
  for (std::size_t k = 0; k < head.size(); ++k) {
    if (head[k] >= in_slice || np + head[k] >= n || (k > 0 && head[k] <= head[k - 1]))
      return calculate_tavrin(engine, input, copied_filter(filter));
    contracted[np + head[k]] = true;
  }
  std::uint64_t tail = tail_axes(engine);
  for (std::uint64_t k = n; k-- > 0 && tail > 0;)
    if (!contracted[k]) {
      contracted[k] = true;
      --tail;
    }
  // Sums over an empty axis or past the axes stay with the element-wise path.
  for (std::uint64_t k = 0; k < n; ++k)
    if (contracted[k] && fl.sizes[k] == 0) strides.reset();
  if (!strides || tail > 0) return calculate_tavrin(engine, input, copied_filter(filter));

  nd::ArrayView<std::int8_t> av = byte_view(input, in_shape);
  if (engine.mac_rows >= 2) insert_broadcast_axis(av, np + in_shape.in_slice_shape.ndim(), engine.mac_rows);
  nd::ArrayView<std::int8_t> fv =
      nd::ArrayView<std::int8_t>::from_data(filter.buffer.as_slice<std::int8_t>(), fl.sizes, *strides, filter.offset);
  check_eq(av.shape(), fv.shape(), "dot-product operand shapes");
  const std::int32_t zx = engine.input_element_type.zero_point();
  const std::int32_t zf = engine.filter_element_type.zero_point();
  // An output axis one operand repeats (stride 0) is left to the other, so
  // the repeats are never read; the sums wrap, in any order alike. The views
  // start at axis `first` of the filter shape.
  const auto contract = [&](nd::ArrayView<std::int8_t> a, nd::ArrayView<std::int8_t> f, std::uint64_t first) {
    EinsumLabels lhs_labels, rhs_labels, output;
    for (std::uint64_t k = n; k-- > first;) {
      const std::uint64_t at = k - first;
      const bool lhs_repeats = !contracted[k] && a.strides()[at] == 0 && f.strides()[at] != 0;
      const bool rhs_repeats = !contracted[k] && f.strides()[at] == 0 && a.strides()[at] != 0;
      if (lhs_repeats)
        a = a.index_axis(at, 0);
      else
        lhs_labels.insert(lhs_labels.begin(), at);
      if (rhs_repeats)
        f = f.index_axis(at, 0);
      else
        rhs_labels.insert(rhs_labels.begin(), at);
    }
    for (std::uint64_t k = first; k < n; ++k)
      if (!contracted[k]) output.push_back(k - first);
    Einsum<std::int8_t> einsum(EinsumOperand<std::int8_t>(a, std::move(lhs_labels)),
                               EinsumOperand<std::int8_t>(f, std::move(rhs_labels)), std::move(output));
    return einsum_contract(std::move(einsum), ZeroPointProductSum{{zx, zf}, {}}, 0);
  };

  // Slices apart: each position of the leading partitioning axes is
  // contracted and stored on its own, its sums still in cache, when the
  // output keeps its rows in order.
  const BufferShape out_shape = output_shape(engine);
  const ArrayLayout layout = out_shape.dims_and_strides();
  const std::uint64_t elements = out_shape.storage_volume();
  nd::Shape out_sizes;
  for (std::uint64_t k = 0; k < n; ++k)
    if (!contracted[k]) out_sizes.push_back(fl.sizes[k]);
  std::uint64_t lead = 0;
  while (lead < np && lead < n && !contracted[lead]) ++lead;
  const std::optional<OrderedRows> rows =
      lead > 0 && out_sizes.size() > lead && out_sizes == layout.sizes ? ordered_rows(layout, elements) : std::nullopt;
  if (!rows) return store_sums(out_shape, contract(av, fv, 0));
  std::uint64_t parts = 1;
  for (std::uint64_t k = 0; k < lead; ++k) parts *= out_sizes[k];
  const std::uint64_t part_rows = rows->rows / parts;
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(elements * sizeof(std::int32_t));
  auto* block = reinterpret_cast<std::int32_t*>(memory->data_mut());
  const SpreadLoop spread(tbb::this_task_arena::max_concurrency() > 1);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, parts, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
        for (std::uint64_t part = range.begin(); part < range.end(); ++part) {
          nd::ArrayView<std::int8_t> a = av, f = fv;
          for (std::uint64_t k = 0, rest = part, inner = parts; k < lead; ++k) {
            inner /= out_sizes[k];
            a = a.index_axis(0, rest / inner);
            f = f.index_axis(0, rest / inner);
            rest %= inner;
          }
          const nd::Array<std::int32_t> sums = contract(a, f, lead);
          check(sums.is_standard_layout() && sums.len() == part_rows * rows->inner, "a part's sums fill its rows");
          write_rows(*rows, elements, sums.data(), part * part_rows, (part + 1) * part_rows, block);
        }
      });
  return with_block(out_shape, std::move(memory), elements);
}

}  // namespace halcyte
