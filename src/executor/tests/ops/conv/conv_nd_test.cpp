// The N-dimensional convolution, channels first (conv_nd.cpp), through the
// Conv operator: every tap is added (no skipping), every rank against the
// plain loop, and the checks of its output's sizes and geometry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/small_types.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Holds one geometry, with `spatial`, `kernel`, `strides`, `dilations` and `padding` indexed by
// the same spatial axis, so their common length is the rank. Padding is signed (begin, end): a
// negative amount crops the input instead of extending it.
struct ConvNdCase {
  const char* name;
  std::uint64_t n, c, o, groups;
  std::vector<std::uint64_t> spatial, kernel, strides, dilations;
  std::vector<std::pair<std::int64_t, std::int64_t>> padding;
  // Adds in signed arithmetic so that cropping works: size 6 with padding {-1, 0} gives 5. The sum
  // must not fall below zero, or the cast back wraps to a huge size.
  std::uint64_t padded(std::size_t i) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(spatial[i]) + padding[i].first + padding[i].second);
  }
  // Counts the window positions that fit, rounding down: size 4 padded by {0, 1} is 5, and a
  // kernel of 2 at stride 2 gives (5 - 1 - 1) / 2 + 1 = 2. The arithmetic is unsigned, so the
  // dilated kernel must fit the padded size and no stride may be 0.
  std::vector<std::uint64_t> out() const {
    std::vector<std::uint64_t> o_sizes;
    for (std::size_t i = 0; i < spatial.size(); ++i)
      o_sizes.push_back((padded(i) - dilations[i] * (kernel[i] - 1) - 1) / strides[i] + 1);
    return o_sizes;
  }
};

// An empty list counts as 1, the empty product.
std::uint64_t nd_count(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t v = 1;
  for (const std::uint64_t s : sizes) v *= s;
  return v;
}

// The row-major index of `flat` over `sizes`.
std::vector<std::uint64_t> nd_unflatten(std::uint64_t flat, const std::vector<std::uint64_t>& sizes) {
  std::vector<std::uint64_t> index(sizes.size());
  // Peels the last axis off first, since it varies fastest: 7 over {3, 4} leaves 7 % 4 = 3 and
  // then 1, giving {1, 3}. Testing before the decrement lets the unsigned counter reach axis 0 and
  // stop.
  for (std::size_t d = sizes.size(); d-- > 0;) {
    index[d] = flat % sizes[d];
    flat /= sizes[d];
  }
  return index;
}

// `quantized`: int64 sums finished like the NPU; otherwise the float MAC.
template <typename T, typename B>
std::vector<T> reference_conv_nd(const ConvNdCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                                 const std::vector<B>& bias, [[maybe_unused]] const ConvRequantParams* q) {
  const std::vector<std::uint64_t> out = g.out();
  const std::uint64_t cg = g.c / g.groups, og = g.o / g.groups;
  const std::uint64_t in_cells = nd_count(g.spatial), k_cells = nd_count(g.kernel), o_cells = nd_count(out);
  std::vector<T> result;
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t co = 0; co < g.o; ++co)
      for (std::uint64_t op = 0; op < o_cells; ++op) {
        const std::vector<std::uint64_t> oi = nd_unflatten(op, out);
        [[maybe_unused]] T acc_f{};
        [[maybe_unused]] std::int64_t acc_q = 0;
        // The bias starts the sum instead of being added at the end. For floats that order decides
        // the rounding, and the results are compared by their bits.
        if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bf16>)
          acc_f = bias[co];
        else
          acc_q = bias[co];
        // Kernel cells run outside and channels inside. Float additions round after each tap, so
        // exchanging these loops could change the last bits of the expected result.
        for (std::uint64_t kp = 0; kp < k_cells; ++kp) {
          const std::vector<std::uint64_t> ki = nd_unflatten(kp, g.kernel);
          bool inside = true;
          std::uint64_t cell = 0;
          for (std::size_t d = 0; d < ki.size(); ++d) {
            // Position in the unpadded input. With dilation 2 and padding {1, 0}, output 0 reads
            // -1 for tap 0, which is outside, and 0 + 2 - 1 = 1 for tap 1. A begin padding of -1
            // adds one instead, so input row 0 is passed over.
            const std::int64_t at =
                static_cast<std::int64_t>(oi[d] * g.strides[d] + ki[d] * g.dilations[d]) - g.padding[d].first;
            inside = inside && at >= 0 && at < static_cast<std::int64_t>(g.spatial[d]);
            // Builds the row-major cell, and relies on `inside` having been updated for this axis
            // first, so that a negative position is never cast. Once an axis is outside the cell
            // has no meaning, and the reads below do not use it.
            cell = cell * g.spatial[d] + (inside ? static_cast<std::uint64_t>(at) : 0);
          }
          for (std::uint64_t k = 0; k < cg; ++k) {
            // Each group of `og` outputs sees its own `cg` inputs. With 4 inputs, 4 outputs and 2
            // groups, output 3 is in group 1 and reads channels 2 and 3.
            const std::uint64_t ci = (co / og) * cg + k;
            const T w = filter[(co * cg + k) * k_cells + kp];
            if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bf16>) {
              // A tap in the padding is multiplied and added as a zero, not passed over. That can
              // show in the bits: adding +0 to a sum of -0 gives +0.
              const T x = inside ? in[(n * g.c + ci) * in_cells + cell] : T{};
              // bf16 is rounded twice per tap, once for the product and once for the sum. Keeping
              // the sum in float until the end would give other bits.
              if constexpr (std::is_same_v<T, bf16>)
                acc_f = narrow_bf16(widen_bf16(acc_f) + widen_bf16(narrow_bf16(widen_bf16(x) * widen_bf16(w))));
              else
                acc_f = conv_mac(acc_f, x, w);
            } else {
              // Padding reads as the input's zero point, so the difference below is 0 and the tap
              // adds nothing to the integer sum.
              const std::int64_t x = inside ? in[(n * g.c + ci) * in_cells + cell] : q->input_zero_point;
              acc_q += (x - q->input_zero_point) * (std::int64_t{w} - q->filter_zero_points[0]);
            }
          }
        }
        if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bf16>) {
          result.push_back(acc_f);
        } else {
          // The narrowing to int32 loses nothing for these geometries: the most taps are 3
          // channels * 9 cells = 27, each at most 135 * 131 = 17685 in size, so the products stay
          // below 480000. The zero point is added in int64, where it cannot overflow.
          const std::int64_t v = std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc_q),
                                                                               q->multipliers[0], q->shifts[0])} +
                                 q->output_zero_point;
          result.push_back(static_cast<T>(
              std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
        }
      }
  return result;
}

// The tensor indices must agree with those `conv_nd_map` fills: 1 input, 2 filter, 3 bias, 4
// output. A negative padding wraps in the cast, -1 becoming 2^64 - 1, which keeps its two's
// complement bits.
OO conv_nd_op(const ConvNdCase& g) {
  std::vector<GeneralPadding> padding;
  for (const auto& [b, e] : g.padding)
    padding.push_back({static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(e)});
  return OO::Conv{ti(1), ti(2), ti(3), ti(4), padding, g.strides, g.dilations, {}, g.groups};
}

// Builds the operands of `conv_nd_op`. An empty `out_sizes` declares the output with the sizes
// `g.out()` computes. A given list replaces them and `g.out()` is not called, which lets a test
// declare wrong sizes or use a geometry that `out()` cannot compute.
template <typename T, typename B>
TensorMap conv_nd_map(const ConvNdCase& g, std::vector<T> in, std::vector<T> filter, std::vector<B> bias,
                      const ElementType& t, const ElementType& bt, std::vector<std::uint64_t> out_sizes = {}) {
  const auto with = [](std::vector<std::uint64_t> head, const std::vector<std::uint64_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return nd::Shape(head);
  };
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{with({g.n, g.c}, g.spatial)}), t,
                                               Buffer::from_vec(std::move(in))));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{with({g.o, g.c / g.groups}, g.kernel)}), t,
                                               Buffer::from_vec(std::move(filter))));
  // Read before the call, because the order in which arguments are evaluated is not fixed and the
  // move could empty `bias` first.
  const std::uint64_t bias_len = bias.size();
  map.inner.emplace(ti(3), plain<B>({bias_len}, bt, std::move(bias)));
  const nd::Shape out = out_sizes.empty() ? with({g.n, g.o}, g.out()) : nd::Shape(out_sizes);
  map.inner.emplace(ti(4), Tensor(TensorShape(UnlabeledShape{out}), t));
  return map;
}

// Small sizes that still reach uneven ends. In the case with negative padding the padded sizes are
// 5 and 8, so the output is 2 by 6, and input row 0 is cropped.
const ConvNdCase CONV_ND_GEOMETRIES[] = {
    {"1-D, asymmetric padding, stride 2", 1, 2, 3, 1, {4}, {2}, {2}, {1}, {{0, 1}}},
    {"1-D, dilation 2", 2, 3, 3, 3, {7}, {3}, {1}, {2}, {{1, 0}}},
    {"2-D, padding keeps the sizes", 1, 3, 4, 1, {5, 5}, {3, 3}, {1, 1}, {1, 1}, {{1, 1}, {1, 1}}},
    {"2-D, groups 2, stride and negative padding", 2, 4, 4, 2, {6, 5}, {2, 3}, {2, 1}, {1, 1}, {{-1, 0}, {1, 2}}},
    {"3-D", 1, 2, 2, 1, {3, 4, 3}, {2, 2, 2}, {1, 2, 1}, {1, 1, 2}, {{0, 0}, {1, 0}, {1, 1}}},
};

TEST(ConvNd, EveryRankMatchesThePlainLoopBitForBit) {
  for (const ConvNdCase& g : CONV_ND_GEOMETRIES) {
    SCOPED_TRACE(g.name);
    const std::uint64_t in_len = g.n * g.c * nd_count(g.spatial), w_len = g.o * (g.c / g.groups) * nd_count(g.kernel);
    // `T` appears only inside the body, so it cannot be deduced from the argument and the calls
    // below must name it through `template operator()`.
    const auto run_float = [&]<typename T>(ElementType t) {
      const auto in = conv_values<T>(in_len, 31, -3, 3), w = conv_values<T>(w_len, 32, -3, 3),
                 b = conv_values<T>(g.o, 33, -3, 3);
      const std::vector<T> got =
          elements<T>(calculate_operator_option(conv_nd_op(g), TensorMapLookup(conv_nd_map<T, T>(g, in, w, b, t, t))));
      const std::vector<T> want = reference_conv_nd<T, T>(g, in, w, b, nullptr);
      ASSERT_EQ(got.size(), want.size());
      // Compares bytes, not values: `==` would take -0 for +0 and would fail on equal NaNs.
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(T)));
    };
    run_float.template operator()<float>(ElementType(ElementKind::Float32));
    run_float.template operator()<bf16>(ElementType(ElementKind::Bfloat16));
    const ElementType it = ElementType::new_u8(120, 0.04), wt = ElementType::new_u8(131, 0.03),
                      ot = ElementType::new_u8(100, 0.2);
    const auto in = conv_values<std::uint8_t>(in_len, 34, 0, 255), w = conv_values<std::uint8_t>(w_len, 35, 0, 255);
    const auto b = conv_values<std::int32_t>(g.o, 36, -4000, 4000);
    TensorMap map = conv_nd_map<std::uint8_t, std::int32_t>(g, in, w, b, it, ElementType::unit_scale_i32());
    // `conv_nd_map` gives input, filter and output one element type. The filter and output need
    // scales and zero points of their own, so their types are replaced before the run; the
    // filter's bytes stay as they are.
    map.inner.at(ti(2)).element_type = wt;
    map.inner.at(ti(4)).element_type = ot;
    const std::vector<double> scales = wt.scales();
    const ConvRequantParams q =
        ConvRequantParams::create(scales, it.zero_point(), wt.zero_points(), ot.zero_point(), it.scale(), ot.scale());
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(conv_nd_op(g), TensorMapLookup(map))),
              (reference_conv_nd<std::uint8_t, std::int32_t>(g, in, w, b, &q)));
  }
}

TEST(ConvNd, TheFloatResultMustHaveTheOutputsSizes) {
  const ConvNdCase g{"", 1, 1, 8, 1, {5, 5}, {1, 1}, {1, 1}, {1, 1}, {{0, 0}, {0, 0}}};
  const ElementType f32(ElementKind::Float32), i8 = ElementType::new_i8(0, 1.0), i32 = ElementType::unit_scale_i32();
  EXPECT_EQ(outcome(conv_nd_op(g), conv_nd_map<float, float>(g, std::vector<float>(25), std::vector<float>(8),
                                                             std::vector<float>(8), f32, f32, {1, 8, 6, 6})),
            "error: output shape([1, 8, 5, 5]) is not equal to expected shape([1, 8, 6, 6])");
  // The quantized path does not compare.
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(
                                      conv_nd_op(g), TensorMapLookup(conv_nd_map<std::int8_t, std::int32_t>(
                                                         g, std::vector<std::int8_t>(25), std::vector<std::int8_t>(8),
                                                         std::vector<std::int32_t>(8), i8, i32, {1, 8, 6, 6}))))
                .size(),
            200u);
  // The output sizes are passed explicitly in this case, since `out()` would divide by the zero
  // stride.
  ConvNdCase stride0 = g;
  stride0.strides = {1, 0};
  EXPECT_EQ(
      outcome(conv_nd_op(stride0), conv_nd_map<float, float>(stride0, std::vector<float>(25), std::vector<float>(8),
                                                             std::vector<float>(8), f32, f32, {1, 8, 5, 5})),
      "error: spatial axis 1: kernel(1), stride(0) and dilation(1) should be at least 1");
  // Three input channels divide evenly into 3 groups, so only the 8 output channels break the
  // rule. The buffers follow the changed geometry: 3 * 25 = 75 inputs and 8 * 1 weights.
  ConvNdCase bad_groups = g;
  bad_groups.groups = 3;
  bad_groups.c = 3;
  EXPECT_EQ(outcome(conv_nd_op(bad_groups),
                    conv_nd_map<float, float>(bad_groups, std::vector<float>(75), std::vector<float>(8),
                                              std::vector<float>(8), f32, f32, {1, 8, 5, 5})),
            "error: output channels(8) should be a positive multiple of groups(3)");
  // Only the operator gets the short padding. The map is built from `g`, because `out()` reads one
  // padding pair per axis and would run past the end of this list.
  ConvNdCase short_pad = g;
  short_pad.padding = {{0, 0}};
  EXPECT_EQ(outcome(conv_nd_op(short_pad), conv_nd_map<float, float>(g, std::vector<float>(25), std::vector<float>(8),
                                                                     std::vector<float>(8), f32, f32))
                .substr(0, 38),
            "error: the length of padding should be");
  // An int32 bias beside float operands is a combination of types that ends in a panic, whereas
  // the bad geometries above come back as errors.
  EXPECT_EQ(outcome(conv_nd_op(g), conv_nd_map<float, std::int32_t>(g, std::vector<float>(25), std::vector<float>(8),
                                                                    std::vector<std::int32_t>(8), f32, i32)),
            "panic: not implemented: (Float32, Float32, Int32 { quantization_info: QuantizationInfo { "
            "quantization_parameters: [QuantizationParameter { min: -2147483648.0, max: 2147483647.0 }], axes: [] } }, "
            "Float32)");
}

}  // namespace
}  // namespace halcyte
