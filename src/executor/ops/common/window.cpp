/*
 * Computes max pooling, either one output element at a time or for a whole image. The element
 * functions cut the window out of the input as a view and pass it to window_maximum, while
 * low_level_max_pool walks its windows with pointers. Both ways let window_keeps decide whether a
 * later value replaces the current one.
 */
#include "executor/ops/common/window.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/shape.hpp"

namespace halcyte {

namespace {

// Only an index that is too short panics, reported with the last position the caller would read;
// entries past the rank are ignored.
void check_index(std::span<const std::uint64_t> index, std::size_t rank) {
  if (index.size() < rank) panic_index_out_of_bounds(index.size(), rank - 1);
}

// Slice bounds and strides are signed, so unsigned positions are converted before they meet them.
std::int64_t to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

template <typename T>
const T& window_maximum(const nd::ArrayView<T>& window) {
  // Without this check an empty window would leave current null at the final dereference.
  if (window.is_empty()) panic("window_maximum of an empty window");
  const T* current = nullptr;
  nd::for_each(window, [&current](const T& x) {
    // The first element is taken without a comparison. The result refers to the kept element
    // itself, so it must not outlive the window's storage.
    if (current == nullptr || !window_keeps(*current, x)) current = &x;
  });
  return *current;
}

double max_pool2d_output_element(const nd::ArrayView<double>& input, const Window2d& w,
                                 std::span<const std::uint64_t> index) {
  check_index(index, 4);
  const std::uint64_t row = w.stride_h * index[1];
  const std::uint64_t col = w.stride_w * index[2];
  // Taking index[0] out first shifts the remaining axes down, so rows are axis 0 and columns axis
  // 1. The + 1 makes the exclusive end take in the last dilated row: row 4, kernel 3 and dilation
  // 2 give the slice 4 to 9 by 2, rows 4, 6 and 8.
  const nd::ArrayView<double> cut =
      input.index_axis(0, index[0])
          .slice_axis(0,
                      nd::Slice(to_i64(row), to_i64(row + (w.kernel_h - 1) * w.dilation_h + 1), to_i64(w.dilation_h)))
          .slice_axis(1,
                      nd::Slice(to_i64(col), to_i64(col + (w.kernel_w - 1) * w.dilation_w + 1), to_i64(w.dilation_w)))
          .index_axis(2, index[3]);
  return window_maximum(cut);
}

template <typename T>
T low_level_max_pool_output_element(const nd::ArrayView<T>& image, const Window2d& w,
                                    std::span<const std::uint64_t> index) {
  check_index(index, 3);
  const std::uint64_t row = w.stride_h * index[0];
  const std::uint64_t col = w.stride_w * index[1];
  // The window is made of adjacent rows and columns, whatever the dilation: stride 2, kernel 2 and
  // index 3 cover 6 and 7.
  const nd::ArrayView<T> cut = image.slice_axis(0, nd::Slice(to_i64(row), to_i64(row + w.kernel_h)))
                                   .slice_axis(1, nd::Slice(to_i64(col), to_i64(col + w.kernel_w)))
                                   .index_axis(2, index[2]);
  return window_maximum(cut);
}

template <typename T>
nd::Array<T> low_level_max_pool(const nd::ArrayView<T>& image, const Window2d& w) {
  if (image.ndim() != 3) panic(fmt::format("low_level_max_pool of a {}-axis image", image.ndim()));
  // Here the dilation enters only the output size; the scan below does not use it.
  if (w.dilation_h == 0 || w.dilation_w == 0) panic("low_level_max_pool with a dilation of 0");
  const std::uint64_t rows = conv_output_size(image.shape()[0], w.kernel_h, w.stride_h, w.dilation_h).first;
  const std::uint64_t columns = conv_output_size(image.shape()[1], w.kernel_w, w.stride_w, w.dilation_w).first;
  const std::uint64_t channels = image.shape()[2];
  nd::Array<T> out = nd::Array<T>::zeros(nd::Shape{rows, columns, channels});
  if (out.is_empty()) return out;
  // The same scan as window_maximum, on pointers: a view per element cost
  // more than the comparisons. A dilation of at least 1 keeps every window
  // of adjacent rows and columns inside the image.
  const std::int64_t row_step = image.strides()[0], column_step = image.strides()[1];
  const std::int64_t channel_step = image.strides()[2];
  // Advances once per channel, so the loops must stay in the order rows, columns, channels in
  // which the output is laid out.
  T* target = out.data_mut();
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < columns; ++j) {
      // Strides count elements, not bytes: in a dense 4x6x3 image they are 18, 3 and 1, so with
      // both window strides 2 the output at row 1, column 1 starts at 2 * 18 + 2 * 3 = 42.
      const T* corner = image.data() + to_i64(i * w.stride_h) * row_step + to_i64(j * w.stride_w) * column_step;
      for (std::uint64_t k = 0; k < channels; ++k, ++target) {
        const T* first = corner + to_i64(k) * channel_step;
        // The first comparison is of this element with itself, which leaves current in place
        // whatever window_keeps answers.
        const T* current = first;
        for (std::uint64_t a = 0; a < w.kernel_h; ++a)
          for (std::uint64_t e = 0; e < w.kernel_w; ++e) {
            const T* x = first + to_i64(a) * row_step + to_i64(e) * column_step;
            if (!window_keeps(*current, *x)) current = x;
          }
        *target = *current;
      }
    }
  return out;
}

// The template bodies live in this source, so other sources can link only against the element
// types instantiated here; a new type needs its own line for each template it uses.
#define HALCYTE_WINDOW_MAXIMUM(T) template const T& window_maximum(const nd::ArrayView<T>&);
HALCYTE_WINDOW_MAXIMUM(double)
HALCYTE_WINDOW_MAXIMUM(float)
HALCYTE_WINDOW_MAXIMUM(bf16)
HALCYTE_WINDOW_MAXIMUM(std::int8_t)
HALCYTE_WINDOW_MAXIMUM(std::uint8_t)
#undef HALCYTE_WINDOW_MAXIMUM

#define HALCYTE_LOW_LEVEL_MAX_POOL(T)                                                    \
  template T low_level_max_pool_output_element(const nd::ArrayView<T>&, const Window2d&, \
                                               std::span<const std::uint64_t>);
HALCYTE_LOW_LEVEL_MAX_POOL(float)
HALCYTE_LOW_LEVEL_MAX_POOL(bf16)
HALCYTE_LOW_LEVEL_MAX_POOL(std::int8_t)
HALCYTE_LOW_LEVEL_MAX_POOL(std::uint8_t)
#undef HALCYTE_LOW_LEVEL_MAX_POOL

template nd::Array<float> low_level_max_pool(const nd::ArrayView<float>&, const Window2d&);
template nd::Array<bf16> low_level_max_pool(const nd::ArrayView<bf16>&, const Window2d&);
template nd::Array<std::int8_t> low_level_max_pool(const nd::ArrayView<std::int8_t>&, const Window2d&);
template nd::Array<std::uint8_t> low_level_max_pool(const nd::ArrayView<std::uint8_t>&, const Window2d&);

}  // namespace halcyte
