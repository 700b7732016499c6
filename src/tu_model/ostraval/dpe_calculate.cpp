// The dot-product engine's calculation: the second generation's integer
// path on the einsum engine and its float path through the MAC tree, and the
// first-generation-like model that reads the buffers directly.

#include <bit>
#include <cmath>
#include <numeric>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/einsum.hpp"
#include "npu_utils/view_axes.hpp"
#include "tu_model/dpe_operands.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"

namespace halcyte {

namespace {

// Counts axes of the record's tail. Neither the packed pair axis nor the axis splits review_filter
// makes are included.
std::uint64_t tail_count(const DotProductEngine& e) {
  if (const auto* add = e.tail_contraction_mode.get_if<TailContractionMode::ContractionByAdd>()) return add->num_axes;
  if (const auto* max = e.tail_contraction_mode.get_if<TailContractionMode::ContractionByMax>()) return max->num_axes;
  return 0;
}

// A maximum in either contraction switches the whole reduction to maximum. A tail maximum over
// zero axes does not count.
bool max_mode(const DotProductEngine& e) {
  if (e.head_contraction_mode.is<HeadContractionMode::ContractionByMax>()) return true;
  const auto* max = e.tail_contraction_mode.get_if<TailContractionMode::ContractionByMax>();
  return max != nullptr && max->num_axes != 0;
}

// integer_path hands this one value both to the maximum functor and to einsum_contract.
std::int32_t integer_pad(const ElementType& type) { return type.kind() == ElementKind::Int8 ? -256 : -16; }

// Outermost first: partitioning, in-slice, tail.
nd::Shape sizes_of(const BufferShape& shape) {
  nd::Shape sizes;
  for (const AxisTagSize* axis : shape.axes()) sizes.push_back(axis->size);
  return sizes;
}

template <typename T>
nd::Array<T> fit_contracted(const DotProductEngine& e, nd::Array<T> result) {
  // The einsum result may have its tail split into other axes than the record's, or one lane axis
  // in place of the tail, so the element count is compared and not the shape. The copy to standard
  // layout comes first because the reshape regroups elements in row-major order.
  const nd::Shape sizes = sizes_of(contracted_shape(e));
  const std::uint64_t want = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{1}, std::multiplies<>());
  if (want != result.len())
    throw TuModelError(fmt::format("dot-product result of {} elements does not fit the contracted shape {}",
                                   result.len(), display(contracted_shape(e))));
  return result.as_standard_layout().reshape(sizes);
}

template <typename T>
Tensor write_output(const DotProductEngine& e, const nd::ArrayView<T>& result, ElementType type) {
  // The tensor takes output_shape, so ColMajor results of the einsum paths have to pass through
  // apply_acc_major_mode before they get here.
  Tensor out(output_shape(e), std::move(type));
  out.assign_array(result);
  return out;
}

// Labels 0 .. n-1; the result keeps the axes before the `c` innermost
// except the head positions; contraction walks those c, then the head.
struct Labels {
  EinsumLabels all, output, order;
};

// `head` holds absolute axis positions. For n = 5, c = 1 and head {2}, the output is {0, 1, 3} and
// the contraction order {4, 2}.
Labels contraction_labels(std::uint64_t n, std::uint64_t c, const std::vector<std::uint64_t>& head) {
  check(c <= n, "contracted axes exist");
  Labels l;
  l.all.resize(n);
  std::iota(l.all.begin(), l.all.end(), std::uint64_t{0});
  for (std::uint64_t k = 0; k < n - c; ++k)
    if (std::find(head.begin(), head.end(), k) == head.end()) l.output.push_back(k);
  for (std::uint64_t k = n - c; k < n; ++k) l.order.push_back(k);
  l.order.insert(l.order.end(), head.begin(), head.end());
  return l;
}

// The record counts head positions from the first in-slice axis, the operand views from the first
// partitioning axis. With one partitioning axis, {0, 2} becomes {1, 3}.
std::vector<std::uint64_t> absolute_head_axes(const DotProductEngine& e, std::uint64_t partition_ndim) {
  std::vector<std::uint64_t> head = head_contraction_axes(e);
  for (std::uint64_t& p : head) p += partition_ndim;
  return head;
}

// The filter in logical row-major order in the filter shape.
Tensor copied_filter(const DotProductEngine& e, const Tensor& filter) {
  // A filter with a buffer shape keeps that shape, even where it differs from filter_shape; the
  // operand shape checks later compare the two sides.
  if (filter.shape.is_buffer_shape()) return filter.clone();
  Buffer copy;
  // The argument serves to pick T. Elements are read as integers of the same width, so float bits
  // pass through unchanged.
  const auto collect = [&]<typename T>(T) {
    const nd::Array<T> values = filter.buffer_view<T>().as_standard_layout();
    copy = Buffer::from_slice(std::span<const T>(values.data(), values.len()));
  };
  if (filter.element_type.kind() == ElementKind::Int4) {
    const nd::Array<i4> values = filter.to_array<i4>().as_standard_layout();
    std::vector<std::uint8_t> bytes((values.len() + 1) / 2, 0);
    // Element 0 goes to the low nibble: the nibbles 1, 2, 3 pack to 0x21, 0x03. An odd count
    // leaves the last high nibble zero.
    for (std::uint64_t i = 0; i < values.len(); ++i)
      bytes[i / 2] |= static_cast<std::uint8_t>(values.data()[i].nibble() << (4 * (i % 2)));
    copy = Buffer::from_vec(std::move(bytes));
  } else {
    switch (filter.element_type.size_in_bytes()) {
      case 1: collect(std::int8_t{}); break;
      case 2: collect(std::int16_t{}); break;
      case 4: collect(std::int32_t{}); break;
      case 8: collect(std::int64_t{}); break;
      default: panic("internal error: entered unreachable code");
    }
  }
  return Tensor::with_buffer(filter_shape(e), e.filter_element_type, std::move(copy));
}

// The product of the sizes of the n innermost axes, counted through the
// tail, then the in-slice, then the partitioning part (1 for n = 0).
std::uint64_t innermost_volume(const BufferShape& shape, std::uint64_t n) {
  const std::vector<const AxisTagSize*> all = shape.axes();
  check(n <= all.size(), "the tail contraction reduces existing axes");
  std::uint64_t g = 1;
  for (std::uint64_t k = all.size() - n; k < all.size(); ++k) g = mul_or_panic(g, all[k]->size);
  return g;
}

// Keeps the innermost axes of `p` that make up `volume`: an axis smaller
// than what remains must divide it; the first that is not is cut to it.
bool keep_innermost_volume(Projection& p, std::uint64_t volume) {
  // Works from the innermost axis outward and changes `p` just before returning true. For sizes
  // {4, 8, 2} and volume 8, the 2 leaves 4 to find, the 8 is cut to 4 and the outer 4 is dropped,
  // giving {4, 2}.
  std::uint64_t remaining = volume;
  for (std::size_t k = p.axes.size(); k > 0; --k) {
    AxisTagSizeStride& axis = p.axes[k - 1];
    if (axis.size >= remaining) {
      axis.size = remaining;
      p.axes.erase(0, k - 1);
      return true;
    }
    if (axis.size == 0 || remaining % axis.size != 0) return false;
    remaining /= axis.size;
  }
  // Reached with 1 remaining just when there were no axes and the volume is 1; axes that run out
  // earlier leave more than 1.
  return remaining == 1;
}

// Splits the filter's tail so that its innermost axes hold exactly the g
// elements one tail contraction reduces; the count of those axes.
std::uint64_t split_contracted_tail(Projection& tail, std::uint64_t g) {
  // For sizes {16, 2} and g = 8, the 2 leaves g = 4, the 16 splits into 4 x 4, and the 2 innermost
  // of the three axes hold the 8 elements. A g below 2 needs no contraction axis.
  if (g < 2) return 0;
  for (std::size_t k = tail.axes.size(); k > 0; --k) {
    const std::uint64_t s = tail.axes[k - 1].size;
    if (s > g) {
      if (!tail.split_axis(k - 1, g)) panic(fmt::format("filter tail axis of {} does not split by {}", s, g));
      // The split added one axis, so the new ndim minus k counts the inner half of the split and
      // everything behind it.
      return tail.ndim() - k;
    }
    if (s == 0 || g % s != 0) panic(fmt::format("filter tail axis of {} does not divide {}", s, g));
    g /= s;
    if (g < 2) return tail.ndim() - (k - 1);
  }
  panic(fmt::format("filter tail axes run out with {} contracted elements left", g));
}

// Matches the filter's partitioning axes to the input's, innermost first:
// a unit input axis past the filter's outermost gains a unit axis, a
// different size splits the filter axis. False when a split is impossible.
bool match_partitioning(Projection& filter, const TaggedShape& input) {
  // p is the filter axis being matched. After a split it stays in place and so points at the outer
  // part: input {2, 4} against filter {8} splits to {2, 4} at the 4, then matches the 2. Sizes
  // left unmatched at the outer end are not detected here; review_filter compares both lists
  // afterwards.
  std::size_t p = filter.axes.empty() ? 0 : filter.axes.size() - 1;
  const auto& axes = input.axes();
  for (std::size_t k = axes.size(); k > 0; --k) {
    const std::uint64_t size = axes[k - 1].size;
    if (size == 1 && p == 0) {
      filter.axes.insert(0, AxisTagSizeStride{AxisTag(), 1, 0});
      continue;
    }
    check_index(p, filter.axes.size());
    if (filter.axes[p].size == size) {
      if (p > 0) --p;
    } else if (!filter.split_axis(p, size)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Tries to use the register file without copying it. A returned string means the caller should
// take fallback_operands. Steps run in a fixed order: cut the tail, drop small axes, split for the
// contraction, then match the partitioning; the buffer end is computed from the finished layout.
std::variant<DpeOperands, std::string> review_filter(const DotProductEngine& e, const Buffer& input,
                                                     const Tensor& filter) {
  if (!global_config().architecture_kind().is_ostraval()) return std::string("Supported only in Ostraval");
  if (filter.element_type.kind() == ElementKind::DoubleInt4) return std::string("DI4 is not supported");
  const BufferShape& in_shape = stage_input_shape(e);
  BufferStridedShape layout;
  if (filter.shape.is<BufferShape>())
    layout = filter.shape.as_buffer_shape().to_buffer_strided_shape();
  else if (filter.shape.is<BufferStridedShape>())
    layout = filter.shape.as_buffer_strided();
  else
    panic("internal error: entered unreachable code");
  if (!keep_innermost_volume(layout.tail_shape, in_shape.tail_volume())) return std::string("invalid filter shape");
  // Removed before the split, since split_contracted_tail counts each axis it passes and unit axes
  // would enlarge c. Going backward keeps the remaining indices valid.
  for (std::size_t k = layout.tail_shape.axes.size(); k > 0; --k)
    if (layout.tail_shape.axes[k - 1].size < 2) layout.tail_shape.axes.erase(k - 1);
  const std::uint64_t c = split_contracted_tail(layout.tail_shape, innermost_volume(in_shape, tail_count(e)));
  if (!match_partitioning(layout.partitioning_shape, in_shape.partitioning_shape))
    return std::string("invalid filter partitioning shape");
  // The register file stays where it is: the view's buffer only ends where
  // the layout's last element does.
  Buffer memory = filter.buffer;
  // Set on a local Buffer object, not on filter.buffer; the size is derived from the last stored
  // element, so the check below tests whether the layout fits.
  memory.set_size(e.filter_element_type.bytes_for_elements(layout.storage_volume()));
  Tensor viewed;
  try {
    // A layout the memory cannot hold is an ordinary reason to give up here, so the error becomes
    // text instead of reaching the caller.
    viewed = Tensor::with_buffer(layout, e.filter_element_type, std::move(memory));
  } catch (const Error& error) {
    return error.message();
  }
  const BufferStridedShape& adjusted = viewed.shape.as_buffer_strided();
  TaggedShape tail;
  // The input takes over the filter's tail axes, because the einsum gives both operands the same
  // labels and so needs equal axis counts and sizes. The volume matches, as the filter's tail was
  // cut to the input's.
  for (const AxisTagSizeStride& a : adjusted.tail_shape.axes) tail.axes_mut().push_back({a.tag, a.size});
  BufferShape described{in_shape.partitioning_shape, in_shape.in_slice_shape, std::move(tail),
                        in_shape.tail_shape_alignment};
  const auto& ip = described.partitioning_shape.axes();
  const auto& fp = adjusted.partitioning_shape.axes;
  if (ip.size() != fp.size())
    panic(
        fmt::format("assertion failed: re-viewed input has {} partitioning axes, the filter {}", ip.size(), fp.size()));
  for (std::size_t k = 0; k < ip.size(); ++k)
    if (ip[k].size != fp[k].size)
      panic(fmt::format("assertion failed: partitioning axis {} is {} in the input and {} in the filter", k, ip[k].size,
                        fp[k].size));
  // Built outside the try, so an input that does not fit its shape throws to the caller and does
  // not trigger the fallback.
  return DpeOperands{Tensor::with_buffer(std::move(described), e.input_element_type, input), std::move(viewed), c};
}

// Neither tail is split here, so the contracted axis count is the record's own.
DpeOperands fallback_operands(const DotProductEngine& e, const Buffer& input, const Tensor& filter) {
  Tensor in = Tensor::with_buffer(stage_input_shape(e), e.input_element_type, input);
  return DpeOperands{std::move(in), copied_filter(e, filter), tail_count(e)};
}

namespace {

Tensor integer_path(const DotProductEngine& e, const Tensor& input, const Tensor& filter, std::uint64_t c) {
  const BufferShape& in_shape = input.shape.as_buffer_shape();
  const std::uint64_t np = in_shape.partitioning_shape.ndim();
  // Declared at this level so that whatever dpe_i8_operand stores in them lives as long as the
  // views used by the einsum.
  nd::Array<std::int8_t> a_unpacked, f_unpacked;
  nd::ArrayView<std::int8_t> av = dpe_i8_operand(input, a_unpacked);
  // The input has no mac_rows axis, so one is broadcast right behind its in-slice axes, where
  // filter_shape puts it. Each row of the filter then meets the same input elements.
  if (e.mac_rows >= 2) insert_broadcast_axis(av, np + in_shape.in_slice_shape.ndim(), e.mac_rows);
  const nd::ArrayView<std::int8_t> fv = dpe_i8_operand(filter, f_unpacked);
  check_eq(av.shape(), fv.shape(), "dot-product operand shapes");
  const std::int32_t zp_in = input.element_type.zero_point();
  const std::int32_t zp_f = filter.element_type.zero_point();
  const Labels l = contraction_labels(av.ndim(), c, absolute_head_axes(e, np));
  Einsum<std::int8_t> einsum =
      Einsum<std::int8_t>(EinsumOperand<std::int8_t>(av, l.all), EinsumOperand<std::int8_t>(fv, l.all), l.output)
          .with_contraction_order(l.order);
  nd::Array<std::int32_t> result;
  if (max_mode(e)) {
    const std::int32_t pad = integer_pad(e.input_element_type);
    // The two functors take the zero points in opposite order: filter first for the maximum, input
    // first for the sum. Swapping them changes results without a compile error.
    result = einsum_contract(std::move(einsum), MaskedZeroPointMax{{zp_f, pad, zp_in}, {}}, pad);
  } else {
    result = einsum_contract(std::move(einsum), ZeroPointProductSum{{zp_in, zp_f}, {}}, 0);
  }
  const nd::Array<std::int32_t> shaped = fit_contracted(e, std::move(result));
  // Reordered after fit_contracted, because apply_acc_major_mode finds mac_rows by its position in
  // the contracted shape.
  return write_output(e, apply_acc_major_mode(e, shaped.view()), ElementType::new_i32(1.0));
}

// Whether axes [first, first + t) of `v` lay their elements out row-major
// and dense (axes of size 1 aside).
template <typename T>
bool dense_tail(const nd::ArrayView<T>& v, std::size_t first, std::size_t t) {
  // Strides count elements. Sizes {2, 3} pass with strides {3, 1} and fail with {4, 1}; a unit
  // axis passes with any stride, as it is never stepped along. With t = 0 the answer is true.
  std::int64_t expect = 1;
  for (std::size_t k = first + t; k-- > first;) {
    if (v.shape()[k] != 1 && v.strides()[k] != expect) return false;
    expect *= static_cast<std::int64_t>(v.shape()[k]);
  }
  return true;
}

template <typename T>
nd::ArrayView<T> float_operand(const Tensor& tensor) {
  if constexpr (std::is_same_v<T, bf16>)
    return dpe_bf16_operand(tensor);
  else if constexpr (std::is_same_v<T, f8_e4>)
    return dpe_f8_e4_operand(tensor);
  else
    return dpe_f8_e5_operand(tensor);
}

template <typename T>
Tensor float_path(const DotProductEngine& e, const Tensor& input, const Tensor& filter) {
  // Unlike the integer path, the whole tail goes to the block function, which folds it into v
  // lanes. The split count in DpeOperands is therefore not needed; partial tail contraction shows
  // up as v above 1.
  const BufferShape& in_shape = input.shape.as_buffer_shape();
  check(input.element_type == e.input_element_type, "input element type matches the record");
  nd::ArrayView<T> av = float_operand<T>(input);
  const std::uint64_t np = in_shape.partitioning_shape.ndim();
  if (e.mac_rows >= 2) insert_broadcast_axis(av, np + in_shape.in_slice_shape.ndim(), e.mac_rows);
  check(filter.element_type == e.filter_element_type, "filter element type matches the record");
  const nd::ArrayView<T> fv = float_operand<T>(filter);
  check_eq(av.shape(), fv.shape(), "dot-product operand shapes");
  const std::uint64_t t = in_shape.tail_shape.ndim();
  const std::vector<std::uint64_t> head = absolute_head_axes(e, np);
  // Passing t as the contracted count leaves just partitioning and unreduced in-slice axes as
  // output labels; the lanes add the output tail back.
  const Labels l = contraction_labels(av.ndim(), t, head);
  const std::uint64_t v = output_tail_volume(e);
  const bool maximum = max_mode(e);
  // Also the result of an output unit with nothing to reduce, since the block returns the
  // untouched accumulators then.
  const float start = maximum ? std::bit_cast<float>(0xff7f0000U) : 0.0F;
  const LaneCombine combine = maximum ? npu_f32_max : static_cast<LaneCombine>(npu_f32_sum);
  const std::uint64_t n_out = l.output.size();
  const EinsumBlockFn<T> block = [&](const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs) {
    // Block axes: the output units, t tail axes, the head axes, a unit.
    std::uint64_t length = 1;
    for (std::size_t k = 0; k < t; ++k) length *= lhs.shape()[n_out + k];
    std::vector<float> acc(v, start);
    if (length == 0) return acc;
    // An empty head axis has to stop here: the odometer below reads its first position before it
    // looks at any size.
    for (std::size_t k = 0; k < head.size(); ++k)
      if (lhs.shape()[n_out + t + k] == 0) return acc;
    if (dense_tail(lhs, n_out, t) && dense_tail(rhs, n_out, t)) {
      // Each head position's tail block is already one run in memory (the
      // register file's rows, the fed windows): read it in place.
      std::vector<std::uint64_t> index(head.size(), 0);
      while (true) {
        // Offsets are computed separately for each side, because only the tail has to be dense;
        // the head strides of input and filter may differ, and a broadcast input is no obstacle.
        std::int64_t at_l = 0, at_r = 0;
        for (std::size_t k = 0; k < head.size(); ++k) {
          at_l += static_cast<std::int64_t>(index[k]) * lhs.strides()[n_out + t + k];
          at_r += static_cast<std::int64_t>(index[k]) * rhs.strides()[n_out + t + k];
        }
        dot_product_lane_fold<T>(std::span<const T>(lhs.data() + at_l, length),
                                 std::span<const T>(rhs.data() + at_r, length), v, maximum, acc, combine);
        // The last head axis moves fastest, and k reaches 0 once all have wrapped. Without head
        // axes the fold runs once. The copying path below visits head positions in the same order,
        // which matters because float sums depend on order.
        std::size_t k = head.size();
        while (k > 0 && ++index[k - 1] == lhs.shape()[n_out + t + k - 1]) index[--k] = 0;
        if (k == 0) return acc;
      }
    }
    // Head axes go first so that each head position's tail block is one run.
    std::vector<std::size_t> perm;
    for (std::size_t k = 0; k < n_out; ++k) perm.push_back(k);
    for (std::size_t k = 0; k < head.size(); ++k) perm.push_back(n_out + t + k);
    for (std::size_t k = 0; k < t; ++k) perm.push_back(n_out + k);
    perm.push_back(n_out + t + head.size());
    const nd::Array<T> l_std = lhs.permuted_axes(perm).as_standard_layout();
    const nd::Array<T> r_std = rhs.permuted_axes(perm).as_standard_layout();
    // The output axes are units within a block, so the blocks of `length` elements are exactly the
    // head positions.
    const std::uint64_t visits = l_std.len() / length;
    for (std::uint64_t h = 0; h < visits; ++h)
      dot_product_lane_fold<T>(std::span<const T>(l_std.data() + h * length, length),
                               std::span<const T>(r_std.data() + h * length, length), v, maximum, acc, combine);
    return acc;
  };
  Einsum<T> einsum =
      Einsum<T>(EinsumOperand<T>(av, l.all), EinsumOperand<T>(fv, l.all), l.output).with_contraction_order(l.order);
  // The grouped contraction yields v floats for each output unit; fit_contracted spreads them over
  // the axes of the output tail.
  const nd::Array<float> shaped = fit_contracted(e, einsum_contract_grouped<T>(std::move(einsum), block, v));
  return write_output(e, apply_acc_major_mode(e, shaped.view()), ElementType(ElementKind::Float32));
}

}  // namespace

namespace {

// Multiplies everything into one full-size product array first and then reduces it axis by axis.
// It reads the filter's buffer directly in filter_shape and ignores the shape the tensor carries,
// so the bytes must already lie in that order.
Tensor model_a(const DotProductEngine& e, const Buffer& input, const Tensor& filter) {
  const BufferShape& in_shape = stage_input_shape(e);
  const std::uint64_t np = in_shape.partitioning_shape.ndim();
  nd::Array<std::int32_t> a = to_i32_minus_zero_point(byte_view(input, in_shape), e.input_element_type);
  nd::ArrayView<std::int32_t> av = a.view();
  if (e.mac_rows >= 2) insert_broadcast_axis(av, np + in_shape.in_slice_shape.ndim(), e.mac_rows);
  const nd::Array<std::int32_t> f =
      to_i32_minus_zero_point(byte_view(filter.buffer, filter_shape(e)), e.filter_element_type);
  check_eq(av.shape(), f.shape(), "dot-product operand shapes");
  nd::Array<std::int32_t> product = nd::Array<std::int32_t>::zeros(f.shape());
  {
    std::int32_t* out = product.data_mut();
    std::uint64_t i = 0;
    // Products are stored in visiting order, so the walk has to match the row-major order of
    // `product`. wrapping_mul keeps an overflowing int32 product defined.
    nd::zip_for_each(av, f.view(), [&](std::int32_t x, std::int32_t y) { out[i++] = wrapping_mul(x, y); });
  }
  const std::vector<std::uint64_t> head = absolute_head_axes(e, np);
  if (e.head_contraction_mode.is<HeadContractionMode::ContractionByMax>()) {
    product = reduce_axis(product, head.at(0), true);
  } else {
    // Each reduction drops its axis, so going from the last position to the first keeps the
    // remaining head positions valid.
    for (auto it = head.rbegin(); it != head.rend(); ++it) product = reduce_axis(product, *it, false);
  }
  for (std::uint64_t k = 0; k < tail_count(e); ++k) {
    check(product.ndim() > 0, "a tail axis to contract");
    // The last axis is reduced tail_count times, each round exposing the next tail axis outward.
    product = reduce_axis(product, product.ndim() - 1, false);
  }
  switch (e.input_element_type.kind()) {
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: return write_output(e, product.view(), ElementType(ElementKind::Float32));
    case ElementKind::Int8:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: return write_output(e, product.view(), ElementType::new_i32(1.0));
    default: panic("internal error: entered unreachable code");
  }
}

}  // namespace

template <typename T>
nd::ArrayView<T> apply_acc_major_mode(const DotProductEngine& e, nd::ArrayView<T> result) {
  // Without a mac_rows axis there is nothing to move: the ColMajor output shape then has the same
  // axis order as the contracted one.
  if (e.acc_major_mode != AccMajorMode::ColMajor || e.mac_rows < 2) return result;
  const BufferShape& in_shape = stage_input_shape(e);
  const std::uint64_t h =
      e.head_contraction_mode.is<HeadContractionMode::ContractionByMax>()
          ? 1
          : (e.head_contraction_mode.is<HeadContractionMode::None>()
                 ? 0
                 : e.head_contraction_mode.get_if<HeadContractionMode::ContractionByAdd>()->axes.size());
  // mac_rows sits behind the partitioning axes and the in-slice axes the head contraction left.
  // With 1 partitioning axis, 3 in-slice axes and h = 1, k is 3, and a result of five axes is
  // permuted to {0, 1, 2, 4, 3}, the order output_shape describes.
  const std::uint64_t k = in_shape.partitioning_shape.ndim() + in_shape.in_slice_shape.ndim() - h;
  check_index(k, result.ndim());
  std::vector<std::size_t> perm;
  for (std::size_t j = 0; j < result.ndim(); ++j)
    if (j != k) perm.push_back(j);
  perm.push_back(k);
  return result.permuted_axes(perm);
}

// The template body is in a source file and the header just declares it, so a further element type
// needs its own instantiation here to link.
template nd::ArrayView<std::int32_t> apply_acc_major_mode(const DotProductEngine&, nd::ArrayView<std::int32_t>);
template nd::ArrayView<float> apply_acc_major_mode(const DotProductEngine&, nd::ArrayView<float>);

Tensor calculate_operands(const DotProductEngine& e, const DpeOperands& operands) {
  std::uint64_t c = operands.contracted_axes;
  // A contracted tail of packed elements also reduces the pair axis, which lies innermost and is
  // not in the record's count. With c = 0 the pair axis stays in the result, matching the axis
  // output_tail_shape appends.
  if (c != 0 && e.input_element_type.packing_factor() >= 2) ++c;
  switch (e.input_element_type.kind()) {
    case ElementKind::Int8:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: return integer_path(e, operands.input, operands.filter, c);
    // The float paths take no c; they derive the lanes from output_tail_volume.
    case ElementKind::Bfloat16: return float_path<bf16>(e, operands.input, operands.filter);
    case ElementKind::Float8e4m3: return float_path<f8_e4>(e, operands.input, operands.filter);
    case ElementKind::Float8e5m2: return float_path<f8_e5>(e, operands.input, operands.filter);
    default: panic("internal error: entered unreachable code");
  }
}

Tensor calculate(const DotProductEngine& e, const Buffer& input, const Tensor& filter) {
  std::variant<DpeOperands, std::string> reviewed = review_filter(e, input, filter);
  // A filter that cannot be re-viewed is copied into the filter shape; why
  // is of no interest to the stage.
  const DpeOperands operands = std::holds_alternative<DpeOperands>(reviewed)
                                   ? std::get<DpeOperands>(std::move(reviewed))
                                   : fallback_operands(e, input, filter);
  // review_filter gives up at once on architectures other than Ostraval, so there the filter comes
  // from fallback_operands, as model_a needs: it reads the buffer alone.
  if (global_config().architecture_kind().is_tavrin_like()) return model_a(e, input, operands.filter);
  return calculate_operands(e, operands);
}

}  // namespace halcyte
