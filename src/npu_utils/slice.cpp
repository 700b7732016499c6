#include "npu_utils/slice.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_utils/shape_stop.hpp"

namespace halcyte {

namespace {

constexpr std::size_t FOUR_AXES = 4;

bool range_empty(const nd::Slice& s) { return s.start >= *s.end; }

// The four-axis row copy, on bytes. `dims` are the source's lengths (its
// layout is row-major), `lens` the result's. Every index computed below stays
// inside the source: start_k + (lens[k] - 1) * step_k < end_k <= dims[k].
void copy_rows(std::size_t width, const std::byte* src, const nd::Shape& dims, std::span<const nd::Slice> spec,
               const nd::Shape& lens, std::byte* dst) {
  const std::uint64_t d1 = dims[1], d2 = dims[2], d3 = dims[3];
  const std::uint64_t l0 = lens[0], l1 = lens[1], l2 = lens[2], l3 = lens[3];
  std::uint64_t step[3];
  std::uint64_t start[4];
  for (std::size_t k = 0; k < 3; ++k) step[k] = static_cast<std::uint64_t>(spec[k].step);
  for (std::size_t k = 0; k < 4; ++k) start[k] = static_cast<std::uint64_t>(spec[k].start);

  // Whole rows taken with step 1 lie back to back in both arrays, so one
  // block copy can cover several of them: the run grows outwards over every
  // axis selected whole with step 1. Example: dims [2, 3, 4, 5], lens
  // [1, 3, 4, 5] with steps 1 give one run of 60 elements.
  std::uint64_t run = l3;
  std::uint64_t n0 = l0, n1 = l1, n2 = l2;
  if (l3 == d3 && step[2] == 1) {
    run *= l2;
    n2 = 1;
    if (l2 == d2 && step[1] == 1) {
      run *= l1;
      n1 = 1;
      if (l1 == d1 && step[0] == 1) {
        run *= l0;
        n0 = 1;
      }
    }
  }
  const std::uint64_t run_bytes = run * width;
  for (std::uint64_t q0 = 0; q0 < n0; ++q0) {
    const std::uint64_t i0 = start[0] + q0 * step[0];
    for (std::uint64_t q1 = 0; q1 < n1; ++q1) {
      const std::uint64_t i1 = start[1] + q1 * step[1];
      for (std::uint64_t q2 = 0; q2 < n2; ++q2) {
        const std::uint64_t i2 = start[2] + q2 * step[2];
        const std::uint64_t from = ((i0 * d1 + i1) * d2 + i2) * d3 + start[3];
        const std::uint64_t to = ((q0 * l1 + q1) * l2 + q2) * l3;
        std::memcpy(dst + to * width, src + from * width, run_bytes);
      }
    }
  }
}

// The four-axis path: lengths from stepped_slice_len, new row-major storage,
// one block copy per selected run.
template <nd::StorageType T>
nd::Array<T> slice_rows(const nd::Array<T>& source, std::span<const nd::Slice> spec) {
  const nd::Shape lens = stepped_slice_len(spec);
  const std::uint64_t bytes = utils_detail::stop_on_shape_error([&] { return nd::checked_byte_len(lens, sizeof(T)); });
  // Every byte is written below, or there are none.
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
  if (!range_empty(spec[0]) && !range_empty(spec[1]) && !range_empty(spec[2])) {
    const nd::Shape& dims = source.shape();
    if (dims.size() != FOUR_AXES) [[unlikely]]
      panic(fmt::format("index out of range: a four-axis slice of an array of shape {}", dims));
    for (std::size_t k = 0; k < FOUR_AXES; ++k) {
      const nd::Slice& s = spec[k];
      const auto len = static_cast<std::int64_t>(dims[k]);
      if (s.start < 0 || s.start > len || *s.end > len) [[unlikely]]
        panic(fmt::format("index out of range: slice {}..{} of axis {} with length {}", s.start, *s.end, k, len));
    }
    if (bytes != 0)
      copy_rows(sizeof(T), reinterpret_cast<const std::byte*>(source.data()), dims, spec, lens, memory->data_mut());
  }
  return nd::Array<T>::from_storage(std::move(memory), lens);
}

}  // namespace

nd::Shape stepped_slice_len(std::span<const nd::Slice> spec) {
  nd::Shape lens;
  for (const nd::Slice& s : spec) {
    if (!s.end) [[unlikely]]
      panic(std::string(UNWRAP_NONE));
    const std::int64_t steps = div_or_panic(wrapping_sub(wrapping_sub(*s.end, s.start), std::int64_t{1}), s.step);
    // The formula counts positions only for start < end; an empty range would
    // otherwise get 1 or a wrapped huge length, and the row copy would leave
    // the elements of such a result unwritten.
    if (*s.end <= s.start) {
      lens.push_back(0);
      continue;
    }
    lens.push_back(static_cast<std::uint64_t>(wrapping_add(steps, std::int64_t{1})));
  }
  return lens;
}

bool check_4d_positive_steps(std::span<const nd::Slice> spec) {
  if (spec.size() != FOUR_AXES) return false;
  for (std::size_t k = 0; k < 3; ++k)
    if (!spec[k].end || spec[k].step <= 0) return false;
  return spec[3].end && spec[3].step == 1;
}

template <nd::StorageType T>
nd::Array<T> slice_with_step(const nd::Array<T>& source, std::span<const nd::Slice> spec) {
  if (check_4d_positive_steps(spec) && source.is_standard_layout()) return slice_rows(source, spec);
  nd::ArrayView<T> view = source.view();
  for (std::size_t k = 0; k < source.ndim(); ++k) {
    check_index(k, spec.size());
    view = view.slice_axis(k, spec[k]);
  }
  return view.to_owned();
}

#define HALCYTE_INSTANTIATE(T) HALCYTE_SLICE_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_INSTANTIATE)
#undef HALCYTE_INSTANTIATE

namespace slice_detail {

nd::AxisList<std::uint64_t> unsigned_strides(const nd::Strides& strides) {
  nd::AxisList<std::uint64_t> out(strides.size(), 0);
  for (std::size_t k = 0; k < strides.size(); ++k) {
    const std::int64_t s = strides.data()[k];
    if (s < 0) [[unlikely]]
      panic_unwrap_err(TRY_FROM_INT_ERROR);
    out.data()[k] = static_cast<std::uint64_t>(s);
  }
  return out;
}

nd::Shape axis_lengths_at(const nd::Shape& shape, std::span<const std::uint64_t> axes) {
  nd::Shape out(axes.size(), 0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    check_index(axes[i], shape.size());
    out.data()[i] = shape.data()[axes[i]];
  }
  return out;
}

nd::Strides axis_strides_at(const nd::Shape& shape, const nd::Strides& strides, std::span<const std::uint64_t> axes) {
  nd::Strides out(axes.size(), 0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    check_index(axes[i], shape.size());
    out.data()[i] = strides.data()[axes[i]];
  }
  return out;
}

}  // namespace slice_detail

std::pair<std::uint64_t, std::uint64_t> resolve_slice_bounds(std::optional<std::int64_t> start,
                                                             std::optional<std::int64_t> end, std::uint64_t len) {
  check(len <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "len <= i64::MAX");
  const auto n = static_cast<std::int64_t>(len);
  const auto resolve = [n](std::int64_t v) -> std::int64_t {
    if (v < -n) return 0;
    if (v < 0) return v + n;
    return v > n ? n : v;
  };
  const std::int64_t s = resolve(start.value_or(0));
  const std::int64_t e = resolve(end.value_or(n));
  if (s < e) return {static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e)};
  return {0, 0};
}

}  // namespace halcyte
