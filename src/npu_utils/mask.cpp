#include "npu_utils/mask.hpp"

#include <algorithm>
#include <limits>
#include <utility>  // base/checked.hpp uses std::in_range without including it

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"

namespace halcyte {
namespace {

// Exact arithmetic for the checks and the plan: no 64-bit amount can wrap here.
using Wide = __int128;

constexpr Wide I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr Wide I64_MAX = std::numeric_limits<std::int64_t>::max();

bool fits_i64(Wide v) { return v >= I64_MIN && v <= I64_MAX; }

void check_masking(const nd::Shape& shape, std::span<const AxisPair> masking) {
  if (masking.size() != shape.size())
    throw MaskError(fmt::format("the length of masking should be equal to the number of dimensions {}, but was {}",
                                shape.size(), masking.size()));
  for (std::size_t k = 0; k < masking.size(); ++k) {
    // Exact: two huge margins must not wrap into a small sum that passes.
    if (Wide{masking[k].before} + Wide{masking[k].after} > Wide{shape[k]})
      throw MaskError(fmt::format("the masking [{}] should not exceed shape {}", fmt::join(masking, ", "), shape));
  }
}

// How mask_array builds its result: by placing one window of the source into
// fill (`axes`), or cell by cell through the cell rule, where the rule may
// find no source element (both margins of an axis negative) or where its
// 64-bit arithmetic could wrap; the rule itself then decides each cell.
struct MaskPlan {
  bool per_cell = false;
  std::vector<detail::PlacedAxis> axes;
};

MaskPlan plan_masking(const nd::Shape& shape, std::span<const AxisPair> masking) {
  const std::size_t rank = shape.size();
  MaskPlan plan;
  plan.axes.resize(rank);
  for (std::size_t k = 0; k < rank; ++k) plan.axes[k].out_len = shape[k];
  // No cells: the rule is never evaluated.
  if (std::any_of(shape.begin(), shape.end(), [](std::uint64_t len) { return len == 0; })) return plan;

  for (std::size_t k = 0; k < rank; ++k) {
    const Wide len = shape[k];
    const Wide before = masking[k].before;
    const Wide after = masking[k].after;
    if (!fits_i64(len) || !fits_i64(-before) || !fits_i64(len - 1 - before) || !fits_i64(len - after)) {
      plan.per_cell = true;
      return plan;
    }
  }
  // Along axis k the inside cells are lo <= p < hi: s = p - before >= 0 and
  // s < len - after, within the axis.
  bool empty = false;
  bool past_end = false;
  for (std::size_t k = 0; k < rank; ++k) {
    const Wide len = shape[k];
    const Wide before = masking[k].before;
    const Wide lo = std::max<Wide>(before, 0);
    const Wide hi = std::min<Wide>(len, len - Wide{masking[k].after} + before);
    detail::PlacedAxis& a = plan.axes[k];
    if (lo >= hi) {
      empty = true;
      continue;
    }
    past_end = past_end || hi - before > len;
    a.out_start = static_cast<std::uint64_t>(lo);
    a.src_start = static_cast<std::uint64_t>(lo - before);
    a.len = static_cast<std::uint64_t>(hi - lo);
  }
  // An axis without inside cells leaves every cell to the fill value, even
  // when another axis reaches past the source: the rule reads nothing then.
  if (empty) {
    for (detail::PlacedAxis& a : plan.axes) a = detail::PlacedAxis{.out_len = a.out_len};
    return plan;
  }
  plan.per_cell = past_end;
  return plan;
}

}  // namespace

std::vector<std::int64_t> mask_source_index(std::span<const std::uint64_t> index, std::span<const AxisPair> masking) {
  std::vector<std::int64_t> out;
  out.reserve(masking.size());
  for (std::size_t k = 0; k < masking.size(); ++k) {
    check_index(k, index.size());
    out.push_back(wrapping_sub(static_cast<std::int64_t>(index[k]), masking[k].before));
  }
  return out;
}

std::vector<std::int64_t> mask_index_limits(const nd::Shape& shape, std::span<const AxisPair> masking) {
  std::vector<std::int64_t> out;
  out.reserve(masking.size());
  for (std::size_t k = 0; k < masking.size(); ++k)
    out.push_back(wrapping_sub(static_cast<std::int64_t>(shape[k]), masking[k].after));
  return out;
}

template <nd::StorageType T>
T mask_cell_value(const nd::ArrayView<T>& source, std::span<const AxisPair> masking, const T& fill,
                  std::span<const std::uint64_t> index) {
  const std::vector<std::int64_t> s = mask_source_index(index, masking);
  const std::vector<std::int64_t> limits = mask_index_limits(source.shape(), masking);
  for (std::size_t k = 0; k < s.size(); ++k)
    if (s[k] < 0 || s[k] >= limits[k]) return fill;
  nd::Shape at(s.size(), 0);
  for (std::size_t k = 0; k < s.size(); ++k) at.data()[k] = static_cast<std::uint64_t>(s[k]);
  // Checked: with both margins of an axis negative an inside cell can lie
  // past the source's end, and must stop rather than read there.
  return source.at(at.span());
}

template <nd::StorageType T>
nd::Array<T> mask_array(const nd::ArrayView<T>& source, std::span<const AxisPair> masking,
                        std::type_identity_t<T> fill) {
  check_masking(source.shape(), masking);
  const MaskPlan plan = plan_masking(source.shape(), masking);
  if (plan.per_cell)
    return nd::Array<T>::from_shape_fn(source.shape(), [&](std::span<const std::uint64_t> index) {
      return mask_cell_value<T>(source, masking, fill, index);
    });
  std::shared_ptr<nd::Memory> memory = detail::place_with_fill(
      sizeof(T), reinterpret_cast<const std::byte*>(source.data()), source.shape(), source.strides(), plan.axes, &fill);
  return nd::Array<T>::from_storage(std::move(memory), source.shape());
}

#define HALCYTE_MASK_DEFINE(T) HALCYTE_MASK_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_MASK_DEFINE)
#undef HALCYTE_MASK_DEFINE

}  // namespace halcyte
