#include "nd/kernels.hpp"

#include <algorithm>
#include <cstring>

#include "base/panic.hpp"
#include "nd/layout.hpp"
#include "nd/padded_copy.hpp"
#include "nd/transpose.hpp"

namespace halcyte::nd::detail {

namespace {

// One axis of a copy or fill: length and the strides (in elements) of the
// destination and the source.
struct Axis {
  std::uint64_t len;
  std::int64_t dst;
  std::int64_t src;
};
using Axes = AxisList<Axis>;

// The copy order: axes of length 1 dropped; every axis walked forwards in the
// destination (a reversed one is flipped in both operands, moving the start
// pointers); axes by decreasing destination stride, so the innermost one is
// the destination's densest; neighbours contiguous in both operands merged.
// Since every element is written exactly once (or, for a destination that
// repeats elements, the order among the repeats is not promised), the order
// of the copy is ours to choose.
Axes copy_order(const Shape& shape, const Strides& dst_strides, const Strides* src_strides, std::size_t width,
                std::byte*& dst, const std::byte*& src) {
  Axes axes;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    Axis a{shape.data()[k], dst_strides.data()[k], src_strides ? src_strides->data()[k] : 0};
    if (a.len <= 1) continue;
    if (a.dst < 0) {
      const auto last = static_cast<std::int64_t>(a.len - 1);
      dst += last * a.dst * static_cast<std::int64_t>(width);
      src += last * a.src * static_cast<std::int64_t>(width);
      a.dst = -a.dst;
      a.src = -a.src;
    }
    std::size_t pos = axes.size();
    while (pos > 0 && axes.data()[pos - 1].dst < a.dst) --pos;
    axes.insert(pos, a);
  }
  Axes merged;
  for (const Axis& a : axes) {
    if (!merged.empty()) {
      Axis& outer = merged.data()[merged.size() - 1];
      const auto len = static_cast<std::int64_t>(a.len);
      if (outer.dst == a.dst * len && outer.src == a.src * len) {
        outer = Axis{outer.len * a.len, a.dst, a.src};
        continue;
      }
    }
    merged.push_back(a);
  }
  return merged;
}

// Calls lane(dst, src) for every combination of indices of the first `outer`
// axes, with the pointers at that position.
template <std::size_t W, typename Lane>
void walk_outer(const Axes& axes, std::size_t outer, std::byte* dst, const std::byte* src, Lane&& lane) {
  if (outer == 0) {
    lane(dst, src);
    return;
  }
  AxisList<std::uint64_t> index(outer, 0);
  for (;;) {
    lane(dst, src);
    std::size_t k = outer;
    for (;;) {
      if (k == 0) return;
      --k;
      const Axis& a = axes.data()[k];
      if (++index.data()[k] < a.len) {
        dst += a.dst * static_cast<std::int64_t>(W);
        src += a.src * static_cast<std::int64_t>(W);
        break;
      }
      index.data()[k] = 0;
      const auto back = static_cast<std::int64_t>(a.len - 1) * static_cast<std::int64_t>(W);
      dst -= a.dst * back;
      src -= a.src * back;
    }
  }
}

// Padded rows from this long on go around the cache in a large copy: the
// partial lines at their ends, written through it, are a small part of them.
// Rows without padding are left to memcpy, which was measured faster on
// them (it moves long rows without reading the destination first).
constexpr std::uint64_t STREAM_ROW_BYTES = 256;

template <std::size_t W>
void copy_lane(std::uint64_t len, std::byte* dst, std::int64_t dst_stride, const std::byte* src,
               std::int64_t src_stride) {
  using C = typename Carrier<W>::type;
  auto* d = reinterpret_cast<C*>(dst);
  const auto* s = reinterpret_cast<const C*>(src);
  const auto n = static_cast<std::int64_t>(len);
  if (src_stride == 1) {
    for (std::int64_t i = 0; i < n; ++i) d[i * dst_stride] = s[i];
  } else if (src_stride == 0) {
    const C v = *s;
    for (std::int64_t i = 0; i < n; ++i) d[i * dst_stride] = v;
  } else {
    for (std::int64_t i = 0; i < n; ++i) d[i * dst_stride] = s[i * src_stride];
  }
}

// `tail.len` fill elements after every run of the innermost axis, whose
// destination stride is then 1.
template <std::size_t W>
void copy_axes(Axes axes, std::byte* dst, const std::byte* src, RowTail tail = {}) {
  if (axes.empty()) {
    std::memcpy(dst, src, W);
    return;
  }
  using C = typename Carrier<W>::type;
  C fill;
  std::memcpy(&fill, &tail.bits, W);
  const Axis inner = axes.data()[axes.size() - 1];
  const auto after_row = [&](std::byte* d) {
    if (tail.len != 0) std::fill_n(reinterpret_cast<C*>(d) + inner.len, tail.len, fill);
  };
  std::uint64_t total = W;
  for (const Axis& x : axes) total *= x.len;
  const bool stream = total >= TRANSPOSE_STREAM_BYTES;
  if (inner.dst == 1 && inner.src == 1) {
    const std::uint64_t bytes = inner.len * W;
    if (stream && tail.len != 0 && bytes >= STREAM_ROW_BYTES) {
      walk_outer<W>(axes, axes.size() - 1, dst, src, [&](std::byte* d, const std::byte* s) {
        copy_around_cache(d, s, bytes);
        after_row(d);
      });
      store_fence();
      return;
    }
    walk_outer<W>(axes, axes.size() - 1, dst, src, [&](std::byte* d, const std::byte* s) {
      std::memcpy(d, s, bytes);
      after_row(d);
    });
    return;
  }
  // Transposition: some outer axis is the source's dense one. It pairs with
  // the innermost axes that nest into one dense run of the destination, and
  // tiles of the two move together (transpose.hpp).
  if (axes.size() >= 2 && inner.dst == 1) {
    std::size_t dense = axes.size();
    for (std::size_t k = 0; k + 1 < axes.size(); ++k)
      if (axes.data()[k].src == 1) dense = k;
    if (dense != axes.size() && axes.data()[dense].len >= TRANSPOSE_MIN_LEN) {
      std::size_t first = axes.size() - 1;
      std::uint64_t run_len = inner.len;
      while (tail.len == 0 && first > dense + 1 &&
             axes.data()[first - 1].dst == axes.data()[first].dst * static_cast<std::int64_t>(axes.data()[first].len)) {
        --first;
        run_len *= axes.data()[first].len;
      }
      if (run_len >= TRANSPOSE_MIN_LEN) {
        const Axis a = axes.data()[dense];
        AxisList<RunAxis> run;
        for (std::size_t k = first; k < axes.size(); ++k)
          run.push_back(RunAxis{axes.data()[k].len, axes.data()[k].src});
        Axes walked;
        for (std::size_t k = 0; k < first; ++k)
          if (k != dense) walked.push_back(axes.data()[k]);
        const std::span<const RunAxis> run_axes(run.data(), run.size());
        // Each copy is made once the next one's source is known, so that
        // its first tile is read while the one before is written.
        C* pending_d = nullptr;
        const C* pending_s = nullptr;
        walk_outer<W>(walked, walked.size(), dst, src, [&](std::byte* d, const std::byte* s) {
          const auto* next = reinterpret_cast<const C*>(s);
          if (pending_s != nullptr)
            transpose_tiles<W>(a.len, a.dst, run_axes, pending_d, pending_s, stream, TransposeIsa::Best, next, tail);
          pending_d = reinterpret_cast<C*>(d);
          pending_s = next;
        });
        transpose_tiles<W>(a.len, a.dst, run_axes, pending_d, pending_s, stream, TransposeIsa::Best, nullptr, tail);
        return;
      }
    }
  }
  walk_outer<W>(axes, axes.size() - 1, dst, src, [&](std::byte* d, const std::byte* s) {
    copy_lane<W>(inner.len, d, inner.dst, s, inner.src);
    after_row(d);
  });
}

template <std::size_t W>
void fill_axes(const Axes& axes, std::byte* dst, const void* value) {
  using C = typename Carrier<W>::type;
  C v;
  std::memcpy(&v, value, W);
  if (axes.empty()) {
    std::memcpy(dst, &v, W);
    return;
  }
  const Axis inner = axes.data()[axes.size() - 1];
  const auto n = static_cast<std::int64_t>(inner.len);
  const std::int64_t stride = inner.dst;
  walk_outer<W>(axes, axes.size() - 1, dst, dst, [&](std::byte* d, const std::byte*) {
    auto* p = reinterpret_cast<C*>(d);
    if (stride == 1) {
      for (std::int64_t i = 0; i < n; ++i) p[i] = v;
    } else {
      for (std::int64_t i = 0; i < n; ++i) p[i * stride] = v;
    }
  });
}

bool regions_overlap(std::size_t width, const std::byte* a, const Strides& a_strides, const std::byte* b,
                     const Strides& b_strides, const Shape& shape) {
  const auto w = static_cast<std::int64_t>(width);
  const auto a_low = reinterpret_cast<std::uintptr_t>(a + min_offset(shape, a_strides) * w);
  const auto a_high = reinterpret_cast<std::uintptr_t>(a + (max_offset(shape, a_strides) + 1) * w);
  const auto b_low = reinterpret_cast<std::uintptr_t>(b + min_offset(shape, b_strides) * w);
  const auto b_high = reinterpret_cast<std::uintptr_t>(b + (max_offset(shape, b_strides) + 1) * w);
  return a_low < b_high && b_low < a_high;
}

}  // namespace

void copy_elements(std::size_t width, std::byte* dst, const Strides& dst_strides, const std::byte* src,
                   const Strides& src_strides, const Shape& shape) {
  if (len_of(shape) == 0) return;
  if (regions_overlap(width, dst, dst_strides, src, src_strides, shape)) {
    if (dst == src && dst_strides == src_strides) return;
    const OwnedParts copy = owned_copy(width, src, shape, src_strides, false);
    copy_elements(width, dst, dst_strides, copy.memory->data(), copy.strides, shape);
    return;
  }
  const Axes axes = copy_order(shape, dst_strides, &src_strides, width, dst, src);
  by_width(width, [&]<std::size_t W>() { copy_axes<W>(axes, dst, src); });
}

void copy_elements_padded(std::size_t width, std::byte* dst, const Strides& dst_strides, const std::byte* src,
                          const Strides& src_strides, const Shape& shape, std::size_t row_axis, std::uint64_t tail,
                          const void* value) {
  if (tail == 0) return copy_elements(width, dst, dst_strides, src, src_strides, shape);
  const std::uint64_t row = shape.data()[row_axis];
  const auto w = static_cast<std::int64_t>(width);
  if (row > 1 && dst_strides.data()[row_axis] == 1 && len_of(shape) != 0) {
    // The padded rows must miss the source.
    Shape padded = shape;
    padded.data()[row_axis] = row + tail;
    const auto dst_low = reinterpret_cast<std::uintptr_t>(dst + min_offset(padded, dst_strides) * w);
    const auto dst_high = reinterpret_cast<std::uintptr_t>(dst + (max_offset(padded, dst_strides) + 1) * w);
    const auto src_low = reinterpret_cast<std::uintptr_t>(src + min_offset(shape, src_strides) * w);
    const auto src_high = reinterpret_cast<std::uintptr_t>(src + (max_offset(shape, src_strides) + 1) * w);
    std::byte* d = dst;
    const std::byte* s = src;
    const Axes axes = copy_order(shape, dst_strides, &src_strides, width, d, s);
    const Axis& inner = axes.data()[axes.size() - 1];
    bool alone = inner.dst == 1 && inner.len == row;
    // Rows further apart than their padded length, so no tail lands on a row.
    for (std::size_t k = 0; k + 1 < axes.size(); ++k)
      alone = alone && static_cast<std::uint64_t>(axes.data()[k].dst) >= row + tail;
    if (alone && (dst_high <= src_low || src_high <= dst_low)) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, value, width);
      by_width(width, [&]<std::size_t W>() { copy_axes<W>(axes, d, s, RowTail{tail, bits}); });
      return;
    }
  }
  copy_elements(width, dst, dst_strides, src, src_strides, shape);
  Shape rest = shape;
  rest.data()[row_axis] = tail;
  fill_elements(width, dst + static_cast<std::int64_t>(row) * dst_strides.data()[row_axis] * w, dst_strides, rest,
                value);
}

void fill_elements(std::size_t width, std::byte* dst, const Strides& strides, const Shape& shape, const void* value) {
  if (len_of(shape) == 0) return;
  const std::byte* unused = dst;
  const Axes axes = copy_order(shape, strides, nullptr, width, dst, unused);
  by_width(width, [&]<std::size_t W>() { fill_axes<W>(axes, dst, value); });
}

OwnedParts owned_copy(std::size_t width, const std::byte* src, const Shape& shape, const Strides& strides,
                      bool keep_contiguous) {
  const std::uint64_t bytes = checked_byte_len(shape, width);
  // Every byte is written below.
  OwnedParts out{Memory::allocate_for_overwrite(bytes), 0, {}};
  if (bytes != 0 && keep_contiguous && is_contiguous(shape, strides)) {
    const std::int64_t low = min_offset(shape, strides);
    std::memcpy(out.memory->data_mut(), src + low * static_cast<std::int64_t>(width), bytes);
    out.offset = static_cast<std::uint64_t>(-low);
    out.strides = strides;
    return out;
  }
  out.strides = standard_strides(shape);
  copy_elements(width, out.memory->data_mut(), out.strides, src, strides, shape);
  return out;
}

}  // namespace halcyte::nd::detail
