/*
 * Reduces each group of slices of 32-bit integers to one slice, by wrapping sum or by maximum, and
 * moves chosen in-slice axes out into the partitioning. calculate_tavrin checks that the groups
 * fit the input, then lets pool tasks call combine_slices, each writing its own range of one
 * shared block. The sums are then walked in the new axis order, with filler where a promoted axis
 * grows to a power of two. If no axis moves or grows, the block is handed on without that walk.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/spread_loop.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

// Filler for the positions a promoted axis gains by padding; being the smallest 32-bit value, it
// cannot raise a maximum it takes part in.
constexpr std::int32_t GAT_PAD = std::numeric_limits<std::int32_t>::min();

// Sums use unsigned lanes because their overflow wraps; the maximum needs signed lanes so that
// negative values compare correctly.
typedef std::uint32_t U32x4 __attribute__((vector_size(16)));
typedef std::int32_t I32x4 __attribute__((vector_size(16)));

// acc[j] = x_0[j] op x_1[j] op ... op x_{g-1}[j] for j < len, where x_k is
// `first` + k * s, combined in slice order (wrapping sums or maxima). Four
// lanes at a time, over blocks of `acc` that stay in the first-level cache
// while the slices stream by.
void combine_slices(const std::int32_t* first, std::uint64_t s, std::uint64_t g, std::uint64_t len, bool add,
                    std::int32_t* acc) {
  // A length of 2500 runs as blocks of 1024, 1024 and 452 values.
  constexpr std::uint64_t BLOCK = 1024;
  for (std::uint64_t b = 0; b < len; b += BLOCK) {
    const std::uint64_t n = std::min(BLOCK, len - b);
    std::int32_t* a = acc + b;
    // The first slice seeds the block, so `acc` may come in unwritten and the loop below starts at
    // k = 1. For a group of one slice this copy is the whole result.
    std::copy(first + b, first + b + n, a);
    for (std::uint64_t k = 1; k < g; ++k) {
      const std::int32_t* x = first + k * s + b;
      std::uint64_t j = 0;
      for (; j + 4 <= n; j += 4) {
        if (add) {
          U32x4 u, v;
          // Going through memcpy puts no 16-byte alignment demand on either pointer.
          std::memcpy(&u, a + j, sizeof u);
          std::memcpy(&v, x + j, sizeof v);
          u += v;
          std::memcpy(a + j, &u, sizeof u);
        } else {
          I32x4 u, v;
          std::memcpy(&u, a + j, sizeof u);
          std::memcpy(&v, x + j, sizeof v);
          u = u < v ? v : u;
          std::memcpy(a + j, &u, sizeof u);
        }
      }
      // Takes the up to three values that do not fill a vector: for n = 10 the loop above stops at
      // j = 8 and this one handles 8 and 9.
      for (; j < n; ++j) a[j] = add ? wrapping_add(a[j], x[j]) : std::max(a[j], x[j]);
    }
  }
}

}  // namespace

BufferShape output_shape_tavrin(const tavrin::GlobalAdderTree& tree) {
  BufferShape shape = stage_buffer_shape(tree.input_shape, "global adder tree input shape");
  auto& partition = shape.partitioning_shape.axes_mut();
  const auto& in_slice = shape.in_slice_shape.axes();
  // Contraction removes the innermost partitioning axes. A count above their number removes none,
  // and calculate_tavrin follows the same rule when it lists its sizes.
  if (tree.num_contraction_axes <= partition.size())
    partition.erase(partition.size() - tree.num_contraction_axes, partition.size());
  // Promoted axes join behind the kept partitioning axes in the order they are named. They have
  // their plain sizes here, while calculate_tavrin lays out the data with each one rounded up to a
  // power of two.
  for (std::uint64_t p : tree.promoted_axes) {
    check_index(p, in_slice.size());
    partition.push_back(in_slice[p]);
  }
  // The kept axes are gathered aside because the promoted positions count along the full in-slice
  // list.
  TaggedAxes kept;
  for (std::uint64_t k = 0; k < in_slice.size(); ++k)
    if (std::find(tree.promoted_axes.begin(), tree.promoted_axes.end(), k) == tree.promoted_axes.end())
      kept.push_back(in_slice[k]);
  shape.in_slice_shape.axes_mut() = std::move(kept);
  return shape;
}

Tensor calculate_tavrin(const tavrin::GlobalAdderTree& tree, const Buffer& input) {
  if (tree.element_type.kind() != ElementKind::Int32)
    throw TuModelError(fmt::format("unsupported contraction {} for element type {}",
                                   wire_names(tree.contraction_mode)[static_cast<std::size_t>(tree.contraction_mode)],
                                   display(tree.element_type)));
  const BufferShape& shape = stage_buffer_shape(tree.input_shape, "global adder tree input shape");
  const std::uint64_t s = shape.slice_volume();
  const auto& partition = shape.partitioning_shape.axes();
  const std::size_t reduced = std::min<std::size_t>(tree.num_contraction_axes, partition.size());
  // g counts the slices of one group and p all slices: partitions of 2, 4 and 8 with two axes
  // contracted give g = 32 and p = 64, hence two groups.
  std::uint64_t g = 1, p = 1;
  for (std::size_t k = 0; k < partition.size(); ++k) {
    p = mul_or_panic(p, partition[k].size);
    if (k >= partition.size() - reduced) g = mul_or_panic(g, partition[k].size);
  }
  // A contracted axis of size zero would make the remainders below divide by zero.
  if (g == 0) panic(std::string(REMAINDER_BY_ZERO));
  if (shape.storage_volume() % g != 0 || p % g != 0)
    panic(fmt::format("global adder tree groups of {} do not divide the partitioning of {}", g, display(shape)));
  const std::span<const std::byte> bytes = input.as_bytes();
  if (bytes.size() % 4 != 0) panic("global adder tree input is not a whole number of 32-bit values");
  const std::span<const std::int32_t> values = input.as_slice<std::int32_t>();

  const std::uint64_t groups = p / g;
  // Every group is held to the input before the pool starts, since combine_slices reads through
  // bare pointers without bounds of its own.
  for (std::uint64_t group = 0; group < groups; ++group)
    if (group * g * s + g * s > values.size())
      panic(fmt::format("global adder tree input of {} values is shorter than slice group {}", values.size(), group));
  // Each output value combines one value of every slice of its group, in
  // slice order; stretches of values go to the pool. Every value is
  // written, so the block is not cleared first.
  const std::uint64_t count = groups * s;
  std::shared_ptr<nd::Memory> block = nd::Memory::allocate_for_overwrite(count * sizeof(std::int32_t));
  const std::span<std::int32_t> sums(reinterpret_cast<std::int32_t*>(block->data_mut()), count);
  const bool add = tree.contraction_mode == tavrin::GatContractionMode::Add;
  const SpreadLoop spread(tbb::this_task_arena::max_concurrency() > 1);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, sums.size(), 16384),
                    [&](const tbb::blocked_range<std::uint64_t>& range) {
                      for (std::uint64_t i = range.begin(); i < range.end();) {
                        // Tasks split the sums and not the groups, so a range may begin in the
                        // middle of a slice or cross several. With s = 10, the range 7 to 25 takes
                        // 3 values of group 0, 10 of group 1 and 5 of group 2. With s = 0 there
                        // are no sums and the division is not reached.
                        const std::uint64_t group = i / s, at = i % s;
                        const std::uint64_t len = std::min(range.end() - i, s - at);
                        combine_slices(values.data() + group * g * s + at, s, g, len, add, sums.data() + i);
                        i += len;
                      }
                    });

  // The sums as an array: kept partitioning sizes, in-slice sizes, one tail
  // axis of the aligned tail volume.
  std::vector<std::uint64_t> dims;
  for (std::size_t k = 0; k + (tree.num_contraction_axes <= partition.size() ? reduced : 0) < partition.size(); ++k)
    dims.push_back(partition[k].size);
  // Marks the first in-slice axis in `dims`; the promoted positions count from here.
  const std::size_t m = dims.size();
  for (const AxisTagSize& a : shape.in_slice_shape) dims.push_back(a.size);
  dims.push_back(shape.aligned_tail_volume());
  std::uint64_t volume = 1;
  for (const std::uint64_t d : dims) volume = mul_or_panic(volume, d);
  if (volume != sums.size())
    throw TuModelError(fmt::format("ShapeError/IncompatibleShape: incompatible shapes ({} sums for [{}])", sums.size(),
                                   fmt::join(dims, ", ")));

  // Promoted axes padded to powers of two, then moved behind the kept
  // partitioning axes.
  std::vector<std::uint64_t> padded = dims;
  for (const std::uint64_t pos : tree.promoted_axes) {
    check_index(pos, shape.in_slice_shape.ndim());
    padded[m + pos] = next_power_of_two(dims[m + pos]);
  }
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < m; ++k) order.push_back(k);
  for (const std::uint64_t pos : tree.promoted_axes) order.push_back(m + pos);
  for (std::size_t k = m; k < dims.size(); ++k)
    if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);

  std::vector<std::uint64_t> strides(dims.size(), 1);
  // These are strides within the sums as they were made, before any move: sizes 2, 3, 4 give 12,
  // 4, 1.
  for (std::size_t k = dims.size(); k-- > 1;) strides[k - 1] = strides[k] * dims[k];
  // The innermost axes that stay in place unpadded are copied as runs.
  std::size_t walked = order.size();
  std::uint64_t run = 1;
  // With order 0, 2, 1, 3 only the last axis is still in place from the end, so a run is dims[3]
  // long and three axes are walked.
  while (walked > 0 && order[walked - 1] == walked - 1 && padded[walked - 1] == dims[walked - 1]) {
    --walked;
    run *= dims[walked];
  }
  // The promoted axes come from the program: one named twice walks its sums
  // twice over. The furthest read is held to the sums before anything is
  // reserved or read.
  if (volume != 0) {
    std::uint64_t furthest = run;
    for (std::size_t i = 0; i < walked; ++i)
      furthest = saturating_add(furthest, saturating_mul(dims[order[i]] - 1, strides[order[i]]));
    if (furthest > sums.size())
      throw TuModelError(
          fmt::format("global adder tree walk over promoted axes [{}] reads {} sums, past the {} it made",
                      fmt::join(tree.promoted_axes, ", "), furthest, sums.size()));
  }
  std::uint64_t out_n = 1;
  for (const std::size_t k : order) out_n = mul_or_panic(out_n, padded[k]);
  // Nothing moved or grew, so the sums already lie in the output's order and need no copy.
  if (walked == 0)
    return Tensor::with_buffer(output_shape_tavrin(tree), tree.element_type,
                               Buffer(std::move(block), count * sizeof(std::int32_t)));
  std::vector<std::int32_t> out;
  out.reserve(out_n);
  std::vector<std::uint64_t> index(walked, 0);
  // A run of zero would never advance `n`, so it ends the loop at once.
  for (std::uint64_t n = 0; run != 0 && n < out_n; n += run) {
    std::uint64_t at = 0;
    bool pad = false;
    for (std::size_t i = 0; i < walked; ++i) {
      // An index at or past the real size lies in the padding: an axis of 3 padded to 4 gives a
      // run of filler at index 3, and `at` goes unused.
      pad = pad || index[i] >= dims[order[i]];
      at += index[i] * strides[order[i]];
    }
    if (pad)
      out.insert(out.end(), run, GAT_PAD);
    else
      out.insert(out.end(), sums.begin() + static_cast<std::ptrdiff_t>(at),
                 sums.begin() + static_cast<std::ptrdiff_t>(at + run));
    for (std::size_t i = walked; i-- > 0;) {
      if (++index[i] < padded[order[i]]) break;
      index[i] = 0;
    }
  }
  return Tensor::with_buffer(output_shape_tavrin(tree), tree.element_type, Buffer::from_vec(std::move(out)));
}

}  // namespace halcyte
