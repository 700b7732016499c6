#pragma once
// `ElementGrid`: a tensor's logical elements, row-major under a labeled axis
// map, moved as raw elements of 1, 2, 4 or 8 bytes. The multi-step lowerings
// (filters, biases, tables, the general activation path) run their chains of
// reshapes, pads, cuts, repeats and permutations on it, so that only moves
// happen and no step dispatches on the element type.
//
// The steps move nothing themselves: the grid keeps its source and a list of
// strided boxes saying where each cell's element comes from (cells in no box
// hold the fill), and the data move once, box by box, when the bytes are
// asked for. A step the boxes cannot follow (a reshape whose sizes do not
// nest, a pad or cut across split digits) moves the data then and goes on
// from the dense result.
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
#include <vector>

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

  // A box's extent on one digit: cells lo .. lo + len - 1, whose source
  // elements lie `stride` apart.
  struct GridSpan {
    std::uint64_t lo = 0;
    std::uint64_t len = 0;
    std::int64_t stride = 0;
  };
  // Cells whose digits all lie in the spans (one per digit, in the order of
  // `digits_` flattened); cell x holds source element base + sum x_k stride_k.
  struct Box {
    std::int64_t base = 0;
    std::vector<GridSpan> spans;
  };

  // Every axis as mixed-radix digits (outer first; at least one, product
  // the axis size), boxes over the source; the dense form has one digit an
  // axis and one box.
  void reset_dense(Data data);
  void materialize();
  std::size_t first_digit(std::size_t axis) const;
  // Grows or cuts the outer digit of `axis` to make the axis `size`;
  // false (nothing changed) when the inner digits do not divide it.
  bool resize_outer(std::size_t axis, std::uint64_t size);
  bool reshape_digits(const AxisSizeMap& map);

  AxisSizeMap map_;
  Data data_;
  std::uint64_t fill_;
  std::vector<std::vector<std::uint64_t>> digits_;
  std::vector<Box> boxes_;
};

}  // namespace halcyte
