/*
 * Sums tensors over axes, one pass per listed axis, each pass writing a new row-major array and
 * setting that size to 1 in the caller's `sizes`. Float32 additions follow a fixed order, so the
 * threaded fast path and the plain loops are built to add each result's elements in the same
 * sequence; integer sums wrap modulo 2^32, where order does not matter. The quantized road sums
 * raw stored values and takes the zero points out afterwards, in requantize_sum's offset. Axes
 * have to pass check_reduce_axes before any sum, since the passes index `sizes` directly.
 */
#include "executor/ops/reduce/reduce_sum.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/checked.hpp"
#include "base/isa_sections.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/reduce/reduce_plan.hpp"

namespace halcyte {

namespace {

// Views a row-major array as outer x length x inner around one axis, so element (o, l, i) sits at
// (o * length + l) * inner + i. Sizes 2x3x4 split at axis 1 give outer 2, length 3, inner 4.
struct Split {
  std::uint64_t outer = 1;  // product of the sizes before the axis
  std::uint64_t length = 1;
  std::uint64_t inner = 1;  // product after it: the axis's row-major stride
};

// Requires k to be below the rank. An empty product stays 1, so the first axis has outer 1 and the
// last has inner 1.
Split split_at(const std::vector<std::uint64_t>& sizes, std::size_t k) {
  Split s;
  for (std::size_t i = 0; i < k; ++i) s.outer *= sizes[i];
  s.length = sizes[k];
  for (std::size_t i = k + 1; i < sizes.size(); ++i) s.inner *= sizes[i];
  return s;
}

// The axis of smallest stride, the later one on ties; `inserted` (if any)
// has stride 1 whatever the row-major rule says.
std::size_t smallest_stride_axis(const std::vector<std::uint64_t>& sizes, std::optional<std::size_t> inserted) {
  // Needs a rank of at least 1, as the subtraction would wrap on an empty list.
  std::size_t best = sizes.size() - 1;
  std::uint64_t best_stride = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t stride = 1;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    const std::uint64_t s = inserted == i ? 1 : stride;
    // The strict comparison keeps the later axis on ties. The last axis enters with stride 1, so
    // an earlier one replaces it only with stride 0, which takes a later size of zero.
    if (s < best_stride) {
      best = i;
      best_stride = s;
    }
    stride *= sizes[i];
  }
  return best;
}

// Float addition is not associative, so this grouping is part of the result: regrouping it can
// change the low bits. For n = 10, one block fills the eight partial sums, they are joined as
// (0+4), (1+5), (2+6), (3+7), and elements 8 and 9 are added last, one at a time. Below 8 elements
// it is a plain running sum.
float eight_lane_sum(const float* lane, std::uint64_t n) {
  float p[8] = {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F};
  const std::uint64_t whole = n / 8 * 8;
  for (std::uint64_t i = 0; i < whole; i += 8)
    for (std::uint64_t j = 0; j < 8; ++j) p[j] += lane[i + j];
  float acc = 0.0F;
  acc = acc + (p[0] + p[4]);
  acc = acc + (p[1] + p[5]);
  acc = acc + (p[2] + p[6]);
  acc = acc + (p[3] + p[7]);
  for (std::uint64_t i = whole; i < n; ++i) acc += lane[i];
  return acc;
}

// The fast path's row sums once per instruction set (sum_rows_kernels.hpp).
HALCYTE_ISA_AVX2_BEGIN
namespace sum_rows_avx2 {
// The same header is included in both namespaces with a different V in scope: 32 bytes, or eight
// floats, here and 16 bytes, or four floats, in sum_rows_sse2.
typedef float V __attribute__((vector_size(32)));
#include "executor/ops/reduce/sum_rows_kernels.hpp"
}  // namespace sum_rows_avx2
HALCYTE_ISA_AVX2_END

namespace sum_rows_sse2 {
typedef float V __attribute__((vector_size(16)));
#include "executor/ops/reduce/sum_rows_kernels.hpp"
}  // namespace sum_rows_sse2

// Elements one item of the pool takes at least.
constexpr std::uint64_t SUM_ITEM_ELEMENTS = 16384;

// out[o] = eight_lane_sum of each of `rows` rows of n at x, the rows in
// parallel and several side by side.
void eight_lane_sums_fast(const float* x, std::uint64_t rows, std::uint64_t n, float* out) {
  const bool sse2 = kernel_isa() == KernelIsa::Sse2;
  // The group size has to come from the same kernel set that is called below, because it is also
  // the step between the groups' first rows.
  const std::uint64_t group = sse2 ? sum_rows_sse2::ROWS : sum_rows_avx2::ROWS;
  const std::uint64_t groups = (rows + group - 1) / group;
  // Groups per item, at least 1: with 4 rows of 1024 elements per group, 16384 / 4096 gives 4. The
  // inner max keeps the division defined when n is 0.
  const std::uint64_t per_item = std::max<std::uint64_t>(1, SUM_ITEM_ELEMENTS / std::max<std::uint64_t>(1, group * n));
  try_parallel_for_chunks(groups, per_item, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t g = first; g < last; ++g) {
      const std::uint64_t r = g * group;
      // The last group may be short: 10 rows in groups of 4 leave 2.
      const std::uint64_t count = std::min(group, rows - r);
      if (sse2)
        sum_rows_sse2::eight_lane_rows(x + r * n, count, n, out + r);
      else
        sum_rows_avx2::eight_lane_rows(x + r * n, count, n, out + r);
    }
  });
}

// Columns of one item of the slice sums at least: every slice's part is
// then a run of whole cache lines.
constexpr std::uint64_t SUM_COLUMNS = 256;

// out (outer x inner, zeros) += the slices of values (outer x length x
// inner) in order along the middle axis, in parallel over runs of columns
// (as wide as the threads allow, so that one thread streams whole slices).
void slice_sums_fast(const float* values, const Split& s, float* out) {
  const auto threads = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Threads are first spent on the outer blocks, and only the surplus cuts slices into column
  // runs. With 8 threads, outer 2 and inner 4096, split is 4, width 1024 and runs 4, which makes 8
  // items; with outer 8 or more, split is 1 and each slice stays whole.
  const std::uint64_t split = std::max<std::uint64_t>(1, threads / std::max<std::uint64_t>(1, s.outer));
  const std::uint64_t width = std::max(SUM_COLUMNS, (s.inner + split - 1) / split);
  // Rounded up, so 300 columns at width 256 make runs of 256 and 44. An inner size of 0 gives no
  // runs, hence no items, and the division by `runs` below is never reached.
  const std::uint64_t runs = (s.inner + width - 1) / width;
  const std::uint64_t per_item =
      std::max<std::uint64_t>(1, SUM_ITEM_ELEMENTS / std::max<std::uint64_t>(1, std::min(width, s.inner) * s.length));
  // Each item owns its own columns of one outer block, so no two items write the same element and
  // no locking is needed.
  try_parallel_for_chunks(s.outer * runs, per_item, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t item = first; item < last; ++item) {
      const std::uint64_t o = item / runs;
      const std::uint64_t c = item % runs * width;
      const std::uint64_t w = std::min(width, s.inner - c);
      float* dst = out + o * s.inner + c;
      // Slices are added in ascending order within every run, so each column sees the same
      // sequence of additions however the columns are cut. Splitting along this axis instead would
      // make the rounding depend on the thread count.
      for (std::uint64_t l = 0; l < s.length; ++l) {
        const float* src = values + (o * s.length + l) * s.inner + c;
        for (std::uint64_t i = 0; i < w; ++i) dst[i] += src[i];
      }
    }
  });
}

// One pass over the axis straight from the elements, no widened copy: the
// sum of each lane modulo 2^32, in unsigned arithmetic so the compiler may
// widen and add in vectors.
template <typename T>
std::vector<std::int32_t> sum_axis_i32(const T* values, const Split& s) {
  std::vector<std::int32_t> out(s.outer * s.inner);
  if (s.inner == 1) {
    // Blocks of a fixed length are what the compiler turns into vectors.
    constexpr std::uint64_t BLOCK = 512;
    // A length of 1000 gives one block of 512 and a tail of 488 elements.
    const std::uint64_t whole = s.length / BLOCK * BLOCK;
    for (std::uint64_t o = 0; o < s.outer; ++o) {
      const T* lane = values + o * s.length;
      std::uint32_t acc = 0;
      for (std::uint64_t l = 0; l < whole; l += BLOCK) {
        std::uint32_t block = 0;
        // Going through int32_t sign-extends i8 values: -1 becomes 0xFFFFFFFF, and adding that
        // modulo 2^32 subtracts 1.
        for (std::uint64_t j = 0; j < BLOCK; ++j) block += static_cast<std::uint32_t>(std::int32_t{lane[l + j]});
        acc += block;
      }
      for (std::uint64_t l = whole; l < s.length; ++l) acc += static_cast<std::uint32_t>(std::int32_t{lane[l]});
      out[o] = static_cast<std::int32_t>(acc);
    }
    return out;
  }
  std::vector<std::uint32_t> row(s.inner);
  for (std::uint64_t o = 0; o < s.outer; ++o) {
    // The accumulator row is shared by the outer blocks, so without this reset a block would start
    // from its predecessor's sums.
    std::fill(row.begin(), row.end(), 0U);
    for (std::uint64_t l = 0; l < s.length; ++l) {
      const T* src = values + (o * s.length + l) * s.inner;
      for (std::uint64_t i = 0; i < s.inner; ++i) row[i] += static_cast<std::uint32_t>(std::int32_t{src[i]});
    }
    for (std::uint64_t i = 0; i < s.inner; ++i) out[o * s.inner + i] = static_cast<std::int32_t>(row[i]);
  }
  return out;
}

// Sums `values` (row-major `sizes`) along axis k; `inserted` is the axis an
// earlier pass left with stride 1.
std::vector<float> sum_axis_f32(const float* values, const std::vector<std::uint64_t>& sizes, std::size_t k,
                                std::optional<std::size_t> inserted) {
  const Split s = split_at(sizes, k);
  // Both conditions matter to the rounding. Sizes 1x8 over axis 1 take the eight-lane order, but
  // 8x1 over axis 0 also has inner 1 and is still added one by one, because axis 1 is the one of
  // smallest stride.
  const bool lanes = smallest_stride_axis(sizes, inserted) == k && s.inner == 1;
  // The slice sums add into this array, so it has to start at zero.
  std::vector<float> out(s.outer * s.inner, 0.0F);
  if (kernel_path() == KernelPath::Fast) {
    if (lanes)
      eight_lane_sums_fast(values, s.outer, s.length, out.data());
    else
      slice_sums_fast(values, s, out.data());
    return out;
  }
  // The plain path: the same two addition orders as above, on one thread.
  for (std::uint64_t o = 0; o < s.outer; ++o) {
    if (lanes) {
      out[o] = eight_lane_sum(values + o * s.length, s.length);
      continue;
    }
    float* dst = out.data() + o * s.inner;
    for (std::uint64_t l = 0; l < s.length; ++l) {
      const float* src = values + (o * s.length + l) * s.inner;
      for (std::uint64_t i = 0; i < s.inner; ++i) dst[i] += src[i];
    }
  }
  return out;
}

}  // namespace

// Callers run this before summing, since split_at and the size updates use the axis unchecked. An
// empty axis list passes.
void check_reduce_axes(std::span<const AxisIndex> axes, std::size_t rank, std::string_view op) {
  for (const AxisIndex a : axes)
    if (a.to_usize() >= rank)
      throw ExecutorError(fmt::format("{} axis {} is out of range for rank {}", op, a.to_usize(), rank));
}

// Overflow wraps rather than saturates. With no axes the values come back unchanged, and an axis
// listed twice is copied through the second time, its length then being 1.
std::vector<std::int32_t> sum_axes_i32(std::vector<std::int32_t> values, std::vector<std::uint64_t>& sizes,
                                       std::span<const AxisIndex> axes) {
  for (const AxisIndex a : axes) {
    const Split s = split_at(sizes, a.to_usize());
    std::vector<std::int32_t> out(s.outer * s.inner, 0);
    for (std::uint64_t o = 0; o < s.outer; ++o)
      for (std::uint64_t l = 0; l < s.length; ++l)
        for (std::uint64_t i = 0; i < s.inner; ++i)
          out[o * s.inner + i] = wrapping_add(out[o * s.inner + i], values[(o * s.length + l) * s.inner + i]);
    values = std::move(out);
    // Written only after the pass, which needs the old length; the next axis then computes its
    // strides from the shrunken array.
    sizes[a.to_usize()] = 1;
  }
  return values;
}

template <typename T>
std::vector<std::int32_t> widen_to_i32(const nd::ArrayView<T>& values) {
  std::vector<std::int32_t> widened;
  widened.reserve(values.len());
  // Visits the view's logical elements, so the result is a dense vector even when the view's
  // memory is not.
  nd::for_each(values, [&widened](T v) { widened.push_back(std::int32_t{v}); });
  return widened;
}

template std::vector<std::int32_t> widen_to_i32(const nd::ArrayView<std::uint8_t>&);
template std::vector<std::int32_t> widen_to_i32(const nd::ArrayView<std::int8_t>&);

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. NaN becomes 0. The limits are
// tested before the cast because converting an out-of-range double to an integer is undefined.
std::int32_t round_to_i32_saturating(double x) {
  const double r = std::round(x);
  if (std::isnan(r)) return 0;
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::vector<float> sum_axes_f32(std::vector<float> values, std::vector<std::uint64_t>& sizes,
                                std::span<const AxisIndex> axes) {
  std::optional<std::size_t> inserted;
  for (const AxisIndex a : axes) {
    const std::size_t k = a.to_usize();
    values = sum_axis_f32(values.data(), sizes, k, inserted);
    sizes[k] = 1;
    // Only the latest reduced axis is remembered; earlier ones fall back to the row-major stride
    // rule.
    inserted = k;
  }
  return values;
}

std::vector<float> sum_axes_f32(const nd::ArrayView<float>& view, std::vector<std::uint64_t>& sizes,
                                std::span<const AxisIndex> axes) {
  // The raw pointer can be walked directly only in standard layout. An empty axis list also goes
  // this way, as axes.front() needs an element and the caller still expects a copy.
  if (axes.empty() || !view.is_standard_layout()) return sum_axes_f32(view.to_vec(), sizes, axes);
  const std::size_t k = axes.front().to_usize();
  // Passing nullopt matches the vector overload's first pass, so both overloads add in the same
  // order.
  std::vector<float> first = sum_axis_f32(view.data(), sizes, k, std::nullopt);
  sizes[k] = 1;
  // The later passes see the first axis as the one inserted with stride 1.
  std::optional<std::size_t> inserted = k;
  for (const AxisIndex a : axes.subspan(1)) {
    const std::size_t j = a.to_usize();
    first = sum_axis_f32(first.data(), sizes, j, inserted);
    sizes[j] = 1;
    inserted = j;
  }
  return first;
}

template <typename T>
std::vector<std::int32_t> sum_axes_i32(const nd::ArrayView<T>& view, std::vector<std::uint64_t>& sizes,
                                       std::span<const AxisIndex> axes) {
  // Same split as for floats: the direct pass needs a first axis and contiguous row-major memory,
  // otherwise the values are widened into a copy first.
  if (axes.empty() || !view.is_standard_layout()) return sum_axes_i32(widen_to_i32(view), sizes, axes);
  const std::size_t k = axes.front().to_usize();
  std::vector<std::int32_t> first = sum_axis_i32(view.data(), split_at(sizes, k));
  sizes[k] = 1;
  return sum_axes_i32(std::move(first), sizes, axes.subspan(1));
}

template std::vector<std::int32_t> sum_axes_i32(const nd::ArrayView<std::uint8_t>&, std::vector<std::uint64_t>&,
                                                std::span<const AxisIndex>);
template std::vector<std::int32_t> sum_axes_i32(const nd::ArrayView<std::int8_t>&, std::vector<std::uint64_t>&,
                                                std::span<const AxisIndex>);

// The offset is added while still in double, so fractions from the ratio and the offset meet
// before the single rounding to an integer. The output zero point follows, then the clamp to T's
// range, such as 0 to 255 for u8.
template <typename T>
std::vector<T> requantize_sum(std::span<const std::int32_t> sums, double ratio, double offset,
                              std::int32_t output_zero_point) {
  std::vector<T> out;
  out.reserve(sums.size());
  for (const std::int32_t s : sums) {
    const double a = static_cast<double>(s) * ratio;
    const double b = a + offset;
    const std::int32_t j = wrapping_add(round_to_i32_saturating(b), output_zero_point);
    out.push_back(
        static_cast<T>(std::clamp<std::int32_t>(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  return out;
}

template std::vector<std::uint8_t> requantize_sum(std::span<const std::int32_t>, double, double, std::int32_t);
template std::vector<std::int8_t> requantize_sum(std::span<const std::int32_t>, double, double, std::int32_t);

// Stored values 12, 14, 10 and 20 with scale 0.5 and zero point 10 sum to 56. An output scale of 1
// gives ratio 0.5 and offset 0.5 * -10 * 4 = -20, so 56 * 0.5 - 20 = 8, and an output zero point
// of 3 stores 11.
template <typename T>
Buffer calculate_reduce_sum(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  const nd::ArrayView<T> view = input.aligned_array_view<T>();
  check_reduce_axes(axes, view.ndim(), "ReduceSum");
  std::vector<std::uint64_t> sizes(view.shape().begin(), view.shape().end());
  std::uint64_t count = 1;
  std::vector<bool> seen(sizes.size(), false);
  for (const AxisIndex a : axes) {
    // A repeated axis is counted once, since its second pass adds nothing: axes {1, 1} of length 4
    // give a count of 4, not 16.
    if (seen[a.to_usize()]) continue;
    seen[a.to_usize()] = true;
    count *= sizes[a.to_usize()];
  }
  // Runs after the count, because it overwrites the reduced sizes with 1.
  const std::vector<std::int32_t> sums = sum_axes_i32(view, sizes, axes);
  const auto [zp_in, s_in] = input.element_type.zero_point_and_scale();
  const auto [zp_out, s_out] = output.element_type.zero_point_and_scale();
  const double ratio = s_in / s_out;
  // The zero point is widened to 64 bits before the negation, so even the smallest 32-bit value
  // negates without overflow.
  const double offset = (ratio * static_cast<double>(-static_cast<std::int64_t>(zp_in))) * static_cast<double>(count);
  return Buffer::from_vec(requantize_sum<T>(sums, ratio, offset, zp_out));
}

template Buffer calculate_reduce_sum<std::uint8_t>(const Tensor&, const Tensor&, std::span<const AxisIndex>);
template Buffer calculate_reduce_sum<std::int8_t>(const Tensor&, const Tensor&, std::span<const AxisIndex>);

}  // namespace halcyte

namespace halcyte::arms {

// Input and output have to share one of three kinds. The Float32 road checks the axes here, while
// the 8-bit roads check them in calculate_reduce_sum.
Buffer Arm<OO::ReduceSum>::calculate(const OO::ReduceSum& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  if (in == ElementKind::Float32 && out == ElementKind::Float32) {
    const nd::ArrayView<float> view = input.aligned_array_view<float>();
    check_reduce_axes(op.axes, view.ndim(), "ReduceSum");
    std::vector<std::uint64_t> sizes(view.shape().begin(), view.shape().end());
    return Buffer::from_vec(sum_axes_f32(view, sizes, op.axes));
  }
  if (in == ElementKind::Uint8 && out == ElementKind::Uint8)
    return calculate_reduce_sum<std::uint8_t>(input, output, op.axes);
  if (in == ElementKind::Int8 && out == ElementKind::Int8)
    return calculate_reduce_sum<std::int8_t>(input, output, op.axes);
  not_implemented(fmt::format("({}, {})", debug(input.element_type), debug(output.element_type)));
}

}  // namespace halcyte::arms

namespace halcyte {

// Yields a value only for the kind pairs the ReduceSum arm computes; its last field is true for
// the 8-bit kinds.
std::optional<SummedTensors> summed_tensors(const TensorLookup& tensors, TensorIndex input, TensorIndex output) {
  const Tensor* in = find_tensor(tensors, input);
  const Tensor* out = find_tensor(tensors, output);
  if (in == nullptr || out == nullptr) return std::nullopt;
  const ElementKind kind = in->element_type.kind();
  if (kind != out->element_type.kind() ||
      (kind != ElementKind::Float32 && kind != ElementKind::Uint8 && kind != ElementKind::Int8))
    return std::nullopt;
  return SummedTensors{*in, *out, kind != ElementKind::Float32};
}

}  // namespace halcyte

namespace halcyte::arms {

// Pass by pass over the aligned elements, each into a new array: an axis
// listed again sums the whole array again. A layout out of row-major order,
// or no axis, is copied first (8-bit values widened to 32 bits); the 8-bit
// sums keep a row of lanes beside their first pass and are requantized.
OperatorPlan Arm<OO::ReduceSum>::plan(const OO::ReduceSum& op, const TensorLookup& tensors) {
  const std::optional<SummedTensors> t = summed_tensors(tensors, op.input, op.output);
  if (!t) return {};
  const std::optional<ArrayLayout> layout = aligned_layout_of(t->input);
  if (!layout) return {};
  // Mirrors the test in the view overloads of the sums, so a change there has to be repeated here.
  const bool copied = op.axes.empty() || !row_major(*layout);
  const ReducePasses p = reduce_passes(layout->sizes, op.axes, copied);
  const std::uint64_t result_bytes = t->quantized ? 1 : sizeof(float);
  // For a row-major u8 input of 4x6 over axis 1, the work is 24 reads + 4 writes + 4 requantized =
  // 32 elements and the scratch 2 * 4 * 4 = 32 bytes. In Float32 it is 28 elements and 16 bytes,
  // plus whatever the declared output does not cover.
  return {add_amounts({copied ? volume_of(layout->sizes) : 0, p.reads, p.writes, t->quantized ? p.results : 0}),
          add_amounts({multiply_amounts({t->quantized ? 2U : 1U, p.held, 4}),
                       result_excess(&t->output, p.results, result_bytes)})};
}

}  // namespace halcyte::arms
