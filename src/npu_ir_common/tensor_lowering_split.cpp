#include "npu_ir_common/tensor_lowering_split.hpp"

#include <algorithm>
#include <utility>

#include "base/checked.hpp"
#include "nd/kernels.hpp"
#include "nd/padded_copy.hpp"

namespace halcyte::lowering {
namespace {

struct Range {
  std::uint64_t lo = 0;
  std::uint64_t len = 0;
};

// A box of one plain axis: one range per piece; `valid` when every cell in
// it holds a plain element, else every cell is padding. `tail` padding
// cells follow each run of the last piece.
struct Segment {
  std::vector<Range> ranges;
  bool valid = false;
  std::uint64_t tail = 0;
};

std::uint64_t digits_from(const std::vector<Piece>& pieces, std::size_t j) {
  std::uint64_t p = 1;
  for (std::size_t i = j; i < pieces.size(); ++i) p = mul_or_panic(p, pieces[i].size);
  return p;
}

// Whether the axis's last piece is the lowered rows (stride 1) and padded,
// with no empty piece: its padding can then go out with the rows.
bool pads_rows(const SplitAxis& axis) {
  if (axis.size == 0 || axis.pieces.empty()) return false;
  for (const Piece& p : axis.pieces)
    if (p.size == 0) return false;
  const Piece& last = axis.pieces.back();
  return last.stride == 1 && last.stored > last.size;
}

// Disjoint boxes covering the axis's stored cells. Data sit at the digit
// tuples whose index is below the axis size: whole runs of the outer digit,
// then the partial one digit by digit; what is left is padding. With
// `rows`, every box carries the padding after its runs of the last piece to
// the stored size as its tail, instead of that padding forming boxes.
std::vector<Segment> segments_of(const SplitAxis& axis, bool rows) {
  const std::vector<Piece>& pieces = axis.pieces;
  const std::size_t m = pieces.size();
  std::vector<Segment> out;
  auto add = [&out, &pieces, rows](std::vector<Range> ranges, bool valid) {
    if (std::none_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.len == 0; })) {
      const std::uint64_t tail = rows ? pieces.back().stored - (ranges.back().lo + ranges.back().len) : 0;
      out.push_back({std::move(ranges), valid, tail});
    }
  };
  auto whole = [&pieces, m](std::vector<Range> ranges, std::size_t from, bool stored) {
    for (std::size_t i = from; i < m; ++i) ranges.push_back({0, stored ? pieces[i].stored : pieces[i].size});
    return ranges;
  };
  for (std::size_t j = 0; j < (rows ? m - 1 : m); ++j) {
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < j; ++i) ranges.push_back({0, pieces[i].size});
    ranges.push_back({pieces[j].size, pieces[j].stored - pieces[j].size});
    add(whole(std::move(ranges), j + 1, true), false);
  }
  std::vector<Range> prefix;
  std::uint64_t rest = axis.size;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint64_t inner = digits_from(pieces, j + 1);
    if (inner == 0) break;  // no digit tuple exists
    const std::uint64_t size = pieces[j].size;
    const std::uint64_t q = std::min(rest / inner, size);
    rest -= q * inner;
    std::vector<Range> runs = prefix;
    runs.push_back({0, q});
    add(whole(std::move(runs), j + 1, false), true);
    if (q == size) break;
    if (j + 1 == m) {
      // With `rows`, data before it carry this padding as their tail.
      if (!rows || q == 0) {
        std::vector<Range> tail = prefix;
        tail.push_back({q, size - q});
        add(std::move(tail), false);
      }
      break;
    }
    std::vector<Range> after = prefix;
    after.push_back({q + 1, size - q - 1});
    add(whole(std::move(after), j + 1, false), false);
    prefix.push_back({q, 1});
  }
  return out;
}

struct Box {
  nd::Shape shape;
  nd::Strides lowered_strides;
  nd::Strides plain_strides;
  std::int64_t lowered_offset = 0;
  std::int64_t plain_offset = 0;
  bool valid = true;
  // Padding cells after each row along shape[tail_axis].
  std::uint64_t tail = 0;
  std::size_t tail_axis = 0;
};

std::int64_t times(std::uint64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(wrapping_mul(a, static_cast<std::uint64_t>(b)));
}

// Calls f(box) for every product of one segment per axis; with `rows`, the
// padding of the lowered rows comes as the boxes' tails.
template <typename F>
void for_each_box(const std::vector<SplitAxis>& axes, bool rows, F&& f) {
  std::vector<std::vector<Segment>> segments;
  std::vector<std::vector<std::int64_t>> plain_strides;
  for (const SplitAxis& axis : axes) {
    segments.push_back(segments_of(axis, rows && pads_rows(axis)));
    std::vector<std::int64_t>& strides = plain_strides.emplace_back();
    for (std::size_t j = 0; j < axis.pieces.size(); ++j)
      strides.push_back(times(digits_from(axis.pieces, j + 1), axis.stride));
  }
  auto walk = [&](auto& self, std::size_t k, const Box& box) -> void {
    if (k == axes.size()) {
      f(box);
      return;
    }
    for (const Segment& s : segments[k]) {
      Box next = box;
      next.valid = box.valid && s.valid;
      if (s.tail != 0) {
        next.tail = s.tail;
        next.tail_axis = next.shape.size() + s.ranges.size() - 1;
      }
      for (std::size_t j = 0; j < s.ranges.size(); ++j) {
        next.shape.push_back(s.ranges[j].len);
        next.lowered_strides.push_back(axes[k].pieces[j].stride);
        next.plain_strides.push_back(plain_strides[k][j]);
        next.lowered_offset += times(s.ranges[j].lo, axes[k].pieces[j].stride);
        next.plain_offset += times(s.ranges[j].lo, plain_strides[k][j]);
      }
      self(self, k + 1, next);
    }
  };
  walk(walk, 0, Box{});
}

std::int64_t bytes(std::int64_t elements, std::size_t width) { return elements * static_cast<std::int64_t>(width); }

}  // namespace

void lower_split(std::size_t width, const std::byte* plain, std::byte* lowered, const std::vector<SplitAxis>& axes,
                 std::uint64_t fill) {
  // Padding first: the copies then find its lines written. The padding of
  // each data row goes out with the row.
  for_each_box(axes, true, [&](const Box& box) {
    if (box.valid) return;
    nd::Shape shape = box.shape;
    if (box.tail != 0) shape[box.tail_axis] += box.tail;
    nd::detail::fill_elements(width, lowered + bytes(box.lowered_offset, width), box.lowered_strides, shape, &fill);
  });
  for_each_box(axes, true, [&](const Box& box) {
    if (box.valid)
      nd::detail::copy_elements_padded(width, lowered + bytes(box.lowered_offset, width), box.lowered_strides,
                                       plain + bytes(box.plain_offset, width), box.plain_strides, box.shape,
                                       box.tail_axis, box.tail, &fill);
  });
}

void unlower_split(std::size_t width, const std::byte* lowered, std::byte* plain, const std::vector<SplitAxis>& axes) {
  for_each_box(axes, false, [&](const Box& box) {
    if (box.valid)
      nd::detail::copy_elements(width, plain + bytes(box.plain_offset, width), box.plain_strides,
                                lowered + bytes(box.lowered_offset, width), box.lowered_strides, box.shape);
  });
}

}  // namespace halcyte::lowering
