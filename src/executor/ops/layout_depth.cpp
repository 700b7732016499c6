// Depth-to-space, space-to-depth and channel permutation on labeled
// activations. The data is moved in NHWC order as
// bytes of the element width; only the channel split differs by mode.

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/panic.hpp"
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

Buffer calculate_permute_channel(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                 const std::vector<std::uint64_t>& shape,
                                 const std::vector<std::uint64_t>& permutation) {
  Tensor copy = tensors.try_get(input).clone();
  const TensorShape& output_shape = tensors.try_get(output).shape;
  const std::uint64_t n = copy.shape.batch();
  const std::uint64_t h = copy.shape.height();
  const std::uint64_t w = copy.shape.width();
  copy.permute_to(NCHW);
  const std::uint64_t e = viewed_width(copy);
  const std::uint64_t c = copy.shape.channel();
  std::uint64_t product = 1;
  bool overflow = false;
  for (const std::uint64_t d : shape) overflow = overflow || __builtin_mul_overflow(product, d, &product);
  if ((overflow || product != c) && n * h * w * c != 0)
    throw ExecutorError(fmt::format("channel split {} does not hold the {} channels of {}", shape, c, copy.shape));
  const std::size_t k = shape.size();
  std::vector<bool> listed(k, false);
  for (const std::uint64_t p : permutation) {
    if (p >= k || listed[p]) panic("each axis must be listed exactly once");
    listed[p] = true;
  }
  if (permutation.size() != k) panic("each axis must be listed exactly once");

  // Output channel c' has digits d_t in the radix shape[p_t]; its input
  // channel has digit d_t at place p_t of the radix `shape`.
  std::vector<std::uint64_t> place(k, 1);  // weight of each input digit
  for (std::size_t t = k; t-- > 1;) place[t - 1] = place[t] * shape[t];
  std::vector<std::uint64_t> source(n * h * w == 0 ? 0 : c);
  for (std::uint64_t out_c = 0; out_c < source.size(); ++out_c) {
    std::uint64_t rest = out_c, in_c = 0;
    for (std::size_t t = k; t-- > 0;) {
      const std::uint64_t radix = shape[permutation[t]];
      in_c += (rest % radix) * place[permutation[t]];
      rest /= radix;
    }
    source[out_c] = in_c;
  }
  const std::uint64_t plane = h * w * e;
  Buffer result = BufferMemory::allocate(n * c * plane);
  const std::byte* src = copy.buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  for (std::uint64_t b = 0; b < n && plane > 0; ++b)
    for (std::uint64_t out_c = 0; out_c < source.size(); ++out_c, dst += plane)
      std::memcpy(dst, src + (b * c + source[out_c]) * plane, plane);
  copy.set_buffer(std::move(result));
  copy.permute_to(output_shape.axis_map());
  return std::move(copy.buffer);
}

namespace arms {

Buffer calculate(const OO::DepthToSpace& op, const TensorLookup& tensors) {
  return calculate_depth_to_space(tensors, op.input, op.output, op.mode);
}

Buffer calculate(const OO::SpaceToDepth& op, const TensorLookup& tensors) {
  return calculate_space_to_depth(tensors, op.input, op.output, op.mode);
}

Buffer calculate(const OO::PermuteChannel& op, const TensorLookup& tensors) {
  return calculate_permute_channel(tensors, op.input, op.output, op.shape, op.permutation);
}

}  // namespace arms

}  // namespace halcyte
