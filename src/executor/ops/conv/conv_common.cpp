#include "executor/ops/conv/conv_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/small_types.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

namespace {

// Rows of a padded input one item of the pool writes.
constexpr std::uint64_t PAD_ROWS_PER_ITEM = 4;

// A multiplier's shift is 8 bits: factors at or past 2^126 cannot be held.
constexpr double MAX_REQUANT_FACTOR = 0x1p126;

std::vector<std::size_t> as_axes(const std::vector<std::uint64_t>& permutation) {
  return {permutation.begin(), permutation.end()};
}

// The single (zero point, scale) of an activation.
std::pair<std::int32_t, double> single_parameter(const Tensor& t, const char* role) {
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

void check_window_geometry(const WindowGeometry& g) {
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
  check_axis("height", g.padded.height, g.kernel.height, g.stride.height, g.dilation.height);
  check_axis("width", g.padded.width, g.kernel.width, g.stride.width, g.dilation.width);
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

template <typename T>
nd::Array<T> pad_nhwc(const nd::ArrayView<T>& input, const Padding& p, T fill) {
  const auto pair = [](std::uint64_t before, std::uint64_t after) {
    return AxisPair{static_cast<std::int64_t>(before), static_cast<std::int64_t>(after)};
  };
  if (input.ndim() != 4 || !input.is_standard_layout() || input.len() == 0)
    return pad_array(
        input, std::array<AxisPair, 4>{AxisPair{}, pair(p.top, p.bottom), pair(p.left, p.right), AxisPair{}}, fill);
  // A contiguous input is padded row by row on the pool: alone on the
  // calling thread, the copy would keep every other thread of a convolution
  // waiting.
  const nd::Shape& is = input.shape();
  const std::uint64_t h = is[1], w = is[2], c = is[3];
  const std::uint64_t hp = h + p.top + p.bottom;
  const nd::Shape shape{is[0], hp, w + p.left + p.right, c};
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  T* dst = out.data_mut();
  const T* src = input.data();
  const std::uint64_t row = shape[2] * c, left = p.left * c, middle = w * c, right = p.right * c;
  try_parallel_for_chunks(is[0] * hp, PAD_ROWS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t r = first; r < last; ++r) {
      T* to = dst + r * row;
      const std::uint64_t y = r % hp;
      if (y < p.top || y - p.top >= h) {
        std::fill_n(to, row, fill);
        continue;
      }
      std::fill_n(to, left, fill);
      std::copy_n(src + (r / hp * h + (y - p.top)) * middle, middle, to + left);
      std::fill_n(to + left + middle, right, fill);
    }
  });
  return out;
}

template <typename T>
Buffer nhwc_result_in_order(nd::Array<T> result, const AxisMap& order) {
  const std::vector<std::uint64_t> permutation = axes_permutation(NHWC, order);
  if (permutation == std::vector<std::uint64_t>{0, 1, 2, 3}) return Buffer::from_array(std::move(result));
  return Buffer::from_vec(result.view().permuted_axes(as_axes(permutation)).to_vec());
}

#define HALCYTE_CONV_COMMON(T)                                           \
  template nd::ArrayView<T> nhwc_view<T>(const Tensor&);                 \
  template nd::ArrayView<T> bias_view<T>(const Tensor&);                 \
  template Buffer nhwc_result_in_order<T>(nd::Array<T>, const AxisMap&); \
  template nd::Array<T> pad_nhwc<T>(const nd::ArrayView<T>&, const Padding&, T);
HALCYTE_CONV_COMMON(float)
HALCYTE_CONV_COMMON(bf16)
HALCYTE_CONV_COMMON(std::uint8_t)
HALCYTE_CONV_COMMON(std::int8_t)
#undef HALCYTE_CONV_COMMON
template nd::ArrayView<std::int32_t> bias_view<std::int32_t>(const Tensor&);
template std::uint8_t zero_point_as<std::uint8_t>(std::int32_t);
template std::int8_t zero_point_as<std::int8_t>(std::int32_t);

}  // namespace halcyte
