// Depth-to-space and space-to-depth on labeled activations. The data is moved in NHWC order as
// bytes of the element width; only the channel split differs by mode.

#include <cstring>

#include <fmt/format.h>

#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte {

namespace {

struct Nhwc {
  std::uint64_t n, h, w, c;
  friend bool operator==(const Nhwc&, const Nhwc&) = default;
};

Nhwc nhwc_sizes(const TensorShape& shape) {
  return {shape.axis_size(AxisLabel::N), shape.axis_size(AxisLabel::H), shape.axis_size(AxisLabel::W),
          shape.axis_size(AxisLabel::C)};
}

// The element width of the typed view, which refuses what it cannot move
// (packed 4-bit, strided layouts).
std::uint64_t viewed_width(const Tensor& t) {
  return visit_storage(t.element_type, [&t]<typename T>() -> std::uint64_t {
    (void)t.aligned_array_view<T>();
    return sizeof(T);
  });
}

}  // namespace

Buffer calculate_depth_to_space(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                DepthToSpaceMode mode) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  const std::uint64_t bh = out.shape.axis_size(AxisLabel::H) / in.shape.axis_size(AxisLabel::H);
  const std::uint64_t bw = out.shape.axis_size(AxisLabel::W) / in.shape.axis_size(AxisLabel::W);
  Tensor copy = in.clone();
  copy.permute_to(NHWC);
  const std::uint64_t e = viewed_width(copy);
  const Nhwc s = nhwc_sizes(in.shape);
  if (bh == 0 || bw == 0)
    throw ExecutorError(fmt::format("block size {}x{} of depth to space from {} to {}", bh, bw, in.shape, out.shape));
  const std::uint64_t c_out = s.c / bh / bw;
  const Nhwc want{s.n, s.h * bh, s.w * bw, c_out};
  // Only the total length would otherwise meet the output's sizes.
  if (s.c != c_out * bh * bw || nhwc_sizes(out.shape) != want)
    throw ExecutorError(fmt::format("depth to space of {} does not give {}", in.shape, out.shape));

  Buffer result = BufferMemory::allocate(s.n * want.h * want.w * c_out * e);
  const std::byte* src = copy.buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  const bool dcr = mode == DepthToSpaceMode::DepthColumnRow;
  for (std::uint64_t b = 0; b < s.n; ++b)
    for (std::uint64_t y = 0; y < want.h; ++y)
      for (std::uint64_t x = 0; x < want.w; ++x) {
        const std::uint64_t i = y % bh, j = x % bw;
        const std::byte* pixel = src + ((b * s.h + y / bh) * s.w + x / bw) * s.c * e;
        if (dcr) {
          // Channels (i, j, k): the c_out channels of one block cell are
          // contiguous.
          std::memcpy(dst, pixel + (i * bw + j) * c_out * e, c_out * e);
          dst += c_out * e;
        } else {
          for (std::uint64_t k = 0; k < c_out; ++k, dst += e) std::memcpy(dst, pixel + ((k * bh + i) * bw + j) * e, e);
        }
      }
  copy.shape = TensorShape(LabeledShape::nhwc(want.n, want.h, want.w, want.c));
  copy.set_buffer(std::move(result));
  copy.permute_to(out.shape.axis_map());
  return std::move(copy.buffer);
}

Buffer calculate_space_to_depth(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                DepthToSpaceMode mode) {
  Tensor copy = tensors.try_get(input).clone();
  const Tensor& out = tensors.try_get(output);
  const std::uint64_t b = copy.shape.axis_size(AxisLabel::H) / out.shape.axis_size(AxisLabel::H);
  copy.permute_to(NCHW);
  const std::uint64_t e = viewed_width(copy);
  const Nhwc s = nhwc_sizes(copy.shape);
  if (b == 0) throw ExecutorError(fmt::format("block size 0 of space to depth from {} to {}", copy.shape, out.shape));
  const Nhwc want{s.n, s.h / b, s.w / b, s.c * b * b};
  // Only the total length would otherwise meet the output's sizes.
  if (s.h % b != 0 || s.w % b != 0 || nhwc_sizes(out.shape) != want)
    throw ExecutorError(fmt::format("space to depth of {} does not give {}", copy.shape, out.shape));

  Buffer result = BufferMemory::allocate(s.n * want.c * want.h * want.w * e);
  const std::byte* src = copy.buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  const bool dcr = mode == DepthToSpaceMode::DepthColumnRow;
  for (std::uint64_t n = 0; n < s.n; ++n)
    for (std::uint64_t k = 0; k < want.c; ++k) {
      // k = (ch, i, j) or (i, j, ch), outermost first.
      const std::uint64_t ch = dcr ? k % s.c : k / (b * b);
      const std::uint64_t cell = dcr ? k / s.c : k % (b * b);
      const std::uint64_t i = cell / b, j = cell % b;
      for (std::uint64_t y = 0; y < want.h; ++y)
        for (std::uint64_t x = 0; x < want.w; ++x, dst += e)
          std::memcpy(dst, src + (((n * s.c + ch) * s.h + y * b + i) * s.w + x * b + j) * e, e);
    }
  copy.shape = TensorShape(LabeledShape::nchw(want.n, want.c, want.h, want.w));
  copy.set_buffer(std::move(result));
  copy.permute_to(out.shape.axis_map());
  return std::move(copy.buffer);
}

namespace arms {

Buffer calculate(const OO::DepthToSpace& op, const TensorLookup& tensors) {
  return calculate_depth_to_space(tensors, op.input, op.output, op.mode);
}

Buffer calculate(const OO::SpaceToDepth& op, const TensorLookup& tensors) {
  return calculate_space_to_depth(tensors, op.input, op.output, op.mode);
}

}  // namespace arms

}  // namespace halcyte
