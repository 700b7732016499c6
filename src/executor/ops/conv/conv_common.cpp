#include "executor/ops/conv/conv_common.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/small_types.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_float_terms.hpp"
#include "executor/ops/conv/conv_layout.hpp"
#include "npu_utils/einsum.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

namespace {

// Rows of a padded input one item of the pool writes.
constexpr std::uint64_t PAD_ROWS_PER_ITEM = 4;

// Pixels an item of a move between channel planes and pixels takes at the
// least, in whole image rows: a few of its blocks (conv_layout.hpp).
constexpr std::uint64_t LAYOUT_PIXELS_PER_ITEM = 256;

// Items per thread a move between channel planes and pixels wants: where
// its rows are fewer, the channels are cut in slices of whole blocks (of at
// least SLICE_CHANNELS), so that one thread does not move a small image's
// every plane while the others wait.
constexpr std::uint64_t LAYOUT_ITEMS_PER_WORKER = 2;
constexpr std::uint64_t SLICE_CHANNELS = 32;

// The items of a move over `rows` rows of `width` pixels and `channels`
// channels: chunks of `chunk_rows` rows, each cut into `slices` slices of
// `slice` channels, the last one taking the rest.
struct LayoutItems {
  std::uint64_t channels, chunk_rows, chunks, slice, slices;
  std::uint64_t count() const { return chunks * slices; }
  // Item i's rows [first, last) of `rows` and channels [c0, c0 + cs).
  struct Item {
    std::uint64_t first, last, c0, cs;
  };
  Item at(std::uint64_t i, std::uint64_t rows) const {
    const std::uint64_t first = i / slices * chunk_rows, k = i % slices;
    return {first, std::min(rows, first + chunk_rows), k * slice, k + 1 == slices ? channels - k * slice : slice};
  }
};

LayoutItems layout_items(std::uint64_t rows, std::uint64_t width, std::uint64_t channels) {
  LayoutItems k;
  k.channels = channels;
  k.chunk_rows = std::max(PAD_ROWS_PER_ITEM, (LAYOUT_PIXELS_PER_ITEM + width - 1) / width);
  k.chunks = (rows + k.chunk_rows - 1) / k.chunk_rows;
  const std::uint64_t wanted = LAYOUT_ITEMS_PER_WORKER * static_cast<std::uint64_t>(std::max(1, parallel_workers()));
  const std::uint64_t cuts = k.chunks >= wanted ? 1 : (wanted + k.chunks - 1) / k.chunks;
  k.slice = std::max(SLICE_CHANNELS, (channels + cuts - 1) / cuts);
  k.slice = (k.slice + SLICE_CHANNELS - 1) / SLICE_CHANNELS * SLICE_CHANNELS;
  k.slices = std::max<std::uint64_t>(1, channels / k.slice);
  return k;
}

// A multiplier's shift is 8 bits: factors at or past 2^126 cannot be held.
constexpr double MAX_REQUANT_FACTOR = 0x1p126;

std::vector<std::size_t> as_axes(const std::vector<std::uint64_t>& permutation) {
  return {permutation.begin(), permutation.end()};
}

// The single (zero point, scale) of an activation.
std::pair<std::int32_t, double> single_parameter(const Tensor& t, const char* role) {
  if (!t.element_type.is_quantized())
    throw ExecutorError(
        fmt::format("{} of a quantized convolution is {}, which is not quantized", role, display(t.element_type)));
  const std::vector<double> scales = t.element_type.scales();
  if (scales.size() != 1)
    throw ExecutorError(fmt::format("{} of a quantized convolution has {} quantization parameters where 1 is taken",
                                    role, scales.size()));
  return t.element_type.zero_point_and_scale();
}

}  // namespace

template <typename T>
nd::ArrayView<T> nhwc_view(const Tensor& t) {
  const nd::ArrayView<T> view = t.aligned_array_view<T>();
  const std::vector<std::uint64_t> permutation = axes_permutation(t.shape.axis_map(), NHWC);
  if (view.ndim() != permutation.size())
    throw nd::ShapeError(fmt::format("incompatible shapes: view {} of labels {}", view.shape(), t.shape));
  return view.permuted_axes(as_axes(permutation));
}

template <typename T>
nd::ArrayView<T> bias_view(const Tensor& t) {
  const nd::ArrayView<T> view = t.aligned_array_view<T>();
  if (view.ndim() != 1)
    throw nd::ShapeError(fmt::format("incompatible shapes: bias {} where one axis is taken", view.shape()));
  return view;
}

template <typename T>
T zero_point_as(std::int32_t zero_point) {
  if (zero_point < std::numeric_limits<T>::min() || zero_point > std::numeric_limits<T>::max())
    throw ExecutorError("out of range integral type conversion attempted");
  return static_cast<T>(zero_point);
}

ConvRequantParams conv_requant_params(const Tensor& input, const Tensor& filter, const Tensor& output) {
  const auto [z_in, s_in] = single_parameter(input, "input");
  const std::vector<double> filter_scales = filter.element_type.scales();
  std::vector<std::int32_t> filter_zero_points = filter.element_type.zero_points();
  const auto [z_out, s_out] = single_parameter(output, "output");
  if (filter_scales.empty() || filter_zero_points.size() != filter_scales.size())
    throw ExecutorError(
        fmt::format("filter has {} scales and {} zero points", filter_scales.size(), filter_zero_points.size()));
  for (const double s_w : filter_scales) {
    const double factor = s_w * s_in / s_out;
    if (!(s_w * s_in >= 0.0) || !(factor >= 0.0 && factor < MAX_REQUANT_FACTOR))
      throw ExecutorError(fmt::format("requantization factor {} * {} / {} is not a multiplier", s_w, s_in, s_out));
  }
  return ConvRequantParams::create(filter_scales, z_in, std::move(filter_zero_points), z_out, s_in, s_out);
}

void check_window_geometry(const HeightWidth& padded, const Window2d& w) {
  const auto check_axis = [](const char* axis, std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride,
                             std::uint64_t dilation) {
    if (kernel == 0 || stride == 0 || dilation == 0)
      throw ExecutorError(fmt::format("{}: kernel({}), stride({}) and dilation({}) should be at least 1", axis, kernel,
                                      stride, dilation));
    const unsigned __int128 extent = static_cast<unsigned __int128>(dilation) * (kernel - 1) + 1;
    if (extent > padded)
      throw ExecutorError(fmt::format("{}: padded input({}) is smaller than the dilated kernel({} with dilation {})",
                                      axis, padded, kernel, dilation));
  };
  check_axis("height", padded.height, w.kernel_h, w.stride_h, w.dilation_h);
  check_axis("width", padded.width, w.kernel_w, w.stride_w, w.dilation_w);
}

void check_padded_size(const nd::Shape& input, const Padding& p) {
  using U = unsigned __int128;
  const U h = U{input[1]} + p.top + p.bottom;
  const U w = U{input[2]} + p.left + p.right;
  const bool empty = input[0] == 0 || input[3] == 0;
  const bool too_large = h > MAX_PADDED_ELEMENTS || w > MAX_PADDED_ELEMENTS ||
                         (!empty && U{input[0]} * h * w * input[3] > MAX_PADDED_ELEMENTS);
  if (too_large)
    throw ExecutorError(fmt::format("padding (top {}, left {}, bottom {}, right {}) of input {} exceeds {} cells",
                                    p.top, p.left, p.bottom, p.right, input, MAX_PADDED_ELEMENTS));
}

bool padded_past_reads(std::optional<std::uint64_t> padded, std::optional<std::uint64_t> input,
                       std::optional<std::uint64_t> reads) {
  if (!padded) return true;
  const std::optional<std::uint64_t> bound = reads && input ? checked_add(*input, *reads) : std::nullopt;
  return bound && *padded > std::max(*bound, SMALL_PADDED_IMAGE);
}

namespace {

using Wide = unsigned __int128;

std::optional<std::uint64_t> narrowed(Wide v) {
  return v > UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

std::string count_text(Wide v) {
  const std::optional<std::uint64_t> n = narrowed(v);
  return n ? fmt::format("{}", *n) : std::string("more than 2^64");
}

// The window positions along a padded axis; 0 where the window checks
// refuse the geometry.
Wide window_positions(Wide padded, const PaddedAxis& a) {
  if (a.kernel == 0 || a.stride == 0 || a.dilation == 0) return 0;
  const Wide extent = Wide{a.dilation} * (a.kernel - 1) + 1;
  return extent > padded ? 0 : (padded - extent) / a.stride + 1;
}

}  // namespace

void check_padding_reach(const PaddedAxis& a) {
  if (!a.output || window_positions(Wide{a.size} + a.before + a.after, a) == 0) return;
  // Positions a padding amount may hold and still lie under a kept window.
  const Wide span = (*a.output == 0 ? 0 : Wide{*a.output - 1} * a.stride) + Wide{a.dilation} * (a.kernel - 1) + 1;
  if (a.before > span || a.after > span)
    throw ExecutorError(fmt::format(
        "{}: padding ({}, {}) of an input of {} reaches past the {} positions the windows of {} outputs read", a.name,
        a.before, a.after, a.size, count_text(span), *a.output));
}

void check_padding_allowed(std::span<const PaddedAxis> axes, std::uint64_t batch, std::uint64_t channels,
                           std::uint64_t output_channels, std::uint64_t channels_read) {
  // Products of up to a few 64-bit factors: saturated once past 64 bits.
  const auto times = [](Wide a, Wide b) { return a > UINT64_MAX || b > UINT64_MAX ? Wide{~Wide{0} >> 1} : a * b; };
  Wide padded = times(batch, channels), input = padded, reads = times(times(batch, output_channels), channels_read);
  for (const PaddedAxis& a : axes) {
    const Wide padded_size = Wide{a.size} + a.before + a.after;
    Wide rows = window_positions(padded_size, a);
    check_padding_reach(a);
    if (a.output) rows = std::min<Wide>(rows, *a.output);
    padded = times(padded, padded_size);
    input = times(input, a.size);
    // A window's taps meet at most `size` input positions along the axis.
    reads = times(reads, times(rows, std::min(a.kernel, a.size)));
  }
  if (!padded_past_reads(narrowed(padded), narrowed(input), narrowed(reads))) return;
  std::string sizes;
  for (const PaddedAxis& a : axes)
    sizes += fmt::format("{}{} + {} + {}", sizes.empty() ? "" : ", ", a.size, a.before, a.after);
  throw ExecutorError(
      fmt::format("padding to ({}) gives {} elements, more than the input's {} and the {} its windows read", sizes,
                  count_text(padded), count_text(input), count_text(reads)));
}

std::optional<HeightWidth> labeled_height_width(const TensorShape& shape) {
  const LabeledShape* labeled = shape.get_if<LabeledShape>();
  if (labeled == nullptr) return std::nullopt;
  const AxisSizeMap& m = labeled->axis_size_map;
  if (!m.contains(AxisLabel::H) || !m.contains(AxisLabel::W)) return std::nullopt;
  return HeightWidth{m.height(), m.width()};
}

void check_padding_allowed_nhwc(const nd::Shape& input, const Padding& p, const Window2d& w,
                                std::uint64_t output_channels, std::uint64_t channels_read,
                                std::optional<HeightWidth> output) {
  const std::optional<std::uint64_t> out_h = output ? std::optional(output->height) : std::nullopt;
  const std::optional<std::uint64_t> out_w = output ? std::optional(output->width) : std::nullopt;
  const PaddedAxis axes[] = {{"height", input[1], p.top, p.bottom, w.kernel_h, w.stride_h, w.dilation_h, out_h},
                             {"width", input[2], p.left, p.right, w.kernel_w, w.stride_w, w.dilation_w, out_w}};
  check_padding_allowed(axes, input[0], input[3], output_channels, channels_read);
}

template <typename T>
bool lies_as_planes(const nd::ArrayView<T>& v) {
  if (v.ndim() != 4) return false;
  const nd::Shape& s = v.shape();
  const auto hw = static_cast<std::int64_t>(s[1] * s[2]);
  const nd::Strides& st = v.strides();
  return (s[0] <= 1 || st[0] == hw * static_cast<std::int64_t>(s[3])) &&
         (s[1] <= 1 || st[1] == static_cast<std::int64_t>(s[2])) && (s[2] <= 1 || st[2] == 1) &&
         (s[3] <= 1 || st[3] == hw);
}

namespace {

// pad_nhwc; with `finite` (f32) it also clears that flag when an element of
// the input is infinite or NaN, each row checked as it is copied.
template <typename T>
nd::Array<T> pad_rows(const nd::ArrayView<T>& input, const Padding& p, T fill, std::atomic<bool>* finite) {
  // The copy below is sized by these sums: never past the bound.
  if (input.ndim() == 4) check_padded_size(input.shape(), p);
  const auto pair = [](std::uint64_t before, std::uint64_t after) {
    return AxisPair{static_cast<std::int64_t>(before), static_cast<std::int64_t>(after)};
  };
  const bool nhwc = input.ndim() == 4 && input.is_standard_layout();
  const bool nchw = input.ndim() == 4 && !nhwc && lies_as_planes(input);
  if ((!nhwc && !nchw) || input.len() == 0) {
    nd::Array<T> out = pad_array(
        input, std::array<AxisPair, 4>{AxisPair{}, pair(p.top, p.bottom), pair(p.left, p.right), AxisPair{}}, fill);
    if constexpr (std::is_same_v<T, float>)
      if (finite != nullptr && !conv_fast_detail::all_finite(std::span<const float>(out.data(), out.len())))
        finite->store(false, std::memory_order_relaxed);
    return out;
  }
  // A contiguous input (NHWC, or NCHW read across its channel planes) is
  // padded row by row on the pool: alone on the calling thread, the copy
  // would keep every other thread of a convolution waiting. In equal shares
  // by thread, as the convolution deals its rows, so that a thread mostly
  // reads rows it wrote. Channel planes go into pixels over an item's image
  // rows at once, so that the rows of a narrow image share their blocks.
  const nd::Shape& is = input.shape();
  const std::uint64_t h = is[1], w = is[2], c = is[3];
  const std::uint64_t hp = h + p.top + p.bottom;
  const nd::Shape shape{is[0], hp, w + p.left + p.right, c};
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  T* dst = out.data_mut();
  const T* src = input.data();
  const std::uint64_t row = shape[2] * c, left = p.left * c, middle = w * c, right = p.right * c;
  const auto image_row = [&](std::uint64_t r) { return r % hp >= p.top && r % hp - p.top < h; };
  if (nhwc) {
    try_parallel_for_shares(is[0] * hp, PAD_ROWS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t r = first; r < last; ++r) {
        T* to = dst + r * row;
        if (!image_row(r)) {
          std::fill_n(to, row, fill);
          continue;
        }
        std::fill_n(to, left, fill);
        std::copy_n(src + (r / hp * h + (r % hp - p.top)) * middle, middle, to + left);
        std::fill_n(to + left + middle, right, fill);
        // Once a row was not, the rest need no look.
        if constexpr (std::is_same_v<T, float>)
          if (finite != nullptr && finite->load(std::memory_order_relaxed) &&
              !conv_fast_detail::all_finite(std::span<const float>(to + left, middle)))
            finite->store(false, std::memory_order_relaxed);
      }
    });
    return out;
  }
  const LayoutItems items = layout_items(is[0] * hp, w, c);
  const std::uint64_t plane = h * w;
  try_parallel_for_shares(items.count(), 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t item = first; item < last; ++item) {
      const auto [r0, r1, c0, cs] = items.at(item, is[0] * hp);
      // The first slice of a chunk fills its padding.
      for (std::uint64_t r = r0; c0 == 0 && r < r1; ++r) {
        T* to = dst + r * row;
        if (!image_row(r)) {
          std::fill_n(to, row, fill);
          continue;
        }
        std::fill_n(to, left, fill);
        std::fill_n(to + left + middle, right, fill);
      }
      for (std::uint64_t r = r0; r < r1;) {
        const std::uint64_t n = r / hp, next = std::min(r1, (n + 1) * hp);
        const std::uint64_t y0 = std::max(r - n * hp, p.top), y1 = std::min(next - n * hp, p.top + h);
        r = next;
        if (y0 >= y1) continue;
        const T* planes = src + (n * c + c0) * plane;
        planes_into_pixels(planes, plane, cs, PixelRows<T>{dst + (n * hp + p.top) * row + left + c0, w, row, c},
                           (y0 - p.top) * w, (y1 - y0) * w);
        // Once a plane was not, the rest need no look.
        if constexpr (std::is_same_v<T, float>)
          for (std::uint64_t k = 0; finite != nullptr && k < cs && finite->load(std::memory_order_relaxed); ++k)
            if (!conv_fast_detail::all_finite(
                    std::span<const float>(planes + k * plane + (y0 - p.top) * w, (y1 - y0) * w)))
              finite->store(false, std::memory_order_relaxed);
      }
    }
  });
  return out;
}

}  // namespace

template <typename T>
nd::Array<T> pad_nhwc(const nd::ArrayView<T>& input, const Padding& p, T fill) {
  return pad_rows<T>(input, p, fill, nullptr);
}

template <typename T>
nd::Array<T> strided_pixels(const nd::ArrayView<T>& input, std::uint64_t out_h, std::uint64_t out_w, std::uint64_t sh,
                            std::uint64_t sw) {
  const nd::Shape& is = input.shape();
  const std::uint64_t h = is[1], w = is[2], c = is[3];
  check(lies_as_planes(input) && out_h > 0 && out_w > 0 && sh > 0 && sw > 0 && (out_h - 1) * sh < h &&
            (out_w - 1) * sw < w,
        "strided pixels past their channel planes");
  const nd::Shape shape{is[0], out_h, out_w, c};
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  if (out.len() == 0) return out;
  T* dst = out.data_mut();
  const T* src = input.data();
  const std::uint64_t plane = h * w, rows = is[0] * out_h, span = (out_w - 1) * sw + 1;
  const LayoutItems items = layout_items(rows, out_w, c);
  try_parallel_for_shares(items.count(), 1, [&](std::uint64_t first, std::uint64_t last) {
    constexpr std::uint64_t STAGED = LAYOUT_STAGE_BYTES / sizeof(T);
    alignas(64) T staged[STAGED];
    for (std::uint64_t item = first; item < last; ++item) {
      const auto [r0, r1, c0, cs] = items.at(item, rows);
      const auto [run, slice] = staged_runs(cs, STAGED);
      for (std::uint64_t r = r0; r < r1; ++r) {
        // Input row y * sh of the image, and its output row.
        const T* from = src + (r / out_h * c * h + r % out_h * sh) * w;
        T* to = dst + r * out_w * c;
        if (sw == 1) {
          planes_into_pixels(from + c0 * plane, plane, cs, PixelRows<T>{to + c0, out_w, out_w * c, c}, 0, out_w);
          continue;
        }
        // The row's pixels as far as the last one kept, a run of a slice of
        // channels at a time, then every sw-th of them.
        for (std::uint64_t k = c0; k < c0 + cs; k += slice) {
          const std::uint64_t ks = std::min(slice, c0 + cs - k);
          for (std::uint64_t x0 = 0; x0 < span; x0 += run) {
            const std::uint64_t count = std::min(run, span - x0);
            planes_into_pixels(from + k * plane + x0, plane, ks, PixelRows<T>{staged, count, count * ks, ks}, 0, count);
            for (std::uint64_t x = (x0 + sw - 1) / sw * sw; x < x0 + count; x += sw)
              std::memcpy(to + x / sw * c + k, staged + (x - x0) * ks, ks * sizeof(T));
          }
        }
      }
    }
  });
  return out;
}

nd::Array<float> pad_nhwc_scanned(const nd::ArrayView<float>& input, const Padding& p, bool& finite) {
  std::atomic<bool> all = true;
  nd::Array<float> out = pad_rows<float>(input, p, 0.0f, &all);
  finite = all.load();
  return out;
}

bool planes_order(const AxisMap& order) {
  return axes_permutation(NHWC, order) == std::vector<std::uint64_t>{0, 3, 1, 2};
}

template <typename T>
Buffer nhwc_result_in_order(nd::Array<T> result, const AxisMap& order) {
  const std::vector<std::uint64_t> permutation = axes_permutation(NHWC, order);
  if (permutation == std::vector<std::uint64_t>{0, 1, 2, 3}) return Buffer::from_array(std::move(result));
  // A result that already lies in the order asked for is taken as it is.
  if (result.len() != 0 && result.ndim() == permutation.size()) {
    nd::Shape shape = result.shape();
    nd::Strides strides = result.strides();
    for (std::size_t i = 0; i < permutation.size(); ++i) {
      shape[i] = result.shape()[permutation[i]];
      strides[i] = result.strides()[permutation[i]];
    }
    if (nd::is_standard_layout(shape, strides)) {
      const std::uint64_t offset = result.offset();
      return Buffer::from_array(nd::Array<T>::from_storage(std::move(result).into_storage(), offset, shape, strides));
    }
  }
  if (permutation != std::vector<std::uint64_t>{0, 3, 1, 2} || !result.is_standard_layout() || result.len() == 0)
    return Buffer::from_vec(result.view().permuted_axes(as_axes(permutation)).to_vec());
  const nd::Shape& s = result.shape();
  const nd::Shape planes{s[0], s[3], s[1], s[2]};
  // Every element is written below: the storage is not zeroed first.
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(planes, sizeof(T))), planes);
  pixels_into_planes_on_pool(result.data(), out.data_mut(), s);
  return Buffer::from_array(std::move(out));
}

template <typename T>
void pixels_into_planes_on_pool(const T* pixels, T* planes, const nd::Shape& shape) {
  // Every channel plane written whole, a few image rows an item, their
  // channels read across the rows, in equal shares by thread, as the
  // convolution wrote them; the channels in slices too where the rows are
  // few.
  const std::uint64_t h = shape[1], w = shape[2], c = shape[3], plane = h * w;
  const LayoutItems items = layout_items(shape[0] * h, w, c);
  try_parallel_for_shares(items.count(), 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t item = first; item < last; ++item) {
      const auto [r0, r1, c0, cs] = items.at(item, shape[0] * h);
      // Image by image: a plane holds one image's pixels.
      for (std::uint64_t r = r0; r < r1;) {
        const std::uint64_t n = r / h, next = std::min(r1, (n + 1) * h);
        pixel_run_into_planes(pixels + r * w * c + c0, c, cs, (next - r) * w,
                              planes + (n * c + c0) * plane + (r - n * h) * w, plane);
        r = next;
      }
    }
  });
}

#define HALCYTE_CONV_COMMON(T)                                                   \
  template nd::ArrayView<T> nhwc_view<T>(const Tensor&);                         \
  template nd::ArrayView<T> bias_view<T>(const Tensor&);                         \
  template Buffer nhwc_result_in_order<T>(nd::Array<T>, const AxisMap&);         \
  template void pixels_into_planes_on_pool<T>(const T*, T*, const nd::Shape&);   \
  template nd::Array<T> pad_nhwc<T>(const nd::ArrayView<T>&, const Padding&, T); \
  template bool lies_as_planes<T>(const nd::ArrayView<T>&);
HALCYTE_CONV_COMMON(float)
HALCYTE_CONV_COMMON(bf16)
HALCYTE_CONV_COMMON(std::uint8_t)
HALCYTE_CONV_COMMON(std::int8_t)
#undef HALCYTE_CONV_COMMON
template nd::ArrayView<std::int32_t> bias_view<std::int32_t>(const Tensor&);
template nd::Array<std::uint8_t> strided_pixels<std::uint8_t>(const nd::ArrayView<std::uint8_t>&, std::uint64_t,
                                                              std::uint64_t, std::uint64_t, std::uint64_t);
template nd::Array<std::int8_t> strided_pixels<std::int8_t>(const nd::ArrayView<std::int8_t>&, std::uint64_t,
                                                            std::uint64_t, std::uint64_t, std::uint64_t);
template std::uint8_t zero_point_as<std::uint8_t>(std::int32_t);
template std::int8_t zero_point_as<std::int8_t>(std::int32_t);

}  // namespace halcyte
