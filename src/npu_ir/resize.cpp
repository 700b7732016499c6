/*
 * Maps output positions of a resize back to input positions, axis by axis. Coordinates are
 * computed first, then a sorted list of candidate positions for each, and nearest interpolation
 * finally picks one candidate per axis. The per-axis functions take parallel lists, where entry i
 * of each belongs to axis i, and check the lengths before indexing. Picking reads candidates 0 and
 * 1, so it relies on lists built with a count of at least 2.
 */
#include "npu_ir/resize.hpp"

#include <algorithm>
#include <cmath>

#include "base/panic.hpp"

namespace halcyte {

double transform_coordinate(CoordinateTransformationMode mode, std::uint64_t x, std::uint64_t input_length,
                            std::uint64_t output_length, float scale) {
  const double xf = static_cast<double>(x);
  const double s = static_cast<double>(scale);
  switch (mode) {
    // With scale 2, output 0 maps to 0.5 / 2 - 0.5 = -0.25 and output 3 to 1.25. Coordinates can
    // thus fall just outside the axis, which the candidate search allows for.
    case CoordinateTransformationMode::HalfPixel: return (xf + 0.5) / s - 0.5;
    // Same formula, except that an output of a single element reads coordinate 0.
    case CoordinateTransformationMode::PytorchHalfPixel: return output_length < 2 ? 0.0 : (xf + 0.5) / s - 0.5;
    // Maps the first and last positions onto each other: from length 4 to length 8, output 7 gives
    // 7 * 3 / 7 = 3. The scale is not used.
    case CoordinateTransformationMode::AlignCorners:
      // An output length of 1 divides by zero: NaN or infinity, as the operator defines.
      return xf * static_cast<double>(input_length - 1) / static_cast<double>(output_length - 1);
    case CoordinateTransformationMode::Asymmetric: return xf / s;
    default: throw OperatorError("not supported coordinate_transformation_mode");
  }
}

std::vector<double> transform_resize_coordinates(CoordinateTransformationMode mode,
                                                 std::span<const std::uint64_t> output_indices,
                                                 std::span<const float> scales,
                                                 std::span<const std::uint64_t> input_lengths,
                                                 std::span<const std::uint64_t> output_lengths) {
  check_eq(output_indices.size(), scales.size());
  check_eq(scales.size(), input_lengths.size());
  check_eq(scales.size(), output_lengths.size());
  std::vector<double> out;
  out.reserve(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i)
    out.push_back(transform_coordinate(mode, output_indices[i], input_lengths[i], output_lengths[i], scales[i]));
  return out;
}

std::vector<std::uint64_t> nearest_candidates(std::int64_t size, std::uint64_t count, double x) {
  // A size of 0 would clamp to -1, a position past every buffer.
  if (size <= 0) throw OperatorError("an axis of size 0 has no nearest position");
  std::vector<std::int64_t> all;
  // The two extra entries are -1 and size, one position beyond each end.
  all.reserve(static_cast<std::size_t>(size) + 2);
  for (std::int64_t c = -1; c <= size; ++c) all.push_back(c);
  const auto distance = [x](std::int64_t c) { return std::abs(static_cast<double>(c) - x); };
  // Distances that are not numbers compare equal to everything: the integer decides.
  std::stable_sort(all.begin(), all.end(), [&](std::int64_t a, std::int64_t b) { return distance(a) < distance(b); });
  // A count above size + 2 yields just size + 2 entries.
  all.resize(std::min<std::uint64_t>(count, all.size()));
  std::vector<std::uint64_t> out;
  out.reserve(all.size());
  // Clamping comes after the choice, so duplicates stay. For size 4 and count 2, x = 1.25 gives
  // [1, 2], while x = -0.25 picks 0 and -1 and gives [0, 0].
  for (std::int64_t c : all) out.push_back(static_cast<std::uint64_t>(std::clamp<std::int64_t>(c, 0, size - 1)));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<std::uint64_t>> nearest_candidates_per_axis(std::span<const double> coordinates,
                                                                    std::span<const std::int64_t> sizes,
                                                                    std::uint64_t count) {
  check_eq(coordinates.size(), sizes.size());
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(nearest_candidates(sizes[i], count, coordinates[i]));
  return out;
}

std::uint64_t select_nearest_index(double x, std::span<const std::uint64_t> candidates, NearestMode mode) {
  const auto at = [&](std::size_t i) {
    check_index(i, candidates.size());
    return candidates[i];
  };
  // A whole coordinate can sit in the upper slot: x = 1 ties 0 with 2, the smaller wins, and the
  // candidates are [0, 1]. Without this test Floor would return 0 instead of 1. For whole x, the
  // second candidate is read whatever the mode.
  if (x - std::trunc(x) == 0.0 && static_cast<double>(at(1)) == x) return at(1);
  const double frac = x - std::floor(x);
  switch (mode) {
    // The two rounding modes differ on an exact half: x = 1.5 with candidates [1, 2] gives 1 here
    // and 2 under RoundPreferCeil.
    case NearestMode::RoundPreferFloor: return std::signbit(x) ? at(0) : (frac > 0.5 ? at(1) : at(0));
    case NearestMode::RoundPreferCeil: return frac >= 0.5 ? at(1) : at(0);
    case NearestMode::Floor: return at(0);
    case NearestMode::Ceil: return at(1);
  }
  // Reached when mode holds none of the four values handled above, since each case returns.
  panic("unknown nearest mode");
}

std::vector<std::uint64_t> select_nearest_indices(std::span<const double> coordinates,
                                                  std::span<const std::vector<std::uint64_t>> candidates,
                                                  NearestMode mode) {
  check_eq(coordinates.size(), candidates.size());
  std::vector<std::uint64_t> out;
  out.reserve(coordinates.size());
  for (std::size_t i = 0; i < coordinates.size(); ++i)
    out.push_back(select_nearest_index(coordinates[i], candidates[i], mode));
  return out;
}

}  // namespace halcyte
