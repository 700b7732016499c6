// Depth-to-space, space-to-depth and channel permutation on labeled
// activations. The data is moved in NHWC order as
// bytes of the element width; only the channel split differs by mode.

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "nd/kernels.hpp"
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

// A block side from the larger and the smaller spatial size: 0, which the
// callers refuse, when the smaller one is empty.
std::uint64_t block_ratio(std::uint64_t larger, std::uint64_t smaller) { return smaller == 0 ? 0 : larger / smaller; }

// The element width of the typed view, which refuses what it cannot move
// (packed 4-bit, strided layouts).
std::uint64_t viewed_width(const Tensor& t) {
  return visit_storage(t.element_type, [&t]<typename T>() -> std::uint64_t {
    (void)t.aligned_array_view<T>();
    return sizeof(T);
  });
}

// Whether the tensor's bytes already lie densely in NHWC order with a
// whole-byte element, so they can be read in place: the reorder into the
// working layout and back costs far more than the move itself.
bool dense_nhwc(const Tensor& t) {
  if (!t.shape.is<LabeledShape>() || t.shape.axis_map() != NHWC) return false;
  const std::uint64_t bits = t.element_type.size_in_bits();
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return false;
  const Nhwc s = nhwc_sizes(t.shape);
  return t.buffer.as_bytes().size() == s.n * s.h * s.w * s.c * (bits / 8);
}

// The tensor's shape as it reads in NCHW order, for messages.
TensorShape nchw_shape(const TensorShape& shape) {
  TensorShape nchw = shape;
  const AxisMap current = shape.axis_map();
  std::vector<std::uint64_t> permutation;
  for (AxisLabel label : NCHW) permutation.push_back(*current.position(label));
  nchw.permute(permutation);
  return nchw;
}

// The input's bytes in dense NHWC order: in place when they already are.
struct NhwcSource {
  Tensor reordered;  // unused when the input is read in place
  bool in_place = false;
  const Tensor& of(const Tensor& in) const { return in_place ? in : reordered; }
};

NhwcSource nhwc_source(const Tensor& in, Tensor copy) {
  if (dense_nhwc(in)) return {Tensor(), true};
  copy.permute_to(NHWC);
  return {std::move(copy), false};
}

// The NHWC result, validated as the input's type and reordered to the
// output's axes.
Buffer in_output_order(const Tensor& in, const Nhwc& want, Buffer result, const TensorShape& out) {
  Tensor t(TensorShape(LabeledShape::nhwc(want.n, want.h, want.w, want.c)), in.element_type);
  t.set_buffer(std::move(result));
  t.permute_to(out.axis_map());
  return std::move(t.buffer);
}

// The moves below work on dense NHWC bytes. Channel-order-preserving parts
// go as whole runs; the rest is a small transpose per pixel, typed by the
// element width so the loop moves one word per element.

// dst[q*A + g] = src[offsets[g] + q]: A streams woven into one, every
// stream named at compile time so the loop becomes vector shuffles.
template <typename T, std::size_t A>
void interleave(const T* __restrict src, const std::array<std::uint64_t, A>& offsets, T* __restrict dst,
                std::uint64_t count) {
  [&]<std::size_t... G>(std::index_sequence<G...>) {
    const std::array<const T*, A> from{(src + offsets[G])...};
    for (std::uint64_t q = 0; q < count; ++q) ((dst[q * A + G] = from[G][q]), ...);
  }
  (std::make_index_sequence<A>{});
}

// dst[offsets[g] + q] = src[q*A + g]: one stream split into A, the inverse
// of interleave.
template <typename T, std::size_t A>
void deinterleave(const T* __restrict src, const std::array<std::uint64_t, A>& offsets, T* __restrict dst,
                  std::uint64_t count) {
  [&]<std::size_t... G>(std::index_sequence<G...>) {
    const std::array<T*, A> to{(dst + offsets[G])...};
    for (std::uint64_t q = 0; q < count; ++q) ((to[G][q] = src[q * A + G]), ...);
  }
  (std::make_index_sequence<A>{});
}

template <typename T>
void depth_to_space_crd(const T* __restrict src, T* __restrict dst, const Nhwc& s, std::uint64_t bh, std::uint64_t bw,
                        std::uint64_t co) {
  const std::uint64_t row = s.w * bw * co;  // one output row
  for (std::uint64_t b = 0; b < s.n; ++b)
    for (std::uint64_t y = 0; y < s.h; ++y)
      for (std::uint64_t x = 0; x < s.w; ++x, src += s.c) {
        // Channels (k, i, j) go to cell (i, j) of the block, channel k.
        T* block = dst + ((b * s.h + y) * bh * s.w + x) * bw * co;
        if (bh == 2 && bw == 2) {
          deinterleave<T, 4>(src, {0, co, row, row + co}, block, co);
          continue;
        }
        for (std::uint64_t i = 0; i < bh; ++i)
          for (std::uint64_t j = 0; j < bw; ++j)
            for (std::uint64_t k = 0; k < co; ++k) block[i * row + j * co + k] = src[(k * bh + i) * bw + j];
      }
}

// Channels (i, j, k): the bw cells of one block row are contiguous in the
// input, so each goes over as one run of bytes (elements of `e` bytes).
void depth_to_space_dcr(const std::byte* __restrict src, std::byte* __restrict dst, const Nhwc& s, std::uint64_t bh,
                        std::uint64_t bw, std::uint64_t co, std::uint64_t e) {
  const std::uint64_t run = bw * co * e;
  for (std::uint64_t p = 0; p < s.n * s.h; ++p)
    for (std::uint64_t i = 0; i < bh; ++i)
      for (std::uint64_t x = 0; x < s.w; ++x, dst += run)
        std::memcpy(dst, src + ((p * s.w + x) * s.c + i * bw * co) * e, run);
}

template <typename T>
void space_to_depth_crd(const T* __restrict src, T* __restrict dst, const Nhwc& s, std::uint64_t b) {
  const std::uint64_t oh = s.h / b, ow = s.w / b, bb = b * b;
  const std::uint64_t row = s.w * s.c;
  for (std::uint64_t n = 0; n < s.n; ++n)
    for (std::uint64_t y = 0; y < oh; ++y)
      for (std::uint64_t x = 0; x < ow; ++x, dst += s.c * bb) {
        // Channel ch of cell (i, j) goes to (ch, i, j).
        const T* block = src + ((n * s.h + y * b) * s.w + x * b) * s.c;
        if (b == 2) {
          interleave<T, 4>(block, {0, s.c, row, row + s.c}, dst, s.c);
          continue;
        }
        for (std::uint64_t i = 0; i < b; ++i)
          for (std::uint64_t j = 0; j < b; ++j)
            for (std::uint64_t ch = 0; ch < s.c; ++ch) dst[ch * bb + i * b + j] = block[i * row + j * s.c + ch];
      }
}

// Channels split as [a][b] and swapped: output q*a + r is input r*b + q.
template <typename T>
void swap_channel_halves(const T* __restrict src, T* __restrict dst, std::uint64_t pixels, std::uint64_t a,
                         std::uint64_t b) {
  for (std::uint64_t p = 0; p < pixels; ++p, src += a * b, dst += a * b) {
    if (a == 2) {
      interleave<T, 2>(src, {0, b}, dst, b);
    } else if (a == 4) {
      interleave<T, 4>(src, {0, b, 2 * b, 3 * b}, dst, b);
    } else {
      for (std::uint64_t r = 0; r < a; ++r)
        for (std::uint64_t q = 0; q < b; ++q) dst[q * a + r] = src[r * b + q];
    }
  }
}

template <typename T>
void gather_channels(const T* __restrict src, T* __restrict dst, std::uint64_t pixels,
                     const std::vector<std::uint64_t>& source) {
  const std::uint64_t c = source.size();
  for (std::uint64_t p = 0; p < pixels; ++p, src += c, dst += c)
    for (std::uint64_t k = 0; k < c; ++k) dst[k] = src[source[k]];
}

Buffer calculate_depth_to_space(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                DepthToSpaceMode mode) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  require_labels("DepthToSpace", "input", in.shape);
  require_labels("DepthToSpace", "output", out.shape);
  const std::uint64_t bh = block_ratio(out.shape.axis_size(AxisLabel::H), in.shape.axis_size(AxisLabel::H));
  const std::uint64_t bw = block_ratio(out.shape.axis_size(AxisLabel::W), in.shape.axis_size(AxisLabel::W));
  const NhwcSource source = nhwc_source(in, in.clone());
  const std::uint64_t e = viewed_width(source.of(in));
  const Nhwc s = nhwc_sizes(in.shape);
  if (bh == 0 || bw == 0)
    throw ExecutorError(fmt::format("block size {}x{} of depth to space from {} to {}", bh, bw, in.shape, out.shape));
  const std::uint64_t c_out = s.c / bh / bw;
  const Nhwc want{s.n, s.h * bh, s.w * bw, c_out};
  // Only the total length would otherwise meet the output's sizes.
  if (s.c != c_out * bh * bw || nhwc_sizes(out.shape) != want)
    throw ExecutorError(fmt::format("depth to space of {} does not give {}", in.shape, out.shape));

  Buffer result = BufferMemory::allocate(s.n * want.h * want.w * c_out * e);
  const std::byte* src = source.of(in).buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  if (s.n * s.h * s.w * s.c == 0) {
  } else if (mode == DepthToSpaceMode::DepthColumnRow) {
    depth_to_space_dcr(src, dst, s, bh, bw, c_out, e);
  } else {
    nd::by_width(e, [&]<std::size_t W>() {
      using T = nd::Carrier<W>::type;
      depth_to_space_crd(reinterpret_cast<const T*>(src), reinterpret_cast<T*>(dst), s, bh, bw, c_out);
    });
  }
  return in_output_order(in, want, std::move(result), out.shape);
}

Buffer calculate_space_to_depth(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                DepthToSpaceMode mode) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  require_labels("SpaceToDepth", "input", in.shape);
  require_labels("SpaceToDepth", "output", out.shape);
  const std::uint64_t b = block_ratio(in.shape.axis_size(AxisLabel::H), out.shape.axis_size(AxisLabel::H));
  const bool in_place = dense_nhwc(in);
  Tensor copy = in.clone();
  if (!in_place) copy.permute_to(NCHW);
  const std::uint64_t e = viewed_width(copy);
  const TensorShape shown = in_place ? nchw_shape(in.shape) : copy.shape;
  const Nhwc s = nhwc_sizes(shown);
  if (b == 0) throw ExecutorError(fmt::format("block size 0 of space to depth from {} to {}", shown, out.shape));
  const Nhwc want{s.n, s.h / b, s.w / b, s.c * b * b};
  // Only the total length would otherwise meet the output's sizes.
  if (s.h % b != 0 || s.w % b != 0 || nhwc_sizes(out.shape) != want)
    throw ExecutorError(fmt::format("space to depth of {} does not give {}", shown, out.shape));

  const NhwcSource source = nhwc_source(in, std::move(copy));
  Buffer result = BufferMemory::allocate(s.n * want.c * want.h * want.w * e);
  const std::byte* src = source.of(in).buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  if (s.n * s.h * s.w * s.c == 0) {
  } else if (mode == DepthToSpaceMode::DepthColumnRow) {
    // Channels (i, j, ch): the b pixels of one block row are contiguous.
    const std::uint64_t run = b * s.c * e;
    for (std::uint64_t n = 0; n < s.n; ++n)
      for (std::uint64_t y = 0; y < want.h; ++y)
        for (std::uint64_t x = 0; x < want.w; ++x)
          for (std::uint64_t i = 0; i < b; ++i, dst += run)
            std::memcpy(dst, src + ((n * s.h + y * b + i) * s.w + x * b) * s.c * e, run);
  } else {
    nd::by_width(e, [&]<std::size_t W>() {
      using T = nd::Carrier<W>::type;
      space_to_depth_crd(reinterpret_cast<const T*>(src), reinterpret_cast<T*>(dst), s, b);
    });
  }
  return in_output_order(in, want, std::move(result), out.shape);
}

Buffer calculate_permute_channel(const TensorLookup& tensors, TensorIndex input, TensorIndex output,
                                 const std::vector<std::uint64_t>& shape,
                                 const std::vector<std::uint64_t>& permutation) {
  const Tensor& in = tensors.try_get(input);
  const TensorShape& output_shape = tensors.try_get(output).shape;
  require_labels("PermuteChannel", "input", in.shape);
  require_labels("PermuteChannel", "output", output_shape);
  const std::uint64_t n = in.shape.batch();
  const std::uint64_t h = in.shape.height();
  const std::uint64_t w = in.shape.width();
  const bool in_place = dense_nhwc(in);
  Tensor copy = in.clone();
  if (!in_place) copy.permute_to(NCHW);
  const std::uint64_t e = viewed_width(copy);
  const TensorShape shown = in_place ? nchw_shape(in.shape) : copy.shape;
  const std::uint64_t c = shown.channel();
  std::uint64_t product = 1;
  bool overflow = false;
  for (const std::uint64_t d : shape) overflow = overflow || __builtin_mul_overflow(product, d, &product);
  if ((overflow || product != c) && n * h * w * c != 0)
    throw ExecutorError(fmt::format("channel split {} does not hold the {} channels of {}", shape, c, shown));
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
  Buffer result = BufferMemory::allocate(n * h * w * c * e);
  const Nhwc want{n, h, w, c};
  if (source.empty()) return in_output_order(in, want, std::move(result), output_shape);
  const NhwcSource from = nhwc_source(in, std::move(copy));
  const std::byte* src = from.of(in).buffer.as_bytes().data();
  std::byte* dst = result.as_bytes_mut().data();
  // Channels that stay neighbours move as one run when the runs are long
  // enough to beat a word-by-word gather.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (first input channel, length)
  for (std::uint64_t out_c = 0; out_c < c; ++out_c)
    if (!runs.empty() && runs.back().first + runs.back().second == source[out_c])
      ++runs.back().second;
    else
      runs.emplace_back(source[out_c], 1);
  const std::uint64_t pixels = n * h * w;
  if (runs.size() * 16 <= c) {
    for (std::uint64_t p = 0; p < pixels; ++p) {
      const std::byte* pixel = src + p * c * e;
      for (const auto& [first, length] : runs) {
        std::memcpy(dst, pixel + first * e, length * e);
        dst += length * e;
      }
    }
  } else if (k == 2 && permutation[0] == 1) {
    nd::by_width(e, [&]<std::size_t W>() {
      using T = nd::Carrier<W>::type;
      swap_channel_halves(reinterpret_cast<const T*>(src), reinterpret_cast<T*>(dst), pixels, shape[0], shape[1]);
    });
  } else {
    nd::by_width(e, [&]<std::size_t W>() {
      using T = nd::Carrier<W>::type;
      gather_channels(reinterpret_cast<const T*>(src), reinterpret_cast<T*>(dst), pixels, source);
    });
  }
  return in_output_order(in, want, std::move(result), output_shape);
}

}  // namespace

namespace arms {

Buffer Arm<OO::DepthToSpace>::calculate(const OO::DepthToSpace& op, const TensorLookup& tensors) {
  return calculate_depth_to_space(tensors, op.input, op.output, op.mode);
}

Buffer Arm<OO::SpaceToDepth>::calculate(const OO::SpaceToDepth& op, const TensorLookup& tensors) {
  return calculate_space_to_depth(tensors, op.input, op.output, op.mode);
}

Buffer Arm<OO::PermuteChannel>::calculate(const OO::PermuteChannel& op, const TensorLookup& tensors) {
  return calculate_permute_channel(tensors, op.input, op.output, op.shape, op.permutation);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

namespace {

// One move of the elements, and the copies around it: the input brought to
// dense NHWC (`reorders` copies, none when it already is) and the NHWC
// result brought to the output's order. The result has the input's element
// width, which the output's type need not share.
OperatorPlan nhwc_moves_plan(const Tensor& in, const Tensor* out, std::uint64_t reorders) {
  const std::uint64_t elements = tensor_elements(in);
  const std::uint64_t copies = dense_nhwc(in) ? 0 : reorders;
  bool reordered = true;
  try {
    reordered = out == nullptr || out->shape.axis_map() != NHWC;
  } catch (const Error&) {
  } catch (const Panic&) {
  }
  const std::uint64_t bytes = multiply_amounts({elements, bytes_per_element(in)});
  return {multiply_amounts({elements, 1 + copies + (reordered ? 1 : 0)}),
          add_amounts({multiply_amounts({copies, bytes}), reordered ? bytes : 0, past_declared(bytes, out)})};
}

OperatorPlan depth_plan(TensorIndex input, TensorIndex output, std::uint64_t reorders, const TensorLookup& tensors) {
  const Tensor* in = find_tensor(tensors, input);
  if (in == nullptr) return {};
  return nhwc_moves_plan(*in, find_tensor(tensors, output), reorders);
}

}  // namespace

OperatorPlan arms::Arm<OperatorOption::DepthToSpace>::plan(const OperatorOption::DepthToSpace& op,
                                                           const TensorLookup& tensors) {
  return depth_plan(op.input, op.output, 1, tensors);
}
OperatorPlan arms::Arm<OperatorOption::SpaceToDepth>::plan(const OperatorOption::SpaceToDepth& op,
                                                           const TensorLookup& tensors) {
  return depth_plan(op.input, op.output, 2, tensors);
}
// Besides the moves, each output channel's input channel is worked out
// digit by digit over the axes of `shape` (a unit axis costs as much as any
// other), into a table of the channels and one of their runs.
OperatorPlan arms::Arm<OperatorOption::PermuteChannel>::plan(const OperatorOption::PermuteChannel& op,
                                                             const TensorLookup& tensors) {
  OperatorPlan plan = depth_plan(op.input, op.output, 2, tensors);
  const Tensor* in = find_tensor(tensors, op.input);
  if (in == nullptr) return plan;
  const std::uint64_t channels = labelled_size(*in, AxisLabel::C).value_or(0);
  const std::uint64_t axes = op.shape.size() + op.permutation.size();
  plan.work = add_amounts({plan.work, axes, multiply_amounts({channels, op.shape.size()}), channels});
  plan.scratch = add_amounts({plan.scratch, multiply_amounts({axes, sizeof(std::uint64_t)}),
                              multiply_amounts({channels, 3 * sizeof(std::uint64_t)})});
  return plan;
}

}  // namespace halcyte
