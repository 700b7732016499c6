// Joins: concatenation along one axis, and the alias band of rows that runs
// across several activations. A join whose result is a plain append in memory
// copies bytes; every other join goes through typed arrays.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/layout/layout_join.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte {

namespace {

// Below this many bytes, or with one thread, a join copies whole inputs on
// the caller's thread; above it, in about four pieces per thread of at
// least MIN_PIECE_BYTES each.
constexpr std::uint64_t PARALLEL_BYTES = std::uint64_t{1} << 18;
constexpr std::uint64_t MIN_PIECE_BYTES = std::uint64_t{1} << 16;

// The bytes of one parallel piece of a copy of `total` bytes; 0 for a serial copy.
std::uint64_t piece_bytes(std::uint64_t total) {
  const int workers = parallel_workers();
  if (total < PARALLEL_BYTES || workers <= 1) return 0;
  return std::max(MIN_PIECE_BYTES, total / (4 * static_cast<std::uint64_t>(workers)));
}

// The sizes `shapes` join to along `axis` (saturating): the same rank and
// equal sizes off the joining axis, or a ShapeError.
nd::Shape joined_sizes(std::span<const nd::Shape> shapes, std::uint64_t axis) {
  const nd::Shape& first = shapes.front();
  if (axis >= first.size()) throw nd::ShapeError(fmt::format("cannot join along axis {} of shape {}", axis, first));
  nd::Shape joined = first;
  joined.data()[axis] = 0;
  for (const nd::Shape& s : shapes) {
    bool fits = s.size() == first.size();
    for (std::size_t k = 0; fits && k < s.size(); ++k) fits = k == axis || s.data()[k] == first.data()[k];
    if (!fits) throw nd::ShapeError(fmt::format("cannot join shape {} to shape {} along axis {}", s, first, axis));
    joined.data()[axis] = add_amounts({joined.data()[axis], s.data()[axis]});
  }
  return joined;
}

// An input listed again and again joins to more elements than the output
// holds, which no join may give: refused before anything is copied. A
// dynamic output takes any size; a strided one may hold its elements in
// less room.
void check_join_fits(std::span<const nd::Shape> shapes, std::uint64_t axis, const Tensor& result) {
  const std::uint64_t joined = volume_of(joined_sizes(shapes, axis));
  if (result.shape.is_dynamic() || result.shape.is_strided()) return;
  const std::uint64_t holds = storage_elements(result.shape);
  if (joined > holds)
    throw ExecutorError(fmt::format("{} inputs join to {} elements, more than the {} of {}", shapes.size(), joined,
                                    holds, result.shape));
}

// Same rank and equal sizes off the joining axis, or a ShapeError. The
// views fill the joined array whole, so it is not cleared first.
template <typename T>
nd::Array<T> join_views(std::span<const nd::ArrayView<T>> views, std::uint64_t axis) {
  std::vector<nd::Shape> shapes;
  shapes.reserve(views.size());
  for (const nd::ArrayView<T>& v : views) shapes.push_back(v.shape());
  const nd::Shape joined = joined_sizes(shapes, axis);
  if (nd::checked_len(joined) == 0) return nd::Array<T>::zeros(joined);
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_len(joined) * sizeof(T)), joined);
  const nd::Strides strides = out.strides();
  T* base = out.data_mut();
  const std::span<T> all(base, out.len());
  // Each view goes in bands of its outermost rows, the bands in parallel:
  // they write disjoint elements, so the result is the serial one. The
  // bands go in the result's order, so that a thread's share of them is one
  // stretch of the result: with a view's bands side by side, threads wrote
  // alternate 4 KiB runs of the same rows and four ran no faster than one.
  struct Band {
    std::size_t view;
    std::uint64_t first, last;  // rows of the view's axis 0
    std::uint64_t offset;       // of its row `first` in the result
  };
  const std::uint64_t piece = piece_bytes(out.len() * sizeof(T));
  std::vector<Band> bands;
  const std::uint64_t row_stride = static_cast<std::uint64_t>(strides.data()[0]);
  const std::uint64_t row_bytes = out.len() / joined.data()[0] * sizeof(T);
  const std::uint64_t band = piece == 0 ? joined.data()[0] : std::max<std::uint64_t>(1, piece / row_bytes);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const nd::ArrayView<T>& v = views[i];
    const std::uint64_t offset = at * static_cast<std::uint64_t>(strides.data()[axis]);
    at += v.shape().data()[axis];
    if (v.len() == 0) continue;
    const std::uint64_t rows = v.shape().data()[0];
    for (std::uint64_t r = 0; r < rows; r += band)
      bands.push_back({i, r, std::min(rows, r + band), offset + r * row_stride});
  }
  std::stable_sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.offset < b.offset; });
  const auto copy = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t b = first; b < last; ++b) {
      const Band& band = bands[b];
      const nd::ArrayView<T>& v = views[band.view];
      const nd::ArrayView<T> rows =
          band.first == 0 && band.last == v.shape().data()[0]
              ? v
              : v.slice_axis(0, nd::Slice(static_cast<std::int64_t>(band.first), static_cast<std::int64_t>(band.last)));
      nd::ArrayViewMut<T>::from_data(all, rows.shape(), strides, band.offset).assign(rows);
    }
  };
  if (piece == 0)
    copy(0, bands.size());
  else
    try_parallel_for_shares(bands.size(), 1, copy);
  return out;
}

bool unit_prefix(const TensorShape& shape, AxisIndex axis) {
  const nd::Shape sizes = shape.sizes();
  for (std::size_t k = 0; k < axis.to_usize() && k < sizes.size(); ++k)
    if (sizes.data()[k] != 1) return false;
  return true;
}

Tensor concatenate_bytes(const TensorRefs& inputs, TensorShape shape, ElementType element_type) {
  const std::uint64_t size = shape.size_in_bytes(element_type);
  // Each byte is written once: the inputs' bytes, then zeros past them.
  Buffer buffer(nd::Memory::allocate_for_overwrite(size), size);
  std::span<std::byte> out = buffer.as_bytes_mut();
  std::vector<std::span<const std::byte>> pieces;
  pieces.reserve(inputs.size());
  std::uint64_t at = 0;
  for (const Tensor& t : inputs) {
    const std::span<const std::byte> in = t.buffer.as_bytes();
    if (in.size() > out.size() - at) throw ExecutorError("failed to write whole buffer");
    pieces.push_back(in);
    at += in.size();
  }
  // The copy, in pieces of the result's bytes; the pieces in parallel.
  const std::uint64_t piece = piece_bytes(size);
  const std::uint64_t step = piece == 0 ? std::max<std::uint64_t>(size, 1) : piece;
  const auto fill = [&](std::uint64_t first_piece, std::uint64_t last_piece) {
    const std::uint64_t begin = first_piece * step, end = std::min(size, last_piece * step);
    std::uint64_t piece_start = 0;
    for (const std::span<const std::byte> piece : pieces) {
      const std::uint64_t lo = std::max(begin, piece_start), hi = std::min(end, piece_start + piece.size());
      if (lo < hi) std::memcpy(out.data() + lo, piece.data() + (lo - piece_start), hi - lo);
      piece_start += piece.size();
    }
    if (std::max(begin, at) < end) std::memset(out.data() + std::max(begin, at), 0, end - std::max(begin, at));
  };
  if (piece == 0)
    fill(0, 1);
  else
    try_parallel_for_shares((size + step - 1) / step, 1, fill);
  return Tensor::with_buffer(std::move(shape), std::move(element_type), std::move(buffer));
}

// The sizes of `t`'s typed view, when its shape has a layout.
std::optional<nd::Shape> view_sizes(const Tensor& t) {
  try {
    return t.shape.array_layout().sizes;
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

std::uint64_t view_elements(const Tensor& t) {
  const std::optional<nd::Shape> sizes = view_sizes(t);
  return sizes ? volume_of(*sizes) : 0;
}

template <typename T>
void concatenate_views(const TensorRefs& inputs, Tensor& result, AxisIndex axis) {
  std::vector<nd::ArrayView<T>> views;
  views.reserve(inputs.size());
  bool same_type = true;
  for (const Tensor& t : inputs) {
    views.push_back(t.array_view<T>());
    same_type = same_type && t.element_type == result.element_type;
  }
  std::vector<nd::Shape> shapes;
  shapes.reserve(views.size());
  for (const nd::ArrayView<T>& v : views) shapes.push_back(v.shape());
  check_join_fits(shapes, axis.to_usize(), result);
  nd::Array<T> joined = join_views<T>(views, axis.to_usize());
  TensorShape next = result.shape;
  next.set_sizes(joined.shape().span());
  // A row-major layout of the inputs' own type takes the joined array as its
  // buffer, as the assignment would store it, without a second copy.
  if (same_type && result.element_type.kind() != ElementKind::Int4 &&
      is_row_major_storage(next, result.element_type, sizeof(T))) {
    result.shape = std::move(next);
    result.buffer = Buffer::from_array(std::move(joined));
    result.validate();
    return;
  }
  result.assign_array(joined.view());
}

void concatenate_dequantized(const TensorRefs& inputs, Tensor& result, AxisIndex axis) {
  std::vector<nd::Array<double>> arrays;
  std::vector<nd::ArrayView<double>> views;
  // The arrays take the views' sizes: measured before any is made.
  std::vector<nd::Shape> shapes;
  shapes.reserve(inputs.size());
  for (const Tensor& t : inputs)
    if (std::optional<nd::Shape> sizes = view_sizes(t)) shapes.push_back(std::move(*sizes));
  if (shapes.size() == inputs.size()) check_join_fits(shapes, axis.to_usize(), result);
  arrays.reserve(inputs.size());
  for (const Tensor& t : inputs) arrays.push_back(t.dequantize_to_array());
  for (const nd::Array<double>& a : arrays) views.push_back(a.view());
  result.quantize_from_array(join_views<double>(views, axis.to_usize()));
}

}  // namespace

bool is_row_major_storage(const TensorShape& shape, const ElementType& type, std::uint64_t width) {
  const ArrayLayout layout = shape.array_layout();
  if (layout.offset != 0) return false;
  if (layout.strides.size() != layout.sizes.size() && !layout.strides.empty()) return false;
  std::uint64_t step = 1;
  for (std::size_t i = layout.sizes.size(); i-- > 0;) {
    if (!layout.strides.empty() && layout.sizes[i] != 1 && layout.strides[i] != step) return false;
    step *= layout.sizes[i];
  }
  return step * width == shape.size_in_bytes(type);
}

Tensor concatenate(const TensorRefs& inputs, TensorShape shape, ElementType element_type, AxisIndex axis) {
  bool same_type = true;
  for (const Tensor& t : inputs) same_type = same_type && t.element_type == element_type;
  if (same_type && unit_prefix(shape, axis))
    return concatenate_bytes(inputs, std::move(shape), std::move(element_type));

  if (inputs.empty()) throw ExecutorError(fmt::format("no inputs to concatenate into {}", shape));
  Tensor result(std::move(shape), std::move(element_type));
  switch (inputs.front().get().element_type.kind()) {
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int4Decoded:
    case ElementKind::Int16: concatenate_dequantized(inputs, result, axis); break;
    case ElementKind::Int4: not_implemented("concatenate for i4");
    case ElementKind::DoubleInt4: not_implemented("concatenate for double i4");
    case ElementKind::RawInt4:
    case ElementKind::RawInt8:
    case ElementKind::RawUint8:
    case ElementKind::RawInt16:
    case ElementKind::RawInt32: panic("not yet implemented");
    default:
      visit_storage(inputs.front().get().element_type,
                    [&]<typename T>() { concatenate_views<T>(inputs, result, axis); });
  }
  return result;
}

namespace {

Buffer calculate_concatenation(const TensorLookup& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                               AxisIndex axis) {
  const Tensor& out = tensors.try_get(output);
  // Lent, not cloned: a list that names one tensor many times would copy
  // its shape and quantization each time.
  const TensorRefs collected = try_get_many(tensors, inputs);
  return std::move(concatenate(collected, out.shape, out.element_type, axis).buffer);
}

}  // namespace

// One band of rows of an input: `height` rows from `start` along H, in the
// output's label order (a lowered input is first unlowered in its own order).
Tensor slice_alias_input(const TensorLookup& tensors, TensorIndex input, std::uint64_t height, std::uint64_t start,
                         const AxisMap& output_labels) {
  Tensor t = tensors.try_get(input).clone();
  AxisIndex h{};
  if (t.shape.is_lowered_activation()) {
    TensorShape labeled(t.shape.as_lowered_activation().to_labeled());
    h = labeled.axis_index(AxisLabel::H);
    t.unlower_activation(labeled);
  } else {
    check(t.shape.is_labeled(), "tensor.shape.is_labeled()");
    t.permute_to(output_labels);
    h = t.shape.axis_index(AxisLabel::H);
  }
  // A band that starts inside the axis but runs past its end is refused
  // before the cut, like one that is longer than the axis.
  const std::uint64_t rows = t.shape.sizes().data()[h.to_usize()];
  if (start > rows || height > rows - start)
    throw ExecutorError("sliced size must be smaller or equal to original size");
  t.slice({SliceSpec{h, start, height, 1}});
  return t;
}

namespace {

Buffer calculate_alias(const TensorLookup& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                       std::uint64_t offset, std::span<const std::uint64_t> heights) {
  const Tensor& out = tensors.try_get(output);
  const LoweredActivationShape& lowered = out.shape.as_lowered_activation();
  LabeledShape labeled = lowered.to_labeled();
  if (inputs.size() != heights.size())
    throw ExecutorError(fmt::format("alias of {} inputs with {} heights", inputs.size(), heights.size()));
  const AxisMap labels = labeled.axis_size_map.labels();
  std::vector<Tensor> pieces;
  pieces.reserve(inputs.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    pieces.push_back(slice_alias_input(tensors, inputs[i], heights[i], i == 0 ? offset : 0, labels));
    // Each height is at most its input's rows, so the sum stays in range.
    total += heights[i];
  }
  labeled.axis_size_map.get_mut(AxisLabel::H) = total;
  const AxisIndex h = labeled.axis_size_map.axis_index(AxisLabel::H);
  const TensorRefs refs(pieces.begin(), pieces.end());
  Tensor joined = concatenate(refs, TensorShape(std::move(labeled)), out.element_type, h);
  joined.lower_activation(lowered);
  return std::move(joined.buffer);
}

}  // namespace

namespace arms {

Buffer Arm<OO::Concatenation>::calculate(const OO::Concatenation& op, const TensorLookup& tensors) {
  return calculate_concatenation(tensors, op.inputs, op.output, op.axis);
}

Buffer Arm<OO::LowLevelConcatenation>::calculate(const OO::LowLevelConcatenation& op, const TensorLookup& tensors) {
  return calculate_concatenation(tensors, op.inputs, op.output, op.axis);
}

Buffer Arm<OO::Alias>::calculate(const OO::Alias& op, const TensorLookup& tensors) {
  return calculate_alias(tensors, op.inputs, op.output, op.offset, op.heights);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

namespace {

// Every entry of the list counts, repeats included. The byte path copies
// what the output holds; the typed path joins the entries' elements (as
// doubles, and each entry dequantized first, for the quantized kinds) and
// writes them through the output's layout.
OperatorPlan join_plan(std::span<const TensorIndex> inputs, TensorIndex output, AxisIndex axis,
                       const TensorLookup& tensors) {
  const Tensor* out = find_tensor(tensors, output);
  if (out == nullptr) return {};
  std::uint64_t elements = 0, bytes = 0;
  bool same_type = true;
  const Tensor* first = nullptr;
  for (const TensorIndex index : inputs) {
    const Tensor* t = find_tensor(tensors, index);
    if (t == nullptr) continue;
    if (first == nullptr) first = t;
    elements = add_amounts({elements, view_elements(*t)});
    bytes = add_amounts({bytes, stored_size(*t)});
    same_type = same_type && t->element_type == out->element_type;
  }
  const std::uint64_t written = tensor_elements(*out);
  const std::uint64_t lent = multiply_amounts({inputs.size(), sizeof(std::reference_wrapper<const Tensor>)});
  bool bytes_only = false;
  try {
    bytes_only = same_type && unit_prefix(out->shape, axis);
  } catch (const Error&) {
  } catch (const Panic&) {
  }
  if (bytes_only || first == nullptr) return {written, lent};
  switch (first->element_type.kind()) {
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int4Decoded:
    case ElementKind::Int16:
      return {add_amounts({multiply_amounts({2, elements}), written}),
              add_amounts({lent, multiply_amounts({2 * sizeof(double), elements}),
                           multiply_amounts({elements, bytes_per_element(*out)})})};
    default:
      return {add_amounts({elements, written}),
              add_amounts({lent, multiply_amounts({elements, bytes_per_element(*first)})})};
  }
}

// A row of `t` along H: its elements over its rows (Ho x H for a lowered
// activation).
std::uint64_t row_elements(const Tensor& t) {
  std::uint64_t rows = labelled_size(t, AxisLabel::H).value_or(0);
  if (t.shape.is_lowered_activation()) rows = multiply_amounts({rows, labelled_size(t, AxisLabel::Ho).value_or(1)});
  return rows == 0 ? 0 : tensor_elements(t) / rows;
}

}  // namespace

OperatorPlan arms::Arm<OperatorOption::Concatenation>::plan(const OperatorOption::Concatenation& op,
                                                            const TensorLookup& tensors) {
  return join_plan(op.inputs, op.output, op.axis, tensors);
}
OperatorPlan arms::Arm<OperatorOption::LowLevelConcatenation>::plan(const OperatorOption::LowLevelConcatenation& op,
                                                                    const TensorLookup& tensors) {
  return join_plan(op.inputs, op.output, op.axis, tensors);
}
// Each entry's input is brought whole to the output's labels (unlowered, or
// reordered) before its band is cut, however few rows the band takes: an
// input listed many times is copied whole each time. The bands are then
// joined and lowered into the output.
OperatorPlan arms::Arm<OperatorOption::Alias>::plan(const OperatorOption::Alias& op, const TensorLookup& tensors) {
  const Tensor* out = find_tensor(tensors, op.output);
  if (out == nullptr) return {};
  std::uint64_t copied = 0, largest = 0, bands = 0, band_bytes = 0;
  for (std::size_t i = 0; i < std::min(op.inputs.size(), op.heights.size()); ++i) {
    const Tensor* t = find_tensor(tensors, op.inputs[i]);
    if (t == nullptr) continue;
    const std::uint64_t band = multiply_amounts({op.heights[i], row_elements(*t)});
    copied = add_amounts({copied, tensor_elements(*t)});
    largest = std::max(largest, stored_size(*t));
    bands = add_amounts({bands, band});
    band_bytes = add_amounts({band_bytes, multiply_amounts({band, bytes_per_element(*t)})});
  }
  const std::uint64_t written = tensor_elements(*out);
  return {add_amounts({copied, multiply_amounts({3, bands}), written}),
          add_amounts({largest, multiply_amounts({2, band_bytes})})};
}

}  // namespace halcyte
