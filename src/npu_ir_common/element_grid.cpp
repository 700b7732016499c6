#include "npu_ir_common/element_grid.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_utils/align.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {
namespace {

template <typename R>
R fill_as(std::uint64_t bits) {
  R value;
  std::memcpy(&value, &bits, sizeof(R));
  return value;
}

TensorShape labeled(const AxisSizeMap& map) { return TensorShape(LabeledShape{map, false, false}); }

std::size_t position_of(const AxisSizeMap& map, AxisLabel label) {
  const std::optional<std::size_t> p = map.position(label);
  if (!p) panic(fmt::format("there is no `{}` in {}", label, display(labeled(map))));
  return *p;
}

std::uint64_t product(std::span<const std::uint64_t> sizes, std::size_t from, std::size_t to) {
  std::uint64_t p = 1;
  for (std::size_t k = from; k < to; ++k) p = mul_or_panic(p, sizes[k]);
  return p;
}

}  // namespace

ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::uint8_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {}
ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::int16_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {}
ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::int32_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {}
ElementGrid::ElementGrid(AxisSizeMap map, nd::Array<std::int64_t> data, std::uint64_t fill)
    : map_(std::move(map)), data_(std::move(data)), fill_(fill) {}

std::size_t ElementGrid::width() const noexcept {
  return std::visit([](const auto& a) { return sizeof(*a.data()); }, data_);
}

void ElementGrid::reshape(AxisSizeMap map) {
  if (map.volume() != map_.volume()) {
    TensorShape current = labeled(map_);
    current.reshape(labeled(map));  // throws the reshape error
  }
  const nd::Shape sizes = map.sizes();
  std::visit([&](auto& a) { a = a.reshape(sizes); }, data_);
  map_ = std::move(map);
}

void ElementGrid::fit(std::span<const std::uint64_t> extents, bool cut) {
  check(extents.size() == map_.len(), "extents.len() == ndim");
  AxisSizeMap fitted = map_;
  std::vector<AxisPair> amounts;
  bool empty = false, changed = false;
  for (std::size_t k = 0; k < map_.len(); ++k) {
    const std::uint64_t size = map_.entries()[k].size;
    check(extents[k] != 0, "alignment != 0");
    const std::uint64_t kept = cut ? std::min(size, extents[k]) : size;
    const std::uint64_t target = align_up(kept, extents[k]);
    fitted.entries_mut()[k].size = target;
    amounts.push_back({0, static_cast<std::int64_t>(target) - static_cast<std::int64_t>(size)});
    empty = empty || target == 0;
    changed = changed || target != size;
  }
  if (!changed) return;
  const nd::Shape sizes = fitted.sizes();
  std::visit(
      [&]<typename R>(nd::Array<R>& a) {
        a = empty ? nd::Array<R>::zeros(sizes) : pad_array(a.view(), amounts, fill_as<R>(fill_));
      },
      data_);
  map_ = std::move(fitted);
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
  const std::vector<std::size_t> axes(perm.begin(), perm.end());
  AxisSizeMap permuted;
  for (std::size_t p : axes) permuted.insert(map_.entries()[p].label, map_.entries()[p].size);
  std::visit([&](auto& a) { a = a.view().permuted_axes(axes).as_standard_layout(); }, data_);
  map_ = std::move(permuted);
}

void ElementGrid::keep_front(std::span<const AxisSizeEntry> counts) {
  AxisSizeMap kept = map_;
  for (const AxisSizeEntry& c : counts) {
    const std::size_t p = position_of(map_, c.label);
    if (c.size > map_.entries()[p].size)
      throw TensorShapeError("sliced size must be smaller or equal to original size");
    kept.entries_mut()[p].size = c.size;
  }
  std::visit(
      [&]<typename R>(nd::Array<R>& a) {
        nd::ArrayView<R> v = a.view();
        for (const AxisSizeEntry& c : counts)
          v = v.slice_axis(position_of(map_, c.label), nd::Slice(0, static_cast<std::int64_t>(c.size)));
        a = v.as_standard_layout();
      },
      data_);
  map_ = std::move(kept);
}

void ElementGrid::repeat(AxisLabel label, std::uint64_t times) {
  const std::size_t p = position_of(map_, label);
  const nd::Shape sizes = map_.sizes();
  const std::uint64_t outer = product(sizes, 0, p);
  const std::uint64_t block = product(sizes, p, sizes.size());
  AxisSizeMap repeated = map_;
  repeated.entries_mut()[p].size = mul_or_panic(sizes[p], times);
  const nd::Shape new_sizes = repeated.sizes();
  std::visit(
      [&]<typename R>(nd::Array<R>& a) {
        const nd::Array<R> src = a.as_standard_layout();
        nd::Array<R> out = nd::Array<R>::zeros(new_sizes);
        if (out.len() != 0) {
          R* d = out.data_mut();
          const R* s = src.data();
          for (std::uint64_t o = 0; o < outer; ++o)
            for (std::uint64_t t = 0; t < times; ++t, d += block) std::memcpy(d, s + o * block, block * sizeof(R));
        }
        a = std::move(out);
      },
      data_);
  map_ = std::move(repeated);
}

void ElementGrid::dilate(AxisLabel label, std::uint64_t factor) {
  if (factor == 1) return;
  check(factor != 0, "factor != 0");
  const std::size_t p = position_of(map_, label);
  const nd::Shape sizes = map_.sizes();
  const std::uint64_t cells = product(sizes, 0, p + 1);
  const std::uint64_t inner = product(sizes, p + 1, sizes.size());
  AxisSizeMap dilated = map_;
  dilated.entries_mut()[p].size = mul_or_panic(sizes[p], factor);
  const nd::Shape new_sizes = dilated.sizes();
  std::visit(
      [&]<typename R>(nd::Array<R>& a) {
        const nd::Array<R> src = a.as_standard_layout();
        nd::Array<R> out = nd::Array<R>::from_elem(new_sizes, fill_as<R>(fill_));
        if (out.len() != 0) {
          R* d = out.data_mut();
          for (std::uint64_t i = 0; i < cells; ++i)
            std::memcpy(d + i * factor * inner, src.data() + i * inner, inner * sizeof(R));
        }
        a = std::move(out);
      },
      data_);
  map_ = std::move(dilated);
}

void ElementGrid::expand_block_diagonal(AxisLabel a_label, AxisLabel b_label, std::uint64_t factor) {
  const std::size_t pa = position_of(map_, a_label);
  const std::size_t pb = position_of(map_, b_label);
  const std::uint64_t sa = map_.entries()[pa].size, sb = map_.entries()[pb].size;
  AxisSizeMap expanded = map_;
  expanded.entries_mut()[pa].size = mul_or_panic(sa, factor);
  expanded.entries_mut()[pb].size = mul_or_panic(sb, factor);
  const nd::Shape new_sizes = expanded.sizes();
  std::visit(
      [&]<typename R>(nd::Array<R>& a) {
        nd::Array<R> out = nd::Array<R>::from_elem(new_sizes, fill_as<R>(fill_));
        nd::ArrayViewMut<R> view = out.view_mut();
        for (std::uint64_t d = 0; d < factor; ++d) {
          const auto ia = static_cast<std::int64_t>(d * sa), ib = static_cast<std::int64_t>(d * sb);
          view.slice_axis(pa, nd::Slice(ia, ia + static_cast<std::int64_t>(sa)))
              .slice_axis(pb, nd::Slice(ib, ib + static_cast<std::int64_t>(sb)))
              .assign(a.view());
        }
        a = std::move(out);
      },
      data_);
  map_ = std::move(expanded);
}

std::span<std::byte> ElementGrid::bytes_mut() {
  return std::visit(
      [](auto& a) {
        a = a.as_standard_layout();
        return std::span<std::byte>(reinterpret_cast<std::byte*>(a.data_mut()), a.len() * sizeof(*a.data()));
      },
      data_);
}

Buffer ElementGrid::into_buffer() && {
  return std::visit([](auto& a) { return Buffer::from_array(std::move(a)); }, data_);
}

}  // namespace halcyte
