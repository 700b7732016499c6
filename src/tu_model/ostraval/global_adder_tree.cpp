/*
 * Reduces slices whose elements may be partly invalid, then rearranges the results into the output
 * layout. `calculate` rejects bad records, builds one validity flag per element and passes flags
 * and raw bytes to `reduce`, which folds each group of consecutive slices into one dense run.
 * `build_output_tensor` pads, replicates and permutes those runs, while `output_buffer_shape`
 * works out the matching shape. Both take their axis placement from `broadcast_positions` and
 * `promotion_destinations`, so data and shape agree only while they share these two.
 * `check_record` has to run before `reduce`, which subtracts the contraction count from the axis
 * count without a clamp.
 */
#include "tu_model/ostraval/global_adder_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/padding.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/wire.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/valid_count.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

const BufferShape& input_of(const GlobalAdderTree& tree) {
  return stage_buffer_shape(tree.input_shape, "global adder tree input shape");
}

// Null means the record is not a partial broadcast. That differs from an empty list, which makes
// `broadcast_positions` return every contracted position.
const std::vector<std::uint64_t>* destinations_of(const GlobalAdderTree& tree) {
  const auto* partial = tree.promotion_info.get_if<PromotionInfo::PartialBroadcast>();
  return partial == nullptr ? nullptr : &partial->destinations;
}

// Records the hardware never receives: k above n, a repeated promoted axis
// or destination. Refused before any work.
void check_record(const GlobalAdderTree& tree) {
  // The counts are unsigned, so a k above n would wrap in the later `n - k` instead of going
  // negative.
  const std::uint64_t n = input_of(tree).partitioning_shape.ndim();
  if (tree.num_contraction_axes > n)
    throw TuModelError(
        fmt::format("global adder tree contracts {} of {} partitioning axes", tree.num_contraction_axes, n));
  const auto repeats = [](const std::vector<std::uint64_t>& list) {
    return std::set<std::uint64_t>(list.begin(), list.end()).size() != list.size();
  };
  if (repeats(tree.promoted_axes)) throw TuModelError("global adder tree promotes an in-slice axis twice");
  if (const auto* d = destinations_of(tree); d != nullptr && repeats(*d))
    throw TuModelError("global adder tree repeats a promotion destination");
}

// The enum value is the index into the wire names, so both have to keep the same order.
std::string_view mode_name(GatContractionMode mode) { return wire_names(mode)[static_cast<std::size_t>(mode)]; }

// Multiplication exists only for floats and saturating addition only for integers. `calculate`
// asks this first, which keeps the panicking default branches of the two combine functions out of
// reach.
bool supported(const ElementType& type, GatContractionMode mode) {
  if (type.kind() == ElementKind::Int32) return mode != GatContractionMode::GatMul;
  if (type.kind() == ElementKind::Float32) return mode != GatContractionMode::GatAddSat;
  return false;
}

std::int32_t combine_i32(GatContractionMode mode, std::int32_t x, std::int32_t a) {
  switch (mode) {
    case GatContractionMode::GatAdd: return wrapping_add(x, a);
    case GatContractionMode::GatAddSat: {
      // The sum is taken in 64 bits, where two 32-bit values cannot overflow, and then clamped:
      // 2147483647 + 1 stays 2147483647.
      const std::int64_t s = std::int64_t{x} + std::int64_t{a};
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
    }
    case GatContractionMode::GatMax: return std::max(x, a);
    case GatContractionMode::GatMin: return std::min(x, a);
    default: panic("internal error: entered unreachable code");
  }
}

// `x` is the incoming element and `a` the accumulated one. Operands are normalized before the
// operation and the result after it, so comparisons also work on normalized values.
float combine_f32(GatContractionMode mode, float x, float a) {
  const float p = normalize_npu_f32(x);
  const float q = normalize_npu_f32(a);
  float r = 0.0F;
  switch (mode) {
    case GatContractionMode::GatAdd: r = p + q; break;
    case GatContractionMode::GatMul: r = p * q; break;
    case GatContractionMode::GatMax:
    case GatContractionMode::GatMin: {
      const bool max = mode == GatContractionMode::GatMax;
      // The addition carries a NaN from either side into the result; a bare comparison would be
      // false and could drop it. Equal operands with different signs are the two zeros: maximum
      // picks +0 and minimum picks -0, whichever side holds it.
      if (std::isnan(p) || std::isnan(q))
        r = p + q;
      else if (p == q)
        r = (std::signbit(p) != std::signbit(q) && std::signbit(p) != max) ? p : q;
      else
        r = (max ? p > q : p < q) ? p : q;
      break;
    }
    default: panic("internal error: entered unreachable code");
  }
  return normalize_npu_f32(r);
}

template <typename T>
T pad_value() {
  // For floats this is the lowest finite value, not negative infinity.
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(0xFF7FFFFFU);
  else
    return std::numeric_limits<std::int32_t>::min();
}

}  // namespace

// Positions come back in ascending order, which `build_output_tensor` relies on when it numbers
// the copied axes. With n = 4, k = 2 and partial destinations {3}, the contracted positions are 2
// and 3, and only 2 is returned.
std::vector<std::uint64_t> broadcast_positions(const GlobalAdderTree& tree) {
  const std::uint64_t n = input_of(tree).partitioning_shape.ndim();
  const std::uint64_t first = n - std::min(n, tree.num_contraction_axes);
  std::vector<std::uint64_t> out;
  // Without promotion or padding, this architecture family copies the result back to every
  // contracted position. In the other cases only a partial broadcast yields copies, at the
  // positions its destinations leave free.
  const bool plain = !global_config().architecture_kind().is_tavrin_like() && tree.promoted_axes.empty() &&
                     tree.output_padding.empty();
  const auto* d = destinations_of(tree);
  for (std::uint64_t p = first; p < n; ++p) {
    if (plain)
      out.push_back(p);
    else if (d != nullptr && std::find(d->begin(), d->end(), p) == d->end())
      out.push_back(p);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> promotion_destinations(const GlobalAdderTree& tree) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (const auto* d = destinations_of(tree)) {
    // Destinations and promoted axes pair up by index; the surplus of the longer list is ignored.
    for (std::size_t i = 0; i < std::min(d->size(), tree.promoted_axes.size()); ++i)
      out.emplace_back((*d)[i], tree.promoted_axes[i]);
  } else {
    const std::uint64_t n = input_of(tree).partitioning_shape.ndim();
    // Without explicit destinations the promoted axes fill the contracted positions from the
    // front. With n = 4, k = 2 and promoted axes {1, 0}, the pairs are (2, 1) and (3, 0).
    for (std::size_t i = 0; i < tree.promoted_axes.size(); ++i)
      out.emplace_back(n - tree.num_contraction_axes + i, tree.promoted_axes[i]);
  }
  return out;
}

BufferShape output_buffer_shape(const GlobalAdderTree& tree) {
  const BufferShape& input = input_of(tree);
  BufferShape out = input;
  const std::uint64_t n = input.partitioning_shape.ndim();
  auto& partition = out.partitioning_shape.axes_mut();
  partition.erase(n - std::min(n, tree.num_contraction_axes), partition.size());
  std::vector<std::pair<std::uint64_t, AxisTagSize>> entries;
  // Sizes are read from the input shape, because the contracted axes are already erased from
  // `partition`.
  for (std::uint64_t p : broadcast_positions(tree)) entries.emplace_back(p, input.partitioning_shape.axes()[p]);
  const auto& in_slice = input.in_slice_shape.axes();
  for (const auto& [d, s] : promotion_destinations(tree)) {
    check_index(s, in_slice.size());
    entries.emplace_back(d, in_slice[s]);
  }
  // Copied and promoted axes arrive as two lists and are merged by position. Positions serve only
  // as sort keys, so gaps between them close up.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : entries) partition.push_back(entry.second);
  std::vector<std::uint64_t> removed = tree.promoted_axes;
  // Erasing from the highest index down keeps the remaining indices valid.
  std::sort(removed.rbegin(), removed.rend());
  auto& slice_axes = out.in_slice_shape.axes_mut();
  for (std::uint64_t s : removed) {
    if (s >= slice_axes.size())
      panic(fmt::format("removal index (is {}) should be < len (is {})", s, slice_axes.size()));
    slice_axes.erase(s, s + 1);
  }
  for (const auto& [tag, before, after] : tree.output_padding) {
    // The search runs after promotion, so a padded tag may name an axis that has just moved out of
    // the slice.
    auto it = std::find_if(partition.begin(), partition.end(), [&](const AxisTagSize& a) { return a.tag == tag; });
    if (it == partition.end())
      throw TuModelError(fmt::format("cannot find padding target axis {} in output partitioning ({})", display(tag),
                                     display(out.partitioning_shape)));
    it->size = add_or_panic(it->size, add_or_panic(before, after));
  }
  return out;
}

// The values are read as the uncontracted partitioning axes, then the in-slice axes, then the
// aligned tail, in row-major order. Padding and promotion address in-slice axes by index, so both
// happen before the copied axes are put in front.
template <typename T>
Tensor build_output_tensor(const GlobalAdderTree& tree, std::vector<T> values) {
  const BufferShape& input = input_of(tree);
  const std::uint64_t n = input.partitioning_shape.ndim();
  const std::uint64_t k = std::min(n, tree.num_contraction_axes);
  nd::Shape dims;
  for (std::uint64_t p = 0; p < n - k; ++p) dims.push_back(input.partitioning_shape.axes()[p].size);
  for (const AxisTagSize& a : input.in_slice_shape.axes()) dims.push_back(a.size);
  dims.push_back(input.aligned_tail_volume());
  std::uint64_t volume = 1;
  for (std::uint64_t d : dims) volume = mul_or_panic(volume, d);
  if (values.size() != volume)
    throw TuModelError(fmt::format("shape {} holds {} elements but the data has {}", dims, volume, values.size()));
  // The folded values become the array's storage; fresh pages are dear.
  nd::Array<T> a = values.empty() ? nd::Array<T>::zeros(dims)
                                  : nd::Array<T>::from_storage(Buffer::from_vec(std::move(values)).into_memory(), dims);
  // Index of the first in-slice axis while no copied axes lead the array.
  const std::uint64_t b0 = n - k;
  for (const auto& [tag, before, after] : tree.output_padding) {
    const auto& axes = input.in_slice_shape.axes();
    auto it = std::find_if(axes.begin(), axes.end(), [&](const AxisTagSize& x) { return x.tag == tag; });
    if (it == axes.end())
      throw TuModelError(fmt::format("cannot find padding target axis {} in input in-slice ({})", display(tag),
                                     display(input.in_slice_shape)));
    // At this point the padded axis still sits inside the slice, so it is looked up there, whereas
    // `output_buffer_shape` finds it among the partitioning axes.
    a = pad_along_axis(a.view(), b0 + static_cast<std::uint64_t>(it - axes.begin()), before, after, pad_value<T>());
  }
  for (std::uint64_t s : tree.promoted_axes) {
    const std::uint64_t axis = b0 + s;
    check_index(axis, a.ndim());
    const std::uint64_t e = a.shape()[axis];
    // A promoted axis is filled at its end up to a power of two, counting any output padding
    // already added: 5 becomes 8, and 8 stays.
    const std::uint64_t t = e <= 1 ? 1 : std::bit_ceil(e);
    if (t != e) a = pad_along_axis(a.view(), axis, 0, t - e, pad_value<T>());
  }
  const std::vector<std::uint64_t> broadcast = broadcast_positions(tree);
  const std::uint64_t q = broadcast.size();
  if (q > 0) {
    nd::Shape shape;
    std::uint64_t copies = 1;
    for (std::uint64_t p : broadcast) {
      shape.push_back(input.partitioning_shape.axes()[p].size);
      copies *= input.partitioning_shape.axes()[p].size;
    }
    for (std::uint64_t d : a.shape()) shape.push_back(d);
    nd::Array<T> wide = nd::Array<T>::zeros(shape);
    T* o = wide.data_mut();
    // The copied axes lead the array, so replication is a plain repeat of the whole block.
    for (std::uint64_t c = 0; c < copies; ++c)
      if (a.len() != 0) std::memcpy(o + c * a.len(), a.data(), a.len() * sizeof(T));
    a = std::move(wide);
  }
  // Index of the first in-slice axis now that q copied axes lead.
  const std::uint64_t b = q + n - k;
  std::vector<std::size_t> perm;
  for (std::uint64_t i = q; i < b; ++i) perm.push_back(i);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moved;
  for (std::uint64_t i = 0; i < q; ++i) moved.emplace_back(broadcast[i], i);
  for (const auto& [d, s] : promotion_destinations(tree)) moved.emplace_back(d, b + s);
  // Sorting by destination interleaves copied and promoted axes. With n = 3, k = 2, partial
  // destinations {2}, promoted axis 0 and two in-slice axes, q is 1 and b is 2; `moved` is (1, 0),
  // (2, 2) and the permutation becomes 1, 0, 2, 3, 4.
  std::sort(moved.begin(), moved.end());
  for (const auto& m : moved) perm.push_back(m.second);
  for (std::uint64_t j = b; j < a.ndim(); ++j)
    if (std::find(tree.promoted_axes.begin(), tree.promoted_axes.end(), j - b) == tree.promoted_axes.end())
      perm.push_back(j);
  bool in_order = true;
  for (std::size_t i = 0; i < perm.size(); ++i) in_order = in_order && perm[i] == i;
  // Nothing broadcast or promoted: the folded values are already laid out.
  nd::Array<T> ordered = in_order ? std::move(a) : a.view().permuted_axes(perm).as_standard_layout();
  const BufferShape shape = output_buffer_shape(tree);
  return Tensor::with_buffer(shape, tree.element_type, Buffer::from_array(std::move(ordered)));
}

// The template body lives in this file, so an element type used from elsewhere needs its own
// instantiation here.
template Tensor build_output_tensor(const GlobalAdderTree&, std::vector<std::int32_t>);
template Tensor build_output_tensor(const GlobalAdderTree&, std::vector<float>);

namespace {

template <typename T>
Tensor reduce(const GlobalAdderTree& tree, const Buffer& input, const std::vector<bool>& mask) {
  const BufferShape& shape = input_of(tree);
  const std::uint64_t n = shape.partitioning_shape.ndim();
  const std::uint64_t s_len = mul_or_panic(shape.in_slice_volume(), shape.aligned_tail_volume());
  std::uint64_t r = 1;
  // Contracted axes are the innermost partitioning axes, so a group is r consecutive slices. With
  // k = 0, r is 1 and each slice passes through unchanged.
  for (std::uint64_t p = n - tree.num_contraction_axes; p < n; ++p) r *= shape.partitioning_shape.axes()[p].size;
  const std::uint64_t total = mul_or_panic(shape.partition_count(), s_len);
  // A contracted axis of size 0 has to stop here, before the remainders below divide by r.
  if (r == 0) panic(std::string(REMAINDER_BY_ZERO));
  const std::uint64_t slices = shape.partitioning_shape.volume();
  if (total % r != 0 || slices % r != 0) panic(std::string(UNWRAP_NONE));
  const std::uint64_t groups = slices / r;
  const std::span<const std::byte> bytes = input.as_bytes();
  const std::uint64_t need = slices * s_len;
  if (bytes.size() / 4 < need)
    panic(fmt::format("range end index {} out of range for slice of length {}", need, bytes.size() / 4));
  if (mask.size() < need)
    panic(fmt::format("range end index {} out of range for slice of length {}", need, mask.size()));
  const auto value = [&](std::uint64_t i) {
    T v;
    // Copying the bytes avoids any alignment demand on the input buffer.
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  };
  std::vector<T> out(groups * s_len);
  std::vector<bool> valid(s_len);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint64_t base = g * r * s_len;
    T* acc = out.data() + g * s_len;
    for (std::uint64_t i = 0; i < s_len; ++i) {
      // The first slice seeds the result as it is, so a float that is never combined keeps its
      // exact bits, without normalization.
      acc[i] = value(base + i);
      valid[i] = mask[base + i];
    }
    for (std::uint64_t slice = 1; slice < r; ++slice)
      for (std::uint64_t i = 0; i < s_len; ++i) {
        const std::uint64_t at = base + slice * s_len + i;
        const bool v = mask[at];
        const T x = value(at);
        // The first valid element replaces whatever invalid data was accumulated, and later
        // invalid ones are skipped. Under GatAdd, 5 (invalid), 7, 3 (invalid), 2 gives 7, then 7,
        // then 9.
        if (v && !valid[i]) {
          acc[i] = x;
          valid[i] = true;
        } else if (v == valid[i]) {
          // Also reached when both sides are invalid: they are combined and the element stays
          // invalid, so a group without valid data still yields a value that depends on its
          // inputs.
          if constexpr (std::is_same_v<T, float>)
            acc[i] = combine_f32(tree.contraction_mode, x, acc[i]);
          else
            acc[i] = combine_i32(tree.contraction_mode, x, acc[i]);
        }
      }
  }
  return build_output_tensor<T>(tree, std::move(out));
}

}  // namespace

Tensor calculate(const GlobalAdderTree& tree, const Buffer& input) {
  if (!supported(tree.element_type, tree.contraction_mode))
    throw TuModelError(fmt::format("unsupported contraction {} for element type {}", mode_name(tree.contraction_mode),
                                   display(tree.element_type)));
  check_record(tree);
  const BufferShape& shape = input_of(tree);
  std::vector<bool> mask;
  if (const auto* original = tree.valid_count.get_if<GatValidCount::OriginalShape>()) {
    TaggedShape axes;
    for (const AxisTagSize& a : original->shape) axes.axes_mut().push_back(a);
    mask = valid_count_bitmap(valid_count_axes(generate_valid_counts(shape, std::move(axes))));
  } else {
    // Without an original shape every element counts as valid. The mask is sized by
    // `partition_count()`, while `reduce` walks the volume of the partitioning shape and checks
    // that the mask covers it.
    mask.assign(
        mul_or_panic(shape.partition_count(), mul_or_panic(shape.in_slice_volume(), shape.aligned_tail_volume())),
        true);
  }
  if (tree.element_type.kind() == ElementKind::Float32) return reduce<float>(tree, input, mask);
  return reduce<std::int32_t>(tree, input, mask);
}

}  // namespace halcyte
