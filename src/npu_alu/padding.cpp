/*
 * Builds padded or dilated copies of arrays by allocating an output filled with the fill value and
 * then assigning the input onto the cells that keep it. The helpers in the unnamed namespace do
 * this on unsigned integers as wide as the element, so one body serves several element types. The
 * public templates only reinterpret the views and the fill on the way in and the array on the way
 * out. Extents are computed and checked before anything is allocated, and an empty output returns
 * before a slice is taken of it.
 */
#include "npu_alu/padding.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "nd/width_view.hpp"
#include "npu_alu/shape.hpp"

namespace halcyte {

namespace {

// W stands for an element only by its width. Cells and fill are moved as integers, so a float's
// bits, NaN payloads included, arrive unchanged.
template <typename W>
nd::Array<W> pad_along_axis_bytes(const nd::ArrayView<W>& array, std::uint64_t axis, std::uint64_t before,
                                  std::uint64_t after, const W& fill) {
  if (axis >= array.ndim()) [[unlikely]]
    panic(fmt::format("index out of bounds: the len is {} but the index is {}", array.ndim(), axis));
  nd::Shape shape = array.shape();
  const std::uint64_t length = shape[axis];
  // The first comparison proves that before + length does not wrap, which the second one relies
  // on. With before 2, length 3 and after UINT64_MAX - 4, the second compares 5 > 4 and throws.
  if (length > UINT64_MAX - before || before + length > UINT64_MAX - after) [[unlikely]]
    throw nd::ShapeError(fmt::format("padded length {} + {} + {} exceeds 64 bits", before, length, after));
  shape[axis] = before + length + after;
  nd::Array<W> out = nd::Array<W>::from_elem(shape, fill);
  // A length of 0 leaves nothing to copy, so the result is all fill: before 2 and after 1 give
  // three fill cells.
  if (out.is_empty() || length == 0) return out;
  // With before 2, length 3 and after 1 the output has 6 cells along the axis, and the input lands
  // on indices 2, 3 and 4.
  const auto inner = nd::Slice(static_cast<std::int64_t>(before), static_cast<std::int64_t>(before + length));
  out.view_mut().slice_axis(axis, inner).assign(array);
  return out;
}

void check_rank4(std::size_t rank, const char* routine) {
  if (rank != 4) [[unlikely]]
    panic(fmt::format("{} takes an (N, H, W, C) array, not rank {}", routine, rank));
}

nd::Array<std::uint8_t> pad_height_width_bytes(const nd::ArrayView<std::uint8_t>& input, std::int64_t top,
                                               std::int64_t bottom, std::int64_t left, std::int64_t right,
                                               std::uint8_t fill) {
  check_rank4(input.ndim(), "pad_height_width");
  const auto& in_shape = input.shape();
  const std::int64_t height = static_cast<std::int64_t>(in_shape[1]);
  const std::int64_t width = static_cast<std::int64_t>(in_shape[2]);
  // Signed arithmetic lets negative amounts crop: height 5 with top -2 and bottom -1 gives 2.
  const std::int64_t padded_height = top + bottom + height;
  const std::int64_t padded_width = left + right + width;
  // Both checks must come before the casts to unsigned below, where a negative extent would turn
  // into a huge one.
  if (padded_height <= 0) throw PaddingError(fmt::format("expected positive padded height but got {}", padded_height));
  if (padded_width <= 0) throw PaddingError(fmt::format("expected positive padded width but got {}", padded_width));
  const nd::Shape shape{in_shape[0], static_cast<std::uint64_t>(padded_height),
                        static_cast<std::uint64_t>(padded_width), in_shape[3]};
  nd::Array<std::uint8_t> out = nd::Array<std::uint8_t>::from_elem(shape, fill);
  if (out.is_empty()) return out;
  // The rows and columns of the output that still see input.
  const std::int64_t h_first = std::max<std::int64_t>(0, top);
  // With height 5, top -2 and bottom 1 the padded height is 4, h_first is 0 and h_end is min(4, 3)
  // = 3. Output rows 0 to 2 then take input rows 2 to 4, and row 3 stays fill.
  const std::int64_t h_end = std::min(padded_height, top + height);
  const std::int64_t w_first = std::max<std::int64_t>(0, left);
  const std::int64_t w_end = std::min(padded_width, left + width);
  // Cropping can remove the whole input while the padded size stays positive. Height 3 with top -4
  // and bottom 3 gives 2 rows, but h_end is -1, so only fill is returned.
  if (h_first >= h_end || w_first >= w_end) return out;
  const auto target = out.view_mut().slice_axis(1, nd::Slice(h_first, h_end)).slice_axis(2, nd::Slice(w_first, w_end));
  const auto source =
      input.slice_axis(1, nd::Slice(h_first - top, h_end - top)).slice_axis(2, nd::Slice(w_first - left, w_end - left));
  target.assign(source);
  return out;
}

nd::Array<std::uint8_t> dilate_height_width_bytes(const nd::ArrayView<std::uint8_t>& input, std::uint64_t factor_height,
                                                  std::uint64_t factor_width, std::span<const std::uint8_t> fill) {
  check_rank4(input.ndim(), "dilate_height_width");
  // This return precedes the checks below, so with both factors 1 an empty height or a fill list
  // of another length is accepted.
  if (factor_height == 1 && factor_width == 1) return input.to_owned();
  const auto& in_shape = input.shape();
  if (factor_height == 0 || factor_width == 0) [[unlikely]]
    panic(fmt::format("dilation factors must be positive: {}, {}", factor_height, factor_width));
  if (in_shape[1] == 0 || in_shape[2] == 0) [[unlikely]]
    panic(fmt::format("cannot dilate an empty height or width: {}", in_shape));
  const std::uint64_t batch = in_shape[0];
  // Wrapping, not stopping: an overflowed extent shows as 0 below.
  const std::uint64_t dilated_height = (in_shape[1] - 1) * factor_height + 1;
  const std::uint64_t dilated_width = (in_shape[2] - 1) * factor_width + 1;
  if (fill.size() != batch && fill.size() != 1) throw PaddingError("per-channel or per-layer quantization");
  // An extent is at least 1 unless it wrapped, so 0 means that (H - 1) * factor was exactly 2^64 -
  // 1.
  if (dilated_height == 0)
    throw PaddingError(fmt::format("expected positive dilated height but got {}", dilated_height));
  if (dilated_width == 0) throw PaddingError(fmt::format("expected positive dilated width but got {}", dilated_width));
  // Catches the wraps that did not land on 0. With H - 1 = 2 and a factor of 2^63 the product
  // wraps to 0 and the extent reads 1. The divisions rely on the factors having been checked
  // against 0.
  if ((in_shape[1] - 1) > (UINT64_MAX - 1) / factor_height || (in_shape[2] - 1) > (UINT64_MAX - 1) / factor_width)
      [[unlikely]]
    throw nd::ShapeError(
        fmt::format("dilated size of {} by {}, {} exceeds 64 bits", in_shape, factor_height, factor_width));
  const nd::Shape shape{batch, dilated_height, dilated_width, in_shape[3]};
  nd::Array<std::uint8_t> out = nd::Array<std::uint8_t>::zeros(shape);
  if (out.is_empty()) return out;
  auto view = out.view_mut();
  for (std::uint64_t n = 0; n < batch; ++n) {
    const auto plane = view.index_axis(0, n);
    // The whole plane is filled first and the input cells overwrite their places afterwards; the
    // reverse order would erase them.
    plane.fill(fill.size() == 1 ? fill[0] : fill[n]);
    // Stepping from 0 meets exactly as many rows as the input has. For H = 3 and factor 2 the
    // extent is 5 and the taps are rows 0, 2 and 4, so the assignment's shapes agree.
    const auto taps = plane.slice_axis(0, nd::Slice(0, std::nullopt, static_cast<std::int64_t>(factor_height)))
                          .slice_axis(1, nd::Slice(0, std::nullopt, static_cast<std::int64_t>(factor_width)));
    taps.assign(input.index_axis(0, n));
  }
  return out;
}

}  // namespace

// Also known as pad_along_axis_3d.
template <typename T>
nd::Array<T> pad_along_axis(const nd::ArrayView<T>& array, std::uint64_t axis, std::uint64_t before,
                            std::uint64_t after, const T& fill) {
  using W = nd::width_int_t<T>;
  W fill_bits;
  // Copies the representation, where a cast would convert a float's value to an integer.
  std::memcpy(&fill_bits, &fill, sizeof(T));
  return nd::same_width_array<T>(pad_along_axis_bytes(nd::same_width_view<W>(array), axis, before, after, fill_bits));
}

// Also known as pad_spatial.
template <typename T>
nd::Array<T> pad_height_width(const nd::ArrayView<T>& input, std::int64_t top, std::int64_t bottom, std::int64_t left,
                              std::int64_t right, const T& fill) {
  // The conversion is modulo 256 and so keeps the bits of an i8: -1 becomes 255.
  return nd::same_width_array<T>(pad_height_width_bytes(nd::same_width_view<std::uint8_t>(input), top, bottom, left,
                                                        right, static_cast<std::uint8_t>(fill)));
}

// Also known as dilate_spatial.
template <typename T>
nd::Array<T> dilate_height_width(const nd::ArrayView<T>& input, std::uint64_t factor_height, std::uint64_t factor_width,
                                 std::span<const T> fill) {
  // Elements are one byte wide here, so the element count is also the byte count.
  const std::span<const std::uint8_t> fill_bytes(reinterpret_cast<const std::uint8_t*>(fill.data()), fill.size());
  return nd::same_width_array<T>(
      dilate_height_width_bytes(nd::same_width_view<std::uint8_t>(input), factor_height, factor_width, fill_bytes));
}

// The template bodies live in this source file, so an element type links elsewhere only if it is
// listed here.
#define HALCYTE_PAD_ALONG_AXIS(T)                                                                               \
  template nd::Array<T> pad_along_axis<T>(const nd::ArrayView<T>&, std::uint64_t, std::uint64_t, std::uint64_t, \
                                          const T&);
HALCYTE_PAD_ALONG_AXIS(std::uint8_t)
HALCYTE_PAD_ALONG_AXIS(std::int8_t)
HALCYTE_PAD_ALONG_AXIS(std::int32_t)
HALCYTE_PAD_ALONG_AXIS(bf16)
HALCYTE_PAD_ALONG_AXIS(float)

#define HALCYTE_PAD_HEIGHT_WIDTH(T)                                                                            \
  template nd::Array<T> pad_height_width<T>(const nd::ArrayView<T>&, std::int64_t, std::int64_t, std::int64_t, \
                                            std::int64_t, const T&);                                           \
  template nd::Array<T> dilate_height_width<T>(const nd::ArrayView<T>&, std::uint64_t, std::uint64_t,          \
                                               std::span<const T>);
HALCYTE_PAD_HEIGHT_WIDTH(std::uint8_t)
HALCYTE_PAD_HEIGHT_WIDTH(std::int8_t)

}  // namespace halcyte
