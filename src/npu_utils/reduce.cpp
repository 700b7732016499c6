/*
 * Builds the offset walks and axis groupings that the reduction templates in the header run on.
 * group_axes merges neighbouring axes of one kind into groups and gets their output strides from
 * group_output_strides, where stride 0 keeps a reduced group on the same output element.
 * Separately, boxed_fixed_rank_iter picks a walker by rank, and each next() call yields one offset
 * and advances the stored index.
 */
#include "npu_utils/reduce.hpp"

#include <algorithm>
#include <utility>

#include "base/panic.hpp"

namespace halcyte {

namespace {

template <std::size_t N>
BoxedOffsets make_fixed(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides) {
  // Only the strides need a check, since make_fixed_of_rank has already matched the shape's length
  // to N.
  if (strides.size() != N) [[unlikely]]
    panic_unwrap_err("TryFromSliceError(())");
  std::array<std::uint64_t, N> sh{};
  std::array<std::uint64_t, N> st{};
  for (std::size_t k = 0; k < N; ++k) {
    sh[k] = shape[k];
    st[k] = strides[k];
  }
  return std::make_unique<FixedStridedOffsets<N>>(sh, st);
}

template <std::size_t... N>
BoxedOffsets make_fixed_of_rank(std::index_sequence<N...>, std::span<const std::uint64_t> shape,
                                std::span<const std::uint64_t> strides) {
  // The fold tries N in rising order and || stops at the first match, so one walker is built. A
  // rank outside the sequence would leave this null; the caller's MAX_FIXED_RANK test prevents
  // that.
  BoxedOffsets out;
  ((shape.size() == N ? (out = make_fixed<N>(shape, strides), true) : false) || ...);
  return out;
}

}  // namespace

StridedOffsets::StridedOffsets(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides)
    : shape_(shape.begin(), shape.end()),
      strides_(strides.begin(), strides.end()),
      index_(shape.size(), 0),
      done_(std::find(shape.begin(), shape.end(), 0) != shape.end()) {
  check_eq(shape.size(), strides.size());
}

std::optional<std::uint64_t> StridedOffsets::next() {
  if (done_) return std::nullopt;
  std::uint64_t offset = 0;
  const std::size_t rank = std::min(index_.size(), strides_.size());
  for (std::size_t k = 0; k < rank; ++k) offset += index_[k] * strides_[k];
  // Advances like an odometer, last axis fastest: with shape [2, 3], index [0, 2] becomes [1, 0].
  // The offset was summed beforehand, so it belongs to the old index.
  for (std::size_t k = shape_.size(); k-- > 0;) {
    if (index_[k] + 1 < shape_[k]) {
      ++index_[k];
      return offset;
    }
    index_[k] = 0;
  }
  // Every axis wrapped, so this offset is the last one. Rank 0 arrives here on its first call and
  // yields a single 0.
  done_ = true;
  return offset;
}

BoxedOffsets boxed_fixed_rank_iter(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides) {
  if (shape.size() > MAX_FIXED_RANK) return std::make_unique<StridedOffsets>(shape, strides);
  return make_fixed_of_rank(std::make_index_sequence<MAX_FIXED_RANK + 1>{}, shape, strides);
}

std::vector<std::uint64_t> group_output_strides(std::size_t group_count,
                                                std::span<const std::uint64_t> reduced_positions,
                                                std::span<const std::uint64_t> kept_strides) {
  std::vector<std::uint64_t> out;
  out.reserve(group_count);
  std::size_t next_kept = 0;
  for (std::size_t j = 0; j < group_count; ++j) {
    if (std::find(reduced_positions.begin(), reduced_positions.end(), j) != reduced_positions.end()) {
      out.push_back(0);
      continue;
    }
    if (next_kept == kept_strides.size()) [[unlikely]]
      panic(std::string(UNWRAP_NONE));
    out.push_back(kept_strides[next_kept++]);
  }
  return out;
}

namespace reduce_detail {

// Example: shape [2, 3, 4, 5] reduced along [2, 1] gives the groups
// kept 2, reduced 12, kept 5; kept strides [5, 1]; output strides
// [5, 0, 1]; output shape [2, 5] ([2, 1, 1, 5] with keep_dims).
Grouping group_axes(const nd::Shape& shape, std::span<const std::uint64_t> axes, bool keep_dims) {
  Grouping g;
  std::vector<bool> reduced_group;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const bool reduced = std::find(axes.begin(), axes.end(), k) != axes.end();
    const std::uint64_t len = shape.data()[k];
    // The k == 0 test must come first, because reduced_group is still empty then and back() would
    // be invalid.
    if (k == 0 || reduced != reduced_group.back()) {
      reduced_group.push_back(reduced);
      g.sizes.push_back(len);
    } else {
      g.sizes.data()[g.sizes.size() - 1] *= len;
    }
    if (!reduced)
      g.out_shape.push_back(len);
    else if (keep_dims)
      g.out_shape.push_back(1);
  }
  std::vector<std::uint64_t> reduced_positions;
  std::vector<std::uint64_t> kept_sizes;
  for (std::size_t j = 0; j < reduced_group.size(); ++j) {
    if (reduced_group[j])
      reduced_positions.push_back(j);
    else
      kept_sizes.push_back(g.sizes.data()[j]);
  }
  std::vector<std::uint64_t> kept_strides(kept_sizes.size(), 0);
  std::uint64_t stride = 1;
  for (std::size_t j = kept_sizes.size(); j-- > 0;) {
    kept_strides[j] = stride;
    stride *= kept_sizes[j];
  }
  // After the loop the stride is the product of all kept sizes: 1 when nothing is kept, 0 when a
  // kept axis is empty, in which case reduce_array returns before using the strides.
  g.out_len = stride;
  g.out_strides = nd::Shape(group_output_strides(reduced_group.size(), reduced_positions, kept_strides));
  g.in_len = nd::detail::len_of(shape);
  return g;
}

}  // namespace reduce_detail
}  // namespace halcyte
