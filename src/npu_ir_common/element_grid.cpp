#include "npu_ir_common/element_grid.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "nd/kernels.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

template <typename R>
R fill_as(std::uint64_t bits) {
  R value;
  std::memcpy(&value, &bits, sizeof(R));
  return value;
}

TensorShape grid_shape(const AxisSizeMap& map) { return TensorShape(LabeledShape{map, false, false}); }

std::size_t position_of(const AxisSizeMap& map, AxisLabel label) {
  const std::optional<std::size_t> p = map.position(label);
  if (!p) panic(fmt::format("there is no `{}` in {}", label, display(grid_shape(map))));
  return *p;
}

std::uint64_t product(std::span<const std::uint64_t> sizes, std::size_t from, std::size_t to) {
  std::uint64_t p = 1;
  for (std::size_t k = from; k < to; ++k) p = mul_or_panic(p, sizes[k]);
  return p;
}

}  // namespace

namespace {

using Span = std::pair<std::uint64_t, std::uint64_t>;  // lo, len

// The cells lo .. hi - 1 of a digit split into `extents` (outer first), as
// boxes over the pieces: the partial first and last rows of each level
// apart, the whole rows between them as one box.
void decompose(std::span<const std::uint64_t> extents, std::uint64_t lo, std::uint64_t hi, std::vector<Span>& prefix,
               std::vector<std::vector<Span>>& out) {
  const std::size_t k = prefix.size();
  if (k + 1 == extents.size()) {
    prefix.push_back({lo, hi - lo});
    out.push_back(prefix);
    prefix.pop_back();
    return;
  }
  const std::uint64_t inner = product(extents, k + 1, extents.size());
  auto whole = [&](std::uint64_t a, std::uint64_t b) {
    std::vector<Span> box = prefix;
    box.push_back({a, b - a});
    for (std::size_t i = k + 1; i < extents.size(); ++i) box.push_back({0, extents[i]});
    out.push_back(std::move(box));
  };
  auto part = [&](std::uint64_t row, std::uint64_t from, std::uint64_t to) {
    prefix.push_back({row, 1});
    decompose(extents, from, to, prefix, out);
    prefix.pop_back();
  };
  std::uint64_t a = lo / inner;
  const std::uint64_t b = hi / inner;
  if (a == (hi - 1) / inner && (lo % inner != 0 || hi % inner != 0)) {
    part(a, lo - a * inner, hi - a * inner);
    return;
  }
  if (lo % inner != 0) part(a++, lo % inner, inner);
  if (a < b) whole(a, b);
  if (hi % inner != 0) part(b, 0, hi % inner);
}

}  // namespace

ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::uint8_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {
  reset_dense(std::move(data_));
}
ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::int16_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {
  reset_dense(std::move(data_));
}
ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::int32_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {
  reset_dense(std::move(data_));
}
ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::int64_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {
  reset_dense(std::move(data_));
}

std::size_t ElementGrid::width() const noexcept {
  return std::visit([](const auto& a) { return sizeof(*a.data()); }, data_);
}

void ElementGrid::reset_dense(Data data) {
  data_ = std::move(data);
  const nd::Shape sizes = map_.sizes();
  const nd::Strides strides = std::visit([](const auto& a) { return a.strides(); }, data_);
  check(strides.size() == sizes.size(), "grid data has one stride an axis");
  digits_.assign(sizes.size(), {});
  boxes_.clear();
  Box box;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    digits_[k] = {sizes[k]};
    box.spans.push_back({0, sizes[k], strides[k]});
  }
  if (map_.volume() != 0) boxes_.push_back(std::move(box));
}

std::size_t ElementGrid::first_digit(std::size_t axis) const {
  std::size_t at = 0;
  for (std::size_t k = 0; k < axis; ++k) at += digits_[k].size();
  return at;
}

// One strided copy per box into a new row-major block; the cells no box
// covers are filled first, region by region.
void ElementGrid::materialize() {
  const nd::Shape sizes = map_.sizes();
  const nd::Strides standard = nd::standard_strides(sizes);
  const bool dense = std::visit([&](const auto& a) { return a.shape() == sizes && a.is_standard_layout(); }, data_) &&
                     boxes_.size() == 1 && boxes_[0].base == 0 && [&] {
                       for (std::size_t k = 0; k < sizes.size(); ++k)
                         if (digits_[k].size() != 1 || boxes_[0].spans[k].lo != 0 ||
                             boxes_[0].spans[k].len != sizes[k] || boxes_[0].spans[k].stride != standard[k])
                           return false;
                       return true;
                     }();
  if (dense) return;
  Data result = std::visit(
      [&]<typename R>(nd::Array<R>& source) -> Data {
        const std::uint64_t cells = map_.volume();
        if (cells == 0) return nd::Array<R>::zeros(sizes);
        std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(mul_or_panic(cells, sizeof(R)));
        std::byte* out = memory->data_mut();
        const auto* from = reinterpret_cast<const std::byte*>(source.data());
        // The row-major stride of every digit.
        nd::Strides strides;
        for (std::size_t k = 0; k < digits_.size(); ++k) {
          std::int64_t s = standard[k];
          const std::size_t first = strides.size();
          for (std::size_t i = digits_[k].size(); i-- > 0;) {
            strides.insert(first, s);
            s = static_cast<std::int64_t>(wrapping_mul(static_cast<std::uint64_t>(s), digits_[k][i]));
          }
        }
        const auto w = static_cast<std::int64_t>(sizeof(R));
        std::uint64_t covered = 0;
        for (const Box& box : boxes_) {
          nd::Shape shape;
          nd::Strides src;
          std::int64_t to = 0, at = box.base;
          std::uint64_t volume = 1;
          for (std::size_t i = 0; i < box.spans.size(); ++i) {
            const Span s{box.spans[i].lo, box.spans[i].len};
            shape.push_back(s.second);
            src.push_back(box.spans[i].stride);
            to += static_cast<std::int64_t>(s.first) * strides[i];
            at += static_cast<std::int64_t>(s.first) * box.spans[i].stride;
            volume *= s.second;
          }
          covered += volume;
          nd::detail::copy_elements(sizeof(R), out + to * w, strides, from + at * w, src, shape);
        }
        if (covered != cells) {
          std::vector<std::uint64_t> extents;
          for (const std::vector<std::uint64_t>& d : digits_) extents.insert(extents.end(), d.begin(), d.end());
          std::vector<Span> region;
          for (std::uint64_t e : extents) region.push_back({0, e});
          std::vector<std::size_t> all(boxes_.size());
          for (std::size_t b = 0; b < all.size(); ++b) all[b] = b;
          const R value = fill_as<R>(fill_);
          // Cuts the region at the bounds of the first box inside it until
          // the box fills a piece; pieces no box meets are padding.
          auto gaps = [&](auto& self, const std::vector<Span>& r, const std::vector<std::size_t>& candidates) -> void {
            std::vector<std::size_t> inside;
            for (std::size_t b : candidates) {
              bool meets = true;
              for (std::size_t i = 0; i < r.size() && meets; ++i) {
                const GridSpan& s = boxes_[b].spans[i];
                meets = s.lo < r[i].first + r[i].second && r[i].first < s.lo + s.len;
              }
              if (meets) inside.push_back(b);
            }
            if (inside.empty()) {
              nd::Shape shape;
              std::int64_t to = 0;
              for (std::size_t i = 0; i < r.size(); ++i) {
                shape.push_back(r[i].second);
                to += static_cast<std::int64_t>(r[i].first) * strides[i];
              }
              nd::detail::fill_elements(sizeof(R), out + to * w, strides, shape, &value);
              return;
            }
            const Box& box = boxes_[inside.front()];
            for (std::size_t i = 0; i < r.size(); ++i) {
              const std::uint64_t lo = r[i].first, hi = r[i].first + r[i].second;
              const std::uint64_t blo = std::max(lo, box.spans[i].lo);
              const std::uint64_t bhi = std::min(hi, box.spans[i].lo + box.spans[i].len);
              if (blo == lo && bhi == hi) continue;
              for (const Span& piece : {Span{lo, blo - lo}, Span{blo, bhi - blo}, Span{bhi, hi - bhi}}) {
                if (piece.second == 0) continue;
                std::vector<Span> next = r;
                next[i] = piece;
                self(self, next, inside);
              }
              return;
            }
          };
          gaps(gaps, region, all);
        }
        return nd::Array<R>::from_storage(std::move(memory), sizes);
      },
      data_);
  reset_dense(std::move(result));
}

bool ElementGrid::resize_outer(std::size_t axis, std::uint64_t size) {
  std::vector<std::uint64_t>& d = digits_[axis];
  const std::uint64_t inner = product(d, 1, d.size());
  if (size == 0) {
    d = {0};
    boxes_.clear();
  } else {
    if (inner == 0 || size % inner != 0) return false;
    const std::uint64_t outer = size / inner;
    const std::size_t at = first_digit(axis);
    std::vector<Box> kept;
    for (Box& box : boxes_) {
      GridSpan& s = box.spans[at];
      if (s.lo >= outer) continue;
      s.len = std::min(s.lo + s.len, outer) - s.lo;
      kept.push_back(std::move(box));
    }
    boxes_ = std::move(kept);
    d[0] = outer;
  }
  map_.entries_mut()[axis].size = size;
  return true;
}

// The digits regrouped into the new axes, from the inner end: a digit goes
// whole into an axis whose size it divides, or is cut into an outer and an
// inner digit when the axis's remaining size divides it. False (nothing
// changed) when neither holds.
bool ElementGrid::reshape_digits(const AxisSizeMap& map) {
  const nd::Shape sizes = map.sizes();
  std::vector<std::uint64_t> flat;
  for (const std::vector<std::uint64_t>& d : digits_) flat.insert(flat.end(), d.begin(), d.end());
  struct Factor {
    std::uint64_t extent;
    std::size_t axis;
  };
  std::vector<std::vector<Factor>> factors(flat.size());
  std::size_t i = flat.size();
  std::uint64_t rest = 1;
  for (std::size_t j = sizes.size(); j-- > 0;) {
    std::uint64_t need = sizes[j];
    while (need > 1) {
      if (rest == 1) {
        if (i == 0) return false;
        rest = flat[--i];
        continue;
      }
      const std::uint64_t piece = need % rest == 0 ? rest : rest % need == 0 ? need : 0;
      if (piece == 0) return false;
      factors[i].insert(factors[i].begin(), Factor{piece, j});
      need /= piece;
      rest /= piece;
    }
  }
  if (rest != 1) return false;
  for (std::size_t k = 0; k < i; ++k)
    if (flat[k] != 1) return false;

  std::vector<std::vector<std::uint64_t>> digits(sizes.size());
  for (const std::vector<Factor>& f : factors)
    for (const Factor& x : f) digits[x.axis].push_back(x.extent);
  for (std::vector<std::uint64_t>& d : digits)
    if (d.empty()) d.push_back(1);
  // Where each old digit's pieces and each empty axis's unit digit go.
  std::vector<std::size_t> start(sizes.size() + 1, 0);
  for (std::size_t j = 0; j < sizes.size(); ++j) start[j + 1] = start[j] + digits[j].size();
  std::vector<Box> boxes;
  for (const Box& box : boxes_) {
    std::vector<std::vector<std::vector<Span>>> choices(flat.size());
    for (std::size_t d = 0; d < flat.size(); ++d) {
      if (factors[d].size() < 2) continue;
      std::vector<std::uint64_t> extents;
      for (const Factor& x : factors[d]) extents.push_back(x.extent);
      std::vector<Span> prefix;
      decompose(extents, box.spans[d].lo, box.spans[d].lo + box.spans[d].len, prefix, choices[d]);
    }
    std::vector<std::size_t> pick(flat.size(), 0);
    for (;;) {
      Box out{box.base, std::vector<GridSpan>(start.back(), GridSpan{0, 1, 0})};
      std::vector<std::size_t> next(sizes.size(), 0);
      for (std::size_t d = flat.size(); d-- > 0;) {
        const GridSpan& s = box.spans[d];
        std::int64_t stride = s.stride;
        for (std::size_t f = factors[d].size(); f-- > 0;) {
          const std::size_t axis = factors[d][f].axis;
          // Pieces of one digit in one axis are consecutive, outer first.
          const std::size_t slot = start[axis] + digits[axis].size() - 1 - next[axis]++;
          out.spans[slot] = factors[d].size() == 1
                                ? s
                                : GridSpan{choices[d][pick[d]][f].first, choices[d][pick[d]][f].second, stride};
          stride = static_cast<std::int64_t>(wrapping_mul(static_cast<std::uint64_t>(stride), factors[d][f].extent));
        }
      }
      boxes.push_back(std::move(out));
      std::size_t d = flat.size();
      while (d > 0 && (choices[d - 1].empty() || ++pick[d - 1] == choices[d - 1].size())) {
        if (!choices[d - 1].empty()) pick[d - 1] = 0;
        --d;
      }
      if (d == 0) break;
    }
  }
  digits_ = std::move(digits);
  boxes_ = std::move(boxes);
  map_ = map;
  return true;
}

void ElementGrid::reshape(AxisSizeMap map) {
  if (map.volume() != map_.volume()) {
    TensorShape current = grid_shape(map_);
    current.reshape(grid_shape(map));  // throws the reshape error
  }
  if (map.volume() == 0) {
    map_ = std::move(map);
    digits_.clear();
    for (const AxisSizeEntry& e : map_) digits_.push_back({e.size});
    boxes_.clear();
    return;
  }
  if (reshape_digits(map)) return;
  materialize();
  const nd::Shape sizes = map.sizes();
  map_ = std::move(map);
  Data reshaped = std::visit([&](auto& a) -> Data { return a.reshape(sizes); }, data_);
  reset_dense(std::move(reshaped));
}

void ElementGrid::fit(std::span<const std::uint64_t> extents, bool cut) {
  check(extents.size() == map_.len(), "extents.len() == ndim");
  std::vector<std::uint64_t> targets;
  for (std::size_t k = 0; k < map_.len(); ++k) {
    const std::uint64_t size = map_.entries()[k].size;
    check(extents[k] != 0, "alignment != 0");
    const std::uint64_t kept = cut ? std::min(size, extents[k]) : size;
    targets.push_back(align_up(kept, extents[k]));
  }
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (targets[k] == map_.entries()[k].size) continue;
    if (!resize_outer(k, targets[k])) {
      materialize();
      resize_outer(k, targets[k]);
    }
  }
}

void ElementGrid::split(const SplitRule& rule, bool cut) {
  AxisRegrouping plan = regroup_by_rule(map_, rule);
  const ElementGrid before = *this;
  fit(plan.extents, cut);
  try {
    reshape(std::move(plan.map));
  } catch (...) {
    *this = before;
    throw;
  }
}

void ElementGrid::permute_to(const AxisMap& order) {
  const AxisMap current = map_.labels();
  if (current == order) return;
  const std::vector<std::uint64_t> perm = axes_permutation(current, order);
  AxisSizeMap permuted;
  std::vector<std::vector<std::uint64_t>> digits;
  for (std::uint64_t p : perm) {
    permuted.insert(map_.entries()[p].label, map_.entries()[p].size);
    digits.push_back(digits_[p]);
  }
  for (Box& box : boxes_) {
    std::vector<GridSpan> spans;
    for (std::uint64_t p : perm) {
      const std::size_t at = first_digit(p);
      spans.insert(spans.end(), box.spans.begin() + static_cast<std::ptrdiff_t>(at),
                   box.spans.begin() + static_cast<std::ptrdiff_t>(at + digits_[p].size()));
    }
    box.spans = std::move(spans);
  }
  digits_ = std::move(digits);
  map_ = std::move(permuted);
}

void ElementGrid::keep_front(std::span<const AxisSizeEntry> counts) {
  for (const AxisSizeEntry& c : counts)
    if (c.size > map_.entries()[position_of(map_, c.label)].size)
      throw TensorShapeError("sliced size must be smaller or equal to original size");
  for (const AxisSizeEntry& c : counts) {
    const std::size_t p = position_of(map_, c.label);
    if (c.size == map_.entries()[p].size) continue;
    if (!resize_outer(p, c.size)) {
      materialize();
      resize_outer(p, c.size);
    }
  }
}

void ElementGrid::repeat(AxisLabel label, std::uint64_t times) {
  const std::size_t p = position_of(map_, label);
  const std::uint64_t size = mul_or_panic(map_.entries()[p].size, times);
  const std::size_t at = first_digit(p);
  digits_[p].insert(digits_[p].begin(), times);
  // Every copy reads the same elements: the new digit has stride 0.
  for (Box& box : boxes_) box.spans.insert(box.spans.begin() + static_cast<std::ptrdiff_t>(at), GridSpan{0, times, 0});
  map_.entries_mut()[p].size = size;
  if (size == 0) boxes_.clear();
}

void ElementGrid::dilate(AxisLabel label, std::uint64_t factor) {
  if (factor == 1) return;
  check(factor != 0, "factor != 0");
  const std::size_t p = position_of(map_, label);
  const std::uint64_t size = mul_or_panic(map_.entries()[p].size, factor);
  const std::size_t at = first_digit(p) + digits_[p].size();
  digits_[p].push_back(factor);
  for (Box& box : boxes_) box.spans.insert(box.spans.begin() + static_cast<std::ptrdiff_t>(at), GridSpan{0, 1, 0});
  map_.entries_mut()[p].size = size;
}

void ElementGrid::expand_block_diagonal(AxisLabel a_label, AxisLabel b_label, std::uint64_t factor) {
  const std::size_t pa = position_of(map_, a_label);
  const std::size_t pb = position_of(map_, b_label);
  check(pa != pb, "block diagonal of two axes");
  const std::uint64_t sa = mul_or_panic(map_.entries()[pa].size, factor);
  const std::uint64_t sb = mul_or_panic(map_.entries()[pb].size, factor);
  // Block d reads the same elements at digit d of both axes.
  for (std::size_t p : {pa, pb}) {
    const std::size_t at = first_digit(p);
    digits_[p].insert(digits_[p].begin(), factor);
    for (Box& box : boxes_) box.spans.insert(box.spans.begin() + static_cast<std::ptrdiff_t>(at), GridSpan{0, 1, 0});
  }
  const std::size_t ia = first_digit(pa), ib = first_digit(pb);
  std::vector<Box> boxes;
  for (std::uint64_t d = 0; d < factor; ++d)
    for (Box box : boxes_) {
      box.spans[ia].lo = box.spans[ib].lo = d;
      boxes.push_back(std::move(box));
    }
  boxes_ = std::move(boxes);
  map_.entries_mut()[pa].size = sa;
  map_.entries_mut()[pb].size = sb;
}

std::span<std::byte> ElementGrid::bytes_mut() {
  materialize();
  return std::visit(
      [](auto& a) {
        a = a.as_standard_layout();
        return std::span<std::byte>(reinterpret_cast<std::byte*>(a.data_mut()), a.len() * sizeof(*a.data()));
      },
      data_);
}

Buffer ElementGrid::into_buffer() && {
  materialize();
  return std::visit([](auto& a) { return Buffer::from_array(std::move(a)); }, data_);
}

}  // namespace halcyte
