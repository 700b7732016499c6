/*
 * Two stateless helpers that each build a fresh vector in one forward pass; empty input gives an
 * empty result.
 */
#include "executor/ops/common/collections.hpp"

#include <algorithm>
#include <cmath>

namespace halcyte {

std::vector<double> pow_elements(std::span<const double> base, std::span<const double> exponent) {
  // Lists of 3 and 2 values give 2 results; the surplus is dropped without an error.
  const std::size_t n = std::min(base.size(), exponent.size());
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::pow(base[i], exponent[i]));
  return out;
}

std::vector<std::uint64_t> axis_tag_positions(const AxisTag& target, std::span<const AxisTagSizeStride> axes) {
  std::vector<std::uint64_t> positions;
  for (std::size_t k = 0; k < axes.size(); ++k)
    if (target.matches(axes[k].tag)) positions.push_back(k);
  return positions;
}

}  // namespace halcyte
