/*
 * Computes grouped, depthwise and any-rank convolutions with channels last, for float and bf16.
 * The public templates check the operands and then choose one of two cores, taking the arithmetic
 * from MathOf. The 2-D and depthwise entries share grouped_conv2d, which repacks the filter and
 * skips zero operands; conv_nd_float goes to general_conv, which computes each output element
 * separately and multiplies every pair. Both cores start from the bias and add taps in row-major
 * order with input channels innermost, an order that matters because each addition rounds. No
 * state outlives a call.
 */
#include "npu_alu/float_conv.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "npu_alu/shape.hpp"

namespace halcyte {

namespace {

// IEEE single precision; the select keeps a skipped tap at -0, which leaves
// every accumulator (-0 and NaN included) as it was and lets the row loop
// run without branches.
struct F32Math {
  using T = float;
  // True for -0 as well, and false for NaN, so a NaN operand is never skipped.
  static bool is_zero(float x) { return x == 0.0f; }
  static float mul(float a, float b) { return a * b; }
  static float add(float a, float b) { return a + b; }
  // Adds x times a row of weights to a row of accumulators, one per output channel. The restrict
  // qualifiers require that the two rows do not overlap; here one lies in the output and the other
  // in the packed filter.
  static void accumulate_row(float* __restrict acc, const float* __restrict weights, float x, std::uint64_t count,
                             bool has_zero_weight) {
    // The flag may be true for a row without zeros, which only costs speed, but it must not be
    // false for a row that has one: an infinite x times a zero weight would then put NaN into the
    // sum.
    if (!has_zero_weight) {
      for (std::uint64_t j = 0; j < count; ++j) acc[j] = acc[j] + x * weights[j];
      return;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      // Integer masks keep the loop free of branches (a float compare may
      // trap, so the compiler would not turn it into a select).
      const auto w_bits = std::bit_cast<std::uint32_t>(weights[j]);
      // All ones when the weight is +0 or -0, otherwise 0; the AND drops the sign bit before the
      // comparison.
      const std::uint32_t zero_mask = 0u - static_cast<std::uint32_t>((w_bits & 0x7fffffffu) == 0);
      const auto product_bits = std::bit_cast<std::uint32_t>(x * weights[j]);
      // The product is computed even for a zero weight and then replaced bit by bit, so a NaN from
      // infinity times zero never reaches the sum. The substitute has to be -0, since adding +0
      // would turn an accumulator of -0 into +0.
      acc[j] = acc[j] + std::bit_cast<float>((product_bits & ~zero_mask) | (0x80000000u & zero_mask));
    }
  }
};

// bfloat16 through single precision: exact widening, rounding back to
// nearest even; a NaN keeps its payload with the quiet bit set.
struct Bf16Math {
  using T = bf16;
  // A bf16 is the upper half of a float, so 0x3F80 becomes 0x3F800000, which is 1.0 in both.
  static float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }
  static bf16 narrow(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // NaNs have to leave before the rounding below: 0x7F800001 would round to infinity, and the
    // carry from 0x7FFFFFFF would run into the sign bit and give a zero.
    if ((bits & 0x7fffffffu) > 0x7f800000u) return bf16{static_cast<std::uint16_t>((bits >> 16) | 0x0040u)};
    // Adds just under half a unit, plus one if the kept part is odd, so ties go to even:
    // 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up to 0x3F82. A carry out of the mantissa
    // raises the exponent, which turns the largest floats into infinity.
    const std::uint32_t rounded = bits + 0x7fffu + ((bits >> 16) & 1u);
    return bf16{static_cast<std::uint16_t>(rounded >> 16)};
  }
  static bool is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }
  // The product is rounded to bf16 before it is added and the sum is rounded again, so every tap
  // rounds twice. Accumulating in float instead would change results.
  static bf16 mul(bf16 a, bf16 b) { return narrow(widen(a) * widen(b)); }
  static bf16 add(bf16 a, bf16 b) { return narrow(widen(a) + widen(b)); }
  // Takes the same arguments as the float version so that the core can call either, but ignores
  // the flag and tests each weight itself.
  static void accumulate_row(bf16* acc, const bf16* weights, bf16 x, std::uint64_t count, bool) {
    for (std::uint64_t j = 0; j < count; ++j)
      if (!is_zero(weights[j])) acc[j] = add(acc[j], mul(x, weights[j]));
  }
};

// The primary template has no definition, so an element type without a specialization fails to
// compile.
template <typename T>
struct MathOf;
template <>
struct MathOf<float> {
  using type = F32Math;
};
template <>
struct MathOf<bf16> {
  using type = Bf16Math;
};

void check_rank(std::size_t rank, std::size_t expected, const char* what) {
  if (rank != expected) [[unlikely]]
    panic(fmt::format("{} of rank {} where rank {} is taken", what, rank, expected));
}

// The stops every grouped convolution shares.
template <typename T>
void check_groups_and_bias(std::uint64_t groups, std::uint64_t out_channels, const nd::ArrayView<T>& bias) {
  // Zero groups must stop here because both cores divide the output channels by the group count. A
  // filter with no output channels always stops too, as no group count fits 1..=0.
  if (groups == 0 || groups > out_channels) [[unlikely]]
    panic(fmt::format("groups({}) must be in 1..=O({})", groups, out_channels));
  check_rank(bias.ndim(), 1, "bias");
  // A longer bias is accepted and its extra entries are never read.
  if (bias.shape()[0] < out_channels) [[unlikely]]
    panic(fmt::format("bias length({}) is below output channels({})", bias.shape()[0], out_channels));
}

// The index is converted first so that the product is signed; a negative stride then steps
// backwards instead of wrapping.
std::int64_t signed_offset(std::uint64_t index, std::int64_t stride) {
  return static_cast<std::int64_t>(index) * stride;
}

// The grouped two-dimensional core. The filter is repacked once per call so
// that the weights of one tap for the group's output channels are adjacent:
// each output pixel accumulates a row of Og channels per tap, which keeps the
// per-element order while the row loop vectorises.
template <typename M>
nd::Array<typename M::T> grouped_conv2d(const nd::ArrayView<typename M::T>& input,
                                        const nd::ArrayView<typename M::T>& filter,
                                        const nd::ArrayView<typename M::T>& bias, const Conv2dGeometry& geometry) {
  using T = typename M::T;
  const std::uint64_t groups = geometry.groups;
  const auto& is = input.shape();
  const auto& fs = filter.shape();
  const std::uint64_t out_channels = fs[0];
  const std::uint64_t kh_count = fs[1];
  const std::uint64_t kw_count = fs[2];
  const std::uint64_t group_depth = fs[3];
  // Input and filter that both have depth 0 pass the caller's product check, so this case is
  // stopped here.
  if (group_depth == 0) [[unlikely]]
    panic("filter has no channels");
  check_groups_and_bias(groups, out_channels, bias);
  const std::uint64_t out_h = conv_output_size(is[1], kh_count, geometry.stride_h, geometry.dilation_h).first;
  const std::uint64_t out_w = conv_output_size(is[2], kw_count, geometry.stride_w, geometry.dilation_w).first;
  // Integer division: 5 output channels in 2 groups give 2 per group, and channel 4 keeps the
  // zeros the output is created with.
  const std::uint64_t group_out = out_channels / groups;

  nd::Array<T> output = nd::Array<T>::zeros(nd::Shape{is[0], out_h, out_w, out_channels});
  if (output.is_empty() || group_out == 0) return output;

  // packed[(((g * KH + kh) * KW + kw) * Cg + ic) * Og + j] = filter[g * Og + j, kh, kw, ic]
  // and per row of Og weights whether one is zero (only such rows need the
  // masked loop).
  std::vector<T> packed(groups * kh_count * kw_count * group_depth * group_out);
  // One flag for each combination of group, kernel position and input channel, the same unit that
  // accumulate_row handles in one call.
  std::vector<std::uint8_t> row_has_zero(groups * kh_count * kw_count * group_depth, 0);
  const auto& fst = filter.strides();
  std::uint64_t at = 0;
  std::uint64_t row = 0;
  for (std::uint64_t g = 0; g < groups; ++g)
    for (std::uint64_t kh = 0; kh < kh_count; ++kh)
      for (std::uint64_t kw = 0; kw < kw_count; ++kw)
        for (std::uint64_t ic = 0; ic < group_depth; ++ic, ++row)
          for (std::uint64_t j = 0; j < group_out; ++j) {
            // Reading through the strides lets the permuted depthwise view be packed by the same
            // loop as an ordinary filter.
            packed[at] = filter.data()[signed_offset(g * group_out + j, fst[0]) + signed_offset(kh, fst[1]) +
                                       signed_offset(kw, fst[2]) + signed_offset(ic, fst[3])];
            // The increment sits inside the test, so the element just written is tested and the
            // index moves on once per weight.
            if (M::is_zero(packed[at++])) row_has_zero[row] = 1;
          }

  const auto& ist = input.strides();
  const T* bias_data = bias.data();
  const std::int64_t bias_stride = bias.strides()[0];
  T* out = output.data_mut();
  for (std::uint64_t n = 0; n < is[0]; ++n)
    for (std::uint64_t oh = 0; oh < out_h; ++oh)
      for (std::uint64_t ow = 0; ow < out_w; ++ow) {
        // The output is dense and row-major: with 4 rows, 5 columns and 3 channels, image 1, row
        // 2, column 3 starts at ((1 * 4 + 2) * 5 + 3) * 3 = 99.
        T* pixel = out + ((n * out_h + oh) * out_w + ow) * out_channels;
        for (std::uint64_t g = 0; g < groups; ++g) {
          T* acc = pixel + g * group_out;
          for (std::uint64_t j = 0; j < group_out; ++j)
            acc[j] = bias_data[signed_offset(g * group_out + j, bias_stride)];
          // Both cursors return to the start of the group's block for every output pixel and then
          // advance linearly, which works only while the loops below nest in the packing order.
          const T* weights = packed.data() + g * kh_count * kw_count * group_depth * group_out;
          const std::uint8_t* has_zero = row_has_zero.data() + g * kh_count * kw_count * group_depth;
          for (std::uint64_t kh = 0; kh < kh_count; ++kh) {
            // With stride 2 and dilation 3, output row 1 and kernel row 2 read input row 1 * 2 + 2
            // * 3 = 8. No padding is subtracted and no bound is tested, so the output size
            // computed above is what keeps this in range.
            const std::uint64_t ih = oh * geometry.stride_h + kh * geometry.dilation_h;
            for (std::uint64_t kw = 0; kw < kw_count; ++kw) {
              const std::uint64_t iw = ow * geometry.stride_w + kw * geometry.dilation_w;
              const T* x_row = input.data() + signed_offset(n, ist[0]) + signed_offset(ih, ist[1]) +
                               signed_offset(iw, ist[2]) + signed_offset(g * group_depth, ist[3]);
              // The weight and flag cursors move in the loop header so that the continue below
              // still advances them; in the body, one zero input would shift all later weights.
              for (std::uint64_t ic = 0; ic < group_depth; ++ic, weights += group_out, ++has_zero) {
                const T x = x_row[signed_offset(ic, ist[3])];
                // A zero input leaves the whole row unchanged, even where a weight is infinite or
                // NaN.
                if (M::is_zero(x)) continue;
                M::accumulate_row(acc, weights, x, group_out, *has_zero != 0);
              }
            }
          }
        }
      }
  return output;
}

// Computes one output element at a time over any number of spatial axes. Zero operands are not
// skipped, so a zero input against an infinite weight gives NaN here, unlike in grouped_conv2d.
template <typename M>
nd::Array<typename M::T> general_conv(const nd::ArrayView<typename M::T>& input,
                                      const nd::ArrayView<typename M::T>& weight,
                                      const nd::ArrayView<typename M::T>& bias, std::span<const std::uint64_t> strides,
                                      std::span<const std::uint64_t> dilations, std::uint64_t groups) {
  using T = typename M::T;
  const std::size_t rank = input.ndim();
  // Relies on the caller's operand check: the ranks are equal and there is one stride and one
  // dilation per spatial axis, which the loops below index without testing.
  const std::size_t spatial = rank - 2;
  const auto& is = input.shape();
  const auto& ws = weight.shape();
  const std::uint64_t out_channels = ws[0];
  const std::uint64_t group_depth = ws[rank - 1];
  check_groups_and_bias(groups, out_channels, bias);
  // Axis 0 and the last axis are batch and channels in the input, output and input channels in the
  // weight; what lies between is spatial.
  const std::span<const std::uint64_t> in_spatial = is.span().subspan(1, spatial);
  const std::span<const std::uint64_t> kernel = ws.span().subspan(1, spatial);
  const nd::Shape out_spatial = conv_output_shape(in_spatial, kernel, strides, dilations);

  nd::Shape out_shape(rank, 0);
  out_shape[0] = is[0];
  for (std::size_t i = 0; i < spatial; ++i) out_shape[i + 1] = out_spatial[i];
  out_shape[rank - 1] = out_channels;
  nd::Array<T> output = nd::Array<T>::zeros(out_shape);
  const std::uint64_t group_out = out_channels / groups;
  if (output.is_empty() || group_out == 0) return output;

  const auto& ist = input.strides();
  const auto& wst = weight.strides();
  // Input and weight offsets of every kernel position, in row-major order.
  std::vector<std::int64_t> tap_input;
  // Filled in step with tap_input, so one index names the same kernel position in both. The
  // offsets are relative to the window's start and can therefore be computed once for all windows.
  std::vector<std::int64_t> tap_weight;
  {
    std::vector<std::uint64_t> k(spatial, 0);
    // A kernel with a zero extent has no taps, and every output element is then just its bias.
    // Without this test the loop would record a tap before noticing.
    bool more = std::all_of(kernel.begin(), kernel.end(), [](std::uint64_t s) { return s > 0; });
    while (more) {
      std::int64_t xo = 0;
      std::int64_t wo = 0;
      for (std::size_t i = 0; i < spatial; ++i) {
        // Only the input offset is dilated: with dilation 2, kernel index 1 lies two input steps
        // away but one weight step.
        xo += signed_offset(dilations[i] * k[i], ist[i + 1]);
        wo += signed_offset(k[i], wst[i + 1]);
      }
      tap_input.push_back(xo);
      tap_weight.push_back(wo);
      more = next_row_major(k, kernel);
    }
  }

  T* out = output.data_mut();
  const std::uint64_t positions = nd::detail::len_of(out_spatial);
  const std::int64_t channel_in = ist[rank - 1];
  const std::int64_t channel_w = wst[rank - 1];
  for (std::uint64_t n = 0; n < is[0]; ++n)
    for (std::uint64_t g = 0; g < groups; ++g)
      for (std::uint64_t oc = g * group_out; oc < (g + 1) * group_out; ++oc) {
        std::vector<std::uint64_t> p(spatial, 0);
        // The counter p follows the flat position in row-major order; it is created anew for each
        // output channel, so both start at zero together.
        for (std::uint64_t position = 0; position < positions; ++position, next_row_major(p, out_spatial)) {
          // Each group reads its own slice of input channels: with depth 4 per group, group 2
          // starts at channel 8.
          std::int64_t window = signed_offset(n, ist[0]) + signed_offset(g * group_depth, channel_in);
          for (std::size_t i = 0; i < spatial; ++i) window += signed_offset(strides[i] * p[i], ist[i + 1]);
          const T* x_base = input.data() + window;
          const T* w_base = weight.data() + signed_offset(oc, wst[0]);
          T acc = bias.data()[signed_offset(oc, bias.strides()[0])];
          for (std::size_t tap = 0; tap < tap_input.size(); ++tap)
            for (std::uint64_t ic = 0; ic < group_depth; ++ic) {
              const T w = w_base[tap_weight[tap] + signed_offset(ic, channel_w)];
              const T x = x_base[tap_input[tap] + signed_offset(ic, channel_in)];
              acc = M::add(acc, M::mul(w, x));
            }
          // Channels are the last output axis, so neighbouring positions of one channel lie
          // out_channels apart, although the loops finish a whole channel before the next.
          out[(n * positions + position) * out_channels + oc] = acc;
        }
      }
  return output;
}

}  // namespace

template <typename T>
nd::Array<T> conv2d_float(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias,
                          const Conv2dGeometry& geometry) {
  const std::uint64_t groups = geometry.groups;
  check_rank(input.ndim(), 4, "convolution input");
  check_rank(filter.ndim(), 4, "convolution filter");
  const std::uint64_t depth = input.shape()[3];
  const std::uint64_t filter_depth = filter.shape()[3];
  // The product is taken in 128 bits because in 64 it could wrap and match by accident: 2^63 * 2
  // would become 0 and agree with an input of depth 0.
  if (static_cast<unsigned __int128>(filter_depth) * groups != depth)
    throw ConvolutionError(
        fmt::format("input depth({}) should be equal to filter depth({}) * groups({})", depth, filter_depth, groups));
  return grouped_conv2d<typename MathOf<T>::type>(input, filter, bias, geometry);
}

template <typename T>
nd::Array<T> depthwise_conv2d_float(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                                    const nd::ArrayView<T>& bias, const ConvWindow& window) {
  check_rank(input.ndim(), 4, "convolution input");
  check_rank(filter.ndim(), 3, "depthwise filter");
  const std::uint64_t depth = input.shape()[3];
  if (filter.shape()[2] != depth)
    throw ConvolutionError(fmt::format("filter depth({}) is not equal to input depth({}).", filter.shape()[2], depth));
  // Tested before the call because the depth becomes the group count, and zero groups would stop
  // there with a different message.
  if (depth == 0) [[unlikely]]
    panic("filter has no channels");
  // [KH, KW, C] seen as [C, KH, KW, 1]: one output and one input channel per group.
  const nd::ArrayView<T> grouped = filter.insert_axis(0).permuted_axes({3, 1, 2, 0});
  // The group count equals the number of output channels, so each group has one output channel and
  // accumulate_row handles a single weight per call.
  return grouped_conv2d<typename MathOf<T>::type>(input, grouped, bias, Conv2dGeometry{window, depth});
}

// Also known as conv_float and conv_float_nd.
template <typename T>
nd::Array<T> conv_nd_float(const nd::ArrayView<T>& input, const nd::ArrayView<T>& weight, const nd::ArrayView<T>& bias,
                           std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
                           std::uint64_t groups) {
  // Has to come first, since general_conv takes the rank from the input alone and uses it to index
  // the weight's shape.
  check_general_conv_operands(input.shape(), weight.shape(), strides.size(), dilations.size(), groups);
  return general_conv<typename MathOf<T>::type>(input, weight, bias, strides, dilations, groups);
}

// The template bodies are in this source file, so callers elsewhere link against these
// instantiations; a further element type needs a MathOf specialization and a line below.
#define HALCYTE_FLOAT_CONV(T)                                                                                       \
  template nd::Array<T> conv2d_float<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&, const nd::ArrayView<T>&,  \
                                        const Conv2dGeometry&);                                                     \
  template nd::Array<T> depthwise_conv2d_float<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,                 \
                                                  const nd::ArrayView<T>&, const ConvWindow&);                      \
  template nd::Array<T> conv_nd_float<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&, const nd::ArrayView<T>&, \
                                         std::span<const std::uint64_t>, std::span<const std::uint64_t>,            \
                                         std::uint64_t);
HALCYTE_FLOAT_CONV(float)
HALCYTE_FLOAT_CONV(bf16)

}  // namespace halcyte
