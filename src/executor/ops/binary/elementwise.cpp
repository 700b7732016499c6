#include "executor/ops/binary/elementwise.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/checked.hpp"
#include "base/isa_sections.hpp"
#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "nd/layout.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {

namespace {

std::uint64_t partition_count(const Tensor& operand) {
  const std::optional<BufferShape> projection = operand.shape.to_projection_shape();
  if (!projection) throw ExecutorError("cannot get BufferShape");
  return projection->partitioning_shape.ndim();
}

template <typename T>
nd::ArrayView<T> with_axes_after_partitions(nd::ArrayView<T> view, std::size_t missing, std::uint64_t position) {
  for (std::size_t i = 0; i < missing; ++i) view = view.insert_axis(position);
  return view;
}

// The operands' shapes come from the model.
template <typename T>
nd::ArrayView<T> broadcast_or_refuse(const nd::ArrayView<T>& view, const nd::Shape& shape) {
  std::optional<nd::ArrayView<T>> stretched = view.broadcast(shape);
  if (!stretched)
    throw ExecutorError(fmt::format("cannot broadcast an operand of shape {} to the output's {}", view.shape(), shape));
  return *stretched;
}

// True when n elements from `p` and n from `q` share no byte.
template <typename P, typename Q>
bool apart(const P* p, const Q* q, std::uint64_t n) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const auto b = reinterpret_cast<std::uintptr_t>(q);
  return a + n * sizeof(P) <= b || b + n * sizeof(Q) <= a;
}

// A lane of adjacent elements whose output overlaps neither operand, in
// blocks of a fixed length: the shape the compiler turns into vectors.
template <typename F, typename O, typename A, typename B>
[[gnu::always_inline]] inline void zip_blocks(std::uint64_t n, O* __restrict out, const A* __restrict lhs,
                                              const B* __restrict rhs, F f) {
  constexpr std::uint64_t BLOCK = 16;
  const std::uint64_t whole = n / BLOCK * BLOCK;
  for (std::uint64_t i = 0; i < whole; i += BLOCK)
    for (std::uint64_t j = 0; j < BLOCK; ++j) out[i + j] = f(lhs[i + j], rhs[i + j]);
  for (std::uint64_t i = whole; i < n; ++i) out[i] = f(lhs[i], rhs[i]);
}

HALCYTE_ISA_AVX2_BEGIN
// The float lanes in eight-lane registers: each element is still one
// operation, so the bits are those of the baseline's four lanes. With four,
// the loop's own instructions bounded an addition of 48 Ki floats, whose
// time rose by a tenth in a build that placed the loop across a 64-byte
// line.
template <typename F>
void zip_floats_wide(std::uint64_t n, float* __restrict out, const float* __restrict lhs, const float* __restrict rhs,
                     F f) {
  zip_blocks(n, out, lhs, rhs, f);
}
HALCYTE_ISA_AVX2_END

template <typename F, typename O, typename A, typename B>
void zip_apart(std::uint64_t n, O* __restrict out, const A* __restrict lhs, const B* __restrict rhs, F f,
               KernelIsa isa) {
  if constexpr (std::is_same_v<O, float> && std::is_same_v<A, float> && std::is_same_v<B, float>)
    if (isa != KernelIsa::Sse2) return zip_floats_wide(n, out, lhs, rhs, f);
  zip_blocks(n, out, lhs, rhs, f);
}

// The bytes a non-empty view's elements span: [first, last).
template <typename V>
std::pair<std::uintptr_t, std::uintptr_t> byte_span(const V& view) {
  using E = std::remove_pointer_t<decltype(view.data())>;
  const auto at = [&](std::int64_t offset) { return reinterpret_cast<std::uintptr_t>(view.data() + offset); };
  return {at(nd::detail::min_offset(view.shape(), view.strides())),
          at(nd::detail::max_offset(view.shape(), view.strides())) + sizeof(E)};
}

template <typename O, typename V>
bool spans_apart(const O& out, const V& in) {
  const auto [a, b] = byte_span(out);
  const auto [c, d] = byte_span(in);
  return b <= c || d <= a;
}

// `isa`: the set of the thread that called the operator.
template <typename F, typename A, typename B, typename C>
void zip_lanes(const A& out, const B& lhs, const C& rhs, F f, KernelIsa isa) {
  nd::for_each_lane(
      [f, isa](std::uint64_t n, auto lo, auto la, auto lb) {
        if (lo.stride == 1 && la.stride == 1 && lb.stride == 1 && apart(lo.ptr, la.ptr, n) &&
            apart(lo.ptr, lb.ptr, n)) {
          zip_apart(n, lo.ptr, la.ptr, lb.ptr, f, isa);
          return;
        }
        for (std::uint64_t i = 0; i < n; ++i) lo[i] = f(la[i], lb[i]);
      },
      out, lhs, rhs);
}

// Outputs that split (splits_elements) are zipped in bands of their first
// axis on the caller's threads, when no operand shares the output's bytes:
// each element is still its own operation, so the bands give the same
// result as one walk.
template <typename F, typename A, typename B, typename C>
void zip_elements(const A& out, const B& lhs, const C& rhs, F f) {
  const std::uint64_t count = out.len();
  const KernelIsa isa = kernel_isa();
  if (out.ndim() == 0 || out.shape()[0] < 2 || !splits_elements(count) || !spans_apart(out, lhs) ||
      !spans_apart(out, rhs)) {
    zip_lanes(out, lhs, rhs, f, isa);
    return;
  }
  const std::uint64_t rows = out.shape()[0], per_row = count / rows;
  const std::uint64_t band =
      std::max<std::uint64_t>(1, ELEMENTWISE_BAND_ELEMENTS / std::max<std::uint64_t>(per_row, 1));
  try_parallel_for_chunks(rows, band, [&](std::uint64_t first, std::uint64_t last) {
    const nd::Slice rows_of_band(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
    zip_lanes(out.slice_axis(0, rows_of_band), lhs.slice_axis(0, rows_of_band), rhs.slice_axis(0, rows_of_band), f,
              isa);
  });
}

}  // namespace

template <typename In, typename Out>
Buffer elementwise_binary(const Tensor& lhs, const Tensor& rhs, const Tensor& output, const BinaryZip<In, Out>& zip,
                          bool low_level) {
  nd::ArrayView<In> left;
  nd::ArrayView<In> right;
  if (low_level && global_config().architecture_kind().is_ostraval()) {
    // Aligning after the partitioning axes keeps the slice axes of a
    // lowered operand under the output's, whatever the ranks.
    const std::uint64_t left_partitions = partition_count(lhs);
    const std::uint64_t right_partitions = partition_count(rhs);
    left = lhs.array_view<In>();
    right = rhs.array_view<In>();
    if (left.ndim() < right.ndim()) {
      left = with_axes_after_partitions(left, right.ndim() - left.ndim(), left_partitions);
    } else if (right.ndim() < left.ndim()) {
      right = with_axes_after_partitions(right, left.ndim() - right.ndim(), right_partitions);
    }
  } else {
    left = lhs.array_view<In>();
    right = rhs.array_view<In>();
  }
  Tensor copy = output.clone();
  const ArrayLayout layout = copy.shape.array_layout();
  const std::uint64_t count = nd::checked_len(layout.sizes);
  // An operand the output cannot hold is refused before the result is made.
  const nd::ArrayView<In> l = broadcast_or_refuse(left, layout.sizes);
  const nd::ArrayView<In> r = broadcast_or_refuse(right, layout.sizes);
  // Every zip writes every output element, so the storage starts unwritten.
  nd::Array<Out> result =
      count == 0
          ? nd::Array<Out>::zeros(layout.sizes)
          : nd::Array<Out>::from_storage(
                nd::Memory::allocate_for_overwrite(nd::checked_byte_len(layout.sizes, sizeof(Out))), layout.sizes);
  zip(result.view_mut(), l, r);
  // A layout without gaps takes the result's storage as its buffer.
  if (count != 0 && layout.offset == 0 && layout.is_row_major() && accepts<Out>(copy.element_type.kind()) &&
      copy.size_in_bytes() == count * sizeof(Out)) {
    copy.set_buffer(Buffer::from_array(std::move(result)));
    return std::move(copy.buffer);
  }
  copy.assign_array(result);
  return std::move(copy.buffer);
}

template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&, const BinaryZip<float, float>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&, const BinaryZip<float, bf16>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&, const BinaryZip<bf16, bf16>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&, const BinaryZip<double, double>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&,
                                   const BinaryZip<std::int32_t, std::int32_t>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&,
                                   const BinaryZip<std::int8_t, std::int8_t>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&,
                                   const BinaryZip<std::uint8_t, std::uint8_t>&, bool);
template Buffer elementwise_binary(const Tensor&, const Tensor&, const Tensor&,
                                   const BinaryZip<std::int8_t, std::int32_t>&, bool);

void zip_add_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs) {
  zip_elements(out, lhs, rhs, [](float a, float b) { return a + b; });
}
void zip_sub_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs) {
  zip_elements(out, lhs, rhs, [](float a, float b) { return a - b; });
}
void zip_mul_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs) {
  zip_elements(out, lhs, rhs, [](float a, float b) { return a * b; });
}
void zip_div_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs) {
  zip_elements(out, lhs, rhs, [](float a, float b) { return a / b; });
}
void zip_add_f32_to_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<float>& lhs,
                         const nd::ArrayView<float>& rhs) {
  zip_elements(out, lhs, rhs, [](float a, float b) { return bf16_narrow(a + b); });
}
void zip_add_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs) {
  zip_elements(out, lhs, rhs, [](bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) + bf16_widen(b)); });
}
void zip_sub_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs) {
  zip_elements(out, lhs, rhs, [](bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) - bf16_widen(b)); });
}
void zip_mul_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs) {
  zip_elements(out, lhs, rhs, [](bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) * bf16_widen(b)); });
}
void zip_add_i32(const nd::ArrayViewMut<std::int32_t>& out, const nd::ArrayView<std::int32_t>& lhs,
                 const nd::ArrayView<std::int32_t>& rhs) {
  zip_elements(out, lhs, rhs, [](std::int32_t a, std::int32_t b) { return saturating_add(a, b); });
}
void zip_sub_i32(const nd::ArrayViewMut<std::int32_t>& out, const nd::ArrayView<std::int32_t>& lhs,
                 const nd::ArrayView<std::int32_t>& rhs) {
  zip_elements(out, lhs, rhs, [](std::int32_t a, std::int32_t b) { return saturating_sub(a, b); });
}

}  // namespace halcyte
