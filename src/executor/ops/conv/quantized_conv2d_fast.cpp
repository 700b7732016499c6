#include "executor/ops/conv/conv_fast.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "executor/arm/plan.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "executor/ops/conv/dot_conv.hpp"
#include "executor/ops/conv/narrow_conv.hpp"
#include "executor/ops/conv/pixel_lanes_conv.hpp"
#include "executor/ops/conv/tile_sums.hpp"
#include "npu_alu/conv_trace.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/sum_bound.hpp"
#include "npu_alu/widening.hpp"
#include "tracing/span.hpp"

namespace halcyte {

namespace conv_fast_detail {

template <typename T>
QuantizedWeights quantized_weights(const nd::ArrayView<T>& filter, std::vector<std::int32_t> zero_points,
                                   const nd::ArrayView<std::int32_t>& bias, const KernelGeometry& g) {
  QuantizedWeights w;
  w.geometry = g;
  w.zero_points = std::move(zero_points);
  const RowMajor<T> f(filter);
  // Written in place: a vector moved into an array would be copied, and
  // held twice meanwhile. Every weight is written before it is read.
  nd::Array<std::int32_t> centred = nd::Array<std::int32_t>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(f.shape(), sizeof(std::int32_t))), f.shape());
  std::int32_t* const weights = centred.data_mut();
  const std::uint64_t per_kernel = g.kh * g.kw * g.group_depth;
  for (std::uint64_t oc = 0; oc < g.out_channels(); ++oc) {
    // A zero point from the model may lie anywhere: a kernel whose weights
    // minus it could leave 32 bits takes the checked loop.
    const std::int64_t z = w.zero_points[oc];
    if (std::numeric_limits<T>::min() - z < -I32_MAX || std::numeric_limits<T>::max() - z > I32_MAX) return w;
    const auto z32 = static_cast<std::int32_t>(z);
    const T* from = f.data() + oc * per_kernel;
    std::int32_t* to = weights + oc * per_kernel;
    for (std::uint64_t k = 0; k < per_kernel; ++k) to[k] = std::int32_t{from[k]} - z32;
  }
  w.centred_fit = true;
  const std::span<const std::int32_t> all(weights, centred.len());
  w.max_weight = max_magnitude(all);
  w.bytes_fit = std::all_of(all.begin(), all.end(), [](std::int32_t v) { return v >= -128 && v <= 127; });
  w.bias = first_entries(bias, g.out_channels());
  w.max_bias = max_magnitude(w.bias);
  w.centred = std::move(centred);
  w.pairs_fit = dot_weights_fit(w) && byte_pairs_fit<T>(w);
  return w;
}

template QuantizedWeights quantized_weights<std::uint8_t>(const nd::ArrayView<std::uint8_t>&, std::vector<std::int32_t>,
                                                          const nd::ArrayView<std::int32_t>&, const KernelGeometry&);
template QuantizedWeights quantized_weights<std::int8_t>(const nd::ArrayView<std::int8_t>&, std::vector<std::int32_t>,
                                                         const nd::ArrayView<std::int32_t>&, const KernelGeometry&);

}  // namespace conv_fast_detail

namespace {

using namespace conv_fast_detail;

// The kernel a call took: the sizes, then the kernel's name.
void report_path(const nd::Shape& input, const nd::Shape& filter, std::string_view kernel) {
  HALCYTE_EVENT(tracing::Level::Debug, QUANTIZED_CONV_PATH_TARGET, "quantized Conv2d {} by {}: {}", input, filter,
                kernel);
}

// The filter's zero point for each output channel: one per channel when
// the multipliers are, else entry 0. Nothing when the vectors are shorter
// than that (the kernel's stops) or a shift is one that
// multiply_by_quantized_multiplier cannot take (its stop too).
std::optional<std::vector<std::int32_t>> channel_zero_points(const ConvRequantParams& params,
                                                             std::uint64_t out_channels) {
  const bool per_channel = params.multipliers.size() == out_channels;
  const std::uint64_t needed = per_channel ? out_channels : 1;
  if (params.multipliers.size() < needed || params.shifts.size() < needed || params.filter_zero_points.size() < needed)
    return std::nullopt;
  if (std::any_of(params.shifts.begin(), params.shifts.begin() + static_cast<std::ptrdiff_t>(needed),
                  [](std::int8_t shift) { return shift <= -32; }))
    return std::nullopt;
  std::vector<std::int32_t> out(out_channels);
  for (std::uint64_t oc = 0; oc < out_channels; ++oc) out[oc] = params.filter_zero_points[per_channel ? oc : 0];
  return out;
}

// Whether in_one_row runs the convolution `s` over an input of sizes `xs`
// as one row of all its pixels.
bool runs_in_one_row(const ConvShape& s, const nd::Shape& xs) {
  return s.kh == 1 && s.kw == 1 && s.sh == 1 && s.sw == 1 && s.out_h == xs[1] && s.out_w == xs[2];
}

// kernel(x, s) of the convolution, where it is a 1x1 one of stride 1 over
// its input as one row of all its pixels: output pixel p reads input pixel
// p alone, so the kernels' tiles run along every pixel whatever the images'
// widths (a matrix product's rows are images of one pixel each), and the
// result is the same array. A kernel that writes channel planes returns an
// empty array, which stays so.
//
// An image's channel planes stay planes: those of the one row. Without
// `one_row`, kernel(x, s) as it is.
template <typename T, typename Kernel>
nd::Array<T> in_one_row(const RowMajor<T>& x, const ConvShape& s, const Kernel& kernel, bool one_row = true) {
  const nd::Shape& xs = x.shape();
  if (!one_row || !runs_in_one_row(s, xs)) return kernel(x, s);
  const std::uint64_t pixels = s.batch * s.out_h * s.out_w;
  const nd::Shape shape{1, 1, pixels, xs[3]};
  const std::span data(x.data(), x.len());
  const auto p = static_cast<std::int64_t>(pixels), all = p * static_cast<std::int64_t>(xs[3]);
  const RowMajor<T> row = x.view.is_standard_layout()
                              ? RowMajor<T>(nd::ArrayView<T>::from_data(data, shape))
                              : RowMajor<T>::or_block(nd::ArrayView<T>::from_data(data, shape, {all, all, 1, p}));
  ConvShape one = s;
  one.batch = 1;
  one.out_h = 1;
  one.out_w = pixels;
  nd::Array<T> out = kernel(row, one);
  if (out.ndim() != 4) return out;
  // The kernel's own row-major result under the convolution's shape: a
  // reshape would copy it, for the kernel wrote through it.
  return nd::Array<T>::from_storage(std::move(out).into_storage(),
                                    nd::Shape{s.batch, s.out_h, s.out_w, s.out_channels()});
}

// in_one_row of kernel(x, s, to), whose result goes into channel planes
// at `to` where it is given them: with `planes`, those planes [N, O, OH,
// OW] as an array of the convolution's sizes, else the kernel's pixels.
template <typename T, typename Kernel>
nd::Array<T> into_planes_or_pixels(const RowMajor<T>& x, const ConvShape& s, bool planes, const Kernel& kernel,
                                   bool one_row = true) {
  const nd::Shape shape{s.batch, s.out_h, s.out_w, s.out_channels()};
  std::shared_ptr<nd::Memory> memory;
  if (planes) memory = nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T)));
  T* to = planes ? reinterpret_cast<T*>(memory->data_mut()) : nullptr;
  nd::Array<T> out = in_one_row(
      x, s, [&](const RowMajor<T>& in, const ConvShape& one) { return kernel(in, one, to); }, one_row);
  if (!planes) return out;
  const auto plane = static_cast<std::int64_t>(s.out_h * s.out_w);
  return nd::Array<T>::from_storage(
      std::move(memory), 0, shape,
      nd::Strides{static_cast<std::int64_t>(s.out_channels()) * plane, static_cast<std::int64_t>(s.out_w), 1, plane});
}

// The codes less the input's zero point, as subtract_zero_point_map gives
// them, split over the threads where the input is large: on one thread the
// widening of U-Net's 320-channel input at 64 x 64 took about a quarter of
// the four-thread call.
template <typename T>
nd::Array<std::int32_t> centred_codes(const nd::ArrayView<T>& x, const ConvRequantParams& params) {
  if (!x.is_standard_layout() || !splits_elements(x.len()))
    return subtract_zero_point_map(x, params).as_standard_layout();
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(x.shape(), sizeof(std::int32_t))), x.shape());
  const T* in = x.data();
  std::int32_t* to = out.data_mut();
  const std::int32_t offset = params.input_zero_point;
  try_parallel_for_chunks(x.len(), ELEMENTWISE_SPLIT_ELEMENTS / 2, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) to[i] = code_minus(in[i], offset);
  });
  return out;
}

}  // namespace

template <typename T>
nd::Array<T> quantized_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                   const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                   const Conv2dGeometry& geometry, const ConvWeights<T>* weights, bool planes) {
  const auto took = [&](std::string_view kernel) { report_path(input.shape(), filter.shape(), kernel); };
  // Channel planes moved into pixels, for every kernel but the one that
  // reads them as they lie.
  const bool as_planes = !input.is_standard_layout() && lies_as_planes(input);
  std::optional<nd::Array<T>> moved;
  const auto pixels = [&]() -> nd::ArrayView<T> {
    if (!as_planes) return input;
    if (!moved) moved = pad_nhwc<T>(input, Padding{}, T{});
    return moved->view();
  };
  std::optional<QuantizedWeights> derived;
  // The pixels a strided 1x1 convolution reads, where it moves them alone.
  std::optional<nd::Array<T>> picked;
  // The model's loop widens the filter itself and reads the input as the
  // geometry gives it: what was derived for the kernels is let go first.
  const auto plain = [&](std::string_view why) {
    took(why);
    derived.reset();
    picked.reset();
    return quantized_conv2d<T>(params, pixels(), filter, bias, geometry);
  };
  if (bias.ndim() != 1) return plain("plain loops, for a bias not of rank 1");
  if (conv_trace_may_be_wanted()) return plain("plain loops, for the per-element trace");
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], geometry);
  if (!s) return plain("plain loops, for sizes the kernel refuses");
  const std::uint64_t out_channels = s->out_channels();
  // The kernel reads its three vectors per channel when the multipliers are
  // one per channel, else their entry 0.
  std::optional<std::vector<std::int32_t>> zero_points = channel_zero_points(params, out_channels);
  if (!zero_points) return plain("plain loops, for requantization vectors the kernel stops at");
  const QuantizedWeights* w = serving<QuantizedWeights>(weights, kernel_geometry(*s));
  if (w != nullptr && w->zero_points != *zero_points) w = nullptr;
  if (w == nullptr) w = &derived.emplace(quantized_weights(filter, std::move(*zero_points), bias, kernel_geometry(*s)));
  if (!w->centred_fit) return plain("plain loops, for weights that leave 32 bits about their zero points");

  const KernelIsa isa = kernel_isa();
  const std::uint64_t per_kernel = s->kh * s->kw * s->group_depth;
  // The ends of the input type bound |x - z_in| without a pass over the
  // input; only where they are too far apart are the values read.
  const T ends[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  SumOperandBounds bounds{max_distance(std::span<const T>(ends), params.input_zero_point), w->max_weight, w->max_bias};
  const bool per_channel = params.multipliers.size() == out_channels;
  const ChannelFactors factors{params.multipliers, params.shifts, per_channel, params.output_zero_point};
  // Few outputs without dot products: the pixel lanes read the input as it
  // lies, planes or pixels.
  if (pixel_lanes_on(isa) && pixel_lanes_geometry_fits(w->geometry, s->out_w, s->sw) && bounds.sums_fit(per_kernel) &&
      bounds.factors_fit_16_bits()) {
    took("16-bit products over pixels");
    std::optional<NarrowWeights> made;
    const NarrowWeights& lanes =
        w->pixel_lanes ? *w->pixel_lanes : made.emplace(pixel_lanes_weights(w->centred.data(), w->bias, w->geometry));
    return pixel_lanes_conv(input, params.input_zero_point, lanes, *s, factors, planes);
  }
  // The dot products read an image's planes in their work units where they
  // run along all its pixels in whole quads without sums (dot_conv), signed
  // codes flipped as they move; the 16-bit products read them as they centre
  // them.
  // Others take them moved over the image's rows: as one row, only slices
  // of channels would share the move.
  const bool narrow = narrow_weights_fit(*w);
  const bool dots = takes_dot_tile(*w, isa);
  const bool planes_read = as_planes && s->batch == 1 && runs_in_one_row(*s, input.shape()) &&
                           (dots ? dot_products_on(isa) && input.shape()[3] % 4 == 0 && w->bytes_fit : narrow);
  // A 1x1 convolution that skips pixels of the planes moves only those it
  // reads, and runs over them as one of stride 1: as one row, but by rows
  // where the row's pieces would leave threads idle that its rows would
  // not. Of 1024 channels to 2048 at 14 x 14 on four AVX2 threads, 0.65
  // to 0.67 of the NHWC row's speed as one row, 0.92 to 0.97 by rows.
  ConvShape shape = *s;
  bool one_row = true;
  if (as_planes && s->kh == 1 && s->kw == 1 && !runs_in_one_row(*s, input.shape())) {
    picked = strided_pixels<T>(input, s->out_h, s->out_w, s->sh, s->sw);
    shape.sh = shape.sw = 1;
    const std::uint64_t tile = dots ? dot_tile_pixels(isa, dot_block_vectors(out_channels)) : narrow_tile_pixels(isa);
    const std::uint64_t pieces = RowPieces(1, s->batch * s->out_h * s->out_w, tile).items();
    one_row = pieces >= static_cast<std::uint64_t>(parallel_workers()) ||
              RowPieces(s->batch * s->out_h, s->out_w, tile).items() <= pieces;
  }
  const RowMajor<T> x = planes_read ? RowMajor<T>::or_block(input)
                        : picked    ? RowMajor<T>(picked->view())
                                    : RowMajor<T>(pixels());
  if (!bounds.sums_fit(per_kernel) || (narrow && !bounds.factors_fit_16_bits()))
    bounds.input = max_distance(std::span(x.data(), x.len()), params.input_zero_point);
  // Only the bound proves that no partial sum leaves 32 bits; the checked
  // loop finds the first one that does.
  if (!bounds.sums_fit(per_kernel)) return plain("plain loops, for sums that may leave 32 bits");

  if (dots) {
    took("8-bit dot products");
    std::optional<DotWeights> made;
    const DotWeights& dot = w->dot ? *w->dot : made.emplace(dot_weights<T>(*w));
    return into_planes_or_pixels<T>(
        x, shape, planes,
        [&](const RowMajor<T>& in, const ConvShape& one, T* to) {
          return dot_conv(in, params.input_zero_point, dot, one, factors, to, s->out_h * s->out_w);
        },
        one_row);
  }
  if (narrow && bounds.factors_fit_16_bits()) {
    took("16-bit products");
    std::optional<NarrowWeights> made;
    const NarrowWeights& pairs =
        w->narrow ? *w->narrow : made.emplace(narrow_weights(w->centred.data(), w->bias, w->geometry));
    return into_planes_or_pixels<T>(
        x, shape, planes,
        [&](const RowMajor<T>& in, const ConvShape& one, T* to) {
          return narrow_conv(in, params.input_zero_point, pairs, one, factors, to, s->out_h * s->out_w);
        },
        one_row);
  }
  took("32-bit contraction");
  const nd::Array<std::int32_t> sums =
      contract_conv(centred_codes(x.view, params), w->centred, w->bias, shape, ProductSum<std::int32_t>{}, w->adjacent);
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(sums.shape(), sizeof(T))), sums.shape());
  const std::int32_t* acc = sums.data();
  T* dst = out.data_mut();
  try_parallel_for_chunks(s->batch * s->out_h * s->out_w, 256, [&](std::uint64_t first, std::uint64_t last) {
    requantize_channels(acc, dst, out_channels, first, last, factors, isa);
  });
  return out;
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_quantized_conv_weights(const ConvRequantParams& params,
                                                                     const nd::ArrayView<T>& filter,
                                                                     const nd::ArrayView<std::int32_t>& bias,
                                                                     std::uint64_t groups) {
  if (bias.ndim() != 1) return nullptr;
  const std::optional<KernelGeometry> g = weights_geometry(filter.shape(), bias.shape()[0], groups);
  if (!g) return nullptr;
  std::optional<std::vector<std::int32_t>> zero_points = channel_zero_points(params, g->out_channels());
  if (!zero_points) return nullptr;
  QuantizedWeights w = quantized_weights(filter, std::move(*zero_points), bias, *g);
  if (!w.centred_fit) return nullptr;
  if (takes_dot_tile(w, kernel_best_isa())) w.dot = dot_weights<T>(w);
  if (narrow_weights_fit(w))
    w.narrow = narrow_weights(w.centred.data(), w.bias, *g);
  else if (w.centred.len() != 0)
    w.adjacent = channels_last_kernels(w.centred, *g);
  if (pixel_lanes_on(kernel_best_isa()) && pixel_lanes_weights_fit(w))
    w.pixel_lanes = pixel_lanes_weights(w.centred.data(), w.bias, *g);
  return std::make_shared<const ConvWeights<T>>(std::move(w));
}

std::optional<QuantizedConvScratch> quantized_conv2d_scratch(const nd::Shape& input, const nd::Shape& filter,
                                                             const Conv2dGeometry& geometry,
                                                             const QuantizedConvForm& form, KernelIsa isa,
                                                             std::uint64_t workers) {
  const std::optional<ConvShape> s =
      filter.size() == 4 ? conv_shape(input, filter, filter[0], geometry) : std::optional<ConvShape>{};
  if (!s) return std::nullopt;
  const KernelGeometry g = kernel_geometry(*s);
  const std::uint64_t depth = input[3], outs = s->out_channels(), taps = s->kh * s->kw;
  const std::uint64_t pixels = multiply_amounts({input[0], input[1], input[2]}),
                      codes = multiply_amounts({pixels, depth});
  const std::uint64_t weights = volume_of(filter);
  const std::uint64_t out_pixels = multiply_amounts({s->batch, s->out_h, s->out_w});
  const std::uint64_t results = multiply_amounts({out_pixels, outs});
  QuantizedConvScratch r;
  // The input centred and the filter widened to 32 bits, and both again in
  // 16 bits where the sums fit.
  r.model_loop = multiply_amounts({6, add_amounts({codes, weights})});
  // The filter centred in 32 bits (from a row-major copy), its zero points
  // and its bias.
  const std::uint64_t centred = add_amounts({multiply_amounts({4, weights}), form.filter_copied ? weights : 0,
                                             multiply_amounts({outs, 2 * sizeof(std::int32_t)})});
  // The pixels of the pieces of output rows the pool works on at once, as
  // the kernels deal them (in_one_row, RowPieces). A 1x1 convolution over
  // channel planes may run as one row whatever its strides.
  const bool one_row = runs_in_one_row(*s, input), may_one_row = one_row || taps == 1;
  workers = std::max<std::uint64_t>(workers, 1);
  // The 8-bit kernels' pieces are evened over the threads, but the narrow
  // products' and the dot products' into planes (dot_conv).
  const auto held_pixels = [&](std::uint64_t tile, bool evened) {
    const auto held = [&](bool in_one) {
      const RowPieces cut(in_one ? 1 : multiply_amounts({s->batch, s->out_h}), in_one ? out_pixels : s->out_w, tile,
                          workers);
      const RowPieces dealt = evened ? cut.evened(tile, workers) : cut;
      // Into planes by the dot products, bounded at their lines of byte codes.
      const RowPieces pieces =
          form.planes_out && dot_products_on(isa) ? lined_pieces(dealt, s->out_h * s->out_w, 1, taps * depth) : dealt;
      return multiply_amounts({std::min(workers, pieces.items()), pieces.piece});
    };
    return std::max(may_one_row ? held(true) : 0, one_row ? 0 : held(false));
  };
  const bool dots = dot_products_on(isa);
  if (dot_tile_may_take(g, isa)) {
    const std::uint64_t lanes = dot_block_lanes(outs), quads = (depth + 3) / 4;
    // The kernels in quads of channels, with each output's bias, weight sum
    // and zero point.
    const std::uint64_t laid =
        add_amounts({multiply_amounts({lanes, taps, quads, 4}), multiply_amounts({lanes, 3 * sizeof(std::int32_t)})});
    // Unsigned codes of whole quads are read where they lie; others are
    // copied, or flipped by the units into buffers of a piece each (one
    // row of a 1x1 convolution), together about the copy's size. Each
    // output's sum has a start, and weights that are no centred bytes take
    // each pixel's and each window's code sums.
    const std::uint64_t copied = form.signed_codes || quads * 4 != depth ? multiply_amounts({pixels, quads, 4}) : 0;
    const std::uint64_t sums = multiply_amounts({add_amounts({lanes, pixels, out_pixels}), sizeof(std::int32_t)});
    // Into channel planes, each piece staged (or a few pieces, or an image's
    // block of outputs, up to PLANES_STAGE_BYTES a thread), and the result
    // whole besides where the pieces are short. The tiles requantize in
    // registers: no piece keeps its 32-bit sums.
    const std::uint64_t pieces =
        form.planes_out
            ? add_amounts({multiply_amounts({held_pixels(dot_tile_pixels(isa, dot_block_vectors(outs)), !dots), outs}),
                           multiply_amounts({workers, PLANES_STAGE_BYTES})})
            : 0;
    r.kernel = std::max(r.kernel, add_amounts({centred, laid, copied, sums, pieces, form.planes_out ? results : 0}));
  }
  if (narrow_geometry_fits(g) && !dots) {
    const std::uint64_t pairs = depth + depth % 2,
                        lanes = (outs + NARROW_OUTPUTS - 1) / NARROW_OUTPUTS * NARROW_OUTPUTS;
    // The kernels in pairs of channels with their bias, the input centred
    // in 16 bits, and each piece's sums; into channel planes, the pieces
    // staged as the dot products stage theirs.
    const std::uint64_t laid = add_amounts({multiply_amounts({lanes, taps, pairs, sizeof(std::int16_t)}),
                                            multiply_amounts({lanes, sizeof(std::int32_t)})});
    const std::uint64_t held = held_pixels(narrow_tile_pixels(isa), false);
    const std::uint64_t staged =
        form.planes_out
            ? add_amounts({multiply_amounts({held, outs}), multiply_amounts({workers, PLANES_STAGE_BYTES}), results})
            : 0;
    r.kernel = std::max(r.kernel, add_amounts({centred, laid, multiply_amounts({pixels, pairs, sizeof(std::int16_t)}),
                                               multiply_amounts({held, outs, sizeof(std::int32_t)}), staged}));
  }
  if (pixel_lanes_on(isa) && pixel_lanes_geometry_fits(g, s->out_w, s->sw)) {
    // Each thread's staged input, centred in 16 bits in planes of channel
    // pairs, the kernels laid out for them with their bias, and each
    // output's factors.
    const std::uint64_t laid = add_amounts({multiply_amounts({(depth + 1) / 2, taps, outs, 2, sizeof(std::int16_t)}),
                                            multiply_amounts({outs, sizeof(std::int32_t) + PIXEL_LANES_FACTOR_BYTES})});
    r.kernel = std::max(r.kernel, add_amounts({centred, laid, pixel_lanes_scratch(*s, depth, workers)}));
  }
  // The contraction takes what no kernel is sure to: several groups, few
  // outputs without the CPU's dot products where the pixel lanes do not
  // take them, or weights that a zero point 2^15 or more from some code may
  // leave outside 16 bits.
  const std::int64_t lo = form.signed_codes ? std::numeric_limits<std::int8_t>::min() : 0;
  const std::int64_t hi =
      form.signed_codes ? std::numeric_limits<std::int8_t>::max() : std::numeric_limits<std::uint8_t>::max();
  const bool far = std::any_of(form.filter_zero_points.begin(), form.filter_zero_points.end(), [&](std::int32_t z) {
    return !factor_fits_16_bits(static_cast<std::uint64_t>(std::max(hi - z, z - lo)));
  });
  if (!(g.groups == 1 && dots) && !(narrow_geometry_fits(g) && !far)) {
    // The input centred in 32 bits, over many rows the kernels with their
    // output channels adjacent, and the 32-bit sums.
    const std::uint64_t adjacent = out_pixels >= MANY_ROWS ? multiply_amounts({4, weights}) : 0;
    r.kernel = std::max(r.kernel, add_amounts({centred, multiply_amounts({4, codes}), adjacent,
                                               multiply_amounts({results, sizeof(std::int32_t)})}));
  }
  return r;
}

#define HALCYTE_CONV_FAST_QUANTIZED(T)                                                                        \
  template nd::Array<T> quantized_conv2d_fast<T>(const ConvRequantParams&, const nd::ArrayView<T>&,           \
                                                 const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, \
                                                 const Conv2dGeometry&, const ConvWeights<T>*, bool);         \
  template std::shared_ptr<const ConvWeights<T>> prepare_quantized_conv_weights<T>(                           \
      const ConvRequantParams&, const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, std::uint64_t);
HALCYTE_CONV_FAST_QUANTIZED(std::uint8_t)
HALCYTE_CONV_FAST_QUANTIZED(std::int8_t)
#undef HALCYTE_CONV_FAST_QUANTIZED

}  // namespace halcyte
