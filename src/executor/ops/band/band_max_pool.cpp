// LowLevelMaxPool2d in one pass: each window is read where the input band
// lies and its maximum written straight to its cell of the output's lowered
// layout, with no band copy, padded image or assembly. It is taken only where
// that layout is the plain lowering of the pooled bands with nothing but the
// last axis's alignment as padding (one output height partition per band,
// H and W the pooled sizes, as many channels), and where the band frame would
// raise no error; everything else goes to the band frame, so the errors stay
// its own.

#include <algorithm>

#include "base/checked.hpp"
#include "executor/ops/band/band_arms.hpp"
#include "executor/ops/band/window_batch.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "npu_ir_common/activation_blocks.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte {

namespace {

using L = AxisLabel;

constexpr AxisMap PLAIN_PARTITIONS{L::N, L::Ho, L::Co};

// Element strides of the six axes of a lowered activation without Go, by
// label: the same for input and output whatever their inner order.
struct AxisSteps {
  std::int64_t n = 0, ho = 0, co = 0, h = 0, w = 0, c = 0;
};

// Partitioned as N, Ho, Co with the three inner labels H, W, C in any order.
bool has_plain_partitions(const LoweredActivationShape& shape) {
  const AxisMap labels = shape.axis_size_map.labels();
  if (shape.partition_ndim != 3 || labels.len() != 6 || shape.last_dim_alignment == 0) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (labels.begin()[i] != PLAIN_PARTITIONS.begin()[i]) return false;
  return labels.contains(L::H) && labels.contains(L::W) && labels.contains(L::C);
}

template <typename Strides>
AxisSteps steps_of(const LoweredActivationShape& shape, const Strides& strides) {
  const AxisSizeMap& m = shape.axis_size_map;
  const auto at = [&](AxisLabel label) { return static_cast<std::int64_t>(strides[*m.position(label)]); };
  return {at(L::N), at(L::Ho), at(L::Co), at(L::H), at(L::W), at(L::C)};
}

// The pooled size of one axis as the band frame computes it, or none where
// the window does not fit (the band frame then reports it).
std::optional<std::uint64_t> pooled_size(std::uint64_t size, std::uint64_t kernel, std::uint64_t stride,
                                         std::uint64_t dilation) {
  if (kernel == 0 || stride == 0 || dilation == 0) return std::nullopt;
  const std::optional<std::uint64_t> span = checked_mul(dilation, kernel - 1);
  if (!span || *span >= size) return std::nullopt;
  return (size - *span - 1) / stride + 1;
}

// A run of channels that stays inside one input and one output channel
// partition: its offsets from the pixel's channel 0 on either side.
struct ChannelRun {
  std::int64_t from = 0, to = 0;
  std::uint64_t count = 0;
};

std::vector<ChannelRun> channel_runs(std::uint64_t channels, std::uint64_t in_depth, const AxisSteps& in,
                                     std::uint64_t out_depth, const AxisSteps& out) {
  std::vector<ChannelRun> runs;
  for (std::uint64_t ch = 0; ch < channels;) {
    const std::uint64_t in_c = ch % in_depth, out_c = ch % out_depth;
    const std::uint64_t count = std::min(in_depth - in_c, out_depth - out_c);
    const auto in_co = static_cast<std::int64_t>(ch / in_depth), out_co = static_cast<std::int64_t>(ch / out_depth);
    runs.push_back({in_co * in.co + static_cast<std::int64_t>(in_c) * in.c,
                    out_co * out.co + static_cast<std::int64_t>(out_c) * out.c, count});
    ch += count;
  }
  return runs;
}

// What every band shares, read only.
template <typename T>
struct DirectPool {
  const T* input = nullptr;
  AxisSteps in, out;
  std::uint64_t bands = 0, width = 0, left = 0;
  Window2d window;
  std::uint64_t rows = 0, columns = 0;
  std::vector<ChannelRun> runs;
  // Pad values for a whole run, so that a padded column reads like a row.
  std::vector<T> pad_row;
  bool dense = false;
  // The vector instruction set, chosen on the calling thread.
  KernelIsa isa = KernelIsa::Sse2;
  // Output cells of one band, stored rows of the last axis, and the cells of
  // each such row that hold values (the rest is alignment).
  std::uint64_t band_cells = 0, last_stored = 0, last_used = 0;
  T fill{};
};

template <typename T>
void pool_band(const DirectPool<T>& p, std::uint64_t flat, T* output) {
  static_assert(sizeof(const T*) + sizeof(WindowSource<T>) <= POOL_POINTER_BYTES_PER_TAP);
  const std::uint64_t n = flat / p.bands, b = flat % p.bands;
  const T* band = p.input + static_cast<std::int64_t>(n) * p.in.n + static_cast<std::int64_t>(b) * p.in.ho;
  T* target_band = output + flat * p.band_cells;
  const std::size_t window = p.window.kernel_h * p.window.kernel_w;
  // Channel 0 of each window element, none for a padded column.
  std::vector<const T*> at_pixel(window);
  std::vector<WindowSource<T>> at_run(window);
  const WindowSource<T> pad{p.pad_row.data(), p.dense ? 1 : 0};
  for (std::uint64_t i = 0; i < p.rows; ++i)
    for (std::uint64_t j = 0; j < p.columns; ++j) {
      // Row-major over the window, as window_maximum visits it; the kernel's
      // rows and columns are adjacent whatever the dilation.
      std::size_t s = 0;
      for (std::uint64_t a = 0; a < p.window.kernel_h; ++a)
        for (std::uint64_t e = 0; e < p.window.kernel_w; ++e, ++s) {
          const std::uint64_t x = j * p.window.stride_w + e;
          const auto y = static_cast<std::int64_t>(i * p.window.stride_h + a);
          at_pixel[s] = x < p.left || x - p.left >= p.width
                            ? nullptr
                            : band + y * p.in.h + static_cast<std::int64_t>(x - p.left) * p.in.w;
        }
      T* target = target_band + static_cast<std::int64_t>(i) * p.out.h + static_cast<std::int64_t>(j) * p.out.w;
      for (const ChannelRun& run : p.runs) {
        for (std::size_t k = 0; k < window; ++k)
          at_run[k] = at_pixel[k] == nullptr ? pad : WindowSource<T>{at_pixel[k] + run.from, p.in.c};
        window_maximum_run<T>(target + run.to, p.out.c, at_run, run.count, p.isa);
      }
    }
  if (p.last_stored != p.last_used)
    for (T* row = target_band; row != target_band + p.band_cells; row += p.last_stored)
      std::fill(row + p.last_used, row + p.last_stored, p.fill);
}

}  // namespace

template <typename T>
std::optional<Buffer> pool_bands_directly(const T& pad_value, const Tensor& input, const Tensor& output,
                                          std::uint64_t left, std::uint64_t right, const Window2d& window) {
  const auto* in = input.shape.get_if<LoweredActivationShape>();
  const auto* out = output.shape.get_if<LoweredActivationShape>();
  if (in == nullptr || out == nullptr || !has_plain_partitions(*in) || !has_plain_partitions(*out)) return std::nullopt;
  const AxisSizeMap& im = in->axis_size_map;
  const AxisSizeMap& om = out->axis_size_map;
  const std::optional<std::uint64_t> with_left = checked_add(im.get(L::W), left);
  const std::optional<std::uint64_t> padded = with_left ? checked_add(*with_left, right) : std::nullopt;
  if (!padded) return std::nullopt;
  const std::optional<std::uint64_t> rows =
      pooled_size(im.get(L::H), window.kernel_h, window.stride_h, window.dilation_h);
  const std::optional<std::uint64_t> columns =
      pooled_size(*padded, window.kernel_w, window.stride_w, window.dilation_w);
  const std::optional<std::uint64_t> channels = checked_mul(im.get(L::Co), im.get(L::C));
  if (!rows || !columns || !channels || om.get(L::N) != im.get(L::N) || om.get(L::Ho) != im.get(L::Ho) ||
      om.get(L::H) != *rows || om.get(L::W) != *columns || checked_mul(om.get(L::Co), om.get(L::C)) != channels)
    return std::nullopt;
  // The window's pointers are the plan's to state, and the budget's to hold.
  if (*channels == 0 || om.get(L::N) == 0 || om.get(L::Ho) == 0 || !checked_mul(window.kernel_h, window.kernel_w))
    return std::nullopt;
  // No padded image is made here, but the band frame refuses such a padding.
  if (padding_refusal({im.get(L::H), im.get(L::W), left, right, *channels, *rows, *columns, *channels,
                       window.kernel_h * window.kernel_w}))
    return std::nullopt;
  // The cells the assembly's lowering would give the output.
  nd::Shape stored = om.sizes();
  const std::uint64_t last_used = stored[stored.size() - 1];
  const std::uint64_t alignment = out->last_dim_alignment;
  const std::optional<std::uint64_t> rounded = checked_add(last_used, alignment - 1);
  const std::optional<std::uint64_t> last_stored =
      rounded ? std::optional<std::uint64_t>(*rounded / alignment * alignment) : std::nullopt;
  if (!last_stored) return std::nullopt;
  stored[stored.size() - 1] = *last_stored;
  std::optional<std::uint64_t> cells = 1;
  for (const std::uint64_t size : stored) cells = cells ? checked_mul(*cells, size) : std::nullopt;
  const std::optional<std::uint64_t> bytes = cells ? checked_mul<std::uint64_t>(*cells, sizeof(T)) : std::nullopt;
  if (!bytes) return std::nullopt;
  // The band frame's tensor would refuse an output type stored otherwise.
  if (!visit_storage(output.element_type, []<typename S>() { return std::is_same_v<S, T>; })) return std::nullopt;

  const nd::ArrayView<T> view = input.aligned_array_view<T>();
  DirectPool<T> p;
  p.input = view.data();
  p.in = steps_of(*in, view.strides());
  p.out = steps_of(*out, nd::standard_strides(stored));
  p.bands = im.get(L::Ho);
  p.width = im.get(L::W);
  p.left = left;
  p.window = window;
  p.rows = *rows;
  p.columns = *columns;
  p.runs = channel_runs(*channels, im.get(L::C), p.in, om.get(L::C), p.out);
  p.dense = p.in.c == 1 && p.out.c == 1;
  p.isa = kernel_isa();
  p.pad_row.assign(im.get(L::C), pad_value);
  p.band_cells = *cells / (om.get(L::N) * p.bands);
  p.last_stored = *last_stored;
  p.last_used = last_used;
  // The assembly's lowering pads with zero bytes into the simple layout and
  // with the type's zero point into the others.
  const TensorShape plain(labeled_shape_4d(om.get(L::N), p.bands * p.rows, p.columns, *channels));
  const bool zero_bytes = is_simple_activation_layout(plain, *out) || !output.element_type.is_quantized();
  p.fill = zero_bytes ? T{} : zero_point_as<T>(output.element_type);

  // Every cell is written below: computed, or alignment.
  std::shared_ptr<nd::Memory> block = nd::Memory::allocate_for_overwrite(*bytes);
  T* target = reinterpret_cast<T*>(block->data_mut());
  try_parallel_for(om.get(L::N) * p.bands, [&](std::uint64_t flat) { pool_band(p, flat, target); });
  return Buffer(std::move(block), *bytes);
}

#define HALCYTE_DIRECT_POOL(T)                                                                              \
  template std::optional<Buffer> pool_bands_directly(const T&, const Tensor&, const Tensor&, std::uint64_t, \
                                                     std::uint64_t, const Window2d&);
HALCYTE_DIRECT_POOL(float)
HALCYTE_DIRECT_POOL(bf16)
HALCYTE_DIRECT_POOL(std::uint8_t)
HALCYTE_DIRECT_POOL(std::int8_t)
#undef HALCYTE_DIRECT_POOL

}  // namespace halcyte
