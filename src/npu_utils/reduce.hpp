#pragma once
// Reductions of arrays along any set of axes, and the pieces behind them: the
// offset walkers, which enumerate the multi-indices of a box in row-major
// order and yield sum(index[k] * stride[k]) for each, and the lane
// reductions, which fold a flat input into output slots named by such a walk.
//
// Fold order (what makes float results reproducible bit for bit): every
// output element starts from its initial value and takes its inputs one at a
// time, in increasing row-major order of the input, acc = combine(acc, x).
// Operands are never reordered, split or paired. reduce_array works on
// several output elements at once, but each one's own sequence of combine
// calls is exactly that fold.
//
// Failures are broken invariants and panic (see each routine); an exception
// from `combine` passes through. Everything runs on the caller's thread and
// keeps no state; a walker belongs to one thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "nd/array.hpp"

namespace halcyte {

// ---------------------------------------------------------------------------
// Offset walkers.

// A type-erased sequence of offsets; once next() returns nothing it keeps
// returning nothing.
class OffsetIter {
 public:
  virtual ~OffsetIter() = default;
  virtual std::optional<std::uint64_t> next() = 0;
};
using BoxedOffsets = std::unique_ptr<OffsetIter>;

// The highest rank with a walker of fixed-size state.
inline constexpr std::size_t MAX_FIXED_RANK = 12;

// The walker of rank N, its whole state in fixed arrays. A shape with an
// axis of length 0 has no multi-index and yields nothing.
template <std::size_t N>
class FixedStridedOffsets final : public OffsetIter {
 public:
  FixedStridedOffsets(const std::array<std::uint64_t, N>& shape, const std::array<std::uint64_t, N>& strides)
      : shape_(shape), strides_(strides), done_(std::find(shape.begin(), shape.end(), 0) != shape.end()) {}

  std::optional<std::uint64_t> next() override {
    if (done_) return std::nullopt;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < N; ++k) offset += index_[k] * strides_[k];
    for (std::size_t k = N; k-- > 0;) {
      if (index_[k] + 1 < shape_[k]) {
        ++index_[k];
        return offset;
      }
      index_[k] = 0;
    }
    done_ = true;
    return offset;
  }

 private:
  std::array<std::uint64_t, N> shape_;
  std::array<std::uint64_t, N> strides_;
  std::array<std::uint64_t, N> index_{};
  bool done_;
};

// The walker of any rank, its state in lists. Panics (equality assertion,
// the shape's length on the left) when the two lists differ in length.
class StridedOffsets final : public OffsetIter {
 public:
  StridedOffsets(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides);
  std::optional<std::uint64_t> next() override;

 private:
  std::vector<std::uint64_t> shape_;
  std::vector<std::uint64_t> strides_;
  std::vector<std::uint64_t> index_;
  bool done_;
};

// FixedStridedOffsets<shape.size()> up to rank MAX_FIXED_RANK, StridedOffsets
// above. Both lists are copied. When their lengths differ: up to rank 12 a
// failed conversion ("called `Result::unwrap()` on an `Err` value:
// TryFromSliceError(())"), above it the equality assertion of StridedOffsets.
BoxedOffsets boxed_fixed_rank_iter(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides);

// ---------------------------------------------------------------------------
// Lane reductions: for i = 0, 1, ...: take the next target t (stop when there
// is none), stop when `values` is used up, then out[t] = combine(out[t],
// values[i]). A target at or past out.size() panics with the
// index-out-of-bounds text. `targets` is destroyed before returning.

template <typename T, typename F>
void reduce_lanes(std::span<const T> values, std::span<T> out, BoxedOffsets targets, F&& combine) {
  check(targets != nullptr, "targets != nullptr");
  for (std::size_t i = 0;; ++i) {
    const std::optional<std::uint64_t> t = targets->next();
    if (!t || i == values.size()) break;
    check_index(*t, out.size());
    out[*t] = combine(out[*t], values[i]);
  }
}

// As reduce_lanes, folding only the values whose flag is set (a byte other
// than 0); the walk also stops where the mask ends. A value whose flag is
// clear is skipped without looking at its target.
template <typename T, typename F>
void reduce_lanes_masked(std::span<const T> values, std::span<T> out, BoxedOffsets targets,
                         std::span<const std::uint8_t> mask, F&& combine) {
  check(targets != nullptr, "targets != nullptr");
  for (std::size_t i = 0;; ++i) {
    const std::optional<std::uint64_t> t = targets->next();
    if (!t || i == mask.size() || i == values.size()) break;
    if (mask[i] == 0) continue;
    check_index(*t, out.size());
    out[*t] = combine(out[*t], values[i]);
  }
}

// ---------------------------------------------------------------------------
// Multi-axis reduction.

// Group output strides: 0 for every group index listed in
// `reduced_positions`, the next unused entry of `kept_strides` for every
// other one. Panics ("called `Option::unwrap()` on a `None` value") when the
// kept strides run out.
std::vector<std::uint64_t> group_output_strides(std::size_t group_count,
                                                std::span<const std::uint64_t> reduced_positions,
                                                std::span<const std::uint64_t> kept_strides);

// Flags, one byte per input element in row-major order of the input's shape
// (0 false, anything else true), or none.
using FlagMask = std::optional<std::span<const std::uint8_t>>;

namespace reduce_detail {

// The input's axes merged into maximal runs of reduced or kept axes.
struct Grouping {
  nd::Shape sizes;        // per group, the product of its lengths
  nd::Shape out_strides;  // per group, 0 when reduced, else its row-major stride among the kept groups
  nd::Shape out_shape;
  std::uint64_t in_len = 1;
  std::uint64_t out_len = 1;
};

Grouping group_axes(const nd::Shape& shape, std::span<const std::uint64_t> axes, bool keep_dims);

// Output elements folded side by side where the last group is reduced.
inline constexpr std::uint64_t ROW_BLOCK = 8;
// Elements per 64-byte cache line.
template <typename T>
inline constexpr std::uint64_t PREFETCH_STEP = 64 / sizeof(T);
// Rows up to this size get the next block fetched ahead. Longer rows are
// long streams the hardware follows by itself, and their lines, a row apart,
// fall into few cache sets, where fetching ahead would evict lines still in
// use.
inline constexpr std::uint64_t PREFETCH_ROW_BYTES = 2048;

template <bool MASKED>
inline bool take(const std::uint8_t* mask, std::uint64_t i) {
  if constexpr (MASKED)
    return mask[i] != 0;
  else
    return true;
}

// out[i] folds x[i], for n elements. The fixed inner count lets the compiler
// use vector instructions for simple combines.
template <bool MASKED, typename T, typename F>
void fold_each(const T* __restrict x, const std::uint8_t* __restrict mask, T* __restrict out, std::uint64_t n, F& f) {
  std::uint64_t i = 0;
  for (; i + ROW_BLOCK <= n; i += ROW_BLOCK)
    for (std::uint64_t b = 0; b < ROW_BLOCK; ++b)
      if (take<MASKED>(mask, i + b)) out[i + b] = f(out[i + b], x[i + b]);
  for (; i < n; ++i)
    if (take<MASKED>(mask, i)) out[i] = f(out[i], x[i]);
}

// out[r] folds row r of `rows` rows of `len` elements, first to last. Rows
// are taken ROW_BLOCK at a time, element j of each row before element j + 1
// of any: the rows' folds are independent chains the processor overlaps,
// while each chain keeps its order.
template <bool MASKED, typename T, typename F>
void fold_rows(const T* __restrict x, const std::uint8_t* __restrict mask, T* __restrict out, std::uint64_t rows,
               std::uint64_t len, F& f) {
  std::uint64_t r = 0;
  for (; r + ROW_BLOCK <= rows; r += ROW_BLOCK) {
    T acc[ROW_BLOCK];
    for (std::uint64_t b = 0; b < ROW_BLOCK; ++b) acc[b] = out[r + b];
    const T* p = x + r * len;
    const std::uint8_t* m = MASKED ? mask + r * len : nullptr;
    // The next block lies right after this one; short rows give the
    // hardware's stream detection too little to go on, so fetch it ahead,
    // one line of each row per line read here.
    const bool more = r + 2 * ROW_BLOCK <= rows && len * sizeof(T) <= PREFETCH_ROW_BYTES;
    for (std::uint64_t j = 0; j < len; ++j) {
      if (more && j % PREFETCH_STEP<T> == 0)
        for (std::uint64_t b = 0; b < ROW_BLOCK; ++b) __builtin_prefetch(p + (ROW_BLOCK + b) * len + j);
          // Fully unrolled so that the accumulators stay in registers.
#pragma GCC unroll 8
      for (std::uint64_t b = 0; b < ROW_BLOCK; ++b)
        if (take<MASKED>(m, b * len + j)) acc[b] = f(acc[b], p[b * len + j]);
    }
    for (std::uint64_t b = 0; b < ROW_BLOCK; ++b) out[r + b] = acc[b];
  }
  for (; r < rows; ++r) {
    T acc = out[r];
    const T* p = x + r * len;
    const std::uint8_t* m = MASKED ? mask + r * len : nullptr;
    for (std::uint64_t j = 0; j < len; ++j)
      if (take<MASKED>(m, j)) acc = f(acc, p[j]);
    out[r] = acc;
  }
}

// Calls body(in, out) for every multi-index of groups [0, outer) in
// row-major order: `in` is the input offset of its first inner element
// (`inner` elements per step), `out` its output offset. All sizes are > 0.
template <typename Body>
void walk_outer(const Grouping& g, std::size_t outer, std::uint64_t inner, Body&& body) {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  nd::Shape index(outer, 0);
  for (;;) {
    body(in, out);
    in += inner;
    std::size_t k = outer;
    for (;;) {
      if (k == 0) return;
      --k;
      if (++index.data()[k] < g.sizes.data()[k]) {
        out += g.out_strides.data()[k];
        break;
      }
      index.data()[k] = 0;
      out -= g.out_strides.data()[k] * (g.sizes.data()[k] - 1);
    }
  }
}

// Every input element folded into its output element, in the fold order.
// The input is row-major and has in_len > 0 elements.
template <bool MASKED, typename T, typename F>
void fold_groups(const T* x, const std::uint8_t* mask, T* out, const Grouping& g, F& f) {
  const std::size_t n = g.sizes.size();
  const auto masked_at = [mask](std::uint64_t in) { return MASKED ? mask + in : nullptr; };
  if (n == 0) {
    if (take<MASKED>(mask, 0)) out[0] = f(out[0], x[0]);
  } else if (g.out_strides.data()[n - 1] != 0) {
    // The last group is kept (output stride 1): element-wise folds.
    const std::uint64_t len = g.sizes.data()[n - 1];
    walk_outer(g, n - 1, len,
               [&](std::uint64_t in, std::uint64_t o) { fold_each<MASKED>(x + in, masked_at(in), out + o, len, f); });
  } else if (n == 1) {
    fold_rows<MASKED>(x, mask, out, 1, g.sizes.data()[0], f);
  } else {
    // [..., kept rows, reduced run]: the kept group before the last has
    // output stride 1, so its rows fold into neighbouring output elements.
    const std::uint64_t rows = g.sizes.data()[n - 2];
    const std::uint64_t len = g.sizes.data()[n - 1];
    walk_outer(g, n - 2, rows * len, [&](std::uint64_t in, std::uint64_t o) {
      fold_rows<MASKED>(x + in, masked_at(in), out + o, rows, len, f);
    });
  }
}

}  // namespace reduce_detail

// `input` reduced along `axes`: element o of the result is the fold, by
// `combine` from `identity`, of every input element (with its mask flag set,
// when there is a mask) whose indices on the kept axes are o, in increasing
// row-major order of the input: combine(...combine(combine(identity, x1),
// x2)..., xk). Axes may come in any order and repeat; an axis >= ndim has no
// effect. The result is a new row-major array of the input's shape without
// the listed axes, or with them at length 1 when `keep_dims`; a rank-0 input
// gives combine(identity, x). Any layout of the input is accepted (one that
// is not row-major is copied first). The mask follows the row-major order of
// the input's indices, not its memory; elements past the end of a short mask
// are not folded, extra flags are ignored.
//
// `combine(T acc, T x) -> T` is called from this thread only, once per
// folded element.
template <nd::StorageType T, typename F>
nd::Array<T> reduce_array(const nd::ArrayView<T>& input, std::vector<std::uint64_t> axes,
                          std::type_identity_t<T> identity, F&& combine, FlagMask mask, bool keep_dims) {
  const reduce_detail::Grouping g = reduce_detail::group_axes(input.shape(), axes, keep_dims);
  nd::Array<T> result = nd::Array<T>::from_elem(g.out_shape, identity);
  if (g.in_len == 0 || g.out_len == 0) return result;
  nd::Array<T> row_major;
  const T* x = input.data();
  if (!input.is_standard_layout()) {
    row_major = input.as_standard_layout();
    x = row_major.data();
  }
  T* out = result.data_mut();
  if (!mask) {
    reduce_detail::fold_groups<false>(x, static_cast<const std::uint8_t*>(nullptr), out, g, combine);
    return result;
  }
  std::vector<std::uint8_t> padded;
  const std::uint8_t* flags = mask->data();
  if (mask->size() < g.in_len) {
    padded.assign(g.in_len, 0);
    std::copy(mask->begin(), mask->end(), padded.begin());
    flags = padded.data();
  }
  reduce_detail::fold_groups<true>(x, flags, out, g, combine);
  return result;
}

// The same along one axis.
template <nd::StorageType T, typename F>
nd::Array<T> reduce_array(const nd::ArrayView<T>& input, std::uint64_t axis, std::type_identity_t<T> identity,
                          F&& combine, FlagMask mask, bool keep_dims) {
  return reduce_array(input, std::vector<std::uint64_t>{axis}, identity, std::forward<F>(combine), mask, keep_dims);
}

}  // namespace halcyte
