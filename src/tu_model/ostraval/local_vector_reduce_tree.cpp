/*
 * Folds the four-byte elements of a padded buffer to one value per slice. The public calculate
 * picks the element type and the identity; reduce then overwrites padding with that identity, so
 * later steps need no validity test. Both add modes first sum groups of ve_half_access_width
 * elements, and second_level folds what remains of each slice. Masking has to come first, because
 * stored positions can no longer be told apart once groups are summed.
 */
#include "tu_model/ostraval/local_vector_reduce_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_config/global.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/valid_count.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

// Sums a normalized copy, as the span is read-only. Width is tested first, so 0 panics before it
// reaches the adder.
float sum_group_f32(std::uint64_t width, std::span<const float> group) {
  if (width == 0) panic("assertion failed: size != 0");
  std::vector<float> lanes(group.begin(), group.end());
  for (float& x : lanes) x = normalize_npu_f32(x);
  return grouped_fp32_add(lanes, width)[0];
}

namespace {

// A NaN in either operand wins, because a + b propagates it. Equal operands can still be zeros of
// opposite sign: max then returns +0 and min returns -0, whichever comes first.
float pick(float a, float b, bool max) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return (std::signbit(a) != std::signbit(b) && std::signbit(a) != max) ? a : b;
  return (max ? a > b : a < b) ? a : b;
}

// Folds equal runs of seq, one per slice, so seq must hold a non-zero multiple of the slice count.
// Each result is followed by alignment - 1 identities: 6 elements over 2 slices with alignment 4
// give run 3 and the output v0, id, id, id, v1, id, id, id.
template <typename T>
std::vector<T> second_level(LvContractionMode mode, const std::vector<T>& seq, T identity, std::uint64_t alignment) {
  const std::uint64_t slices = global_config().num_slices;
  if (slices == 0) panic(std::string(REMAINDER_BY_ZERO));
  if (seq.size() % slices != 0) panic(std::string(UNWRAP_NONE));
  const std::uint64_t run = seq.size() / slices;
  if (run == 0) panic("assertion failed: size != 0");
  std::vector<T> out;
  out.reserve(slices * alignment);
  for (std::uint64_t k = 0; k < slices; ++k) {
    T acc = identity;
    for (std::uint64_t i = k * run; i < (k + 1) * run; ++i) {
      const T x = seq[i];
      if constexpr (std::is_same_v<T, float>) {
        const float a = normalize_npu_f32(acc), b = normalize_npu_f32(x);
        acc =
            normalize_npu_f32(mode == LvContractionMode::LvAdd ? a + b : pick(a, b, mode == LvContractionMode::LvMax));
      } else if (mode == LvContractionMode::LvAddSat) {
        // Clamped after each addition, so order matters: INT32_MAX, 1, -1 gives INT32_MAX - 1,
        // while one wide sum would give INT32_MAX.
        acc = saturating_cast<std::int32_t>(std::int64_t{acc} + x);
      } else {
        acc = mode == LvContractionMode::LvMax ? std::max(acc, x) : std::min(acc, x);
      }
    }
    out.push_back(acc);
    for (std::uint64_t j = 1; j < alignment; ++j) out.push_back(identity);
  }
  return out;
}

template <typename T>
Tensor reduce(const LocalVectorReduceTree& tree, const BufferShape& shape, const Buffer& input, T identity) {
  TaggedShape original;
  for (const AxisTagSize& a : tree.original_shape) original.axes_mut().push_back(a);
  const ValidCountWalk walk = valid_count_axes(generate_valid_counts(shape, std::move(original)));
  const std::span<const std::byte> bytes = input.as_bytes();
  if (bytes.size() % 4 != 0) panic("input buffer size is not a multiple of 4 bytes");
  std::vector<T> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  std::vector<T> seq = mask_invalid<T>(walk, values, identity);
  if (tree.contraction_mode == LvContractionMode::LvAdd || tree.contraction_mode == LvContractionMode::LvAddSat) {
    const std::uint64_t w = global_config().ve_half_access_width();
    if (w == 0) panic("assertion failed: size != 0");
    std::vector<T> groups;
    // Groups are cut from the whole sequence without regard to slice borders; second_level then
    // needs their count to split evenly over the slices.
    for (std::size_t at = 0; at < seq.size(); at += w) {
      const std::span<const T> group(seq.data() + at, std::min<std::size_t>(w, seq.size() - at));
      if constexpr (std::is_same_v<T, float>) {
        groups.push_back(sum_group_f32(w, group));
      } else {
        // Summed in 64 bits and clamped once per group, unlike the stepwise clamp of second_level.
        std::int64_t sum = 0;
        for (T x : group) sum += x;
        groups.push_back(saturating_cast<std::int32_t>(sum));
      }
    }
    seq = std::move(groups);
  }
  const std::vector<T> out = second_level<T>(tree.contraction_mode, seq, identity, shape.tail_shape_alignment);
  BufferShape out_shape = shape;
  // One value per slice is left, but tail_shape_alignment is kept, which is why second_level pads
  // with identities.
  out_shape.in_slice_shape = TaggedShape{};
  out_shape.tail_shape = TaggedShape{{AxisTag(), 1}};
  return Tensor::with_buffer(out_shape, tree.element_type, Buffer::from_vec(std::vector<T>(out)));
}

}  // namespace

Tensor calculate(const LocalVectorReduceTree& tree, const Buffer& input) {
  const ElementKind kind = tree.element_type.kind();
  const LvContractionMode mode = tree.contraction_mode;
  const BufferShape& shape = stage_buffer_shape(tree.input_shape, "local vector reduce tree input shape");
  if (kind == ElementKind::Float32 && mode != LvContractionMode::LvAddSat) {
    const float identity = mode == LvContractionMode::LvAdd   ? 0.0F
                           : mode == LvContractionMode::LvMax ? -std::numeric_limits<float>::infinity()
                                                              : std::numeric_limits<float>::infinity();
    return reduce<float>(tree, shape, input, identity);
  }
  if (kind == ElementKind::Int32 && mode != LvContractionMode::LvAdd) {
    const std::int32_t identity = mode == LvContractionMode::LvAddSat ? 0
                                  : mode == LvContractionMode::LvMax  ? std::numeric_limits<std::int32_t>::min()
                                                                      : std::numeric_limits<std::int32_t>::max();
    return reduce<std::int32_t>(tree, shape, input, identity);
  }
  // Reached for Float32 with LvAddSat, Int32 with LvAdd, and other element kinds.
  throw TuModelError(fmt::format("unsupported contraction {} for element type {}",
                                 wire_names(mode)[static_cast<std::size_t>(mode)], display(tree.element_type)));
}

}  // namespace halcyte
