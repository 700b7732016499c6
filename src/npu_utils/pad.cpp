#include "npu_utils/pad.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "nd/kernels.hpp"
#include "nd/layout.hpp"
#include "npu_utils/shape_stop.hpp"

namespace halcyte {
namespace {

// Exact per-axis arithmetic: a sum of a 64-bit length and two signed 64-bit
// amounts never overflows this type, so no amount can wrap into a plausible
// length.
using Wide = __int128;

constexpr Wide MAX_ELEMENTS = std::numeric_limits<std::int64_t>::max();

// Bytes of the seed run that long fills are copied from: small enough to stay
// in L1 while it is read back.
constexpr std::uint64_t SEED_BYTES = 4096;
// Runs up to this many elements are stored one by one: the head and tail of a
// padded row are usually a cell or two.
constexpr std::uint64_t SHORT_RUN = 16;

// Writes runs of one `W`-byte value. A value whose bytes are all alike is a
// memset; any other is stored element by element into a seed run, which then
// repeats by block copies.
template <std::size_t W>
class Filler {
  using C = typename nd::Carrier<W>::type;

 public:
  explicit Filler(const std::byte* value) {
    std::memcpy(&value_, value, W);
    uniform_ = std::all_of(value, value + W, [value](std::byte b) { return b == value[0]; });
    byte_ = static_cast<int>(value[0]);
  }

  void operator()(std::byte* dst, std::uint64_t count) const {
    auto* p = reinterpret_cast<C*>(dst);
    if (count <= SHORT_RUN) {
      for (std::uint64_t i = 0; i < count; ++i) p[i] = value_;
    } else if (uniform_) {
      std::memset(dst, byte_, count * W);
    } else {
      constexpr std::uint64_t SEED = SEED_BYTES / W;
      const std::uint64_t seed = std::min(count, SEED);
      for (std::uint64_t i = 0; i < seed; ++i) p[i] = value_;
      for (std::uint64_t done = seed; done < count;) {
        const std::uint64_t n = std::min(seed, count - done);
        std::memcpy(p + done, p, n * W);
        done += n;
      }
    }
  }

 private:
  C value_;
  bool uniform_;
  int byte_;
};

// Every cell of the row-major output outside the windows of axes k.. gets the
// fill value, for the sub-array at `out`. `block[k]` is the element count of
// one index of axis k (the product of the later lengths). From axis `stop` on
// every window covers its whole axis, so nothing below it needs filling.
//
// Worked example: output [3, 4], window rows 1..2, columns 1..2 (stop = 2):
// axis 0 fills row 0 and row 2 as one block each; for row 1, axis 1 fills
// column 0 and column 3.
template <std::size_t W>
void fill_outside(std::byte* out, std::span<const detail::PlacedAxis> axes, const std::uint64_t* block, std::size_t k,
                  std::size_t stop, const Filler<W>& fill) {
  const detail::PlacedAxis& a = axes[k];
  const std::uint64_t b = block[k];
  const std::uint64_t end = a.out_start + a.len;
  fill(out, a.out_start * b);
  if (k + 2 == stop) {
    // The last axis that needs filling: the same head and tail in every
    // index of the window, in one loop (one per row when the last axis is
    // padded).
    const detail::PlacedAxis& n = axes[k + 1];
    const std::uint64_t nb = block[k + 1];
    const std::uint64_t head = n.out_start * nb;
    const std::uint64_t tail_at = (n.out_start + n.len) * nb * W;
    const std::uint64_t tail = (n.out_len - n.out_start - n.len) * nb;
    for (std::uint64_t p = a.out_start; p < end; ++p) {
      std::byte* sub = out + p * b * W;
      fill(sub, head);
      fill(sub + tail_at, tail);
    }
  } else if (k + 1 < stop) {
    for (std::uint64_t p = a.out_start; p < end; ++p) fill_outside<W>(out + p * b * W, axes, block, k + 1, stop, fill);
  }
  fill(out + end * b * W, (a.out_len - end) * b);
}

// One axis of the single-pass copy: output length, window start and length,
// and the source stride (elements) along the window.
struct Run {
  std::uint64_t out_len;
  std::uint64_t out_start;
  std::uint64_t len;
  std::int64_t src_stride;
};

// The window axes with the source stride of each, axes of output length 1
// dropped and each axis merged into the next outer one while it is whole in
// the output and contiguous with it in the source. A row-major source padded
// on its last two axes, [2, 8, R, C] -> [2, 8, R + 2, C + 2], gives
// [16, R + 2, C + 2]: the innermost run is a whole source row.
std::vector<Run> merged_runs(std::span<const detail::PlacedAxis> axes, const nd::Strides& window_strides) {
  std::vector<Run> runs;
  for (std::size_t k = axes.size(); k-- > 0;) {
    const detail::PlacedAxis& a = axes[k];
    if (a.out_len == 1) continue;
    if (!runs.empty()) {
      Run& inner = runs.back();
      const bool whole = inner.out_start == 0 && inner.len == inner.out_len;
      if (whole && (a.len == 1 || window_strides[k] == inner.src_stride * static_cast<std::int64_t>(inner.len))) {
        inner = Run{a.out_len * inner.out_len, a.out_start * inner.out_len, a.len * inner.len, inner.src_stride};
        continue;
      }
    }
    runs.push_back(Run{a.out_len, a.out_start, a.len, window_strides[k]});
  }
  std::reverse(runs.begin(), runs.end());
  return runs;
}

// Writes the row-major output in one sequential sweep: for run j, the fill
// before the window, the window's sub-blocks (recursively; whole rows of the
// innermost run by block copies, with their short heads and tails filled in
// the same loop), the fill after it. `src` is the source element at the
// window's first index; the innermost run has source stride 1.
template <std::size_t W>
void place_runs(std::byte* out, const std::byte* src, std::span<const Run> runs, const std::uint64_t* block,
                std::size_t j, const Filler<W>& fill) {
  const Run& a = runs[j];
  const std::uint64_t b = block[j];
  fill(out, a.out_start * b);
  std::byte* o = out + a.out_start * b * W;
  const std::int64_t step = a.src_stride * static_cast<std::int64_t>(W);
  if (j + 1 == runs.size()) {
    std::memcpy(o, src, a.len * W);
  } else if (j + 2 == runs.size()) {
    const Run& row = runs[j + 1];
    const std::uint64_t head = row.out_start;
    const std::uint64_t tail = row.out_len - row.out_start - row.len;
    for (std::uint64_t i = 0; i < a.len; ++i) {
      std::byte* r = o + i * b * W;
      fill(r, head);
      std::memcpy(r + head * W, src + static_cast<std::int64_t>(i) * step, row.len * W);
      fill(r + (head + row.len) * W, tail);
    }
  } else {
    for (std::uint64_t i = 0; i < a.len; ++i)
      place_runs<W>(o + i * b * W, src + static_cast<std::int64_t>(i) * step, runs, block, j + 1, fill);
  }
  fill(out + (a.out_start + a.len) * b * W, (a.out_len - a.out_start - a.len) * b);
}

// The message list of output lengths: "[2, 0, 7]".
std::string length_list(const std::vector<Wide>& lengths) { return fmt::format("[{}]", fmt::join(lengths, ", ")); }

template <nd::StorageType T>
nd::Array<T> padded(const nd::ArrayView<T>& source, std::span<const AxisPair> padding, const T& fill) {
  const nd::Shape& shape = source.shape();
  const std::size_t rank = shape.size();
  if (padding.size() != rank)
    throw PadError(fmt::format("the length of padding should be equal to the number of dimensions, {}, but was {} ",
                               rank, padding.size()));

  std::vector<Wide> lengths(rank);
  for (std::size_t k = 0; k < rank; ++k) lengths[k] = Wide{padding[k].before} + Wide{shape[k]} + Wide{padding[k].after};
  if (std::any_of(lengths.begin(), lengths.end(), [](Wide m) { return m <= 0; }))
    throw PadError(fmt::format("output shape ({}) should be positive", length_list(lengths)));
  // No array can hold such an axis; the text is the array library's own.
  if (std::any_of(lengths.begin(), lengths.end(), [](Wide m) { return m > MAX_ELEMENTS; }))
    panic(fmt::format("shape {} has more than {} elements", length_list(lengths), MAX_ELEMENTS));

  nd::Shape out_shape;
  std::vector<detail::PlacedAxis> axes(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    const AxisPair& p = padding[k];
    const Wide crop_before = std::max<Wide>(-Wide{p.before}, 0);
    const Wide crop_after = std::max<Wide>(-Wide{p.after}, 0);
    // Cropped by more than the axis holds: nothing of it is kept.
    const Wide kept = std::max<Wide>(Wide{shape[k]} - crop_before - crop_after, 0);
    out_shape.push_back(static_cast<std::uint64_t>(lengths[k]));
    axes[k] = detail::PlacedAxis{
        .out_len = static_cast<std::uint64_t>(lengths[k]),
        // An empty window may sit anywhere; the start of the axis is always inside.
        .out_start = kept == 0 ? 0 : static_cast<std::uint64_t>(std::max<Wide>(p.before, 0)),
        .src_start = kept == 0 ? 0 : static_cast<std::uint64_t>(crop_before),
        .len = static_cast<std::uint64_t>(kept),
    };
  }
  std::shared_ptr<nd::Memory> memory = detail::place_with_fill(
      sizeof(T), reinterpret_cast<const std::byte*>(source.data()), shape, source.strides(), axes, &fill);
  return nd::Array<T>::from_storage(std::move(memory), out_shape);
}

}  // namespace

SplitPadding split_signed_padding(std::span<const AxisPair> padding) {
  SplitPadding out;
  out.pad.reserve(padding.size());
  out.crop.reserve(padding.size());
  const auto positive = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  for (const AxisPair& p : padding) {
    out.pad.push_back({positive(p.before), positive(p.after)});
    out.crop.push_back({positive(wrapping_neg(p.before)), positive(wrapping_neg(p.after))});
  }
  return out;
}

template <nd::StorageType T>
nd::Array<T> pad_array(const nd::ArrayView<T>& source, std::span<const AxisPair> padding,
                       std::type_identity_t<T> fill) {
  return padded<T>(source, padding, fill);
}

template <nd::StorageType T>
nd::Array<T> pad_array(const nd::ArrayView<T>& source, const std::array<AxisPair, 4>& padding,
                       std::type_identity_t<T> fill) {
  // With four pairs the length check is the rank check against 4.
  return padded<T>(source, padding, fill);
}

#define HALCYTE_PAD_DEFINE(T) HALCYTE_PAD_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_PAD_DEFINE)
#undef HALCYTE_PAD_DEFINE

namespace detail {

std::shared_ptr<nd::Memory> place_with_fill(std::size_t width, const std::byte* src, const nd::Shape& src_shape,
                                            const nd::Strides& src_strides, std::span<const PlacedAxis> axes,
                                            const void* fill) {
  const std::size_t rank = axes.size();
  check_eq(rank, src_shape.size(), "one placed axis per source axis");
  nd::Shape out_shape;
  nd::Shape window_shape;
  for (const PlacedAxis& a : axes) {
    check(a.out_start <= a.out_len && a.len <= a.out_len - a.out_start, "output window within its axis");
    out_shape.push_back(a.out_len);
    window_shape.push_back(a.len);
  }
  // The output must exist to be returned: like any array too large for the
  // library, it ends the process.
  const std::uint64_t bytes = utils_detail::stop_on_shape_error([&] { return nd::checked_byte_len(out_shape, width); });
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
  if (bytes == 0) return memory;
  std::byte* out = memory->data_mut();
  const auto* value = static_cast<const std::byte*>(fill);

  const bool empty_window = nd::detail::len_of(window_shape) == 0;
  if (empty_window) {
    nd::by_width(width, [&]<std::size_t W>() {
      const Filler<W> filler(value);
      filler(out, bytes / W);
    });
    return memory;
  }

  // The window of the source through the library's own slicing, which checks
  // that it lies within the source.
  nd::Shape shape = src_shape;
  nd::Strides strides = src_strides;
  std::int64_t first = 0;
  for (std::size_t k = 0; k < rank; ++k) {
    const auto start = static_cast<std::int64_t>(axes[k].src_start);
    const nd::Slice window(start, start + static_cast<std::int64_t>(axes[k].len));
    first += nd::detail::slice_axis(shape, strides, k, window);
  }
  const auto w = static_cast<std::int64_t>(width);
  const std::byte* window_first = src + first * w;

  // Source rows contiguous: one sequential sweep over the output.
  const std::vector<Run> runs = merged_runs(axes, strides);
  if (runs.empty() || runs.back().src_stride == 1) {
    std::vector<std::uint64_t> block(runs.size(), 1);
    for (std::size_t j = runs.size(); j-- > 1;) block[j - 1] = block[j] * runs[j].out_len;
    nd::by_width(width, [&]<std::size_t W>() {
      if (runs.empty()) {
        std::memcpy(out, window_first, W);
        return;
      }
      place_runs<W>(out, window_first, runs, block.data(), 0, Filler<W>(value));
    });
    return memory;
  }

  // Any other layout (transposed, reversed, stepped, broadcast): the cells
  // outside the window first, then the window by the library's copy, which
  // tiles transposes.
  nd::by_width(width, [&]<std::size_t W>() {
    std::size_t stop = rank;
    while (stop > 0 && axes[stop - 1].out_start == 0 && axes[stop - 1].len == axes[stop - 1].out_len) --stop;
    if (stop == 0) return;
    std::vector<std::uint64_t> block(rank, 1);
    for (std::size_t k = rank - 1; k-- > 0;) block[k] = block[k + 1] * axes[k + 1].out_len;
    fill_outside<W>(out, axes, block.data(), 0, stop, Filler<W>(value));
  });
  const nd::Strides out_strides = nd::standard_strides(out_shape);
  std::int64_t out_first = 0;
  for (std::size_t k = 0; k < rank; ++k) out_first += static_cast<std::int64_t>(axes[k].out_start) * out_strides[k];
  nd::detail::copy_elements(width, out + out_first * w, out_strides, window_first, strides, window_shape);
  return memory;
}

}  // namespace detail
}  // namespace halcyte
