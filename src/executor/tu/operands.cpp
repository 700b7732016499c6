// Axis positions, volumes and the operand set-up of the tensor unit's
// contraction: everything that turns the contraction's thirteen lists and the
// two tensors into labelled views.

#include <fmt/format.h>

#include <string_view>

#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/tu/contraction.hpp"
#include "npu_ir_common/axis_tag_derive.hpp"
#include "npu_kernels/tu_contraction_axes.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {

namespace {

// The global order: the ten head lists, then the three tail lists.
constexpr std::size_t HEAD_LISTS = 10;

// The order of these pointers is the global axis order, so moving one list changes the einsum
// labels of the axes behind it. HEAD_LISTS relies on the three tail lists standing last. The
// pointers borrow from `c`.
std::array<const std::vector<TuContractionAxis>*, 13> all_lists(const TuContraction& c) {
  return {&c.segments,     &c.slice,           &c.gat,        &c.outer_acc,      &c.acc,
          &c.shift_reuse,  &c.shift_reuse_acc, &c.feed_reuse, &c.feed_reuse_acc, &c.mac_rows,
          &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat};
}

// Calls f(axis, position, list number) over the global order.
template <typename F>
void for_each_axis(const TuContraction& c, F&& f) {
  // The counter runs on across list boundaries and an empty list takes no position: with two axes
  // in `segments`, none in `slice` and one in `gat`, the `gat` axis is position 2.
  std::uint64_t position = 0;
  const auto lists = all_lists(c);
  for (std::size_t l = 0; l < lists.size(); ++l)
    for (const TuContractionAxis& axis : *lists[l]) f(axis, position++, l);
}

// Positions are counted by for_each_axis before the filter is applied, so an axis that `keep`
// rejects still uses up its number. The results are therefore labels in the global order, not
// indices into the filtered list.
template <typename Keep, typename Value>
std::vector<std::uint64_t> collect(const TuContraction& c, bool head_only, Keep keep, Value value) {
  std::vector<std::uint64_t> out;
  for_each_axis(c, [&](const TuContractionAxis& axis, std::uint64_t position, std::size_t list) {
    // Leaves the callback for this axis, not the walk; the tail lists are still visited but add
    // nothing.
    if (head_only && list >= HEAD_LISTS) return;
    if (keep(axis)) out.push_back(value(axis, position));
  });
  return out;
}

bool is_output(const TuContractionAxis& a) { return !a.is_contraction; }
bool is_contracted(const TuContractionAxis& a) { return a.is_contraction; }
// Shares its signature with position_of so that collect can take either one as its `value`.
std::uint64_t size_of(const TuContractionAxis& a, std::uint64_t) { return a.size; }
std::uint64_t position_of(const TuContractionAxis&, std::uint64_t p) { return p; }

}  // namespace

std::size_t AxisTagHash::operator()(const AxisTag& tag) const noexcept {
  // FNV-1a over the variant, the label text and the stride: agrees with
  // AxisTag equality, which compares exactly these.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t byte) { h = (h ^ byte) * 0x100000001b3ull; };
  mix(tag.variant().index());
  for (const char ch : tag.label_str()) mix(static_cast<unsigned char>(ch));
  // A tag without a stride mixes in nothing here; one with a stride adds its eight bytes, lowest
  // first.
  if (const std::optional<std::uint64_t> stride = tag.stride())
    for (int shift = 0; shift < 64; shift += 8) mix((*stride >> shift) & 0xff);
  return static_cast<std::size_t>(h);
}

AxisPositionTable build_axis_position_table(const TuContraction& c) {
  AxisPositionTable table;
  for_each_axis(c, [&](const TuContractionAxis& axis, std::uint64_t position, std::size_t) {
    // A repeated tag overwrites the earlier entry: for a tag at positions 3 and 7 the table
    // answers 7, and position 3 can no longer be reached by tag. contract_float_lanes checks for
    // axes left unnamed in this way.
    table.insert_or_assign(axis.tag, position);
  });
  return table;
}

std::uint64_t axis_position(const AxisPositionTable& table, const AxisTag& tag) {
  const auto it = table.find(tag);
  if (it == table.end()) panic("called `Option::unwrap()` on a `None` value");
  return it->second;
}

// Positions come from the table rather than from counting, so a tag repeated at tail positions 8
// and 9 yields 9 twice and 8 not at all.
std::vector<std::uint64_t> collect_axis_positions(const TuContraction& c, const AxisPositionTable& table) {
  std::vector<std::uint64_t> out;
  out.reserve(c.dpe_reg_tile.size() + c.dpe_elementwise.size() + c.lat.size());
  for (const auto* list : {&c.dpe_reg_tile, &c.dpe_elementwise, &c.lat})
    for (const TuContractionAxis& axis : *list) out.push_back(axis_position(table, axis.tag));
  return out;
}

std::vector<std::uint64_t> collect_axis_positions(const ProjectionShape& shape, const AxisPositionTable& table) {
  std::vector<std::uint64_t> out;
  out.reserve(shape.ndim());
  // This order of the parts decides the order of the result, which the workers use as the axis
  // order of the output: as einsum labels for int8 and as the target of a permutation for floats.
  // Tags are matched here, sizes are not.
  for (const Projection* part : {&shape.partitioning_shape, &shape.in_slice_shape, &shape.tail_shape})
    for (const AxisTagSizeStride& axis : part->axes) {
      const auto it = table.find(axis.tag);
      if (it == table.end())
        throw ExecutorError(fmt::format("output axis {} is not an axis of the contraction", display(axis.tag)));
      out.push_back(it->second);
    }
  return out;
}

std::uint64_t tail_non_contraction_volume(const TuContraction& c) {
  // Without a tail output axis the volume stays 1, a lane of one value. A size of 0 makes it 0,
  // which check_lane_limits refuses for floats.
  std::uint64_t v = 1;
  for (const TuContractionAxis& axis : tu_contraction_tail_axes(c))
    if (!axis.is_contraction) v *= axis.size;
  return v;
}

std::uint64_t middle_contraction_volume(const TuContraction& c) {
  std::uint64_t v = 1;
  for (const TuContractionAxis& axis : tu_contraction_all_axes(c))
    if (axis.is_contraction) v *= axis.size;
  return v;
}

std::vector<std::uint64_t> output_axis_sizes(const TuContraction& c) { return collect(c, false, is_output, size_of); }
// Uses the same filter and walk as output_axis_sizes, so entry i of both describes the same axis.
// tu_contract_float depends on that when it reshapes by the sizes and then permutes by the
// positions.
std::vector<std::uint64_t> output_axis_positions(const TuContraction& c) {
  return collect(c, false, is_output, position_of);
}
std::vector<std::uint64_t> head_output_axis_positions(const TuContraction& c) {
  return collect(c, true, is_output, position_of);
}
std::vector<std::uint64_t> head_contraction_axis_positions(const TuContraction& c) {
  return collect(c, true, is_contracted, position_of);
}

const TuContractionAxis* find_axis_by_base_tag(const std::vector<TuContractionAxis>& first,
                                               const std::vector<TuContractionAxis>& second, const AxisTag& target) {
  // `first` is searched to its end before `second`, so it wins when both hold a match. base_tag is
  // applied to the listed axis but not to `target`. The returned pointer refers into the caller's
  // vectors and lives no longer than they do.
  for (const auto* list : {&first, &second})
    for (const TuContractionAxis& axis : *list)
      if (base_tag(axis.tag).same_label(target)) return &axis;
  return nullptr;
}

template <typename T>
std::pair<nd::ArrayView<T>, nd::ArrayView<T>> prepare_tu_contraction_operands(Tensor& input, const Tensor& filter,
                                                                              const TuContraction& c) {
  // The input's axes are collected with their sizes because they are matched as (tag, size) pairs;
  // the filter's are matched by tag alone.
  std::vector<AxisTagSize> input_axes;
  std::vector<AxisTag> filter_tags;
  for_each_axis(c, [&](const TuContractionAxis& axis, std::uint64_t, std::size_t) {
    if (!axis.is_input_tile) input_axes.push_back(AxisTagSize{axis.tag, axis.size});
    if (!axis.is_filter_tile) filter_tags.push_back(axis.tag);
  });

  // Checked before the unit axes are removed, so those count towards the limit, and a refused
  // input keeps its shape.
  if (input.shape.ndim() > MAX_INPUT_AXES)
    throw ExecutorError(
        fmt::format("the contraction's input has {} axes, more than {}", input.shape.ndim(), MAX_INPUT_AXES));
  ProjectionShape& input_shape = input.shape.as_projection_mut();
  // Must come before the view and the pairs are taken: both are read from the shape, and a stray
  // unit axis left in it would have no partner in `input_axes`.
  input_shape.remove_unit_axes_except(input_axes);
  nd::ArrayView<T> input_view = input.array_view<T>();
  std::vector<AxisTagSize> input_pairs;
  for (const Projection* part : {&input_shape.partitioning_shape, &input_shape.in_slice_shape, &input_shape.tail_shape})
    for (const AxisTagSizeStride& axis : part->axes) input_pairs.push_back(AxisTagSize{axis.tag, axis.size});

  nd::ArrayView<T> filter_view = filter.array_view<T>();
  const ProjectionShape& filter_shape = filter.shape.as_projection();
  std::vector<AxisTag> filter_axis_tags;
  for (const Projection* part :
       {&filter_shape.partitioning_shape, &filter_shape.in_slice_shape, &filter_shape.tail_shape})
    for (const AxisTagSizeStride& axis : part->axes) filter_axis_tags.push_back(axis.tag);

  const auto as_axes = [](const Permutation& p) { return std::vector<std::size_t>(p.begin(), p.end()); };
  // After this the axes an operand holds stand in global order, still without the ones it lacks.
  // The insertions below need that order.
  input_view = input_view.permuted_axes(as_axes(permutation_between(input_pairs, input_axes)));
  filter_view = filter_view.permuted_axes(as_axes(permutation_between(filter_axis_tags, filter_tags)));

  // Works because positions ascend: when position p is reached, the axes before it are already in
  // place, so inserting at p hits the right spot. With axes A, B, C and an input lacking B, the
  // view [A, C] gets B at 1 and becomes [A, B, C]. Inserting in another order could shift axes
  // already placed.
  for_each_axis(c, [&](const TuContractionAxis& axis, std::uint64_t position, std::size_t) {
    if (axis.is_input_tile) input_view = input_view.insert_axis(position, axis.size);
    if (axis.is_filter_tile) filter_view = filter_view.insert_axis(position, axis.size);
  });
  return {input_view, filter_view};
}

// The template's body is in this source file, so callers elsewhere can link against just the
// element types instantiated here; a new operand type needs its own line.
template std::pair<nd::ArrayView<std::int8_t>, nd::ArrayView<std::int8_t>> prepare_tu_contraction_operands(
    Tensor&, const Tensor&, const TuContraction&);
template std::pair<nd::ArrayView<bf16>, nd::ArrayView<bf16>> prepare_tu_contraction_operands(Tensor&, const Tensor&,
                                                                                             const TuContraction&);
template std::pair<nd::ArrayView<f8_e4>, nd::ArrayView<f8_e4>> prepare_tu_contraction_operands(Tensor&, const Tensor&,
                                                                                               const TuContraction&);
template std::pair<nd::ArrayView<f8_e5>, nd::ArrayView<f8_e5>> prepare_tu_contraction_operands(Tensor&, const Tensor&,
                                                                                               const TuContraction&);

}  // namespace halcyte
