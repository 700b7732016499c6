#pragma once
// `ElementGrid`: a tensor's logical elements, row-major under a labeled axis
// map, moved as raw elements of 1, 2, 4 or 8 bytes. The multi-step lowerings
// (filters, biases, tables, the general activation path) run their chains of
// reshapes, pads, cuts, repeats and permutations on it, so that only moves
// happen and no step dispatches on the element type.
//
// Every step either completes or throws before it changes the grid. The
// messages are those of the matching tensor steps: "invalid new shape(<new>)
// for <old>" (TensorShapeError), the `axes_permutation` error, "sliced size
// must be smaller or equal to original size" (TensorShapeError). A label the
// grid lacks, and an alignment of 0, panic.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>

#include "nd/array.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

class ElementGrid {
 public:
  // `data` holds map.volume() elements in row-major order; `fill` is the
  // bit pattern of the value new cells get (its low `width` bytes).
  ElementGrid(AxisSizeMap map, nd::Array<std::uint8_t> data, std::uint64_t fill);
  ElementGrid(AxisSizeMap map, nd::Array<std::int16_t> data, std::uint64_t fill);
  ElementGrid(AxisSizeMap map, nd::Array<std::int32_t> data, std::uint64_t fill);
  ElementGrid(AxisSizeMap map, nd::Array<std::int64_t> data, std::uint64_t fill);

  const AxisSizeMap& map() const noexcept { return map_; }
  std::size_t width() const noexcept;
  std::uint64_t size(AxisLabel label) const { return map_.get(label); }

  // The same elements under another map of the same volume.
  void reshape(AxisSizeMap map);
  // Every axis to a multiple of its extent (one extent per axis), new cells
  // at the end holding the fill; with `cut`, an axis longer than its extent
  // first keeps only its first `extent` cells.
  void fit(std::span<const std::uint64_t> extents, bool cut);
  // Replaces every axis by the pieces `rule` gives it, fitting the data to
  // their product first (`fit`). Two pieces with one label: the first
  // position, the later size.
  using SplitRule = AxisRule;
  void split(const SplitRule& rule, bool cut);
  // Reorders axes and data to `order` (nothing moves when it matches).
  void permute_to(const AxisMap& order);
  // Keeps the first `count` cells of each listed axis.
  void keep_front(std::span<const AxisSizeEntry> counts);
  // The whole data `times` times one after another along `label`.
  void repeat(AxisLabel label, std::uint64_t times);
  // Every cell of `label` followed by factor - 1 fill cells.
  void dilate(AxisLabel label, std::uint64_t factor);
  // Both axes grow `factor`-fold; the data fill the diagonal blocks, the
  // rest holds the fill.
  void expand_block_diagonal(AxisLabel a, AxisLabel b, std::uint64_t factor);

  // The bytes, row-major, for in-place byte edits.
  std::span<std::byte> bytes_mut();
  // The elements as a buffer (shares the grid's storage).
  Buffer into_buffer() &&;

 private:
  using Data =
      std::variant<nd::Array<std::uint8_t>, nd::Array<std::int16_t>, nd::Array<std::int32_t>, nd::Array<std::int64_t>>;
  AxisSizeMap map_;
  Data data_;
  std::uint64_t fill_;
};

}  // namespace halcyte
