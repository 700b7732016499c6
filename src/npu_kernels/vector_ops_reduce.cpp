/*
 * Folds a tensor along chosen axes on raw 32-bit lanes, reinterpreting the bits as float or
 * integer only inside a step. Without a valid shape the operand's copy goes straight to the fold.
 * With one, the shape is first turned into its projection, a float add may collapse the last axis
 * into row sums, and a mask is built from the projection that results, so that flags and lanes
 * still correspond. The folded bits are finally stored under the operand's element type.
 */
#include "npu_kernels/vector_ops_reduce.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_config/global.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/storage_order_fold.hpp"
#include "npu_kernels/type_checker.hpp"
#include "npu_utils/reduce.hpp"

namespace halcyte {

namespace {

// Explicit positions are passed on as given, with their order and duplicates. Tags become
// ascending positions within the shape, and a tag that none of its axes carries adds no position.
std::vector<std::uint64_t> resolve_axes(const TensorShape& shape, const ReduceAxes& axes) {
  if (const auto* positions = axes.get_if<ReduceAxes::Position>()) return positions->inner;
  const auto& tags = axes.get_if<ReduceAxes::Tag>()->inner;
  std::vector<std::uint64_t> out;
  const std::vector<const AxisTag*> present = shape.axis_tags();
  for (std::size_t i = 0; i < present.size(); ++i)
    if (std::ranges::find(tags, *present[i]) != tags.end()) out.push_back(i);
  return out;
}

}  // namespace

Lane reduce_lane_step(VectorLocalReduceOp op, bool is_float, Lane acc, Lane x) {
  if (is_float)
    return alu_or_stop(
        [&] { return std::bit_cast<Lane>(vector_reduce_f32(op, std::bit_cast<float>(acc), std::bit_cast<float>(x))); });
  const auto a = std::bit_cast<std::int32_t>(acc);
  const auto b = std::bit_cast<std::int32_t>(x);
  switch (op) {
    case VectorLocalReduceOp::LocalReduceAddFxpSat: {
      // The sum is taken in 64 bits, where two 32-bit values cannot overflow, and then clamped:
      // 2147483647 + 1 gives 2147483647. Clamping at each step makes the result depend on the
      // order: max, 1, -1 ends at max - 1, but max, -1, 1 ends at max.
      const std::int64_t sum = std::int64_t{a} + b;
      return std::bit_cast<Lane>(static_cast<std::int32_t>(std::clamp<std::int64_t>(
          sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
    }
    case VectorLocalReduceOp::LocalReduceMaxI: return std::bit_cast<Lane>(std::max(a, b));
    case VectorLocalReduceOp::LocalReduceMinI: return std::bit_cast<Lane>(std::min(a, b));
    default: panic("not supported for i32");
  }
}

// Walks the projection like an odometer, last axis fastest, and keeps one running coordinate per
// valid axis. Several projection axes may feed the same coordinate: sizes 2 and 4 with strides 4
// and 1 under one label run through 0 to 7, and a valid size of 6 gives the flags 1 1 1 1 1 1 0 0.
std::vector<std::uint8_t> valid_mask(const TaggedShape& valid_shape, const BufferShape& projection) {
  struct StepRecord {
    std::uint64_t extent;
    std::size_t target;
    std::uint64_t step;
    std::uint64_t counter = 0;
  };
  std::vector<StepRecord> records;
  const TaggedAxes& bounds = valid_shape.axes();
  for (const AxisTagSize* axis : projection.axes()) {
    auto it = std::ranges::find_if(bounds, [&](const AxisTagSize& v) { return v.tag.same_label(axis->tag); });
    if (it == bounds.end())
      panic(fmt::format("projection axis {} matches no axis of the valid shape {}", display(axis->tag),
                        display(valid_shape)));
    // An axis whose tag has no stride gets step 0: it multiplies the number of flags but never
    // moves its coordinate.
    records.push_back({axis->size, static_cast<std::size_t>(it - bounds.begin()), axis->tag.stride().value_or(0)});
  }
  std::uint64_t count = 1;
  for (const StepRecord& r : records) count *= r.extent;
  std::vector<std::uint8_t> mask;
  // The loop below pushes a flag before it looks at any extent, so an empty projection must leave
  // here. A projection with no axes has count 1 and yields a single flag.
  if (count == 0) return mask;
  mask.reserve(count);
  std::vector<std::uint64_t> coordinate(bounds.size(), 0);
  for (;;) {
    bool valid = true;
    // A valid axis that no projection axis feeds stays at coordinate 0, so it rules lanes out only
    // when its size is 0.
    for (std::size_t i = 0; i < bounds.size(); ++i) valid = valid && coordinate[i] < bounds[i].size;
    mask.push_back(valid ? 1 : 0);
    std::size_t k = records.size();
    for (; k-- > 0;) {
      StepRecord& r = records[k];
      if (r.counter + 1 < r.extent) {
        coordinate[r.target] += r.step;
        ++r.counter;
        break;
      }
      // Takes back all this axis has added, leaving what other axes put into the same coordinate,
      // and carries to the next axis outwards.
      coordinate[r.target] -= r.counter * r.step;
      r.counter = 0;
    }
    // When every axis has carried, the final `k-- > 0` test fails and still decrements, leaving k
    // at the largest size_t. After a break, k is a real index.
    if (k == static_cast<std::size_t>(-1)) return mask;
  }
}

std::pair<nd::Array<std::int32_t>, BufferShape> group_tail_for_add(nd::Array<std::int32_t> array,
                                                                   std::span<const std::uint64_t> positions,
                                                                   BufferShape projection) {
  const std::uint64_t g = global_config().ve_half_access_width();
  if (g == 0) panic("ve_half_access_width should not be 0");
  // Axes before `e` belong to the partitioning and in-slice shapes; the tail begins at `e`.
  const std::uint64_t e = projection.partitioning_shape.ndim() + projection.in_slice_shape.ndim();
  if (array.ndim() == 0) return {std::move(array), std::move(projection)};
  const std::uint64_t last = array.ndim() - 1;
  // A hit must equal `last`, so the count exceeds 1 only when that position is listed more than
  // once.
  const auto hits = std::ranges::count_if(positions, [&](std::uint64_t p) { return p >= e && p == last; });
  if (hits == 0) return {std::move(array), std::move(projection)};
  if (hits > 1) throw NpuKernelError("tail shape with multiple reduce axes it not yet supported");
  if (projection.tail_shape.ndim() > 1) throw NpuKernelError("tail shape with multiple axes is not yet supported");
  if (projection.tail_shape.ndim() == 0)
    throw NpuKernelError(fmt::format("not supported shape ({})", display(projection)));
  const std::uint64_t s = projection.tail_shape.axes()[0].size;
  nd::Shape dims = array.shape();
  std::vector<std::int32_t> lanes = array.as_standard_layout().to_vec();
  const std::uint64_t width = dims[last];
  // With g = 4, a width of 5 becomes (5 + 3) / 4 * 4 = 8, and each row gains three zero lanes. The
  // copies need row-major lanes, which `as_standard_layout` provided above.
  if (s % g != 0) {
    // Whole rows of lanes: +0.0 after the last lane of each.
    const std::uint64_t padded = (width + g - 1) / g * g;
    const std::uint64_t rows = width == 0 ? 0 : lanes.size() / width;
    std::vector<std::int32_t> wide(rows * padded, 0);
    for (std::uint64_t r = 0; r < rows; ++r)
      std::copy_n(lanes.begin() + static_cast<std::ptrdiff_t>(r * width), width,
                  wide.begin() + static_cast<std::ptrdiff_t>(r * padded));
    lanes = std::move(wide);
    dims[last] = padded;
  }
  if (g != 4) panic(fmt::format("the grouped adder takes rows of 4 lanes, not {}", g));
  // A last axis of length 0 ends up here, since rounding 0 up to whole rows still gives 0.
  if (dims[last] < g) panic("assertion failed: *last_size >= ve_fp_reduce_width");
  std::vector<std::int32_t> sums(lanes.size() / g);
  std::array<float, 4> row{};
  for (std::size_t i = 0; i < sums.size(); ++i) {
    for (std::size_t k = 0; k < 4; ++k) row[k] = std::bit_cast<float>(lanes[i * 4 + k]);
    sums[i] = std::bit_cast<std::int32_t>(grouped_fp32_add(row, 4)[0]);
  }
  // The axis stays in place, only shorter, so the caller's reduce positions remain right for the
  // new array.
  dims[last] /= g;
  AxisTagSize& tail = projection.tail_shape.axes_mut()[0];
  const auto stride = tail.tag.stride();
  if (!stride) panic(fmt::format("tail axis {} has no stride", display(tail.tag)));
  // One element now stands for g lanes, so the steps grow as the count shrinks: size 5 with stride
  // 1 becomes size 2 with stride 4, placing the two sums at coordinates 0 and 4.
  tail.tag = *tail.tag.with_stride(*stride * g);
  tail.size = (tail.size + g - 1) / g;
  return {nd::Array<std::int32_t>::from_vec(dims, sums), std::move(projection)};
}

Tensor calculate_reduce(const Tensor& operand, VectorLocalReduceOp op, const ReduceAxes& axes,
                        const TaggedShape* valid_shape) {
  // The operation, not the operand's element type, decides how the lanes are read.
  const bool is_float = is_float_reduce_op(op);
  if (!operand.element_type.is_f32_or_i32())
    throw NpuKernelError(
        fmt::format("only f32 or i32 inputs are supported (current: {})", display(operand.element_type)));
  std::vector<std::uint64_t> positions = resolve_axes(operand.shape, axes);
  nd::Array<std::int32_t> array = operand.buffer_view<std::int32_t>().to_owned();
  std::vector<std::uint8_t> mask;
  if (valid_shape != nullptr) {
    std::optional<BufferShape> projection = operand.shape.to_projection_shape();
    if (!projection) panic("it should be converted to buffer shape");
    // Grouping must precede the mask, which needs one flag per row sum rather than one per
    // original lane. Without a valid shape no grouping takes place, and a float add folds the
    // single lanes.
    if (op == VectorLocalReduceOp::LocalReduceAddF)
      std::tie(array, *projection) = group_tail_for_add(std::move(array), positions, std::move(*projection));
    mask = valid_mask(*valid_shape, *projection);
  }
  const Lane identity = local_reduce_identity(op);
  auto step = [&](std::int32_t acc, std::int32_t x) {
    return std::bit_cast<std::int32_t>(
        reduce_lane_step(op, is_float, std::bit_cast<Lane>(acc), std::bit_cast<Lane>(x)));
  };
  const auto start = std::bit_cast<std::int32_t>(identity);
  // No mask at all without a valid shape: an empty one would fold nothing.
  const std::vector<std::int32_t> lanes =
      (valid_shape != nullptr
           ? kernels_detail::fold_in_storage_order(array, positions, start, step, std::span<const std::uint8_t>(mask))
           : kernels_detail::fold_in_storage_order(array, positions, start, step, std::nullopt))
          .to_vec();
  // Built from the operand's own shape, not the grouped one; the two differ only along a reduced
  // axis, which has size 1 in the output.
  TensorShape out_shape = reduce_output_shape(operand.shape, axes);
  const nd::Shape sizes = out_shape.sizes();
  std::uint64_t volume = 1;
  for (const std::uint64_t s : sizes) volume *= s;
  check_eq(lanes.size(), volume, "reduced lanes and the output volume");
  // The tensor is created as i32 so that the folded lanes are stored as they are. The real element
  // type is put on afterwards, which relabels the bits without converting them.
  Tensor result(std::move(out_shape), ElementType::new_i32(1.0));
  result.assign_array(nd::Array<std::int32_t>::from_vec(sizes, lanes));
  result.element_type = operand.element_type;
  return result;
}

}  // namespace halcyte
