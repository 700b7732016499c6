/*
 * Checks the code that splits a lowered activation into (batch, band) partitions, runs a window
 * operator on each one as a padded rows x columns x channels image, and returns one result array
 * per partition. Element values are a function of the logical position, so lowered_tensor can
 * write the stored form and plain_image can read the same data back without sharing any layout
 * arithmetic. Pooling is compared with a direct loop, and the convolutions with the whole-image
 * functions. The remaining tests fix the refusal messages and the state of the slots after a
 * failure. Task arenas set the thread count, on which results must not depend.
 */
#include "executor/ops/band/window_batch.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "base/testing.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/shape.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte::window_batch_testing {

using AL = AxisLabel;

// A lowered activation N=2, Ho=2, [Go=2,] Co=2 with three inner axes H=4,
// W=5, C=3 in `inner` order; the last axis is stored aligned to 4, and its
// alignment cells hold the type's largest value so that a leak shows.
struct Layout {
  // Adds the Go axis between Ho and Co, which raises the partition axes from 3 to 4 and doubles
  // the channels of the plain image.
  bool groups = false;
  // Whichever label comes last here is the one stored with alignment: C goes from 3 to 4 cells, W
  // from 5 to 8, and H stays at 4.
  AxisMap inner{AL::H, AL::W, AL::C};
  static constexpr std::uint64_t N = 2, S = 2, GO = 2, CO = 2, H = 4, W = 5, C = 3, ALIGN = 4;

  // A layout without Go counts as one group, so channel counts can multiply by this in both cases.
  std::uint64_t g() const { return groups ? GO : 1; }
  std::uint64_t size(AxisLabel label) const {
    switch (label.value()) {
      case AL::H: return H;
      case AL::W: return W;
      default: return C;
    }
  }
  // Insertion order is storage order, so Go has to go in after Ho and before Co, and the inner
  // axes last.
  LoweredActivationShape shape() const {
    AxisSizeMap map{{AL::N, N}, {AL::Ho, S}};
    if (groups) map.insert(AL::Go, GO);
    map.insert(AL::Co, CO);
    for (AxisLabel label : inner) map.insert(label, size(label));
    return LoweredActivationShape{map, groups ? 4u : 3u, ALIGN};
  }
  // Distinct enough values of one logical position; fits every 8-bit type.
  static int value(std::uint64_t n, std::uint64_t s, std::uint64_t go, std::uint64_t co, std::uint64_t h,
                   std::uint64_t w, std::uint64_t c) {
    // The remainder keeps values in 0..112. The far corner n=s=go=co=1, h=3, w=4, c=2 sums to 225
    // and gives 112. That leaves room below 127 and 255, so the largest value of an 8-bit type can
    // only come from an alignment cell.
    return static_cast<int>((n * 37 + s * 13 + go * 29 + co * 7 + h * 11 + w * 17 + c * 19) % 113);
  }
};

// For bf16 the upper half of the float's bits is taken, which loses nothing here: integers up to
// 112 need 7 significant bits and bf16 has 8. For int8 the shift by 60 gives -60..52, so signed
// comparison is exercised too.
template <typename T>
T element_of(int v) {
  if constexpr (std::is_same_v<T, bf16>)
    return bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v)) >> 16)};
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return static_cast<T>(v - 60);
  else
    return static_cast<T>(v);
}

// Every element type widens to double without loss, so one comparison loop serves them all.
template <typename T>
double real_of(T x) {
  if constexpr (std::is_same_v<T, bf16>)
    return x.widen_to_f64();
  else
    return static_cast<double>(x);
}

// The bf16 pattern is its largest finite value, not infinity. A maximum that takes in an alignment
// cell returns this value and cannot match the expected one.
template <typename T>
T largest() {
  if constexpr (std::is_same_v<T, bf16>)
    return bf16{0x7F7F};
  else
    return std::numeric_limits<T>::max();
}

// The quantized types carry the pad as their zero point, so a padding column stands for real zero.
// The float types have no zero point and ignore the argument.
template <typename T>
ElementType element_type_of(T pad) {
  if constexpr (std::is_same_v<T, std::int8_t>) return ElementType::new_i8(pad, 0.5);
  if constexpr (std::is_same_v<T, std::uint8_t>) return ElementType::new_u8(pad, 0.5);
  if constexpr (std::is_same_v<T, bf16>) return ElementKind::Bfloat16;
  return ElementKind::Float32;
}

// The stored tensor, walked in storage order.
template <typename T>
Tensor lowered_tensor(const Layout& layout, T pad) {
  const LoweredActivationShape shape = layout.shape();
  const AxisMap labels = shape.axis_size_map.labels();
  std::vector<std::uint64_t> sizes;
  // These are stored sizes, so the last one includes the alignment; the walk below relies on that
  // to reach the alignment cells.
  for (AxisLabel label : labels) sizes.push_back(*shape.axis_size(label));
  std::vector<std::uint64_t> index(sizes.size(), 0);
  std::vector<T> values;
  // An absent label reads as index 0, so a layout without Go produces the same values as group 0.
  const auto at = [&](AxisLabel label) { return labels.contains(label) ? index[*labels.position(label)] : 0; };
  // The all-zero index is a real element, so it is written before the first advance.
  do {
    // With C last, index 3 is past the logical size 3 but within the stored size 4, and gets the
    // marker value.
    const bool alignment = index.back() >= shape.last_axis_size();
    values.push_back(alignment ? largest<T>()
                               : element_of<T>(Layout::value(at(AL::N), at(AL::Ho), at(AL::Go), at(AL::Co), at(AL::H),
                                                             at(AL::W), at(AL::C))));
  } while (next_row_major(index, sizes));
  return Tensor::with_buffer(TensorShape(shape), element_type_of(pad), Buffer::from_vec(std::move(values)));
}

// Element (h, column, k) of partition (n, s) as a plain padded image.
template <typename T>
T plain_image(std::uint64_t n, std::uint64_t s, std::uint64_t h, std::uint64_t column, std::uint64_t k,
              std::uint64_t before, T pad) {
  // With before = 1, column 0 is padding, columns 1..5 are image columns 0..4, and column 6 is
  // padding again. Testing the lower bound first keeps the later unsigned subtraction from
  // wrapping.
  if (column < before || column >= before + Layout::W) return pad;
  // Channels are ordered Go, then Co, then C, with C fastest, whatever the storage order. For k =
  // 11: c = 11 % 3 = 2, co = 3 % 2 = 1, go = 11 / 6 = 1.
  const std::uint64_t c = k % Layout::C, co = k / Layout::C % Layout::CO, go = k / (Layout::C * Layout::CO);
  return element_of<T>(Layout::value(n, s, go, co, h, column - before, c));
}

template <typename T>
WindowSlots<T> run_in_arena(int threads, const Tensor& input, std::uint64_t before, std::uint64_t after, T pad,
                            const MaxPoolWindow& op) {
  // The arena caps how many threads the parallel work inside execute may use. The call returns
  // once the lambda is done, so capturing the locals by reference is sound.
  tbb::task_arena arena(threads);
  WindowSlots<T> slots;
  arena.execute([&] { slots = compute_window_slots(input, before, after, pad, op); });
  return slots;
}

// Concatenates the slots in batch, then partition order. Comparing bytes is stricter than
// comparing floats, which would take 0.0 and -0.0 as equal, but shapes are not part of the result.
template <typename T>
std::vector<std::uint8_t> bytes_of_slots(const WindowSlots<T>& slots) {
  std::vector<std::uint8_t> out;
  for (const auto& list : slots)
    for (const nd::Array<T>& a : list) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(a.data());
      out.insert(out.end(), p, p + a.len() * sizeof(T));
    }
  return out;
}

struct PoolCase {
  const char* label;
  Layout layout;
  Window2d window;
  // Padding columns on the left and right; rows are never padded.
  std::uint64_t before = 0, after = 0;
};

// Against a plain max pooling of each partition's rows, with the padding
// columns holding the pad value and windows of adjacent rows and columns.
template <typename T>
void expect_plain_max_pooling(const PoolCase& c, T pad) {
  const Tensor input = lowered_tensor<T>(c.layout, pad);
  const MaxPoolWindow op{c.window};
  const WindowSlots<T> slots = run_in_arena<T>(4, input, c.before, c.after, pad, op);
  const Window2d& w = c.window;
  const std::uint64_t wp = Layout::W + c.before + c.after;
  // Dilation takes part in the output size. For a 2x2 kernel with dilation 2 the span is 3, so 4
  // rows give 2, and 5 + 0 + 2 = 7 columns give 5.
  const std::uint64_t rows = conv_output_size(Layout::H, w.kernel_h, w.stride_h, w.dilation_h).first;
  const std::uint64_t columns = conv_output_size(wp, w.kernel_w, w.stride_w, w.dilation_w).first;
  const std::uint64_t channels = c.layout.g() * Layout::CO * Layout::C;
  ASSERT_EQ(slots.size(), Layout::N);
  for (std::uint64_t n = 0; n < Layout::N; ++n) {
    ASSERT_EQ(slots[n].size(), Layout::S);
    for (std::uint64_t s = 0; s < Layout::S; ++s) {
      const nd::Array<T>& out = slots[n][s];
      ASSERT_EQ(out.shape(), (nd::Shape{rows, columns, channels})) << n << "," << s;
      for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint64_t j = 0; j < columns; ++j)
          for (std::uint64_t k = 0; k < channels; ++k) {
            // Starting from minus infinity lets the pad count only in windows that really cover a
            // padding column. The offsets a and e are not multiplied by the dilation: with
            // dilation 2, output row 1 covers input rows 1 and 2, not 1 and 3.
            double best = -std::numeric_limits<double>::infinity();
            for (std::uint64_t a = 0; a < w.kernel_h; ++a)
              for (std::uint64_t e = 0; e < w.kernel_w; ++e)
                best = std::max(
                    best, real_of(plain_image<T>(n, s, i * w.stride_h + a, j * w.stride_w + e, k, c.before, pad)));
            ASSERT_EQ(real_of(out.at({i, j, k})), best)
                << "slot " << n << "," << s << " at " << i << "," << j << "," << k;
          }
    }
  }
  // A one-thread arena gives the same bytes.
  EXPECT_EQ(bytes_of_slots(run_in_arena<T>(1, input, c.before, c.after, pad, op)), bytes_of_slots(slots));
}

TEST(WindowBatch, MaxPoolingMatchesAPlainMaxPooling) {
  const Layout hwc{false, {AL::H, AL::W, AL::C}};
  const Layout chw_groups{true, {AL::C, AL::H, AL::W}};
  const Layout hcw{false, {AL::H, AL::C, AL::W}};
  // The strided cases need not use every column. With kernel 2 and stride 2 over 7 padded columns
  // there are 3 windows, and column 6 is not read. With kernel 1, stride 3 and 2 columns before,
  // the windows read columns 0, 3 and 6, the first of which is padding.
  const std::vector<PoolCase> cases{
      {"1x1 window returns the image", hwc, window_2d({1, 1}, {1, 1}, {1, 1})},
      {"2x2 stride 2, padded", hwc, window_2d({2, 2}, {2, 2}, {1, 1}), 1, 1},
      {"3x3 stride 1 with Go, C outermost", chw_groups, window_2d({3, 3}, {1, 1}, {1, 1}), 1, 1},
      {"dilation 2 counts in the size only, W last", hcw, window_2d({2, 2}, {1, 1}, {2, 2}), 0, 2},
      {"uneven strides with Go", chw_groups, window_2d({2, 1}, {2, 3}, {1, 1}), 2, 0},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.label);
    {
      SCOPED_TRACE("f32");
      expect_plain_max_pooling<float>(c, 0.0f);
    }
    {
      SCOPED_TRACE("bf16");
      expect_plain_max_pooling<bf16>(c, bf16{0});
    }
    {
      SCOPED_TRACE("i8");
      // This pad lies inside the image's range -60..52, as 90 does inside 0..112 for u8. A padded
      // window may thus be won by the pad or by the image, and a wrong pad value shows.
      expect_plain_max_pooling<std::int8_t>(c, std::int8_t{-3});
    }
    {
      SCOPED_TRACE("u8");
      expect_plain_max_pooling<std::uint8_t>(c, std::uint8_t{90});
    }
  }
}

// The convolutions see the same plain image and get the partition's global
// index; their results are theirs.
TEST(WindowBatch, ConvolutionsRunOnThePartitionImage) {
  // H is innermost and C sits between W and H, so the partition has to be reordered to reach the
  // plain image. With groups there are 2 * 2 * 3 = 12 channels.
  const Layout layout{true, {AL::W, AL::C, AL::H}};
  const std::uint64_t channels = layout.g() * Layout::CO * Layout::C;
  const std::uint64_t before = 1, after = 1, wp = Layout::W + before + after;
  // The type of the pad selects the element type, so the same lambda builds the float and the u8
  // image.
  const auto image_of = [&](std::uint64_t n, std::uint64_t s, auto pad) {
    using T = decltype(pad);
    return nd::Array<T>::from_shape_fn(nd::Shape{Layout::H, wp, channels}, [&](std::span<const std::uint64_t> i) {
      return plain_image<T>(n, s, i[0], i[1], i[2], before, pad);
    });
  };

  // Float: [O=2, 2, 2, channels] filter of small integers.
  const nd::Array<float> filter =
      nd::Array<float>::from_shape_fn(nd::Shape{2, 2, 2, channels}, [](std::span<const std::uint64_t> i) {
        // Weights are whole numbers in -3..3 and inputs at most 112, so the sums are exact in
        // float and the results can be compared for equality whatever the order of addition.
        return static_cast<float>((i[0] * 5 + i[1] * 3 + i[2] + i[3]) % 7) - 3.0f;
      });
  const nd::Array<float> bias = nd::Array<float>::from_vec(nd::Shape{2}, {0.5f, -1.0f});
  const FloatConvWindow<float> conv{filter.view(), bias.view(), ConvWindow{1, 2, 1, 1}};
  const Tensor f32_input = lowered_tensor<float>(layout, 0.0f);
  const WindowSlots<float> f32_slots = compute_window_slots(f32_input, before, after, 0.0f, conv);

  // Quantized depthwise: [2, 2, channels] filter, one requantization.
  const std::uint8_t zp = 40;
  // A depthwise filter has no output axis: one 2 x 2 kernel per channel, with weights 1..5.
  const nd::Array<std::uint8_t> qfilter = nd::Array<std::uint8_t>::from_shape_fn(
      nd::Shape{2, 2, channels},
      [](std::span<const std::uint64_t> i) { return static_cast<std::uint8_t>((i[0] + i[1] * 2 + i[2]) % 5 + 1); });
  std::vector<std::int32_t> qbias_values(channels);
  // The cast comes before the subtraction, so the bias runs from -50 to 60 in signed arithmetic.
  for (std::uint64_t k = 0; k < channels; ++k) qbias_values[k] = static_cast<std::int32_t>(k * 10) - 50;
  const nd::Array<std::int32_t> qbias = nd::Array<std::int32_t>::from_vec(nd::Shape{channels}, qbias_values);
  ConvRequantParams requant{{1 << 30}, {-2}, {1}, 0, zp, 3};
  const QuantizedDepthwiseWindow<std::uint8_t> depthwise{requant, qfilter.view(), qbias.view(), ConvWindow{1, 1, 1, 1}};
  const Tensor u8_input = lowered_tensor<std::uint8_t>(layout, zp);
  // The padding value is the input's zero point, which makes the padding columns real zeros for
  // the quantized operator.
  const WindowSlots<std::uint8_t> u8_slots = compute_window_slots(u8_input, before, after, zp, depthwise);

  for (std::uint64_t n = 0; n < Layout::N; ++n)
    for (std::uint64_t s = 0; s < Layout::S; ++s) {
      SCOPED_TRACE(testing::Message() << "slot " << n << "," << s);
      const nd::Array<float> image = image_of(n, s, 0.0f);
      // The reference function takes a batch axis, hence the inserted axis of size 1. Rows and
      // columns are then axes 1 and 2 of its result, while the slot has no batch axis.
      const nd::Array<float> expected =
          conv2d_float(image.view().insert_axis(0), filter.view(), bias.view(), Conv2dGeometry{{1, 2, 1, 1}, 1});
      EXPECT_EQ(f32_slots[n][s].to_vec(), expected.to_vec());
      EXPECT_EQ(f32_slots[n][s].shape(), (nd::Shape{expected.shape()[1], expected.shape()[2], 2}));

      const nd::Array<std::uint8_t> qimage = image_of(n, s, zp);
      // The settings are selected by the index over all batches: batch 1, partition 0 is 1 * 2 + 0
      // = 2. Restarting the count at each batch would pick other settings.
      const nd::Array<std::uint8_t> qexpected = quantized_depthwise_conv2d(
          requant.with_setting(n * Layout::S + s), qimage.view(), qfilter.view(), qbias.view(), ConvWindow{}, 1);
      EXPECT_EQ(u8_slots[n][s].to_vec(), qexpected.to_vec());
      EXPECT_EQ(u8_slots[n][s].shape(), qexpected.shape());
    }
  // Taking index 0 of the output axis leaves a filter of three axes, which the operator has to
  // refuse.
  const FloatConvWindow<float> flat{filter.view().index_axis(0, 0), bias.view(), ConvWindow{}};
  EXPECT_ERROR_CHAIN((void)compute_window_slots(f32_input, 0, 0, 0.0f, flat),
                     "window filter [2, 2, 12] should have 4 axes");
}

// How a call of the whole driver ends, as text.
std::string slots_outcome(const Tensor& input, const MaxPoolWindow& op, std::uint64_t before = 0) {
  // The prefix separates a panic from an ordinary error, so a case fails if a bad input ends in
  // the wrong kind of throw. On success only the absence of a throw is reported.
  try {
    const WindowSlots<float> slots = compute_window_slots(input, before, 0, 0.0f, op);
    return "ok";
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return "error: " + error_chain(e);
  }
}

Tensor zero_tensor(LoweredActivationShape shape, ElementType type = ElementKind::Float32) {
  return Tensor::zeros(TensorShape(std::move(shape)), std::move(type));
}

TEST(WindowBatch, RefusesLayoutsAndWindowsBeforeAnyWork) {
  const LoweredActivationShape good = Layout{}.shape();
  // The partition count has to include Go where the map has one, hence 4 in that case and 3 in the
  // others.
  const auto with_map = [](AxisSizeMap map, std::uint64_t partitions) {
    return LoweredActivationShape{map, partitions, Layout::ALIGN};
  };
  const MaxPoolWindow pool{window_2d({2, 2}, {1, 1}, {1, 1})};
  struct Case {
    const char* label;
    Tensor input;
    MaxPoolWindow op;
    // The exact outcome, or empty where any ordinary error will do.
    std::string expected;
  };
  // Sizes are checked after dilation: 3 rows at dilation 2 span (3 - 1) * 2 + 1 = 5, more than the
  // 4 available. Zero batches or zero partitions are no error, just no work. The int8 tensor is
  // refused because the 0.0f pad selects the float version.
  const std::vector<Case> cases{
      {"plain shape", Tensor::zeros(TensorShape(UnlabeledShape{nd::Shape{2, 3}}), ElementKind::Float32), pool,
       "error: tensor([2, 3]) should be a lowered activation."},
      {"Co before Ho",
       zero_tensor(with_map({{AL::N, 2}, {AL::Co, 2}, {AL::Ho, 2}, {AL::H, 4}, {AL::W, 5}, {AL::C, 3}}, 3)), pool,
       "error: lowered activation(A_[2x2x2x4x5x3] NxCoxHoxHxWxC(4)) should be partitioned as N, Ho, (Go), Co"},
      {"Go after Co",
       zero_tensor(
           with_map({{AL::N, 1}, {AL::Ho, 2}, {AL::Co, 2}, {AL::Go, 2}, {AL::H, 4}, {AL::W, 5}, {AL::C, 3}}, 4)),
       pool,
       "error: lowered activation(A_[1x2x2x2x4x5x3] NxHoxCoxGoxHxWxC(4)) should be partitioned as N, Ho, (Go), Co"},
      {"inner G instead of C",
       zero_tensor(with_map({{AL::N, 1}, {AL::Ho, 2}, {AL::Co, 2}, {AL::H, 4}, {AL::W, 5}, {AL::G, 3}}, 3)), pool,
       "error: target axis_map([Co,H,W,G]) is not compatible with [H,W,Co,C]."},
      {"kernel 0", zero_tensor(good), MaxPoolWindow{window_2d({0, 2}, {1, 1}, {1, 1})},
       "error: window of kernel 0x2, stride 1x1, dilation 1x1 does not fit the padded input of 4x5"},
      {"stride 0", zero_tensor(good), MaxPoolWindow{window_2d({2, 2}, {1, 0}, {1, 1})},
       "error: window of kernel 2x2, stride 1x0, dilation 1x1 does not fit the padded input of 4x5"},
      {"dilated window past the rows", zero_tensor(good), MaxPoolWindow{window_2d({3, 1}, {1, 1}, {2, 1})},
       "error: window of kernel 3x1, stride 1x1, dilation 2x1 does not fit the padded input of 4x5"},
      {"window past the columns", zero_tensor(good), MaxPoolWindow{window_2d({1, 6}, {1, 1}, {1, 1})},
       "error: window of kernel 1x6, stride 1x1, dilation 1x1 does not fit the padded input of 4x5"},
      {"int8 data", zero_tensor(good, ElementType::new_i8(0, 1.0)), pool, ""},
      {"no batch", zero_tensor(with_map({{AL::N, 0}, {AL::Ho, 2}, {AL::Co, 2}, {AL::H, 4}, {AL::W, 5}, {AL::C, 3}}, 3)),
       pool, "ok"},
      {"no partition",
       zero_tensor(with_map({{AL::N, 2}, {AL::Ho, 0}, {AL::Co, 2}, {AL::H, 4}, {AL::W, 5}, {AL::C, 3}}, 3)), pool,
       "ok"},
      {"two inner axes", zero_tensor(with_map({{AL::N, 1}, {AL::Ho, 2}, {AL::Co, 2}, {AL::H, 4}, {AL::W, 5}}, 3)), pool,
       "error: lowered activation(A_[1x2x2x4x5] NxHoxCoxHxW(4)) should have three inner axes H, W, C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = slots_outcome(c.input, c.op);
    if (c.expected.empty())
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
  // Padding makes the wide window fit.
  EXPECT_EQ(slots_outcome(zero_tensor(good), MaxPoolWindow{window_2d({1, 6}, {1, 1}, {1, 1})}, 1), "ok");
}

// Partitions of batch 2 overflow their accumulation: the first error wins,
// no partition starts after it, and the slots finished before keep their
// results.
TEST(WindowBatch, FirstFailingPartitionEndsTheWork) {
  constexpr std::uint64_t batches = 4;
  const LoweredActivationShape shape{
      {{AL::N, batches}, {AL::Ho, 2}, {AL::Co, 1}, {AL::H, 2}, {AL::W, 2}, {AL::C, 4}}, 3, 4};
  std::vector<std::int8_t> values(batches * 2 * 16, 0);
  // A partition holds 2 * 2 * 4 = 16 elements, so batch 2, partition 1 starts at (2 * 2 + 1) * 16
  // = 80 and batch 1, partition 1 at 48.
  for (std::uint64_t i = 0; i < 16; ++i) values[(2 * 2 + 1) * 16 + i] = 100;  // batch 2, partition 1
  for (std::uint64_t i = 0; i < 16; ++i) values[(1 * 2 + 1) * 16 + i] = 100;  // batch 1, partition 1
  const auto input =
      nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(values), nd::Shape{batches, 2, 1, 2, 2, 4});
  const nd::Array<std::int8_t> filter = nd::Array<std::int8_t>::from_elem(nd::Shape{1, 1, 4}, 1);
  // The 1 x 1 filter of ones makes each sum the bias plus one input. Only 10 is left below the
  // int32 maximum, so an input of 100 overflows while an input of 0 does not.
  const nd::Array<std::int32_t> bias =
      nd::Array<std::int32_t>::from_elem(nd::Shape{4}, std::numeric_limits<std::int32_t>::max() - 10);
  const QuantizedDepthwiseWindow<std::int8_t> op{ConvRequantParams{{1 << 30}, {0}, {0}, 0, 0, 0}, filter.view(),
                                                 bias.view(), ConvWindow{}};
  // Built by hand so that the test keeps the slots: compute_window_slots returns them by value,
  // and a throw would leave nothing to inspect.
  const WindowContext<std::int8_t, QuantizedDepthwiseWindow<std::int8_t>> context{
      shape, shape.inner_sizes(), 4, op, 2, 0, 0, 0};
  const std::string overflow =
      "an integer overflow occurred during the calculation of the dot product, bias: 2147483637";

  // One thread takes the items in order: batch 1 partition 1 fails first.
  const auto empty_slots = [] {
    // Zero-length arrays mark slots that were not filled; a finished partition has 16 elements.
    return WindowSlots<std::int8_t>(
        batches, std::vector<nd::Array<std::int8_t>>(2, nd::Array<std::int8_t>::zeros(nd::Shape{0, 0, 0})));
  };
  WindowSlots<std::int8_t> slots = empty_slots();
  tbb::task_arena one(1);
  one.execute([&] { EXPECT_ERROR_CHAIN(compute_window_batches(slots, input, context), overflow); });
  std::vector<std::uint64_t> filled;
  for (const auto& list : slots)
    for (const auto& a : list) filled.push_back(a.len());
  // Partitions (0,0), (0,1) and (1,0) are done before (1,1) fails. Its own slot and the four after
  // it stay empty.
  EXPECT_EQ(filled, (std::vector<std::uint64_t>{16, 16, 16, 0, 0, 0, 0, 0}));

  // Many threads, two failing partitions: one error comes back.
  tbb::task_arena four(4);
  // Repeated because the schedule can differ between rounds. Both failing partitions give the same
  // message, so the check holds whichever fails first, and their slots stay empty whether they
  // failed or never started. The other slots depend on timing and are left unchecked.
  for (int round = 0; round < 20; ++round) {
    WindowSlots<std::int8_t> again = empty_slots();
    four.execute([&] { EXPECT_ERROR_CHAIN(compute_window_batches(again, input, context), overflow); });
    EXPECT_EQ(again[1][1].len(), 0u);
    EXPECT_EQ(again[2][1].len(), 0u);
  }

  // A batch whose block does not hold S x G x P x i0 x i1 x i2 elements.
  auto wrong = context;
  // Only the last inner size changes, from 4 to 8, so the mismatch in element count is the sole
  // cause of the error. With one thread, batch 0 is the one that reports it.
  wrong.inner_sizes = {2, 2, 8};
  WindowSlots<std::int8_t> unused = empty_slots();
  one.execute([&] {
    EXPECT_ERROR_CHAIN(
        compute_window_batches(unused, input, wrong),
        "batch 0 cannot be reshaped to [2, 1, 2, 2, 8]: cannot reshape shape [2, 1, 2, 2, 4] (32 elements) "
        "into shape [2, 1, 2, 2, 8] (64 elements)");
  });
}

}  // namespace halcyte::window_batch_testing
