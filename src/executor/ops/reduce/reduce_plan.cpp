/*
 * Measures reductions from shapes alone: reduce_passes replays the axis-by-axis shrinking that the
 * sums perform, and the layout helpers turn a thrown Error or Panic into an empty optional. The
 * operator plans combine these counts with result_excess.
 */
#include "executor/ops/reduce/reduce_plan.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/arm/plan.hpp"

namespace halcyte {

// Sizes 2x3x4 over axes 2 then 1, not owned: the passes read 24 + 6, write 6 + 2 and hold at most
// 6 + 2 elements, leaving 2 results.
ReducePasses reduce_passes(nd::Shape sizes, std::span<const AxisIndex> axes, bool owned) {
  ReducePasses p;
  std::uint64_t current = volume_of(sizes);
  p.held = owned ? current : 0;
  for (const AxisIndex a : axes) {
    const std::size_t k = a.to_usize();
    if (k >= sizes.size()) break;
    const std::uint64_t length = sizes[k];
    sizes[k] = 1;
    // An empty axis leaves the others' product to write, and a saturated
    // product cannot be divided.
    const std::uint64_t next =
        length != 0 && current != UINT64_MAX && current % length == 0 ? current / length : volume_of(sizes);
    p.reads = add_amounts({p.reads, current});
    p.writes = add_amounts({p.writes, next});
    p.held = std::max(p.held, add_amounts({owned ? current : 0, next}));
    current = next;
    // From the second pass on, the source is an array made by the pass before, so it counts as
    // held.
    owned = true;
  }
  p.results = current;
  return p;
}

namespace {

template <typename F>
auto measured(F&& layout) -> std::optional<decltype(layout())> {
  try {
    return layout();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ArrayLayout> aligned_layout_of(const Tensor& tensor) {
  return measured([&] { return tensor.shape.aligned_array_layout(); });
}

std::optional<ArrayLayout> plain_layout_of(const Tensor& tensor) {
  return measured([&] { return tensor.shape.array_layout(); });
}

bool row_major(const ArrayLayout& layout) { return layout.strides.empty() || layout.is_row_major(); }

std::uint64_t result_excess(const Tensor* output, std::uint64_t elements, std::uint64_t bytes_each) {
  const std::uint64_t bytes = multiply_amounts({elements, bytes_each});
  const std::uint64_t declared = output != nullptr ? stored_size(*output) : 0;
  // Compared first because the unsigned difference would wrap when the output declares more.
  return bytes > declared ? bytes - declared : 0;
}

}  // namespace halcyte
