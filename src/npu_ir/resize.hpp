#pragma once
// Where the CPU executor's Resize reads its input: each output index becomes
// a coordinate in the input (by the coordinate transformation mode), each
// coordinate a list of nearest candidate positions, and, for nearest
// interpolation, one picked index per axis.
//
// Errors: OperatorError "not supported coordinate_transformation_mode"
// (TfCropAndResize) and "an axis of size 0 has no nearest position". Lists
// of different lengths panic.

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir/operator.hpp"

namespace halcyte {

double transform_coordinate(CoordinateTransformationMode mode, std::uint64_t x, std::uint64_t input_length,
                            std::uint64_t output_length, float scale);
std::vector<double> transform_resize_coordinates(CoordinateTransformationMode mode,
                                                 std::span<const std::uint64_t> output_indices,
                                                 std::span<const float> scales,
                                                 std::span<const std::uint64_t> input_lengths,
                                                 std::span<const std::uint64_t> output_lengths);

// The `count` positions of -1..size nearest to x (ties to the smaller),
// clamped into the axis, ascending.
std::vector<std::uint64_t> nearest_candidates(std::int64_t size, std::uint64_t count, double x);
std::vector<std::vector<std::uint64_t>> nearest_candidates_per_axis(std::span<const double> coordinates,
                                                                    std::span<const std::int64_t> sizes,
                                                                    std::uint64_t count);

std::uint64_t select_nearest_index(double x, std::span<const std::uint64_t> candidates, NearestMode mode);
std::vector<std::uint64_t> select_nearest_indices(std::span<const double> coordinates,
                                                  std::span<const std::vector<std::uint64_t>> candidates,
                                                  NearestMode mode);

}  // namespace halcyte
