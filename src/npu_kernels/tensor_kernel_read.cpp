// Kernel reads: padding, sliding windows, strides and tiles over a view of
// the input, then decoding into the accumulator type.

#include <fmt/format.h>

#include <limits>

#include "base/checked.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/read_decoding.hpp"
#include "npu_kernels/tensor_kernel.hpp"
#include "npu_kernels/tensor_kernel_common.hpp"

namespace halcyte {

namespace {

// Both position_of_tag overloads end here, so a missing tag gives the same NpuKernelError whether
// it was sought in the declared shape or in the tensor.
[[noreturn]] void tag_not_found(const AxisTag& tag) {
  throw NpuKernelError(fmt::format("tag({}) not found", display(tag)));
}

// Scans in axis order and returns the first match. The result is a position in the declared shape,
// so it fits a tensor only while the tensor keeps that axis order.
std::uint64_t position_of_tag(const TaggedShape& shape, const AxisTag& tag) {
  for (std::uint64_t p = 0; p < shape.ndim(); ++p)
    if (shape.axes()[p].tag == tag) return p;
  tag_not_found(tag);
}

// Precondition: t has a StridedShape, because the pointer from get_if is used without a test.
// calculate therefore calls this overload only after strided_copy.
std::uint64_t position_of_tag(const Tensor& t, const AxisTag& tag) {
  const std::optional<std::uint64_t> at = halcops::AxisKey(tag).resolve(t.shape.get_if<StridedShape>()->axes);
  if (!at) tag_not_found(tag);
  return *at;
}

// The operations of the tensor library stop on these; a file must not.
void refuse_per_channel(const Tensor& t, std::string_view what) {
  if (t.element_type.is_per_channel_quantized())
    throw NpuKernelError(fmt::format("cannot {} a per-channel quantized tensor ({})", what, debug(t.element_type)));
}

// The accumulator type of a read of `declared`, after checking that the
// tensor's own type decodes into it.
ElementType accumulator_of(const ElementType& declared, const ElementType& actual) {
  // Sorts kinds by the accumulator they decode into: 1 for the floats that become f32, 2 for the
  // integers and Bool that become i32, 0 for kinds that no read may declare.
  const auto family = [](ElementKind k) {
    switch (k) {
      case ElementKind::Float32:
      case ElementKind::Bfloat16:
      case ElementKind::Float8e4m3:
      case ElementKind::Float8e5m2: return 1;
      case ElementKind::Uint8:
      case ElementKind::Int8:
      case ElementKind::Int16:
      case ElementKind::Int32:
      case ElementKind::Int4:
      case ElementKind::Int4Decoded:
      case ElementKind::Bool: return 2;
      default: return 0;
    }
  };
  const int declared_family = family(declared.kind());
  if (declared_family == 0) throw NpuKernelError(fmt::format("a read of {} has no accumulator type", debug(declared)));
  // Float16 decodes to f32 as well, though it is no read's declared type.
  const int actual_family = actual.kind() == ElementKind::Float16 ? 1 : family(actual.kind());
  // The kinds may differ inside one family, so a read declared as Bfloat16 accepts a Float32
  // tensor, while one declared as Int8 refuses it.
  if (actual_family != declared_family)
    throw NpuKernelError(
        fmt::format("a read declared as {} cannot decode a {} tensor", debug(declared), debug(actual)));
  if (actual.is_quantized() && actual.quantization_info()->quantization_parameters.empty())
    throw NpuKernelError(fmt::format("a {} tensor without quantization parameters", debug(actual)));
  return declared.accumulator_type();
}

// Gives nullopt when either addition overflows, which leaves each caller to choose its own
// reaction: output_shape throws, pad substitutes a count above the limit.
std::optional<std::uint64_t> grown_size(std::uint64_t size, const KernelPadding& padding) {
  const std::optional<std::uint64_t> left = checked_add(size, padding.left);
  return left ? checked_add(*left, padding.right) : std::nullopt;
}

// Looks the axis up in the declared input shape but pads the tensor at that position, so both must
// list their axes in the same order. The tensor is changed in place.
void pad(Tensor& t, const Read& read, const KernelPadding& padding) {
  const std::uint64_t p = position_of_tag(read.input.shape, padding.axis);
  const nd::Shape sizes = t.shape.logical_sizes();
  if (p >= sizes.size() || p > std::numeric_limits<std::uint8_t>::max())
    throw NpuKernelError(fmt::format("cannot pad axis {} of a tensor of {} axes", p, sizes.size()));
  // Counts the elements after padding before anything is allocated. Sizes {4, 8} padded by (1, 1)
  // on the first axis give 6 * 8 = 48. An overflow turns into MAX_KERNEL_ELEMENTS + 1 instead of
  // wrapping round to a small number.
  std::uint64_t count = grown_size(sizes[p], padding).value_or(MAX_KERNEL_ELEMENTS + 1);
  for (std::uint64_t k = 0; k < sizes.size(); ++k)
    if (k != p) count = checked_mul(count, sizes[k]).value_or(MAX_KERNEL_ELEMENTS + 1);
  check_kernel_elements(count, "padded read");
  t.pad(Tensor::AxisPadding{AxisIndex::from_usize(p), static_cast<std::int64_t>(padding.left),
                            static_cast<std::int64_t>(padding.right)},
        padding.value == PadValue::Min);
}

}  // namespace

// Works out the shape without touching data, applying paddings, slides, strides and tiles in that
// order. Each step searches the shape left by the one before, so a stride can name an axis that a
// slide has just made. An axis of 8 padded by (1, 1) has 10; a window of 3 makes 8 frames of 3
// offsets; a step of 2 over the frames leaves 4.
TaggedShape output_shape(const Read& read) {
  TaggedShape shape = read.input.shape;
  TaggedAxes& axes = shape.axes_mut();
  for (const KernelPadding& padding : read.paddings) {
    AxisTagSize& axis = axes[position_of_tag(shape, padding.axis)];
    const std::optional<std::uint64_t> grown = grown_size(axis.size, padding);
    if (!grown) throw NpuKernelError(fmt::format("padding {} overflows an axis of {}", display(padding), axis.size));
    axis.size = *grown;
  }
  for (const Slide& slide : read.slides) {
    const std::uint64_t p = position_of_tag(shape, slide.axis);
    // Taken by value, because the entry at p is overwritten below while its old size is still
    // needed for the number of frames.
    const AxisTagSize axis = axes[p];
    if (axis.tag.is_label_stride() && axis.tag.stride() != 1)
      throw NpuKernelError(fmt::format("slide axis should have stride 1 (axis: {})", display(axis.tag)));
    const std::optional<AxisTag> frames = axis.tag.with_f_suffix();
    const std::optional<AxisTag> offsets = axis.tag.with_w_suffix();
    if (!frames || !offsets) throw NpuKernelError("a slide axis needs a label");
    // Also keeps the subtraction below from wrapping: with the window between 1 and the axis size,
    // the number of frames is at least 1.
    if (slide.window == 0 || slide.window > axis.size)
      throw NpuKernelError(fmt::format("window {} does not fit an axis of {}", slide.window, axis.size));
    // The offsets take the place of the old axis, then the frames go in at the same position, so
    // the frames end up directly outside their offsets.
    axes[p] = AxisTagSize{*offsets, slide.window};
    axes.insert(p, AxisTagSize{*frames, axis.size - slide.window + 1});
  }
  for (const Stride& stride : read.strides) {
    AxisTagSize& axis = axes[position_of_tag(shape, stride.axis)];
    if (stride.step == 0) throw NpuKernelError(fmt::format("{}: the step must not be 0", display(stride)));
    // Rounds up without adding step - 1 first, a sum that could overflow for a large step. Size 7
    // with step 2 gives 3 + 1 = 4.
    axis.size = axis.size / stride.step + (axis.size % stride.step != 0 ? 1 : 0);
  }
  for (const KernelTile& tile : read.tiles) axes.push_back(AxisTagSize{tile.axis, tile.size});
  return shape;
}

// No tensor exists yet, so the declared type stands in for the actual one as well. The family
// comparison then holds trivially, but a type without an accumulator or without quantization
// parameters still throws.
TensorDescriptor output_descriptor(const Read& read) {
  return TensorDescriptor{output_shape(read), accumulator_of(read.input.element_type, read.input.element_type)};
}

// Repeats the steps of output_shape on real data, in the same order, and takes the axis names from
// that shape at the end. Naming and type errors come first, before the input is cloned.
Tensor calculate(const Read& read, const Tensor& input) {
  const TaggedShape named = output_shape(read);
  check_kernel_elements(named, "read");
  const ElementType acc = accumulator_of(read.input.element_type, input.element_type);

  Tensor t = input.clone();
  for (const KernelPadding& padding : read.paddings) pad(t, read, padding);
  // Must come before the slides and strides, whose tag lookup needs a strided shape.
  t = strided_copy(t);
  for (const Slide& slide : read.slides) {
    refuse_per_channel(t, "slide");
    // Called only for its exception; the position is not used. A tag the tensor lacks is thus
    // reported as an NpuKernelError before the slide starts.
    position_of_tag(t, slide.axis);
    t.slide(slide.axis, slide.window);
  }
  for (const Stride& stride : read.strides) {
    refuse_per_channel(t, "stride");
    position_of_tag(t, stride.axis);
    if (stride.step > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw NpuKernelError(fmt::format("{}: the step is too large", display(stride)));
    t.stride(stride.axis, stride.step);
  }
  for (const KernelTile& tile : read.tiles) t.append_broadcast_axis(tile.size, tile.axis);

  if (acc.kind() == ElementKind::Float32)
    decode_to_f32(t, acc);
  else
    decode_to_i32(t, acc);
  // Set only after decoding, since until then the buffer holds values in the input's own type.
  t.element_type = acc;

  StridedShape* shape = t.shape.get_if<StridedShape>();
  if (shape == nullptr)
    throw NpuKernelError(fmt::format("a read gave the shape {}, not a strided one", display(t.shape)));
  if (shape->axes.size() != named.ndim())
    throw NpuKernelError(fmt::format("a read of {} axes cannot be named by {}", shape->axes.size(), display(named)));
  for (std::uint64_t k = 0; k < named.ndim(); ++k) {
    // The tensor and the named shape were computed separately, so each size is compared before the
    // axis takes over the tag at the same position.
    if (shape->axes[k].size != named.axes()[k].size)
      throw NpuKernelError(fmt::format("a read's axis {} has size {}, its output shape {} says {}", k,
                                       shape->axes[k].size, display(named), named.axes()[k].size));
    shape->axes[k].tag = named.axes()[k].tag;
  }
  return t;
}

std::string_view display(PadValue value) { return value == PadValue::Min ? "Min" : "Zero"; }

std::string display(const KernelPadding& padding) {
  return fmt::format("pad {}, ({}, {}), {}", display(padding.axis), padding.left, padding.right,
                     display(padding.value));
}

std::string display(const Slide& slide) { return fmt::format("slide {}, {}", display(slide.axis), slide.window); }

std::string display(const Stride& stride) { return fmt::format("stride {}, {}", display(stride.axis), stride.step); }

std::string display(const KernelTile& tile) { return fmt::format("tile {}, {}", display(tile.axis), tile.size); }

}  // namespace halcyte
