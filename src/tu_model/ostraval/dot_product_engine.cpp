/*
 * Derives the shapes of a dot-product step from its record: what the filter must look like, which
 * axes the contractions remove and how the result is arranged. filter_shape and
 * head_contraction_axes feed the in-slice part, output_tail_shape the tail. contracted_shape joins
 * the two in the order the contraction produces them, and output_shape rearranges the same axes
 * for the accumulation mode. Both hold the same number of elements, so a change to one usually
 * needs the same change in the other.
 */
#include "tu_model/ostraval/dot_product_engine.hpp"

#include <bit>
#include <optional>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

// num_axes of the tail contraction, 0 for None.
std::uint64_t tail_axis_count(const DotProductEngine& engine) {
  using Mode = TailContractionMode;
  if (const auto* add = engine.tail_contraction_mode.get_if<Mode::ContractionByAdd>()) return add->num_axes;
  if (const auto* max = engine.tail_contraction_mode.get_if<Mode::ContractionByMax>()) return max->num_axes;
  return 0;
}

// The filter's in-slice axes without the head contraction's, removed from
// the last listed position to the first.
TaggedShape contracted_in_slice(const DotProductEngine& engine) {
  TaggedShape in_slice = filter_shape(engine).in_slice_shape;
  const std::vector<std::uint64_t> head = head_contraction_axes(engine);
  auto& axes = in_slice.axes_mut();
  // Erasing from the back keeps the earlier positions valid, provided the list ascends: for {1,
  // 3}, erasing 1 first would move axis 3 to position 2.
  for (auto it = head.rbegin(); it != head.rend(); ++it) {
    check_index(*it, axes.size());
    axes.erase(*it, *it + 1);
  }
  return in_slice;
}

// The contraction result's partitioning must cover the slices; a record
// that breaks this is a compiler fault, not input.
void check_slices(const BufferShape& shape) {
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    panic(fmt::format("{}: {}", e.message(), display(shape)));
  }
}

}  // namespace

const BufferShape& stage_input_shape(const DotProductEngine& engine) {
  return stage_buffer_shape(engine.input_shape, "dot-product engine input shape");
}

// The added axis is the innermost in-slice one, so in-slice positions of the input shape mean the
// same axes in the filter shape.
BufferShape filter_shape(const DotProductEngine& engine) {
  BufferShape shape = stage_input_shape(engine);
  if (engine.mac_rows >= 2)
    shape.in_slice_shape.axes_mut().push_back(
        {AxisTag::make_label(AxisTagLabel::from_static("mac_rows")), engine.mac_rows});
  return shape;
}

std::vector<std::uint64_t> head_contraction_axes(const DotProductEngine& engine) {
  using Mode = HeadContractionMode;
  if (const auto* add = engine.head_contraction_mode.get_if<Mode::ContractionByAdd>()) return add->axes;
  if (engine.head_contraction_mode.is<Mode::ContractionByMax>()) {
    // Counted on the input shape, so the maximum reduces the input's last in-slice axis and not
    // the mac_rows axis behind it.
    const std::uint64_t n = stage_input_shape(engine).in_slice_shape.ndim();
    check(n > 0, "a maximum head contraction has an in-slice axis");
    return {n - 1};
  }
  return {};
}

TaggedShape output_tail_shape(const DotProductEngine& engine) {
  TaggedShape tail = stage_input_shape(engine).tail_shape;
  const std::uint64_t n = tail_axis_count(engine);
  auto& axes = tail.axes_mut();
  if (n > 0) {
    check(n <= axes.size(), "the tail contraction reduces tail axes only");
    axes.erase(axes.size() - n, axes.size());
  } else if (const std::uint64_t packing = engine.input_element_type.packing_factor(); packing > 1) {
    // Without a tail contraction each packed element keeps its own result: a tail of 8 with
    // packing factor 2 becomes 8 x 2. With one, the pair is reduced along and no axis is added.
    axes.push_back({AxisTag(), packing});
  }
  return tail;
}

std::uint64_t output_tail_volume(const DotProductEngine& engine) { return output_tail_shape(engine).volume(); }

BufferShape contracted_shape(const DotProductEngine& engine) {
  BufferShape shape{stage_input_shape(engine).partitioning_shape, contracted_in_slice(engine),
                    output_tail_shape(engine), global_config().gat_data_width};
  check_slices(shape);
  return shape;
}

BufferShape output_shape(const DotProductEngine& engine) {
  const Config& config = global_config();
  const BufferShape& input = stage_input_shape(engine);
  BufferShape shape{input.partitioning_shape, contracted_in_slice(engine), output_tail_shape(engine), 0};
  if (engine.acc_major_mode == AccMajorMode::ColMajor) {
    auto& in_slice = shape.in_slice_shape.axes_mut();
    std::optional<AxisTagSize> rows;
    if (engine.mac_rows >= 2) {
      check(!in_slice.empty(), "the mac_rows axis is left after the head contraction");
      // mac_rows is taken off before the tail axes are appended, while it is still last. In-slice
      // {4, mac_rows 8} with tail {2} becomes in-slice {4, 2} and tail {mac_rows 8}.
      rows = in_slice[in_slice.size() - 1];
      in_slice.erase(in_slice.size() - 1, in_slice.size());
    }
    for (const AxisTagSize& axis : shape.tail_shape.axes()) in_slice.push_back(axis);
    shape.tail_shape = TaggedShape{};
    if (rows) shape.tail_shape.axes_mut().push_back(*rows);
    shape.tail_shape_alignment = config.gat_data_width;
  } else {
    std::uint64_t a = 0;
    if (config.architecture_kind().is_tavrin_like()) {
      a = config.mac_width;
      if (const std::uint64_t n = tail_axis_count(engine); n != 0) {
        // The innermost n axes counted through the tail, then the in-slice,
        // then the partitioning part.
        const std::vector<const AxisTagSize*> all = input.axes();
        check(n <= all.size(), "the tail contraction reduces existing axes");
        std::uint64_t p = engine.input_element_type.packing_factor();
        for (std::uint64_t k = all.size() - n; k < all.size(); ++k) p = mul_or_panic(p, all[k]->size);
        // Divides by the largest power of two in p: a width of 64 gives 8 for p = 8 and 16 for p =
        // 12. Zero is excluded because its 64 trailing zeros would be an undefined shift.
        if (p != 0) a >>= std::countr_zero(p);
      }
    } else {
      a = output_tail_volume(engine);
    }
    shape.tail_shape_alignment = align_up(a, config.gat_data_width);
  }
  check_slices(shape);
  return shape;
}

}  // namespace halcyte
