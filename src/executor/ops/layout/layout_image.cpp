// Image to column: the windows of a padded NCHW image gathered into a
// [N, C, Kh, Kw, Ho, Wo] array. The border is never stored: a read outside
// the image takes the fill value, so only the result is allocated.

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/layout/layout_halo.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "npu_alu/shape.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {

namespace {

struct ColumnGeometry {
  std::uint64_t planes = 0;  // N x C
  std::uint64_t h = 0, w = 0;
  std::uint64_t kh = 0, kw = 0, ho = 0, wo = 0;
  HeightWidth stride, dilation;
  std::uint64_t top = 0, left = 0;
};

// One instance per element width; U is an unsigned integer of that width.
template <typename U>
void gather_columns(const std::byte* source, std::byte* target, const ColumnGeometry& g, const FillPattern& f) {
  U fill;
  std::memcpy(&fill, f.bytes.data(), sizeof(U));
  const auto* src = reinterpret_cast<const U*>(source);
  auto* dst = reinterpret_cast<U*>(target);
  for (std::uint64_t p = 0; p < g.planes; ++p) {
    const U* plane = src + p * g.h * g.w;
    for (std::uint64_t i = 0; i < g.kh; ++i)
      for (std::uint64_t j = 0; j < g.kw; ++j) {
        // Columns x whose padded column x * sw + j * dw lies on the image.
        const std::uint64_t shift = j * g.dilation.width;
        std::uint64_t x0 = 0, x1 = 0;
        if (g.stride.width == 1) {
          x0 = std::min(g.wo, g.left > shift ? g.left - shift : 0);
          x1 = std::clamp(g.w + g.left > shift ? g.w + g.left - shift : 0, x0, g.wo);
        }
        for (std::uint64_t y = 0; y < g.ho; ++y, dst += g.wo) {
          const std::uint64_t py = y * g.stride.height + i * g.dilation.height;
          if (py < g.top || py - g.top >= g.h) {
            std::fill_n(dst, g.wo, fill);
            continue;
          }
          const U* row = plane + (py - g.top) * g.w;
          if (g.stride.width == 1) {
            std::fill_n(dst, x0, fill);
            std::copy_n(row + (x0 + shift - g.left), x1 - x0, dst + x0);
            std::fill_n(dst + x1, g.wo - x1, fill);
            continue;
          }
          for (std::uint64_t x = 0; x < g.wo; ++x) {
            const std::uint64_t px = x * g.stride.width + shift;
            dst[x] = px >= g.left && px - g.left < g.w ? row[px - g.left] : fill;
          }
        }
      }
  }
}

// The window positions along one padded axis; none where no window fits (a
// kernel of 0 or longer than the axis, a stride of 0), which the arm refuses.
std::uint64_t column_positions(std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride,
                               std::uint64_t dilation) {
  const std::optional<std::uint64_t> span = kernel == 0 ? std::nullopt : checked_mul(dilation, kernel - 1);
  if (!span || *span >= padded || stride == 0) return 0;
  return conv_output_size(padded, kernel, stride, dilation).first;
}

// The result [N, C, Kh, Kw, Ho, Wo] of an image of `h` x `w`, the padded
// sizes saturating: what the arm allocates and the plan states.
struct ColumnExtent {
  std::uint64_t ho = 0, wo = 0;
  std::uint64_t elements = 0;
};
ColumnExtent column_extent(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t kh,
                           std::uint64_t kw, const Padding& padding, const HeightWidth& stride,
                           const HeightWidth& dilation) {
  ColumnExtent e;
  e.ho = column_positions(add_amounts({h, padding.top, padding.bottom}), kh, stride.height, dilation.height);
  e.wo = column_positions(add_amounts({w, padding.left, padding.right}), kw, stride.width, dilation.width);
  e.elements = multiply_amounts({n, c, kh, kw, e.ho, e.wo});
  return e;
}

// Kernel and dilation come from the model: a window that cannot fit is an
// error here, before conv_output_size would stop on it.
void check_window_fits(const char* axis, std::uint64_t padded, std::uint64_t kernel, std::uint64_t dilation) {
  const std::optional<std::uint64_t> span = kernel == 0 ? std::nullopt : checked_mul(dilation, kernel - 1);
  if (!span || *span >= padded)
    throw ExecutorError(
        fmt::format("image to column: a kernel {} of {} with dilation {} does not fit the padded {} of {}", axis,
                    kernel, dilation, axis, padded));
}

std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const char* what) {
  std::uint64_t product = 1;
  for (const std::uint64_t f : factors)
    if (__builtin_mul_overflow(product, f, &product))
      throw ExecutorError(fmt::format("image to column: {} exceeds 64 bits", what));
  return product;
}

Buffer calculate_image_to_column(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                 const LabeledShape& filter_shape, const Padding& padding, const HeightWidth& stride,
                                 const HeightWidth& dilation) {
  Tensor copy = tensors.try_get(input).clone();
  copy.permute_to(NCHW);
  // The typed view refuses what it cannot move (packed 4-bit).
  const auto viewed_width = [&copy] {
    return visit_storage(copy.element_type, [&copy]<typename T>() -> std::uint64_t {
      (void)copy.aligned_array_view<T>();
      return sizeof(T);
    });
  };
  const ElementKind kind = copy.element_type.kind();
  // Where the border would be filled: packed raw 4-bit has no element to
  // fill with, and the other raw kinds carry no zero point.
  if (kind == ElementKind::RawInt4) viewed_width();
  if (traits(kind).is_raw) panic("not yet implemented");
  std::uint64_t hp = 0, wp = 0;
  const LabeledShape& image = copy.shape.as_labeled();
  const std::uint64_t h = image.axis_size_map.height();
  const std::uint64_t w = image.axis_size_map.width();
  if (__builtin_add_overflow(h, padding.top, &hp) || __builtin_add_overflow(hp, padding.bottom, &hp) ||
      __builtin_add_overflow(w, padding.left, &wp) || __builtin_add_overflow(wp, padding.right, &wp))
    throw ExecutorError(fmt::format("padding of {} exceeds 64 bits", copy.shape));
  const std::uint64_t kh = filter_shape.axis_size_map.height();
  const std::uint64_t kw = filter_shape.axis_size_map.width();
  (void)filter_shape.axis_size_map.batch();
  if (stride.height == 0 || stride.width == 0)
    throw ExecutorError(fmt::format("image to column with stride {}x{}", stride.height, stride.width));
  check_window_fits("height", hp, kh, dilation.height);
  check_window_fits("width", wp, kw, dilation.width);
  const std::uint64_t n = image.axis_size_map.batch();
  const std::uint64_t c = image.axis_size_map.channel();
  const ColumnExtent extent = column_extent(n, c, h, w, kh, kw, padding, stride, dilation);
  const std::uint64_t ho = extent.ho, wo = extent.wo;
  const std::uint64_t e = viewed_width();
  const std::uint64_t bytes = checked_product({n, c, kh, kw, ho, wo, e}, "the result's size");
  // Every size above comes from the model file: the result may not outgrow
  // the tensor declared for it.
  if (const Tensor* out = tensors.try_get_optional(output); out != nullptr && bytes > out->size_in_bytes())
    throw ExecutorError(fmt::format("image to column of {} gives {} bytes, more than the {} bytes of {}", copy.shape,
                                    bytes, out->size_in_bytes(), out->shape));

  const ColumnGeometry g{n * c, h, w, kh, kw, ho, wo, stride, dilation, padding.top, padding.left};
  Buffer result = BufferMemory::allocate(bytes);
  const FillPattern fill = fill_pattern(copy.element_type);
  const std::byte* src = copy.buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  switch (e) {
    case 1: gather_columns<std::uint8_t>(src, dst, g, fill); break;
    case 2: gather_columns<std::uint16_t>(src, dst, g, fill); break;
    case 4: gather_columns<std::uint32_t>(src, dst, g, fill); break;
    default: gather_columns<std::uint64_t>(src, dst, g, fill); break;
  }
  return result;
}

}  // namespace

namespace arms {

Buffer Arm<OO::ImageToColumn>::calculate(const OO::ImageToColumn& op, const TensorLookup& tensors) {
  return calculate_image_to_column(tensors, op.input, op.output, op.filter_shape, op.padding, op.stride, op.dilation);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

// Every element of the result written once, after the image is brought to
// NCHW. With no output to bound it the kernel, stride, dilation and padding
// alone size the result.
OperatorPlan arms::Arm<OperatorOption::ImageToColumn>::plan(const OperatorOption::ImageToColumn& op,
                                                            const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {};
  const AxisSizeMap& filter = op.filter_shape.axis_size_map;
  const std::uint64_t* kh = filter.find(AxisLabel::H);
  const std::uint64_t* kw = filter.find(AxisLabel::W);
  if (kh == nullptr || kw == nullptr) return {};
  const auto size = [&](AxisLabel label) { return labelled_size(*input, label).value_or(0); };
  const ColumnExtent extent = column_extent(size(AxisLabel::N), size(AxisLabel::C), size(AxisLabel::H),
                                            size(AxisLabel::W), *kh, *kw, op.padding, op.stride, op.dilation);
  const std::uint64_t width = bytes_per_element(*input);
  return {add_amounts({tensor_elements(*input), extent.elements}),
          add_amounts({stored_size(*input),
                       past_declared(multiply_amounts({extent.elements, width}), find_tensor(tensors, op.output))})};
}

}  // namespace halcyte
