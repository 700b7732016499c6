#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "executor/arm/arms.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/useful.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_transpose.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/padding.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

struct ConvTransposeCase {
  const char* name;
  std::uint64_t n, h, w, c, o, kh, kw, groups, sh, sw;
  std::uint64_t top, left, oh, ow;
};

// Every input pixel spreads its zero-centred value, weighted by the kernel
// as stored, over the patch at (sh * y, sw * x); the full result is
// requantized and the window at (top, left) kept. int64 sums.
template <typename T>
std::vector<T> reference_transpose(const ConvTransposeCase& g, const std::vector<T>& in, const std::vector<T>& filter,
                                   const std::vector<std::int32_t>& bias, const ElementType& it, const ElementType& ft,
                                   const ElementType& ot) {
  const std::uint64_t fh = g.sh * (g.h - 1) + g.kh, fw = g.sw * (g.w - 1) + g.kw;
  const std::uint64_t cg = g.c / g.groups, og = g.o / g.groups;
  const std::int32_t z_in = it.zero_point(), z_w = ft.zero_point(), z_out = ot.zero_point();
  std::vector<std::int64_t> acc(g.n * fh * fw * g.o);
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t y = 0; y < g.h; ++y)
      for (std::uint64_t x = 0; x < g.w; ++x)
        for (std::uint64_t oc = 0; oc < g.o; ++oc)
          for (std::uint64_t i = 0; i < g.kh; ++i)
            for (std::uint64_t j = 0; j < g.kw; ++j)
              for (std::uint64_t k = 0; k < cg; ++k) {
                const std::int64_t v = std::int64_t{in[((n * g.h + y) * g.w + x) * g.c + (oc / og) * cg + k]} - z_in;
                const std::int64_t w = std::int64_t{filter[((oc * g.kh + i) * g.kw + j) * cg + k]} - z_w;
                acc[((n * fh + g.sh * y + i) * fw + g.sw * x + j) * g.o + oc] += v * w;
              }
  const auto [m, s] = quantize_multiplier(ft.scale() * it.scale() / ot.scale());
  std::vector<T> out;
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t y = g.top; y < g.top + g.oh; ++y)
      for (std::uint64_t x = g.left; x < g.left + g.ow; ++x)
        for (std::uint64_t oc = 0; oc < g.o; ++oc) {
          const std::int64_t sum = acc[((n * fh + y) * fw + x) * g.o + oc] + bias[oc];
          const std::int64_t q =
              std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(sum), m, s)} + z_out;
          out.push_back(static_cast<T>(
              std::clamp<std::int64_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
        }
  return out;
}

template <typename T>
TensorMap transpose_map(const ConvTransposeCase& g, std::vector<T> in, std::vector<T> filter,
                        std::vector<std::int32_t> bias, const ElementType& it, const ElementType& ft,
                        const ElementType& ot) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.n, g.h, g.w, g.c)), it,
                                               Buffer::from_vec(std::move(in))));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.o, g.kh, g.kw, g.c / g.groups)), ft,
                                               Buffer::from_vec(std::move(filter))));
  const std::uint64_t len = bias.size();
  map.inner.emplace(ti(3), plain<std::int32_t>({len}, ElementType::unit_scale_i32(), std::move(bias)));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(g.n, g.oh, g.ow, g.o)), ot));
  return map;
}

OO transpose_op(const ConvTransposeCase& g, HeightWidth dilation = {1, 1}) {
  return OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {g.top, g.left, 0, 0}, {g.sh, g.sw}, dilation, {}, g.groups};
}

template <typename V>
std::vector<V> transpose_values(std::uint64_t count, std::uint32_t seed) {
  std::vector<V> out;
  std::uint32_t s = seed * 2246822519u + 7;
  for (std::uint64_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    out.push_back(static_cast<V>(static_cast<int>(std::numeric_limits<V>::min()) + static_cast<int>((s >> 9) % 256)));
  }
  return out;
}

TEST(Conv2dTransposeArm, FootprintsAndCropsMatchTheSpreadingLoop) {
  const ConvTransposeCase cases[] = {
      {"pointwise", 1, 3, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 3, 4},
      {"2x2 stride 2 kernel 3x3, whole 5x5", 1, 2, 2, 1, 1, 3, 3, 1, 2, 2, 0, 0, 5, 5},
      {"2x2 stride 2 kernel 3x3, last row and column dropped", 1, 2, 2, 1, 1, 3, 3, 1, 2, 2, 0, 0, 4, 4},
      {"offset window, uneven strides", 2, 3, 2, 2, 2, 2, 3, 1, 3, 1, 1, 2, 5, 2},
      {"groups 2 over eight channels", 1, 2, 3, 8, 4, 2, 2, 2, 1, 2, 0, 1, 3, 5},
  };
  for (const ConvTransposeCase& g : cases) {
    SCOPED_TRACE(g.name);
    const ElementType it = ElementType::new_i8(3, 0.05), ft = ElementType::new_i8(-4, 0.03),
                      ot = ElementType::new_i8(-2, 0.4);
    const auto in = transpose_values<std::int8_t>(g.n * g.h * g.w * g.c, 1);
    const auto filter = transpose_values<std::int8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 2);
    std::vector<std::int32_t> bias;
    for (std::uint64_t i = 0; i < g.o; ++i) bias.push_back(static_cast<std::int32_t>(i * 700) - 900);
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(
                  transpose_op(g), TensorMapLookup(transpose_map(g, in, filter, bias, it, ft, ot)))),
              reference_transpose(g, in, filter, bias, it, ft, ot));
    const ElementType ut = ElementType::new_u8(128, 0.05), uf = ElementType::new_u8(120, 0.03),
                      uo = ElementType::new_u8(90, 0.3);
    const auto uin = transpose_values<std::uint8_t>(g.n * g.h * g.w * g.c, 3);
    const auto ufilter = transpose_values<std::uint8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 4);
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(
                  transpose_op(g), TensorMapLookup(transpose_map(g, uin, ufilter, bias, ut, uf, uo)))),
              reference_transpose(g, uin, ufilter, bias, ut, uf, uo));
  }
}

// The input [N, H, W, C] of `g` as a tensor whose axes lie in the order of
// `labels`.
template <typename T>
Tensor input_laid_out(const ConvTransposeCase& g, const std::vector<T>& in, const ElementType& type,
                      const std::array<AxisLabel, 4>& labels) {
  const std::array<AxisLabel, 4> nhwc{AxisLabel::N, AxisLabel::H, AxisLabel::W, AxisLabel::C};
  const std::array<std::uint64_t, 4> sizes{g.n, g.h, g.w, g.c};
  std::array<AxisSizeEntry, 4> pairs;
  std::array<std::uint64_t, 4> stride{};  // of each N, H, W, C axis in the laid-out order
  std::uint64_t step = 1;
  for (std::size_t i = 4; i-- > 0;) {
    const auto axis = static_cast<std::size_t>(std::find(nhwc.begin(), nhwc.end(), labels[i]) - nhwc.begin());
    pairs[i] = {labels[i], sizes[axis]};
    stride[axis] = step;
    step *= sizes[axis];
  }
  std::vector<T> out(in.size());
  std::uint64_t at = 0;
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t y = 0; y < g.h; ++y)
      for (std::uint64_t x = 0; x < g.w; ++x)
        for (std::uint64_t c = 0; c < g.c; ++c)
          out[n * stride[0] + y * stride[1] + x * stride[2] + c * stride[3]] = in[at++];
  return Tensor::with_buffer(TensorShape(LabeledShape::from_pairs(pairs)), type, Buffer::from_vec(std::move(out)));
}

// The filters the phased form's kernels are held to over every shape: codes
// about their zero point over the type's whole range, or within `reach` of
// it (0: no bound).
struct PhasedFilter {
  const char* name;
  bool u8;
  std::int32_t zero_point;
  int reach;
};

template <typename T>
void expect_the_phased_forms_bits(const ConvTransposeCase& g, const std::array<AxisLabel, 4>& layout,
                                  const PhasedFilter& f) {
  const bool i8 = std::is_same_v<T, std::int8_t>;
  const ElementType it = i8 ? ElementType::new_i8(3, 0.05) : ElementType::new_u8(100, 0.05);
  const ElementType ft = i8 ? ElementType::new_i8(f.zero_point, 0.03) : ElementType::new_u8(f.zero_point, 0.03);
  const ElementType ot = i8 ? ElementType::new_i8(-2, 0.4) : ElementType::new_u8(90, 0.3);
  const auto in = transpose_values<T>(g.n * g.h * g.w * g.c, 5);
  auto filter = transpose_values<T>(g.o * g.kh * g.kw * (g.c / g.groups), 6);
  if (f.reach != 0)
    for (T& v : filter)
      v = static_cast<T>(f.zero_point + static_cast<int>(v - std::numeric_limits<T>::min()) % (2 * f.reach + 1) -
                         f.reach);
  std::vector<std::int32_t> bias;
  for (std::uint64_t i = 0; i < g.o; ++i) bias.push_back(static_cast<std::int32_t>(i * 300) - 500);
  TensorMap map = transpose_map(g, in, filter, bias, it, ft, ot);
  map.inner.at(ti(1)) = input_laid_out(g, in, it, layout);
  const std::vector<std::byte> plain = expect_every_set_and_split_as_plain(
      ot, [&] { return calculate_operator_option(transpose_op(g), TensorMapLookup(map)); });
  EXPECT_EQ(elements<T>(Buffer::from_vec(plain)), reference_transpose(g, in, filter, bias, it, ft, ot));
}

// The phased form (each phase's kernel rows and columns over the input
// itself) gives the spread form's bits on every path, instruction set and
// split of the work: phases without a tap (stride past the kernel), uneven
// strides, crops at either end, groups, batches; blocks of 16 outputs and a
// part of one, an odd channel count, a group's channels past one span of
// the margins, rows that end in a part of a register tile, few pixels
// under many blocks, and inputs whose pixels' channels lie apart (N, C, H,
// W) or whose pixels do (N, W, H, C). Each over three filters: centred
// bytes, which the dense kernels' 8-bit dot products take as they are;
// codes that pass a byte about their zero point, which they take with the
// zero point's terms; and codes whose byte pairs fit AVX2's byte
// multiply-adds.
TEST(Conv2dTransposeArm, ThePhasedFormGivesTheSpreadFormsBits) {
  using L = AxisLabel;
  constexpr std::array<AxisLabel, 4> NHWC_ORDER{L::N, L::H, L::W, L::C}, NCHW_ORDER{L::N, L::C, L::H, L::W},
      NWHC_ORDER{L::N, L::W, L::H, L::C};
  struct Row {
    ConvTransposeCase g;
    std::array<AxisLabel, 4> layout = NHWC_ORDER;
  };
  const Row rows[] = {
      {{"4x4 stride 2 padding 1, doubling", 1, 6, 5, 16, 8, 4, 4, 1, 2, 2, 1, 1, 12, 10}},
      {{"stride 3 past a kernel of 2", 1, 4, 3, 4, 5, 2, 2, 1, 3, 3, 0, 0, 11, 8}},
      {{"uneven strides and a crop past the start", 2, 3, 4, 8, 4, 3, 2, 1, 2, 3, 2, 1, 4, 9}},
      {{"groups 2, 64 channels", 1, 3, 3, 64, 32, 3, 3, 2, 2, 2, 1, 1, 5, 5}},
      {{"the whole full result", 1, 2, 2, 3, 2, 3, 3, 1, 2, 2, 0, 0, 5, 5}},
      {{"20 outputs over 3 channels: a block and a part", 1, 5, 4, 3, 20, 4, 4, 1, 2, 2, 1, 1, 10, 8}},
      {{"groups 2 of 12 outputs over 70 channels", 1, 3, 4, 140, 24, 3, 3, 2, 2, 2, 1, 0, 6, 8}},
      {{"a batch of 3, rows of 9 and 8 pixels a phase", 3, 7, 9, 16, 16, 4, 4, 1, 2, 2, 1, 1, 14, 17}},
      {{"stride 4 past a kernel of 3, 16 outputs", 1, 3, 3, 8, 16, 3, 3, 1, 4, 4, 0, 0, 11, 11}},
      {{"kept extents below the stride, 16 outputs", 1, 4, 4, 8, 16, 3, 3, 1, 8, 8, 10, 3, 5, 4}},
      {{"one pixel under 72 outputs", 1, 1, 1, 64, 72, 4, 4, 1, 2, 2, 1, 1, 2, 2}},
      {{"4x4 stride 2 from an input in N, C, H, W", 2, 5, 6, 10, 16, 4, 4, 1, 2, 2, 1, 1, 10, 12}, NCHW_ORDER},
      {{"4x4 stride 2 from an input in N, C, H, W of 32 channels at 9 x 37", 2, 9, 37, 32, 8, 4, 4, 1, 2, 2, 1, 1, 18,
        74},
       NCHW_ORDER},
      {{"2x2 stride 2 from an input in N, C, H, W of one row, 5 channels", 1, 1, 40, 5, 16, 2, 2, 1, 2, 2, 0, 0, 2, 80},
       NCHW_ORDER},
      {{"3x3 stride 2 from an input in N, W, H, C, 70 outputs over 6 channels", 1, 4, 5, 6, 70, 3, 3, 1, 2, 2, 0, 1, 8,
        9},
       NWHC_ORDER},
      {{"2x2 stride 2, 130 outputs over 68 channels, rows past a tile", 1, 3, 14, 68, 130, 2, 2, 1, 2, 2, 0, 0, 6, 28}},
  };
  const PhasedFilter filters[] = {
      {"i8 codes about 0", false, 0, 0},
      {"u8 codes about 120", true, 120, 0},
      {"i8 codes within 60 of -4", false, -4, 60},
  };
  for (const Row& row : rows)
    for (const PhasedFilter& f : filters) {
      SCOPED_TRACE(testing::Message() << row.g.name << ", " << f.name);
      if (f.u8)
        expect_the_phased_forms_bits<std::uint8_t>(row.g, row.layout, f);
      else
        expect_the_phased_forms_bits<std::int8_t>(row.g, row.layout, f);
    }
}

// The spread form over the kept outputs alone, in the arithmetic model's
// loop: the input spread a stride apart with zero-point cells, bordered by
// the kernel less one, the rows and columns the kept outputs' windows read
// cut out, convolved at stride 1 by the flipped kernels in the checked
// loop. How it ends, as the arm's outcome reads.
template <typename T>
std::string spread_outcome(const ConvTransposeCase& g, const TensorMap& map) {
  return arm_ending([&] {
    const Tensor& input = map.inner.at(ti(1));
    const Tensor& filter = map.inner.at(ti(2));
    const ConvRequantParams params = conv_requant_params(input, filter, map.inner.at(ti(4)));
    const T fill = zero_point_as<T>(params.input_zero_point);
    const std::array<T, 1> fills{fill};
    const nd::Array<T> spread = dilate_height_width<T>(nhwc_view<T>(input), g.sh, g.sw, fills);
    const auto bh = static_cast<std::int64_t>(g.kh) - 1, bw = static_cast<std::int64_t>(g.kw) - 1;
    const nd::Array<T> bordered = pad_height_width<T>(spread.view(), bh, bh, bw, bw, fill);
    const auto top = static_cast<std::int64_t>(g.top), left = static_cast<std::int64_t>(g.left);
    const nd::ArrayView<T> read = bordered.view()
                                      .slice_axis(1, nd::Slice(top, top + static_cast<std::int64_t>(g.oh) + bh))
                                      .slice_axis(2, nd::Slice(left, left + static_cast<std::int64_t>(g.ow) + bw));
    const nd::ArrayView<T> raw = nhwc_view<T>(filter);
    const nd::Array<T> flipped = nd::Array<T>::from_shape_fn(raw.shape(), [&](std::span<const std::uint64_t> i) {
      return raw.at({i[0], g.kh - 1 - i[1], g.kw - 1 - i[2], i[3]});
    });
    return Buffer::from_array(quantized_conv2d<T>(
        params, read, flipped.view(), bias_view<std::int32_t>(map.inner.at(ti(3))), Conv2dGeometry{{}, g.groups}));
  });
}

// A filter type of `count` channels along axis 0, each its own zero point.
template <typename T>
ElementType filter_per_channel(std::uint64_t count, std::int32_t first_zero_point) {
  QuantizationInfo info;
  for (std::uint64_t i = 0; i < count; ++i)
    info.quantization_parameters.push_back(QuantizationParameter::from_zero_point_and_scale<T>(
        first_zero_point + 3 * static_cast<std::int32_t>(i), 0.02 + 0.004 * static_cast<double>(i)));
  info.axes.push_back(AxisIndex{0});
  return ElementType(std::is_same_v<T, std::int8_t> ? ElementKind::Int8 : ElementKind::Uint8, std::move(info));
}

// Values of one test: the input's and filter's, and the biases.
enum class Sums { Fit, NearTheLimit, Overflow };

// The checked form (the plain path, and the fast path where a sum may leave
// 32 bits and a group has fewer than 8 outputs) and the phased form's
// margins (the fast path's rows of 8 outputs a group or more) give the
// spread form's outcome on every path, instruction set and thread count:
// its bytes, or its overflow error for the first output and term it meets
// among the kept outputs. Strides 1 to 4, kernels larger and smaller than
// the stride, crops, groups, kept extents below the stride; per-tensor and
// per-channel zero points; sums that fit, sums that pass the type's bound
// but not 32 bits, and sums that leave 32 bits at a term their order
// decides.
template <typename T>
void expect_the_spread_forms_outcome(const ConvTransposeCase& g, bool per_channel, Sums sums) {
  const bool i8 = std::is_same_v<T, std::int8_t>;
  const std::int32_t z_in = i8 ? -3 : 128, z_w = i8 ? -4 : 120;
  const ElementType it = i8 ? ElementType::new_i8(z_in, 0.05) : ElementType::new_u8(z_in, 0.05);
  const ElementType ft = per_channel ? filter_per_channel<T>(g.o, z_w)
                                     : (i8 ? ElementType::new_i8(z_w, 0.03) : ElementType::new_u8(z_w, 0.03));
  const ElementType ot = i8 ? ElementType::new_i8(-2, 0.4) : ElementType::new_u8(90, 0.3);
  const std::uint64_t inputs = g.n * g.h * g.w * g.c, weights = g.o * g.kh * g.kw * (g.c / g.groups);
  std::vector<T> in = transpose_values<T>(inputs, 7), filter = transpose_values<T>(weights, 8);
  std::vector<std::int32_t> bias;
  for (std::uint64_t i = 0; i < g.o; ++i) bias.push_back(static_cast<std::int32_t>(i * 300) - 500);
  if (sums != Sums::Fit) {
    // Every weight at the type's least value, every input 100 from its zero
    // point: each product is +-P (P of 12000 to 13900), and each channel's
    // bias 6000 and its index below the top, so a sum passes it at the
    // first term that has taken more products up than down. Whether and
    // where a sum does rests on the order of its terms, and the bias the
    // error names says which output and channel met it first. With every
    // input above its zero point every product moves the sums down, away
    // from the top.
    std::fill(filter.begin(), filter.end(), std::numeric_limits<T>::min());
    for (std::uint64_t i = 0; i < g.o; ++i)
      bias[i] = std::numeric_limits<std::int32_t>::max() - 6000 - static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const bool down = sums == Sums::NearTheLimit || ((i * 2654435761u) >> 13 & 1) != 0;
      in[i] = static_cast<T>(down ? z_in + 100 : z_in - 100);
    }
  }
  const TensorMap map = transpose_map(g, in, filter, bias, it, ft, ot);
  const std::string spread = spread_outcome<T>(g, map);
  if (sums == Sums::Overflow)
    EXPECT_EQ(spread.rfind("error: overflow occurred during accumulation, bias: ", 0), 0u) << spread;
  else
    EXPECT_EQ(spread.rfind("error", 0), std::string::npos) << spread;
  for_each_kernel_run([&] { EXPECT_EQ(outcome(transpose_op(g), map), spread); });
}

TEST(Conv2dTransposeArm, TheCheckedFormGivesTheSpreadFormsOutcome) {
  const ConvTransposeCase cases[] = {
      {"stride 1, kernel 3", 1, 4, 5, 3, 2, 3, 3, 1, 1, 1, 1, 1, 4, 5},
      {"stride 2, kernel 4, crop 1", 1, 3, 3, 4, 4, 4, 4, 1, 2, 2, 1, 1, 6, 6},
      {"stride 3 past a kernel of 2: phases without taps", 1, 3, 2, 2, 3, 2, 2, 1, 3, 3, 0, 0, 7, 4},
      {"stride 4, kernel 3, a batch of 2, uneven crops", 2, 2, 3, 2, 2, 3, 3, 1, 4, 4, 2, 1, 5, 9},
      {"strides 1x4, kernel 5x2", 1, 3, 3, 2, 2, 5, 2, 1, 1, 4, 1, 0, 5, 10},
      {"groups 2, strides 2x3", 1, 2, 3, 4, 4, 3, 2, 2, 2, 3, 1, 1, 4, 7},
      {"four groups of one channel, stride 2", 1, 3, 3, 4, 4, 2, 2, 4, 2, 2, 0, 0, 6, 6},
      {"kept extents below the stride", 1, 3, 3, 2, 2, 2, 3, 1, 4, 4, 5, 2, 2, 3},
      {"one kept output, stride 3", 1, 2, 2, 3, 2, 3, 3, 1, 3, 3, 4, 3, 1, 1},
      {"16 outputs, stride 2, kernel 4, crop 1", 1, 3, 3, 4, 16, 4, 4, 1, 2, 2, 1, 1, 6, 6},
      {"groups 2 of 9 outputs over 70 channels, strides 2x3", 1, 2, 3, 140, 18, 3, 2, 2, 2, 3, 1, 1, 4, 7},
      {"20 outputs, stride 3 past a kernel of 2", 1, 3, 2, 2, 20, 2, 2, 1, 3, 3, 0, 0, 7, 4},
  };
  const std::pair<const char*, Sums> sums[] = {
      {"sums that fit", Sums::Fit}, {"sums next to the limit", Sums::NearTheLimit}, {"overflow", Sums::Overflow}};
  for (const ConvTransposeCase& g : cases)
    for (const auto& [what, s] : sums)
      for (const bool per_channel : {false, true}) {
        SCOPED_TRACE(testing::Message() << g.name << ", " << what << (per_channel ? ", per channel" : ""));
        {
          SCOPED_TRACE("i8");
          expect_the_spread_forms_outcome<std::int8_t>(g, per_channel, s);
        }
        {
          SCOPED_TRACE("u8");
          expect_the_spread_forms_outcome<std::uint8_t>(g, per_channel, s);
        }
      }
}

// The phased form's margins hand an output to the checked walk part-way
// through its terms, where its sum comes within a span's reach of 2^31:
// every input 100 below its zero point and each channel's codes one value
// 30000 below the filter's zero point, so that each term adds about 3e6
// and a sum of the most terms a kept output has climbs to 2^31 through
// most of its spans. Each channel's bias puts that sum (o - 12) x 10^6 past
// 2^31 - 1: channel 13 of the first such output is the first to overflow,
// and a term lost or taken twice would move it. Biases 3 x 10^7 lower
// leave every sum just inside.
template <typename T>
void expect_the_walk_after_the_margins(const ConvTransposeCase& g, std::uint64_t most_terms, bool overflow) {
  const bool i8 = std::is_same_v<T, std::int8_t>;
  const std::int32_t z_in = i8 ? -3 : 128, z_w = 30000;
  const ElementType it = i8 ? ElementType::new_i8(z_in, 0.05) : ElementType::new_u8(z_in, 0.05);
  const ElementType ft = i8 ? ElementType::new_i8(z_w, 0.03) : ElementType::new_u8(z_w, 0.03);
  const ElementType ot = i8 ? ElementType::new_i8(-100, 2.0) : ElementType::new_u8(20, 2.0);
  const std::uint64_t per_output = g.kh * g.kw * (g.c / g.groups);
  std::vector<T> filter;
  std::vector<std::int32_t> bias;
  for (std::uint64_t o = 0; o < g.o; ++o) {
    const auto code = static_cast<std::int32_t>(20 + o * 37 % 200 - (i8 ? 128 : 0));
    filter.insert(filter.end(), per_output, static_cast<T>(code));
    const std::int64_t sum = static_cast<std::int64_t>(most_terms) * 100 * (z_w - code);
    bias.push_back(static_cast<std::int32_t>(std::numeric_limits<std::int32_t>::max() - sum +
                                             (static_cast<std::int64_t>(o) - 12) * 1000000 -
                                             (overflow ? 0 : 30000000)));
  }
  const TensorMap map =
      transpose_map(g, std::vector<T>(g.n * g.h * g.w * g.c, static_cast<T>(z_in - 100)), filter, bias, it, ft, ot);
  const std::string spread = spread_outcome<T>(g, map);
  if (overflow)
    EXPECT_EQ(spread, fmt::format("error: overflow occurred during accumulation, bias: {}", bias[13]));
  else
    EXPECT_EQ(spread.rfind("error", 0), std::string::npos) << spread;
  for_each_kernel_run([&] { EXPECT_EQ(outcome(transpose_op(g), map), spread); });
}

TEST(Conv2dTransposeArm, TheMarginsHandASumNearTheLimitToTheCheckedWalk) {
  struct Row {
    ConvTransposeCase g;
    std::uint64_t most_terms;  // of a kept output: its landing taps times the group's channels
  };
  const Row rows[] = {
      {{"stride 1, kernel 3, 80 channels: two spans a tap", 1, 4, 4, 80, 24, 3, 3, 1, 1, 1, 1, 1, 4, 4}, 9 * 80},
      {{"4x4 stride 2, 200 channels: four spans a tap", 1, 5, 5, 200, 20, 4, 4, 1, 2, 2, 1, 1, 8, 8}, 4 * 200},
  };
  for (const Row& row : rows)
    for (const bool overflow : {true, false}) {
      SCOPED_TRACE(testing::Message() << row.g.name << (overflow ? ", past the limit" : ", just inside it"));
      {
        SCOPED_TRACE("i8");
        expect_the_walk_after_the_margins<std::int8_t>(row.g, row.most_terms, overflow);
      }
      {
        SCOPED_TRACE("u8");
        expect_the_walk_after_the_margins<std::uint8_t>(row.g, row.most_terms, overflow);
      }
    }
}

// A Conv2dTranspose prepared over one filter and bias (its input declared
// without data, as an executable declares it) and computed over tensors
// that hold others, the same values in memory of their own, the filter
// under another zero point, or another element type: each request gets
// what the arm gives for its own tensors.
TEST(Conv2dTransposeArm, APreparedTransposeComputesWithTheConstantsEachRequestBrings) {
  const ConvTransposeCase g{"", 1, 5, 4, 24, 20, 4, 4, 1, 2, 2, 1, 1, 10, 8};
  const std::uint64_t inputs = g.n * g.h * g.w * g.c, weights = g.o * g.kh * g.kw * g.c;
  std::vector<std::int32_t> bias;
  for (std::uint64_t i = 0; i < g.o; ++i) bias.push_back(static_cast<std::int32_t>(i * 211) - 2000);
  const TensorMap i8 =
      transpose_map(g, transpose_values<std::int8_t>(inputs, 13), transpose_values<std::int8_t>(weights, 14), bias,
                    ElementType::new_i8(-3, 0.05), ElementType::new_i8(2, 0.02), ElementType::new_i8(5, 0.4));
  const TensorMap u8 =
      transpose_map(g, transpose_values<std::uint8_t>(inputs, 15), transpose_values<std::uint8_t>(weights, 16), bias,
                    ElementType::new_u8(128, 0.05), ElementType::new_u8(120, 0.02), ElementType::new_u8(90, 0.4));
  const auto without_input = [](TensorMap m) {
    m.inner.at(ti(1)) = m.inner.at(ti(1)).empty_like();
    return m;
  };
  const OO op = transpose_op(g);
  for (const TensorMap* declared : {&i8, &u8})
    EXPECT_NE(arms::Arm<OO::Conv2dTranspose>::prepare(*op.get_if<OO::Conv2dTranspose>(), without_input(*declared)),
              nullptr);
  struct Case {
    const char* label;
    const TensorMap& declared;
    TensorMap request;
  };
  const Case cases[] = {
      {"i8, the declared constants", i8, i8},
      {"i8, the constants copied", i8, with_tensor_copied(with_tensor_copied(i8, 2), 3)},
      {"i8, another filter", i8, with_tensor_changed(i8, 2)},
      {"i8, another bias", i8, with_tensor_changed(i8, 3)},
      {"i8, another filter zero point", i8, with_element_type(i8, 2, ElementType::new_i8(-7, 0.02))},
      {"i8 prepared, u8 computed", i8, u8},
      {"u8, the declared constants", u8, u8},
  };
  for_each_kernel_run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(op, without_input(c.declared));
      EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(c.request)); }),
                outcome(op, TensorMapLookup(c.request)));
    }
  });
}

// The order of an output's terms decides whether its sum leaves 32 bits:
// both inputs 100, each channel's two weights 100 and -100, so one channel
// meets +10000 first and passes its bias's 6000 to the top, the other
// meets -10000 first and ends at its bias. The spread form's order reads a
// kept output's taps from the kernel's last row (column) to its first.
TEST(Conv2dTransposeArm, TheSpreadFormsTermOrderDecidesTheOverflow) {
  const ConvTransposeCase cases[] = {
      {"along H", 1, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 0, 1, 1},
      {"along W", 1, 1, 2, 1, 2, 1, 2, 1, 1, 1, 0, 1, 1, 1},
  };
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  for (const ConvTransposeCase& g : cases) {
    SCOPED_TRACE(g.name);
    // Channel 0 holds taps (0, 1) = (100, -100), channel 1 (-100, 100).
    const TensorMap map =
        transpose_map<std::int8_t>(g, {100, 100}, {100, -100, -100, 100}, {top - 6000, top - 6001}, i8, i8, i8);
    EXPECT_EQ(spread_outcome<std::int8_t>(g, map), "error: overflow occurred during accumulation, bias: 2147477646");
    for_each_kernel_run([&] {
      EXPECT_EQ(outcome(transpose_op(g), map), "error: overflow occurred during accumulation, bias: 2147477646");
    });
  }
}

// Only the kept outputs are computed: a sum that leaves 32 bits in an
// output the crop drops fails nothing, where the spread form's walk over
// its whole result failed the call on it.
TEST(Conv2dTransposeArm, AnOutputTheCropDropsIsNotComputed) {
  // Input pixel (0, 0) alone is 100, so only full-result outputs (0..1,
  // 0..1) sum past the bias; the crop keeps (2..3, 2..3).
  const ConvTransposeCase g{"", 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 2, 2, 2, 2};
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  const TensorMap map =
      transpose_map<std::int8_t>(g, {100, 0, 0, 0}, std::vector<std::int8_t>(4, 100), {2147483600}, i8, i8, i8);
  ConvTransposeCase whole = g;
  whole.top = whole.left = 0;
  whole.oh = whole.ow = 4;
  EXPECT_EQ(spread_outcome<std::int8_t>(whole, map), "error: overflow occurred during accumulation, bias: 2147483600");
  for_each_kernel_run([&] { EXPECT_EQ(outcome(transpose_op(g), map), spread_outcome<std::int8_t>(g, map)); });
  EXPECT_EQ(outcome(transpose_op(g), map).rfind("error", 0), std::string::npos);
}

// What the phased form does is what a real layer's tensors call for: a
// 4 x 4 kernel at stride 2 meets 2 x 2 taps of each kept output (the spread
// form did four times that).
TEST(Conv2dTransposeArm, ThePlanIsTheKeptOutputsTaps) {
  const ConvTransposeCase g{"", 1, 64, 64, 256, 128, 4, 4, 1, 2, 2, 1, 1, 128, 128};
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor(TensorShape(LabeledShape::nhwc(1, 64, 64, 256)), i8));
  map.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(128, 4, 4, 256)), i8));
  map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{nd::Shape{128}}), ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 128, 128, 128)), i8));
  const OperatorPlan plan = operator_plan(transpose_op(g), TensorMapLookup(map));
  EXPECT_EQ(plan.work, std::uint64_t{128} * 128 * 128 * 2 * 2 * 256);
  // All but the taps at the borders land on the input.
  const std::uint64_t useful = useful_work(transpose_op(g), TensorMapLookup(map));
  EXPECT_LE(plan.work, useful + useful / 16);
}

// The taps of the kept outputs along one axis, counted one by one: kept
// output Y meets the kernel taps r = Y (mod stride); the phased form takes
// them all (a phase without taps as one), the checked form those whose
// input position (Y - r) / stride lies on the input.
struct AxisTaps {
  std::uint64_t phased = 0, landing = 0;
};
AxisTaps axis_taps(std::uint64_t input, std::uint64_t kernel, std::uint64_t stride, std::uint64_t crop,
                   std::uint64_t kept) {
  AxisTaps t;
  for (std::uint64_t y = crop; y < crop + kept; ++y) {
    std::uint64_t taps = 0;
    for (std::uint64_t r = y % stride; r < kernel; r += stride) {
      ++taps;
      if (r <= y && (y - r) / stride < input) ++t.landing;
    }
    t.phased += std::max<std::uint64_t>(taps, 1);
  }
  return t;
}

// The plan is the record both forms take their sizes from: its work the
// larger form's multiply-adds, and each form holds what the record states
// (the checked one on the plain path, the phased one on the fast path where
// the sums fit, on each instruction set), measured on the heap.
TEST(Conv2dTransposeArm, ThePlanIsWhatEachFormDoes) {
  struct Row {
    ConvTransposeCase g;
    bool phased;  // whether the fast path takes the phased form
    bool nchw;    // an output labelled N, C, H, W: the result is a copy
  };
  const Row rows[] = {
      {{"4x4 stride 2, padding 1: doubling", 1, 32, 32, 16, 16, 4, 4, 1, 2, 2, 1, 1, 64, 64}, true, false},
      {{"4x4 stride 2, padding 1, into N, C, H, W", 1, 32, 32, 16, 16, 4, 4, 1, 2, 2, 1, 1, 64, 64}, true, true},
      {{"stride 3 past a kernel of 2", 1, 12, 10, 4, 8, 2, 2, 1, 3, 3, 0, 0, 35, 29}, true, false},
      {{"groups 2, uneven strides and crops", 2, 10, 8, 8, 6, 3, 2, 2, 2, 3, 1, 2, 18, 21}, true, false},
      {{"kept extents below the stride", 1, 4, 4, 4, 4, 3, 3, 1, 8, 8, 10, 3, 5, 4}, true, false},
      {{"a kernel 65536 wide over three columns", 1, 2, 3, 8, 4, 2, 65536, 2, 1, 1, 0, 32768, 3, 5}, false, false},
  };
  for (const Row& row : rows) {
    const ConvTransposeCase& g = row.g;
    SCOPED_TRACE(g.name);
    const ElementType it = ElementType::new_i8(3, 0.05), ft = ElementType::new_i8(0, 0.03),
                      ot = ElementType::new_i8(-2, 0.4);
    TensorMap map = transpose_map(g, transpose_values<std::int8_t>(g.n * g.h * g.w * g.c, 9),
                                  transpose_values<std::int8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 10),
                                  std::vector<std::int32_t>(g.o, 100), it, ft, ot);
    if (row.nchw) map.inner.at(ti(4)) = Tensor(TensorShape(LabeledShape::nchw(g.n, g.o, g.oh, g.ow)), ot);
    const TensorMapLookup lookup(map);
    const OperatorPlan plan = operator_plan(transpose_op(g), lookup);
    const AxisTaps h = axis_taps(g.h, g.kh, g.sh, g.top, g.oh), w = axis_taps(g.w, g.kw, g.sw, g.left, g.ow);
    EXPECT_EQ(plan.work, g.n * g.o * (g.c / g.groups) * std::max(h.phased * w.phased, h.landing * w.landing));
    const ArmRecord<TransposeRecord> record = transpose_record(
        nd::Shape{g.n, g.h, g.w, g.c}, nd::Shape{g.o, g.kh, g.kw, g.c / g.groups}, g.o, map.inner.at(ti(4)).shape,
        {g.top, g.left, 0, 0}, Conv2dGeometry{{g.sh, g.sw, 1, 1}, g.groups}, false);
    const TransposeRecord& r = record.get();
    const auto compute = [&] { return calculate_operator_option(transpose_op(g), lookup); };
    {
      SCOPED_TRACE("checked");
      const KernelPathScope plain(KernelPath::Plain);
      expect_held_as_planned(held_heap(compute), r.checked_scratch);
    }
    if (row.phased) {
      // Its largest phase is bounded by the widest of the fast kernels'
      // forms, which each instruction set takes where the values let it.
      SCOPED_TRACE("phased");
      const auto on = [&](KernelIsa isa) {
        const KernelIsaScope scope(isa);
        return held_heap(compute);
      };
      expect_paths_held_as_planned({on(KernelIsa::Sse2), on(KernelIsa::Avx2), on(KernelIsa::Avx512)}, r.phased_scratch,
                                   0.5);
    }
  }
}

// What either form would hold or do past a run is refused at registration
// (the phased form borders three columns by a kernel of 2^24 taps), and a
// real layer is not; the plan measures that kernel and a stride of 2^62
// without a pass over them, and the arm of that stride answers at once.
TEST(Conv2dTransposeArm, TheBudgetHoldsBothFormsToTheirTensors) {
  const ElementType i8 = ElementType::new_i8(0, 0.1), i32 = ElementType::unit_scale_i32();
  const auto op = [](HeightWidth stride, Padding crop) {
    return OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), crop, stride, {1, 1}, {}, 1};
  };
  const auto image = [&](std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
    return labelled(LabeledShape::nhwc(n, h, w, c), i8);
  };
  const std::uint64_t wide = std::uint64_t{1} << 24, far = std::uint64_t{1} << 62;
  const std::vector<BudgetRow> rows = {
      {"a U-Net's 4x4/2 upsampling of 256 to 128 channels at 64 x 64",
       op({2, 2}, {1, 1, 1, 1}),
       {{1, image(1, 64, 64, 256)},
        {2, image(128, 4, 4, 256)},
        {3, declared({128}, i32)},
        {4, image(1, 128, 128, 128)}},
       ""},
      {"a kernel 2^24 wide over three columns",
       op({1, 1}, {0, wide / 2, 0, 0}),
       {{1, image(1, 2, 3, 4)}, {2, image(4, 2, wide, 4)}, {3, declared({4}, i32)}, {4, image(1, 3, 5, 4)}},
       "Conv2dTranspose holds "},
      {"a stride of 2^62 over four pixels",
       op({far, far}, {}),
       {{1, image(1, 2, 2, 4)}, {2, image(4, 3, 3, 4)}, {3, declared({4}, i32)}, {4, image(1, 3, 3, 4)}},
       ""},
  };
  expect_budget_rows(rows);
  const ConvTransposeCase g{"", 1, 2, 2, 4, 4, 3, 3, 1, far, far, 0, 0, 3, 3};
  const TensorMap map =
      transpose_map<std::int8_t>(g, transpose_values<std::int8_t>(16, 11), transpose_values<std::int8_t>(144, 12),
                                 std::vector<std::int32_t>(4), i8, i8, i8);
  for_each_kernel_run([&] { EXPECT_EQ(outcome(transpose_op(g), map).rfind("error", 0), std::string::npos); });
}

// Filters, groups and biases that do not fit the input are refused by the
// record both forms and the plan read, with the arm's errors; the plan of
// each states nothing and throws nothing.
TEST(Conv2dTransposeArm, FiltersGroupsAndBiasesThatDoNotFitAreRefused) {
  struct Row {
    ConvTransposeCase g;
    std::uint64_t depth, bias;  // the filter's channels a tap, the bias's length
    std::string error;
  };
  const Row rows[] = {
      {{"a filter deeper than a group", 1, 2, 2, 3, 2, 2, 2, 1, 2, 2, 0, 0, 4, 4},
       2,
       2,
       "error: filter depth(2) should be equal to input group depth(3 / 1)"},
      {{"output channels not a multiple of the groups", 1, 2, 2, 4, 3, 2, 2, 2, 2, 2, 0, 0, 4, 4},
       2,
       3,
       "error: output channels(3) should be a positive multiple of groups(2)"},
      {{"a bias short of the output channels", 1, 2, 2, 2, 4, 2, 2, 1, 2, 2, 0, 0, 4, 4},
       2,
       3,
       "error: bias length(3) is below output channels(4)"},
  };
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  for (const Row& row : rows) {
    const ConvTransposeCase& g = row.g;
    SCOPED_TRACE(g.name);
    TensorMap map = transpose_map<std::int8_t>(g, std::vector<std::int8_t>(g.n * g.h * g.w * g.c, 1),
                                               std::vector<std::int8_t>(g.o * g.kh * g.kw * (g.c / g.groups), 1),
                                               std::vector<std::int32_t>(row.bias), i8, i8, i8);
    map.inner.at(ti(2)) =
        Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.o, g.kh, g.kw, row.depth)), i8,
                            Buffer::from_vec(std::vector<std::int8_t>(g.o * g.kh * g.kw * row.depth, 1)));
    for_each_kernel_run([&] { EXPECT_EQ(outcome(transpose_op(g), map), row.error); });
    const OO::Conv2dTranspose fields{ti(1),        ti(2),  ti(3), ti(4),   {g.top, g.left, 0, 0},
                                     {g.sh, g.sw}, {1, 1}, {},    g.groups};
    EXPECT_EQ(arms::Arm<OO::Conv2dTranspose>::plan(fields, TensorMapLookup(map)), OperatorPlan{});
  }
}

TEST(Conv2dTransposeArm, FailuresAreErrorsAndFloatsStop) {
  const ConvTransposeCase g{"", 1, 2, 2, 1, 1, 3, 3, 1, 2, 2, 0, 0, 5, 5};
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  const auto run = [&](const ConvTransposeCase& c, HeightWidth dilation, ElementType it) {
    return outcome(transpose_op(c, dilation),
                   transpose_map<std::int8_t>(c, std::vector<std::int8_t>(c.n * c.h * c.w * c.c),
                                              std::vector<std::int8_t>(c.o * c.kh * c.kw * c.c),
                                              std::vector<std::int32_t>(c.o), it, i8, i8));
  };
  EXPECT_EQ(run(g, {2, 1}, i8), "error: TODO: transpose conv dilation HeightWidth { height: 2, width: 1 }");
  EXPECT_EQ(run(g, {1, 1}, ElementType::new_i8(128, 0.1)), "error: out of range integral type conversion attempted");
  ConvTransposeCase past = g;
  past.top = 1;
  EXPECT_EQ(run(past, {1, 1}, i8), "error: crop of 5x5 at (1, 0) lies outside the full result of 5x5");
  ConvTransposeCase still = g;
  still.sw = 0;
  EXPECT_EQ(run(still, {1, 1}, i8),
            "error: transposed convolution of input [1, 2, 2, 1] with a 3x3 kernel and stride 2x0: every one should "
            "be at least 1");
  // The filter's and the output's labels come from the file.
  TensorMap unlabelled = transpose_map<std::int8_t>(g, std::vector<std::int8_t>(4), std::vector<std::int8_t>(9),
                                                    std::vector<std::int32_t>(1), i8, i8, i8);
  unlabelled.inner.at(ti(2)).shape = TensorShape(UnlabeledShape{nd::Shape{1, 3, 3, 1}});
  EXPECT_EQ(outcome(transpose_op(g), unlabelled).rfind("error: ", 0), 0U) << outcome(transpose_op(g), unlabelled);
  unlabelled = transpose_map<std::int8_t>(g, std::vector<std::int8_t>(4), std::vector<std::int8_t>(9),
                                          std::vector<std::int32_t>(1), i8, i8, i8);
  unlabelled.inner.at(ti(4)).shape = TensorShape(UnlabeledShape{nd::Shape{1, 5, 5, 1}});
  EXPECT_EQ(outcome(transpose_op(g), unlabelled), "error: transposed convolution output [1, 5, 5, 1] has no H and W");
  TensorMap floats;
  floats.inner.emplace(ti(1), Tensor(TensorShape(LabeledShape::nhwc(1, 2, 2, 1)), ElementType(ElementKind::Float32)));
  floats.inner.emplace(ti(2), Tensor(TensorShape(LabeledShape::nhwc(1, 3, 3, 1)), ElementType(ElementKind::Float32)));
  floats.inner.emplace(ti(3), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 1, 1)), ElementType(ElementKind::Float32)));
  floats.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 5, 5, 1)), ElementType(ElementKind::Float32)));
  EXPECT_EQ(outcome(transpose_op(g), floats), "panic: not implemented: Conv2dTranspose");
}

}  // namespace
}  // namespace halcyte
