#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/peak_heap.hpp"
#include "executor/arm/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/padding_count.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// N 1, Ho 8, Co 8, H 2, W 1, C 3 (stored N, Ho, Co, H, W, C): 16 rows of 8
// blocks of 3 channels, each block aligned.
struct LoweredFrame {
  LoweredActivationShape shape = LoweredActivationShape::new_hwc(1, 8, 8, 2, 1, 3);
  std::uint64_t ho = 8, co = 8, h = 2, l = 3;
  std::uint64_t ca = shape.last_axis_size() + shape.last_axis_padding();
  std::size_t volume() const { return ho * co * h * ca; }
  std::size_t at(std::uint64_t o, std::uint64_t p, std::uint64_t r, std::uint64_t c) const {
    return ((o * co + p) * h + r) * ca + c;
  }
};

// A 256-entry Int32 table laid out for the NPU.
Tensor lowered_softmax_table(const nd::Array<std::int32_t>& table) {
  Tensor t = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{256}}), ElementType::unit_scale_i32(),
                                 Buffer::from_vec(table.to_vec()));
  t.lower_table(LoweredTableShape{{{AxisLabel::No, 1}, {AxisLabel::Wo, 64}, {AxisLabel::H, 2}, {AxisLabel::W, 16}}});
  return t;
}

// Real channels (global channel below 20, global row below 13) hold varied
// codes; every other stored cell of a row holds one value, the row's own
// dummy, so the correction of the sum is exact.
template <typename T>
std::vector<T> lowered_softmax_input(const LoweredFrame& f) {
  std::vector<T> bytes(f.volume());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<T>((i * 37 + 11) % 251);
  for (std::uint64_t o = 0; o < f.ho; ++o)
    for (std::uint64_t r = 0; r < f.h; ++r) {
      const T dummy = static_cast<T>(o * 5 + r);
      for (std::uint64_t p = 0; p < f.co; ++p)
        for (std::uint64_t c = 0; c < f.l; ++c)
          if (o * f.h + r >= 13 || p * f.l + c >= 20) bytes[f.at(o, p, r, c)] = dummy;
    }
  return bytes;
}

template <typename T>
std::vector<T> lowered_softmax_expected(const LoweredFrame& f, const std::vector<T>& input,
                                        const nd::Array<std::int32_t>& table, std::uint64_t bits,
                                        const LabeledShape& original) {
  const std::vector<std::int32_t> counts = padding_count_tensor(original, f.shape);
  const auto x = static_cast<std::int32_t>(f.shape.last_axis_pow2_size());
  std::vector<T> out(f.volume(), T{0});
  std::size_t row = 0;
  for (std::uint64_t o = 0; o < f.ho; ++o)
    for (std::uint64_t r = 0; r < f.h; ++r, ++row) {
      std::vector<T> cells;
      for (std::uint64_t p = 0; p < f.co; ++p)
        for (std::uint64_t c = 0; c < f.l; ++c) cells.push_back(input[f.at(o, p, r, c)]);
      const std::int32_t d = counts[row] + static_cast<std::int32_t>(f.co) * (static_cast<std::int32_t>(f.l) - x);
      const std::vector<T> q =
          quantized_softmax<T>(nd::Array<T>::from_vec(nd::Shape{1, cells.size()}, cells), table.view(), bits, d)
              .to_vec();
      std::size_t k = 0;
      for (std::uint64_t p = 0; p < f.co; ++p)
        for (std::uint64_t c = 0; c < f.l; ++c) out[f.at(o, p, r, c)] = q[k++];
    }
  return out;
}

template <typename T>
void check_lowered_softmax(const ElementType& type, T padded_row_value) {
  const LoweredFrame f;
  const LabeledShape original = LabeledShape::nhwc(1, 13, 1, 20);
  const nd::Array<std::int32_t> table = softmax_exp_table(type.scale(), 1.0F);
  const std::vector<T> input = lowered_softmax_input<T>(f);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(f.shape), type, Buffer::from_vec(input)));
  map.inner.emplace(ti(2), lowered_softmax_table(table));
  map.inner.emplace(ti(7), Tensor(TensorShape(f.shape), type));
  const OO::LowLevelSoftmax op{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), ti(7), original};
  const std::vector<T> want = lowered_softmax_expected<T>(f, input, table, type.exp_sum_fraction_bits(20), original);
  for_each_kernel_run([&] { EXPECT_EQ(elements<T>(calculate_operator_option(op, TensorMapLookup(map))), want); });
  const std::vector<T> got = elements<T>(calculate_operator_option(op, TensorMapLookup(map)));
  ASSERT_EQ(got.size(), f.volume());
  for (std::uint64_t o = 0; o < f.ho; ++o)
    for (std::uint64_t p = 0; p < f.co; ++p)
      for (std::uint64_t r = 0; r < f.h; ++r)
        for (std::uint64_t c = 0; c < f.ca; ++c) {
          // Alignment cells hold 0 whatever the type; rows past the original
          // height are dummies only and take the lowest value.
          if (c >= f.l) {
            EXPECT_EQ(got[f.at(o, p, r, c)], T{0});
          } else if (o * f.h + r >= 13) {
            EXPECT_EQ(got[f.at(o, p, r, c)], padded_row_value);
          }
        }
  EXPECT_EQ(elements<T>(map.inner.at(ti(1)).buffer), input);
}

TEST(LowLevelSoftmaxArm, RowsMatchTheModelWithTheirDummyCorrection) {
  {
    SCOPED_TRACE("u8");
    check_lowered_softmax<std::uint8_t>(ElementType::new_u8(3, 0.06), 0);
  }
  {
    SCOPED_TRACE("i8");
    check_lowered_softmax<std::int8_t>(ElementType::new_i8(-7, 0.05), -128);
  }
}

template <typename T>
void check_lowered_l2(const ElementType& in, const ElementType& out) {
  const LoweredFrame f;
  std::vector<T> input(f.volume());
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<T>((i * 53 + 5) % 256);
  // Row (o 0, r 1) sits at the zero point: no norm, every stored cell zo.
  const T zi = static_cast<T>(in.zero_point());
  for (std::uint64_t p = 0; p < f.co; ++p)
    for (std::uint64_t c = 0; c < f.l; ++c) input[f.at(0, p, 1, c)] = zi;
  std::vector<T> want(f.volume(), T{0});
  // Rows in the order H, W, N, Ho.
  for (std::uint64_t r = 0; r < f.h; ++r)
    for (std::uint64_t o = 0; o < f.ho; ++o) {
      std::vector<T> cells;
      for (std::uint64_t p = 0; p < f.co; ++p)
        for (std::uint64_t c = 0; c < f.l; ++c) cells.push_back(input[f.at(o, p, r, c)]);
      const std::vector<T> q = quantized_lp_normalization<T>(nd::Array<T>::from_vec(nd::Shape{1, cells.size()}, cells),
                                                             in.zero_point(), out.zero_point(), 2)
                                   .to_vec();
      std::size_t k = 0;
      for (std::uint64_t p = 0; p < f.co; ++p)
        for (std::uint64_t c = 0; c < f.l; ++c) want[f.at(o, p, r, c)] = q[k++];
    }
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(f.shape), in, Buffer::from_vec(input)));
  map.inner.emplace(ti(5), Tensor(TensorShape(f.shape), out));
  const OO::LowLevelL2Normalization op{ti(1), ti(2), ti(3), ti(4), ti(5), LabeledShape::nhwc(1, 1, 1, 1)};
  const std::vector<T> got = elements<T>(calculate_operator_option(op, TensorMapLookup(map)));
  EXPECT_EQ(got, want);
  for (std::uint64_t p = 0; p < f.co; ++p)
    for (std::uint64_t c = 0; c < f.l; ++c) EXPECT_EQ(got[f.at(0, p, 1, c)], static_cast<T>(out.zero_point()));
}

TEST(LowLevelL2NormalizationArm, RowsMatchTheModelAndAlignmentCellsStayZero) {
  {
    SCOPED_TRACE("u8");
    check_lowered_l2<std::uint8_t>(ElementType::new_u8(100, 0.1), ElementType::new_u8(128, 1.0 / 128));
  }
  {
    SCOPED_TRACE("i8");
    check_lowered_l2<std::int8_t>(ElementType::new_i8(-4, 0.1), ElementType::new_i8(5, 1.0 / 128));
  }
}

// Stored N, Ho, Co, H, C, W with W as large as C and needing no alignment:
// the rows still run over (Co, C), one per (N, Ho, H, W), and their dummy
// counts follow the last axis W.
TEST(LowLevelSoftmaxArm, ALastAxisOtherThanCOfCsSize) {
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t a = LoweredActivationShape::new_hcw(1, slices / 8, 8, 1, 1, 1).last_dim_alignment;
  const std::uint64_t ho = slices / 8, co = 8, h = 2;
  const LoweredActivationShape shape = LoweredActivationShape::new_hcw(1, ho, co, h, a, a);
  ASSERT_EQ(shape.last_axis_padding(), 0u);
  const auto at = [&](std::uint64_t o, std::uint64_t p, std::uint64_t y, std::uint64_t c, std::uint64_t x) {
    return (((o * co + p) * h + y) * a + c) * a + x;
  };
  // The last six channels of every row are one value, the row's dummies.
  const LabeledShape original = LabeledShape::nhwc(1, ho * h, a, co * a - 6);
  const ElementType type = ElementType::new_i8(3, 0.07);
  std::vector<std::int8_t> input(ho * co * h * a * a);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::int8_t>((i * 37 + 11) % 251);
  for (std::uint64_t o = 0; o < ho; ++o)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < a; ++x)
        for (std::uint64_t c = a - 6; c < a; ++c) input[at(o, co - 1, y, c, x)] = static_cast<std::int8_t>(o + x);

  const nd::Array<std::int32_t> table = softmax_exp_table(type.scale(), 1.0F);
  const std::uint64_t bits = type.exp_sum_fraction_bits(co * a - 6);
  const std::vector<std::int32_t> counts = padding_count_tensor(original, shape);
  const auto unread = static_cast<std::int32_t>(co * (a - shape.last_axis_pow2_size()));
  std::vector<std::int8_t> want(input.size());
  std::size_t lane = 0;
  for (std::uint64_t o = 0; o < ho; ++o)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < a; ++x, ++lane) {
        std::vector<std::int8_t> row;
        for (std::uint64_t p = 0; p < co; ++p)
          for (std::uint64_t c = 0; c < a; ++c) row.push_back(input[at(o, p, y, c, x)]);
        const std::vector<std::int8_t> q =
            quantized_softmax<std::int8_t>(nd::Array<std::int8_t>::from_vec(nd::Shape{1, row.size()}, row),
                                           table.view(), bits, counts[lane] + unread)
                .to_vec();
        std::size_t k = 0;
        for (std::uint64_t p = 0; p < co; ++p)
          for (std::uint64_t c = 0; c < a; ++c) want[at(o, p, y, c, x)] = q[k++];
      }

  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(shape), type, Buffer::from_vec(input)));
  map.inner.emplace(ti(2), lowered_softmax_table(table));
  map.inner.emplace(ti(3), Tensor(TensorShape(shape), type));
  for_each_kernel_run([&] {
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(
                  OO::LowLevelSoftmax{ti(1), ti(2), {}, {}, {}, {}, ti(3), original}, TensorMapLookup(map))),
              want);
  });

  // A last axis of another size than C, or one that needs alignment cells.
  const struct {
    const char* what;
    LoweredActivationShape shape;
    std::string outcome;
  } refused[] = {
      {"W twice C", LoweredActivationShape::new_hcw(1, ho, co, 1, a, 2 * a),
       fmt::format("error: LowLevelSoftmax: the last axis of the lowered input holds {} elements where C holds {}",
                   2 * a, a)},
      {"W as C, aligned", LoweredActivationShape::new_hcw(1, ho, co, 1, 3, 3),
       fmt::format("error: LowLevelSoftmax: the last axis of the lowered input is aligned to {} elements where C "
                   "holds 3",
                   a)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    map.inner.insert_or_assign(ti(4), Tensor::zeros(TensorShape(r.shape), type));
    EXPECT_EQ(outcome(OO::LowLevelSoftmax{ti(4), ti(2), {}, {}, {}, {}, ti(4), LabeledShape::nhwc(1, ho, 3, 3)}, map),
              r.outcome);
  }
  // The L2 normalization keeps to rows whose last axis is C.
  EXPECT_EQ(outcome(OO::LowLevelL2Normalization{ti(1), {}, {}, {}, ti(3), original}, map),
            "error: LowLevelL2Normalization: the channel axis C must be the last axis of the lowered input");
}

// Rows whose last element is their maximum and whose dummies outweigh the
// rest stop with their negative sum: rows 3 and 200 of 256 (far apart, so
// that different threads may meet them) do, with different sums, and on
// every path the stop is row 3's, as a walk row by row meets it.
TEST(LowLevelSoftmaxArm, TheFirstStoppingRowInRowOrderIsReported) {
  // Stored N 1, Ho 8, Co 8, H 2, W 16, C 3; rows in the order Ho, H, W.
  const std::uint64_t ho = 8, co = 8, h = 2, w = 16, l = 3;
  const LoweredActivationShape shape = LoweredActivationShape::new_hwc(1, ho, co, h, w, l);
  const std::uint64_t ca = shape.last_axis_size() + shape.last_axis_padding();
  const auto at = [&](std::uint64_t row, std::uint64_t p, std::uint64_t c) {
    const std::uint64_t x = row % w, y = row / w % h, o = row / w / h;
    return (((o * co + p) * h + y) * w + x) * ca + c;
  };
  const ElementType type = ElementType::new_i8(0, 0.1);
  std::vector<std::int8_t> input(ho * co * h * w * ca, 0);
  const auto fill_row = [&](std::vector<std::int8_t>& bytes, std::uint64_t row, std::int8_t others) {
    for (std::uint64_t p = 0; p < co; ++p)
      for (std::uint64_t c = 0; c < l; ++c) bytes[at(row, p, c)] = others;
    if (others != 0) bytes[at(row, co - 1, l - 1)] = 100;
  };
  fill_row(input, 3, -100);
  fill_row(input, 200, 60);
  const auto map_of = [&](const std::vector<std::int8_t>& bytes) {
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(shape), type, Buffer::from_vec(bytes)));
    map.inner.emplace(ti(2), lowered_softmax_table(softmax_exp_table(type.scale(), 1.0F)));
    map.inner.emplace(ti(3), Tensor(TensorShape(shape), type));
    return map;
  };
  const auto without_row = [&](std::uint64_t row) {
    std::vector<std::int8_t> bytes = input;
    fill_row(bytes, row, 0);
    return bytes;
  };
  const OO::LowLevelSoftmax op{ti(1), ti(2), {}, {}, {}, {}, ti(3), LabeledShape::nhwc(1, 13, w, 20)};
  // Each row alone gives its own text.
  const std::string first = outcome(op, map_of(without_row(200)));
  const std::string second = outcome(op, map_of(without_row(3)));
  EXPECT_THAT(first, testing::StartsWith("panic: sum_of_exps(-"));
  EXPECT_THAT(second, testing::StartsWith("panic: sum_of_exps(-"));
  EXPECT_NE(first, second);
  const TensorMap map = map_of(input);
  for_each_kernel_run([&] { EXPECT_EQ(outcome(op, map), first); });
}

// The row operators make a result of their input's sizes whatever the
// output declares: one past its output is refused before it is made (a
// 4 MiB input into an output of 32 B made its 4 MiB result first), and an
// output of the input's own shape is taken.
TEST(LoweredRowOperators, AResultPastItsOutputIsRefusedBeforeItIsMade) {
  const LoweredActivationShape large = LoweredActivationShape::new_hwc(1, 8, 8, 8192, 1, 3);
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  const Tensor in = Tensor::zeros(TensorShape(large), i8);
  const std::uint64_t result = in.size_in_bytes();
  ASSERT_GE(result, std::uint64_t{4} << 20);
  const LabeledShape original = LabeledShape::nhwc(1, 8 * 8192, 1, 24);
  struct Case {
    const char* label;
    OperatorOption op;
  };
  const Case cases[] = {
      {"LowLevelL2Normalization", OO::LowLevelL2Normalization{ti(1), {}, {}, {}, ti(5), original}},
      {"LowLevelSoftmax", OO::LowLevelSoftmax{ti(1), ti(2), {}, {}, {}, {}, ti(5), original}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool real : {false, true}) {
      SCOPED_TRACE(real ? "an output of the input's shape" : "an output of 32 B");
      TensorMap map;
      map.inner.emplace(ti(1), in.clone());
      map.inner.emplace(ti(2), lowered_softmax_table(softmax_exp_table(0.1, 1.0F)));
      map.inner.emplace(ti(5),
                        real ? Tensor(TensorShape(large), i8) : Tensor(TensorShape(UnlabeledShape{nd::Shape{32}}), i8));
      std::string said;
      std::uint64_t made = 0;
      const std::uint64_t held = peak_heap_of([&] {
        try {
          // Refused as the executable is prepared; taken, the arm makes it
          // (the counts and scratch it leaves out are none of this).
          (void)prepare_operator(c.op, map);
          made = calculate_operator_option(c.op, TensorMapLookup(map)).size();
        } catch (const ExecutorError& error) {
          said = error.what();
        }
      });
      if (real) {
        EXPECT_EQ(said, "");
        EXPECT_EQ(made, result);
        continue;
      }
      EXPECT_EQ(said, fmt::format("{} would make a result of {} B for its output tensor 5, which holds {} B", c.label,
                                  result, map.inner.at(ti(5)).size_in_bytes()));
      // Nothing of the result's size was asked for (0 where the heap is not
      // watched).
      EXPECT_LT(held, result / 4);
    }
  }
}

TEST(LowLevelSoftmaxArm, RefusalsAndStopsWithTheirTexts) {
  const LoweredFrame f;
  const ElementType i8 = ElementType::new_i8(0, 0.1);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::zeros(TensorShape(f.shape), i8));
  map.inner.emplace(ti(2), lowered_softmax_table(softmax_exp_table(0.1, 1.0F)));
  map.inner.emplace(ti(3), Tensor::zeros(TensorShape(f.shape), ElementKind::Bfloat16));
  map.inner.emplace(ti(4), plain<std::int8_t>({2, 2}, i8, {1, 2, 3, 4}));
  map.inner.emplace(ti(5), Tensor::zeros(TensorShape(f.shape), ElementType::new_u8(0, 0.1)));
  const LabeledShape original = LabeledShape::nhwc(1, 16, 1, 24);
  LabeledShape three_axes;
  three_axes.axis_size_map = AxisSizeMap{{AxisLabel::H, 16}, {AxisLabel::W, 1}, {AxisLabel::C, 24}};
  struct Case {
    OperatorOption op;
    const char* outcome;
  };
  const Case cases[] = {
      {OO::LowLevelSoftmax{ti(3), ti(2), {}, {}, {}, {}, ti(3), original}, "panic: not implemented: LowLevelSoftmax"},
      {OO::LowLevelSoftmax{ti(1), ti(2), {}, {}, {}, {}, ti(5), original}, "panic: not implemented: LowLevelSoftmax"},
      {OO::LowLevelL2Normalization{ti(3), {}, {}, {}, ti(3), original},
       "panic: not implemented: LowLevelL2Normalization"},
      {OO::LowLevelL2Normalization{ti(1), {}, {}, {}, ti(5), original},
       "panic: not implemented: LowLevelL2Normalization"},
      {OO::LowLevelSoftmax{ti(1), ti(2), {}, {}, {}, {}, ti(1), three_axes},
       "error: LowLevelSoftmax: the original input shape has 3 axes, fewer than 4"},
      {OO::LowLevelSoftmax{ti(1), ti(9), {}, {}, {}, {}, ti(1), original}, "error: no tensor exists for 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.name());
    EXPECT_EQ(outcome(c.op, map), c.outcome);
  }
  EXPECT_THAT(outcome(OO::LowLevelL2Normalization{ti(4), {}, {}, {}, ti(4), original}, map),
              testing::HasSubstr("should be a lowered activation."));
}

}  // namespace
}  // namespace halcyte
