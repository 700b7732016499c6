#include "executor/ops/conv/narrow_conv.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/isa_sections.hpp"
#include "executor/ops/common/int_lanes.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_layout.hpp"
#include "executor/ops/conv/tile_sums.hpp"

namespace halcyte {
namespace conv_fast_detail {

namespace {

struct NarrowJob {
  // Both in storage of the array library, whose alignment keeps the vector
  // loads within cache lines.
  const std::int16_t* x;     // the padded input [N, Hp, Wp, Cp], Cp = C rounded up to even
  const std::int16_t* w;     // [blocks, KH, KW, Cp / 2, NARROW_OUTPUTS, 2]: channel pairs per output
  const std::int32_t* bias;  // [blocks * NARROW_OUTPUTS]
  std::uint64_t hp, wp, cp;
  ConvShape s;
};

// The kernels once per instruction set (narrow_conv_kernels.hpp), each on
// the set's integer lanes, with its register tile.
HALCYTE_ISA_AVX2_BEGIN
namespace narrow_avx2 {
using namespace int_lanes_avx2;
constexpr int PIXELS = 6;
#include "executor/ops/conv/narrow_conv_kernels.hpp"
}  // namespace narrow_avx2
HALCYTE_ISA_AVX2_END

namespace narrow_sse2 {
using namespace int_lanes_sse2;
constexpr int PIXELS = 2;
#include "executor/ops/conv/narrow_conv_kernels.hpp"
}  // namespace narrow_sse2

// The kernels of the set the thread's evaluations run on.
template <typename T>
struct NarrowKernels {
  void (*centre)(const T*, std::int16_t*, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t);
  void (*row)(const NarrowJob&, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t*);
};

template <typename T>
NarrowKernels<T> narrow_kernels() {
  if (kernel_isa() == KernelIsa::Sse2) return {narrow_sse2::centre_pixels<T>, narrow_sse2::narrow_row};
  return {narrow_avx2::centre_pixels<T>, narrow_avx2::narrow_row};
}

// centre() of pixels [first, last) of channel planes `x` (an image's C
// planes of H * W codes, as an NCHW tensor lies), each run of pixels moved
// into pixels on the stack first (staged_runs), a slice of its channels at
// a time, and centred from there, not from an image moved whole.
template <typename T>
void centre_planes(const NarrowKernels<T>& kernels, const nd::ArrayView<T>& x, std::int16_t* to, std::uint64_t cp,
                   std::int32_t zero_point, std::uint64_t first, std::uint64_t last) {
  const nd::Shape& xs = x.shape();
  const std::uint64_t depth = xs[3], image = xs[1] * xs[2];
  const std::int64_t image_stride = xs[0] > 1 ? x.strides()[0] : 0;
  const auto plane = static_cast<std::uint64_t>(depth > 1 ? x.strides()[3] : 0);
  constexpr std::uint64_t STAGED = LAYOUT_STAGE_BYTES / sizeof(T);
  alignas(64) T staged[STAGED];
  const auto [run, slice] = staged_runs(depth, STAGED);
  for (std::uint64_t p = first; p < last;) {
    const std::uint64_t n = p / image, q = p % image;
    const std::uint64_t count = std::min({last - p, image - q, run});
    const T* planes = x.data() + static_cast<std::int64_t>(n) * image_stride + q;
    for (std::uint64_t c = 0; c < depth; c += slice) {
      const std::uint64_t cs = std::min(slice, depth - c);
      planes_into_pixels(planes + c * plane, plane, cs, PixelRows<T>{staged, count, count * cs, cs}, 0, count);
      kernels.centre(staged, to + p * cp + c, count, cs, cp, zero_point);
    }
    p += count;
  }
}

}  // namespace

std::uint64_t narrow_tile_pixels(KernelIsa isa) {
  return isa == KernelIsa::Sse2 ? narrow_sse2::PIXELS : narrow_avx2::PIXELS;
}

NarrowWeights narrow_weights(const std::int32_t* w, const std::vector<std::int32_t>& bias, const KernelGeometry& g) {
  const std::uint64_t depth = g.group_depth, cp = depth + depth % 2;
  const std::uint64_t channels = g.out_channels(), taps = g.kh * g.kw;
  const std::uint64_t blocks = (channels + NARROW_OUTPUTS - 1) / NARROW_OUTPUTS;
  NarrowWeights out{nd::Array<std::int16_t>::zeros(nd::Shape{blocks * taps * cp * NARROW_OUTPUTS}),
                    std::vector<std::int32_t>(blocks * NARROW_OUTPUTS, 0)};
  std::int16_t* to = out.kernels.data_mut();
  for (std::uint64_t o = 0; o < channels; ++o)
    for (std::uint64_t t = 0; t < taps; ++t)
      for (std::uint64_t c = 0; c < depth; ++c)
        to[(((o / NARROW_OUTPUTS * taps + t) * (cp / 2) + c / 2) * NARROW_OUTPUTS + o % NARROW_OUTPUTS) * 2 + c % 2] =
            static_cast<std::int16_t>(w[(o * taps + t) * depth + c]);
  std::copy_n(bias.begin(), channels, out.bias.begin());
  return out;
}

template <typename T>
nd::Array<T> narrow_conv(const RowMajor<T>& x, std::int32_t zero_point, const NarrowWeights& w, const ConvShape& s,
                         const ChannelFactors& factors, T* planes, std::uint64_t plane) {
  // Channel planes are read as they lie (RowMajor::or_block); other orders
  // are copied.
  const bool planes_in = !x.view.is_standard_layout();
  if (planes_in && !lies_as_planes(x.view))
    return narrow_conv(RowMajor<T>(x.view), zero_point, w, s, factors, planes, plane);
  const auto& xs = x.shape();
  const std::uint64_t depth = xs[3], cp = depth + depth % 2, pixels = xs[0] * xs[1] * xs[2];
  // An odd channel count is padded with a channel of zeros.
  nd::Array<std::int16_t> xc =
      cp == depth ? nd::Array<std::int16_t>::from_storage(
                        nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{pixels, cp}, 2)),
                        nd::Shape{pixels, cp})
                  : nd::Array<std::int16_t>::zeros(nd::Shape{pixels, cp});
  const NarrowKernels<T> kernels = narrow_kernels<T>();
  std::int16_t* centred = xc.data_mut();
  try_parallel_for_chunks(pixels, PIXELS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    if (planes_in)
      centre_planes(kernels, x.view, centred, cp, zero_point, first, last);
    else
      kernels.centre(x.data() + first * depth, centred + first * cp, last - first, depth, cp, zero_point);
  });
  const std::uint64_t channels = s.out_channels();
  const nd::Shape shape{s.batch, s.out_h, s.out_w, channels};
  const NarrowJob j{xc.data(), w.kernels.data(), w.bias.data(), xs[1], xs[2], cp, s};
  const RowPieces pieces(s.batch * s.out_h, s.out_w, narrow_tile_pixels(kernel_isa()));
  const bool fused = planes != nullptr && pieces.piece >= FUSED_PIXELS;
  nd::Array<T> out;
  if (!fused)
    out = nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  requantize_pieces<T>(
      pieces, s.out_w, channels, factors, fused ? nullptr : out.data_mut(), fused ? planes : nullptr, plane,
      [&](const RowPieces::Item& p, std::int32_t* sums) { kernels.row(j, p.row, p.first, p.last, sums); });
  if (planes == nullptr) return out;
  // Short pieces: the result goes into the planes afterwards, as dot_conv
  // moves its own.
  if (!fused)
    pixels_into_planes_on_pool(
        out.data(), planes,
        s.out_h * s.out_w == plane ? shape : nd::Shape{out.len() / (plane * channels), 1, plane, channels});
  return nd::Array<T>();
}

template <typename T>
void narrow_parts(const std::int16_t* x, std::uint64_t hp, std::uint64_t wp, std::uint64_t cp,
                  std::span<const NarrowPart> parts, std::uint64_t channels, const ChannelFactors& factors, T* out) {
  const NarrowKernels<T> kernels = narrow_kernels<T>();
  const KernelIsa isa = kernel_isa();
  const std::uint64_t tile = isa == KernelIsa::Sse2 ? narrow_sse2::PIXELS : narrow_avx2::PIXELS;
  std::vector<NarrowJob> jobs;
  PartPieces pieces;
  for (const NarrowPart& p : parts) {
    jobs.push_back({x + p.at.origin * cp, p.kernels, p.bias, hp, wp, cp, p.at.shape});
    pieces.add(p.at, tile);
  }
  for_each_part_piece(pieces, channels, [&](std::uint64_t part, const RowPieces::Item& at, std::int32_t* sums) {
    kernels.row(jobs[part], at.row, at.first, at.last, sums);
    requantize_part_row(sums, out, parts[part].at, at.row, at.first, at.last, channels, factors, isa);
  });
}

template nd::Array<std::uint8_t> narrow_conv<std::uint8_t>(const RowMajor<std::uint8_t>&, std::int32_t,
                                                           const NarrowWeights&, const ConvShape&,
                                                           const ChannelFactors&, std::uint8_t*, std::uint64_t);
template nd::Array<std::int8_t> narrow_conv<std::int8_t>(const RowMajor<std::int8_t>&, std::int32_t,
                                                         const NarrowWeights&, const ConvShape&, const ChannelFactors&,
                                                         std::int8_t*, std::uint64_t);
template void narrow_parts<std::uint8_t>(const std::int16_t*, std::uint64_t, std::uint64_t, std::uint64_t,
                                         std::span<const NarrowPart>, std::uint64_t, const ChannelFactors&,
                                         std::uint8_t*);
template void narrow_parts<std::int8_t>(const std::int16_t*, std::uint64_t, std::uint64_t, std::uint64_t,
                                        std::span<const NarrowPart>, std::uint64_t, const ChannelFactors&,
                                        std::int8_t*);

}  // namespace conv_fast_detail
}  // namespace halcyte
