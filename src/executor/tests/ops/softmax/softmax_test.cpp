#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "executor/arm/arms.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/softmax/float_rows.hpp"
#include "executor/ops/softmax/softmax.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

constexpr float SOFTMAX_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float SOFTMAX_INF = std::numeric_limits<float>::infinity();

// Deterministic pseudo-random words.
struct SoftmaxRandom {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// Element offsets of the lanes along `axis` of a row-major tensor: one list
// of n offsets per lane, lanes in row-major order of the other axes.
std::vector<std::vector<std::size_t>> softmax_lanes_of(const std::vector<std::uint64_t>& dims, std::size_t axis) {
  std::size_t inner = 1;
  for (std::size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
  std::size_t outer = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= dims[i];
  const std::size_t n = dims[axis];
  std::vector<std::vector<std::size_t>> lanes;
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t i = 0; i < inner; ++i) {
      std::vector<std::size_t> lane;
      for (std::size_t k = 0; k < n; ++k) lane.push_back((o * n + k) * inner + i);
      lanes.push_back(lane);
    }
  return lanes;
}

// The row arithmetic as written: NaN-propagating maximum where a later equal
// value wins, softmax_exp, sequential sum, true division.
std::vector<float> softmax_reference_row(std::vector<float> v) {
  float m = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (std::isnan(m)) continue;
    if (std::isnan(v[i]) || v[i] >= m) m = v[i];
  }
  float s = 0.0F;
  for (float& x : v) {
    x = softmax_exp(x - m);
    s = s + x;
  }
  for (float& x : v) x = x / s;
  return v;
}

Buffer softmax_run(const OperatorOption& op, const TensorMap& map) {
  return calculate_operator_option(op, TensorMapLookup(map));
}

TEST(SoftmaxArm, Float32WorkedExamples) {
  struct Case {
    const char* what;
    std::vector<float> row;
    float beta;
    std::vector<float> expected;
  };
  const float third = 1.0F / 3.0F;
  const std::vector<Case> cases = {
      {"large equal values", {1000, 1000}, 1.0F, {0.5F, 0.5F}},
      {"large apart", {0, 1000}, 1.0F, {0.0F, 1.0F}},
      {"beta 0", {-7, 2, 40}, 0.0F, {third, third, third}},
      {"n = 1", {123.5F}, 1.0F, {1.0F}},
      {"n = 1 infinite", {SOFTMAX_INF}, 1.0F, {SOFTMAX_NAN}},
      {"NaN", {1, SOFTMAX_NAN, 2}, 1.0F, {SOFTMAX_NAN, SOFTMAX_NAN, SOFTMAX_NAN}},
      {"+inf", {1, SOFTMAX_INF}, 1.0F, {SOFTMAX_NAN, SOFTMAX_NAN}},
      {"only -inf", {-SOFTMAX_INF, -SOFTMAX_INF}, 1.0F, {SOFTMAX_NAN, SOFTMAX_NAN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({1, c.row.size()}, ElementKind::Float32, c.row));
    map.inner.emplace(ti(2), declared({1, c.row.size()}, ElementKind::Float32));
    const std::vector<float> got = elements<float>(softmax_run(OO::Softmax{ti(1), ti(2), c.beta, 1}, map));
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(c.expected[i])) << i;
      }
    }
  }
}

TEST(SoftmaxArm, Bfloat16OneThirdRoundsToNearestEven) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<bf16>({3}, ElementKind::Bfloat16, {bf16{0x3F80}, bf16{0x3F80}, bf16{0x3F80}}));
  map.inner.emplace(ti(2), declared({3}, ElementKind::Bfloat16));
  for (const bf16 v : elements<bf16>(softmax_run(OO::Softmax{ti(1), ti(2), 1.0F, 0}, map)))
    EXPECT_EQ(widen_bf16_bits(v.bits), 0.333984375F);
}

TEST(SoftmaxArm, FloatAxesMatchAPlainLoopAtEveryPosition) {
  const std::vector<std::uint64_t> dims = {2, 3, 4};
  SoftmaxRandom rng{7};
  std::vector<float> f32(24);
  for (float& v : f32) v = static_cast<float>(static_cast<int>(rng.next() % 2001) - 1000) / 100.0F;
  f32[5] = SOFTMAX_NAN;
  std::vector<bf16> b16(24);
  for (bf16& v : b16) v = bf16{static_cast<std::uint16_t>(rng.next())};
  b16[0] = bf16{0x0003};   // subnormal
  b16[1] = bf16{0x8041};   // negative subnormal
  b16[7] = bf16{0x7F81};   // signalling NaN with a payload
  b16[13] = bf16{0x4000};  // 2
  const float beta = 0.7F;
  for (std::uint64_t axis = 0; axis < dims.size(); ++axis) {
    SCOPED_TRACE(axis);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({2, 3, 4}, ElementKind::Float32, f32));
    map.inner.emplace(ti(2), declared({2, 3, 4}, ElementKind::Float32));
    map.inner.emplace(ti(3), plain<bf16>({2, 3, 4}, ElementKind::Bfloat16, b16));
    map.inner.emplace(ti(4), declared({2, 3, 4}, ElementKind::Bfloat16));
    std::vector<float> want32(24);
    std::vector<std::uint16_t> want16(24);
    for (const auto& lane : softmax_lanes_of(dims, axis)) {
      std::vector<float> row32;
      std::vector<float> row16;
      for (const std::size_t at : lane) {
        row32.push_back(f32[at] * beta);
        row16.push_back(widen_bf16_bits(b16[at].bits) * beta);
      }
      row32 = softmax_reference_row(row32);
      row16 = softmax_reference_row(row16);
      for (std::size_t k = 0; k < lane.size(); ++k) {
        want32[lane[k]] = row32[k];
        want16[lane[k]] = narrow_bf16_bits(row16[k]);
      }
    }
    for_each_kernel_run([&] {
      EXPECT_EQ(float_bits(elements<float>(softmax_run(OO::Softmax{ti(1), ti(2), beta, axis}, map))),
                float_bits(want32));
      std::vector<std::uint16_t> got16;
      for (const bf16 v : elements<bf16>(softmax_run(OO::Softmax{ti(3), ti(4), beta, axis}, map)))
        got16.push_back(v.bits);
      EXPECT_EQ(got16, want16);
    });
    // The input stays as it was.
    EXPECT_EQ(float_bits(elements<float>(map.inner.at(ti(1)).buffer)), float_bits(f32));
  }
}

// Lanes along an axis other than the last are walked in blocks of
// neighbouring columns: extents that cross a block boundary, in both shape
// kinds read in place and in both containers, give the plain loop's bits.
TEST(SoftmaxArm, StridedLanesAcrossColumnBlocksMatchAPlainLoop) {
  // Lanes 1050 (two column blocks), 350, 70 and 1 apart.
  const std::vector<std::uint64_t> dims = {2, 3, 5, 70};
  const std::size_t count = 2 * 3 * 5 * 70;
  SoftmaxRandom rng{11};
  std::vector<float> x(count);
  for (float& v : x) v = static_cast<float>(static_cast<int>(rng.next() % 4001) - 2000) / 100.0F;
  // The first row along the last axis holds two NaNs of different payloads
  // (the first one's reaches the output), the second one a maximum of zero
  // in both signs.
  x[7] = std::bit_cast<float>(0x7FC00123U);
  x[30] = std::bit_cast<float>(0xFFC45678U);
  for (std::size_t i = 70; i < 140; ++i) x[i] = -std::fabs(x[i]) - 1.0F;
  x[75] = -0.0F;
  x[80] = 0.0F;
  x[100] = -0.0F;
  x[1049] = SOFTMAX_INF;
  x[1500] = -SOFTMAX_INF;
  const float beta = 1.3F;
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 3, 5, 70}, ElementKind::Float32, x));
  map.inner.emplace(ti(2), declared({2, 3, 5, 70}, ElementKind::Float32));
  map.inner.emplace(ti(3), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(2, 3, 5, 70)), ElementKind::Float32,
                                               Buffer::from_vec(x)));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(2, 3, 5, 70)), ElementKind::Float32));
  TensorHashMap hashed;
  for (std::uint64_t k = 1; k <= 4; ++k) hashed.emplace(ti(k), map.inner.at(ti(k)).clone());
  for (std::uint64_t axis = 0; axis < dims.size(); ++axis) {
    SCOPED_TRACE(axis);
    std::vector<float> want(count);
    for (const auto& lane : softmax_lanes_of(dims, axis)) {
      std::vector<float> row;
      for (const std::size_t at : lane) row.push_back(x[at] * beta);
      row = softmax_reference_row(row);
      for (std::size_t k = 0; k < lane.size(); ++k) want[lane[k]] = row[k];
    }
    for (const std::uint64_t input : {1, 3}) {
      SCOPED_TRACE(input == 1 ? "unlabeled" : "labeled");
      const OperatorOption op = OO::Softmax{ti(input), ti(input + 1), beta, axis};
      for_each_kernel_run([&] {
        EXPECT_EQ(float_bits(elements<float>(softmax_run(op, map))), float_bits(want));
        EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(op, TensorHashMapLookup(hashed)))),
                  float_bits(want));
      });
    }
  }
  EXPECT_EQ(float_bits(elements<float>(map.inner.at(ti(1)).buffer)), float_bits(x));
}

// The rows go in blocks of rows summed side by side and in chunks of
// columns: row counts and lengths around those sizes, rows whose maximum is
// not finite beside finite ones in one block, elements whose exponential is
// subnormal or 0, and short rows. The standard-layout path writes a new
// block, the bfloat16 path works in place.
TEST(SoftmaxArm, RowBlocksAndChunksMatchTheRowArithmetic) {
  struct Shape {
    std::uint64_t rows;
    std::uint64_t n;
  };
  // 100 x 700 takes several items of several blocks, with rows that stop
  // the common path in a block that is not an item's first; 520 x 520 more
  // items than threads, threads' shares of two items and a short last one;
  // 18 x 2100 whole chunks of every width and then a last one of vectors and
  // a few lanes; rows of one whole chunk, of a chunk and one lane, and of a
  // lane short of one, in blocks that end ragged, and a single such row.
  const Shape shapes[] = {{37, 300},  {16, 256},  {9, 1},     {21, 5},    {3, 17},   {40, 1031}, {100, 700},
                          {520, 520}, {18, 2100}, {17, 1024}, {33, 1025}, {5, 1023}, {1, 1024}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.n);
    const std::size_t count = shape.rows * shape.n;
    SoftmaxRandom rng{shape.rows * 131 + shape.n};
    std::vector<float> x(count);
    for (float& v : x) v = static_cast<float>(static_cast<int>(rng.next() % 20001) - 10000) / 100.0F;
    if (shape.rows > 5 && shape.n > 4) {
      x[1 * shape.n + 2] = std::bit_cast<float>(0x7FC00abcU);
      x[2 * shape.n + shape.n - 1] = SOFTMAX_INF;
      for (std::size_t i = 0; i < shape.n; ++i) x[3 * shape.n + i] = -SOFTMAX_INF;
      x[4 * shape.n + 3] = -SOFTMAX_INF;
      x[5 * shape.n] = -0.0F;
      x[5 * shape.n + 1] = 200.0F;
    }
    if (shape.rows > 60) {
      x[50 * shape.n + 7] = std::bit_cast<float>(0x7FA00123U);  // signalling
      for (std::size_t i = 0; i < shape.n; ++i) x[59 * shape.n + i] = -SOFTMAX_INF;
    }
    std::vector<bf16> b16;
    for (const float v : x) b16.push_back(narrow_bf16(v));
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({shape.rows, shape.n}, ElementKind::Float32, x));
    map.inner.emplace(ti(2), declared({shape.rows, shape.n}, ElementKind::Float32));
    map.inner.emplace(ti(3), plain<bf16>({shape.rows, shape.n}, ElementKind::Bfloat16, b16));
    map.inner.emplace(ti(4), declared({shape.rows, shape.n}, ElementKind::Bfloat16));
    // A beta of 1 takes a path of its own, which skips the scaling.
    for (const float beta : {0.9F, 1.0F}) {
      SCOPED_TRACE(beta);
      std::vector<float> want32;
      std::vector<std::uint16_t> want16;
      for (std::uint64_t r = 0; r < shape.rows; ++r) {
        std::vector<float> row32;
        std::vector<float> row16;
        for (std::uint64_t i = 0; i < shape.n; ++i) {
          row32.push_back(x[r * shape.n + i] * beta);
          row16.push_back(widen_bf16(b16[r * shape.n + i]) * beta);
        }
        for (const float v : softmax_reference_row(row32)) want32.push_back(v);
        for (const float v : softmax_reference_row(row16)) want16.push_back(narrow_bf16(v).bits);
      }
      for_each_kernel_run([&] {
        EXPECT_EQ(float_bits(elements<float>(softmax_run(OO::Softmax{ti(1), ti(2), beta, 1}, map))),
                  float_bits(want32));
        std::vector<std::uint16_t> got16;
        for (const bf16 v : elements<bf16>(softmax_run(OO::Softmax{ti(3), ti(4), beta, 1}, map)))
          got16.push_back(v.bits);
        EXPECT_EQ(got16, want16);
      });
    }
  }
}

// The maxima of a block's rows are found while the block before it runs,
// with a check for NaNs on the side: rows after the first block holding a
// NaN (quiet or signalling, first or last), infinities of one or both signs,
// only -infinity, a maximum of zero in both signs, or their maximum in the
// last, partial vector; and a first block whose rows that are not finite
// leave some of the next block's rows to a pass of their own.
TEST(SoftmaxArm, MaximaFoundWithTheBlockBeforeMatchTheRowArithmetic) {
  struct Shape {
    std::uint64_t rows;
    std::uint64_t n;
  };
  const Shape shapes[] = {{96, 1024}, {70, 37}, {65, 16}, {33, 5}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.n);
    const std::uint64_t n = shape.n;
    SoftmaxRandom rng{shape.rows * 7 + n};
    std::vector<float> x(shape.rows * n);
    for (float& v : x) v = static_cast<float>(static_cast<int>(rng.next() % 6001) - 3000) / 100.0F;
    const auto row = [&](std::uint64_t r) { return x.begin() + static_cast<std::ptrdiff_t>(r * n); };
    // Three rows of the first block are not finite.
    x[0 * n + 1] = SOFTMAX_NAN;
    x[4 * n] = SOFTMAX_INF;
    std::fill(row(9), row(10), -SOFTMAX_INF);
    x[32 * n] = std::bit_cast<float>(0x7FC00abcU);
    if (shape.rows > 40) {
      x[33 * n + n - 1] = std::bit_cast<float>(0x7FA00123U);  // signalling, last
      x[33 * n] = std::bit_cast<float>(0xFFC00042U);
      x[34 * n + n / 2] = SOFTMAX_INF;
      x[35 * n + 1] = SOFTMAX_INF;
      x[35 * n + n - 1] = -SOFTMAX_INF;
      std::fill(row(36), row(37), -SOFTMAX_INF);
      std::transform(row(37), row(38), row(37), [](float v) { return -std::fabs(v) - 1.0F; });
      x[37 * n + n / 3] = -0.0F;
      x[37 * n + n - 1] = 0.0F;
      std::transform(row(38), row(39), row(38), [](float v) { return -std::fabs(v) - 1.0F; });
      x[38 * n + n - 1] = 50.0F;
      // The rows of the next block that the first leaves to their own pass.
      x[61 * n + 2] = 40.0F;
      x[63 * n + n - 1] = 45.0F;
    }
    if (shape.rows > 64) x[64 * n] = SOFTMAX_NAN;
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({shape.rows, n}, ElementKind::Float32, x));
    map.inner.emplace(ti(2), declared({shape.rows, n}, ElementKind::Float32));
    for (const float beta : {1.0F, 0.6F}) {
      SCOPED_TRACE(beta);
      std::vector<float> want;
      for (std::uint64_t r = 0; r < shape.rows; ++r) {
        std::vector<float> scaled;
        for (std::uint64_t i = 0; i < n; ++i) scaled.push_back(x[r * n + i] * beta);
        for (const float v : softmax_reference_row(scaled)) want.push_back(v);
      }
      for_each_kernel_run([&] {
        EXPECT_EQ(float_bits(elements<float>(softmax_run(OO::Softmax{ti(1), ti(2), beta, 1}, map))), float_bits(want));
      });
    }
  }
}

// The exponential: its fixed points and limits, and its error against a
// double-precision one on a sweep over every binade of the float range.
TEST(SoftmaxExp, LimitsAndAccuracy) {
  struct Case {
    float x;
    float expected;
  };
  const Case cases[] = {
      {0.0F, 1.0F},    {-0.0F, 1.0F},   {-SOFTMAX_INF, 0.0F}, {SOFTMAX_INF, SOFTMAX_INF},
      {-104.0F, 0.0F}, {-200.0F, 0.0F}, {88.8F, SOFTMAX_INF}, {1000.0F, SOFTMAX_INF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(softmax_exp(c.x)), std::bit_cast<std::uint32_t>(c.expected));
  }
  // A signalling NaN comes back quiet with its payload.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(softmax_exp(std::bit_cast<float>(0xFF812345U))), 0xFFC12345U);
  // Results up to the largest float, and subnormal ones, within the bound.
  double worst = 0.0;
  for (std::uint32_t bits = 0; bits < 0x80000000U; bits += 4093) {
    for (const float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      const double exact = std::exp(static_cast<double>(x));
      const auto rounded = static_cast<float>(exact);
      if (std::isnan(x) || x < -104.0F || std::isinf(rounded)) continue;
      // Results that round to 0 (ilogb would have no exponent for them) and
      // subnormal ones are measured in the smallest step.
      const double smallest = std::ldexp(1.0, -149);
      const double ulp = rounded == 0.0F ? smallest : std::max(std::ldexp(1.0, std::ilogb(rounded) - 23), smallest);
      worst = std::max(worst, std::fabs(static_cast<double>(softmax_exp(x)) - exact) / ulp);
    }
  }
  EXPECT_LE(worst, 1.05);
}

// The 8-bit rows by the arithmetic model: the intermediate codes of each
// lane along `axis`, in the input's order.
template <typename T>
std::vector<T> softmax_quantized_codes(const std::vector<T>& values, const std::vector<std::uint64_t>& dims,
                                       std::size_t axis, const ElementType& type, float beta, std::uint64_t bits) {
  const nd::Array<std::int32_t> table = softmax_exp_table(type.scale(), beta);
  std::vector<T> out(values.size());
  for (const auto& lane : softmax_lanes_of(dims, axis)) {
    std::vector<T> row;
    for (const std::size_t at : lane) row.push_back(values[at]);
    const nd::Array<T> q =
        quantized_softmax<T>(nd::Array<T>::from_vec(nd::Shape{1, row.size()}, row), table.view(), bits, 0);
    const std::vector<T> codes = q.to_vec();
    for (std::size_t k = 0; k < lane.size(); ++k) out[lane[k]] = codes[k];
  }
  return out;
}

TEST(SoftmaxArm, QuantizedPathsRequantizeTheModelsCodes) {
  const std::vector<std::uint64_t> dims = {2, 5, 3};
  SoftmaxRandom rng{11};
  std::vector<std::int8_t> i8(30);
  std::vector<std::uint8_t> u8(30);
  for (std::size_t i = 0; i < 30; ++i) {
    i8[i] = static_cast<std::int8_t>(rng.next());
    u8[i] = static_cast<std::uint8_t>(rng.next());
  }
  const ElementType in_i8 = ElementType::new_i8(-3, 0.05);
  const ElementType in_u8 = ElementType::new_u8(17, 0.04);
  const float beta = 1.5F;
  for (std::uint64_t axis = 0; axis < dims.size(); ++axis) {
    SCOPED_TRACE(axis);
    const std::uint64_t bits_i8 = in_i8.exp_sum_fraction_bits(dims[axis]);
    const std::uint64_t bits_u8 = in_u8.exp_sum_fraction_bits(dims[axis]);
    const double range_i8 = 255.0 * std::ldexp(1.0, -static_cast<int>(bits_i8));
    const double range_u8 = 255.0 * std::ldexp(1.0, -static_cast<int>(bits_u8));
    const std::vector<std::int8_t> codes_i8 = softmax_quantized_codes(i8, dims, axis, in_i8, beta, bits_i8);
    const std::vector<std::uint8_t> codes_u8 = softmax_quantized_codes(u8, dims, axis, in_u8, beta, bits_u8);

    // An output in the intermediate quantization receives the codes as they
    // are, for both types.
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int8_t>({2, 5, 3}, in_i8, i8));
    map.inner.emplace(ti(2), declared({2, 5, 3}, ElementType::i8_from_min_max(0.0, range_i8)));
    map.inner.emplace(ti(3), plain<std::uint8_t>({2, 5, 3}, in_u8, u8));
    ElementType internal_u8 = ElementType::new_u8(0, 1.0);
    internal_u8.set_min_max(0.0, range_u8);
    map.inner.emplace(ti(4), declared({2, 5, 3}, internal_u8));
    for_each_kernel_run([&] {
      EXPECT_EQ(elements<std::int8_t>(softmax_run(OO::Softmax{ti(1), ti(2), beta, axis}, map)), codes_i8);
      EXPECT_EQ(elements<std::uint8_t>(softmax_run(OO::Softmax{ti(3), ti(4), beta, axis}, map)), codes_u8);
    });

    // Another Int8 output: the fixed-point multiplier of the scale ratio.
    const ElementType out_i8 = ElementType::new_i8(9, 0.01);
    map.inner.emplace(ti(5), declared({2, 5, 3}, out_i8));
    const ElementType internal_i8 = ElementType::i8_from_min_max(0.0, range_i8);
    const auto [multiplier, shift] = quantize_multiplier(internal_i8.scale() / out_i8.scale());
    std::vector<std::int8_t> want;
    for (const std::int8_t c : codes_i8) {
      const std::int32_t d = multiply_by_quantized_multiplier(c - internal_i8.zero_point(), multiplier, shift);
      want.push_back(static_cast<std::int8_t>(std::clamp(d + 9, -128, 127)));
    }
    EXPECT_EQ(elements<std::int8_t>(softmax_run(OO::Softmax{ti(1), ti(5), beta, axis}, map)), want);
  }
}

// The table made once for the declared input's scale serves requests of
// that scale; one of another scale makes its own.
TEST(SoftmaxArm, APreparedQuantizedSoftmaxServesOnlyTheScaleItWasMadeFor) {
  SoftmaxRandom rng{5};
  std::vector<std::int8_t> i8(30);
  std::vector<std::uint8_t> u8(30);
  for (std::size_t i = 0; i < 30; ++i) {
    i8[i] = static_cast<std::int8_t>(rng.next());
    u8[i] = static_cast<std::uint8_t>(rng.next());
  }
  const auto map_of = [&](double scale) {
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int8_t>({2, 5, 3}, ElementType::new_i8(-3, scale), i8));
    map.inner.emplace(ti(2), declared({2, 5, 3}, ElementType::new_i8(9, 0.01)));
    map.inner.emplace(ti(3), plain<std::uint8_t>({2, 5, 3}, ElementType::new_u8(17, scale), u8));
    map.inner.emplace(ti(4), declared({2, 5, 3}, ElementType::new_u8(3, 0.02)));
    return map;
  };
  const TensorMap declared_map = map_of(0.05);
  for (const OperatorOption& op :
       {OperatorOption(OO::Softmax{ti(1), ti(2), 1.5F, 1}), OperatorOption(OO::Softmax{ti(3), ti(4), 0.75F, 2})}) {
    const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(op, declared_map);
    for (const double scale : {0.05, 0.2}) {
      SCOPED_TRACE(testing::Message() << op.name() << " at scale " << scale);
      const TensorMap request = map_of(scale);
      const std::string plain_ending = outcome(op, TensorMapLookup(request));
      EXPECT_FALSE(plain_ending.starts_with("panic") || plain_ending.starts_with("error")) << plain_ending;
      EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(request)); }), plain_ending);
    }
  }
}

TEST(SoftmaxArm, QuantizedSoftmaxTakesItsFractionBitsFromTheFourthAxis) {
  // A narrow real range, where the row length moves the fraction bits.
  const ElementType type = ElementType::new_i8(4, 0.001);
  SoftmaxRandom rng{3};
  std::vector<std::int8_t> values(10);
  for (std::int8_t& v : values) v = static_cast<std::int8_t>(rng.next());
  const nd::Array<std::int32_t> table = softmax_exp_table(type.scale(), 1.0F);
  TensorMap map;
  // Rows of 2 along the last axis; the fourth axis holds 5.
  map.inner.emplace(ti(1), plain<std::int8_t>({1, 1, 1, 5, 2}, type, values));
  map.inner.emplace(ti(2), plain<std::int32_t>({256}, ElementType::unit_scale_i32(), table.to_vec()));
  map.inner.emplace(ti(3), declared({1, 1, 1, 5, 2}, type));
  const std::vector<std::int8_t> want =
      quantized_softmax<std::int8_t>(nd::Array<std::int8_t>::from_vec(nd::Shape{5, 2}, values), table.view(),
                                     type.exp_sum_fraction_bits(5), 0)
          .to_vec();
  for_each_kernel_run([&] {
    EXPECT_EQ(elements<std::int8_t>(softmax_run(OO::QuantizedSoftmax{ti(1), ti(2), ti(3)}, map)), want);
  });
  EXPECT_NE(type.exp_sum_fraction_bits(5), type.exp_sum_fraction_bits(2));
}

// A table's negative entries take two rows' sums below zero: rows 3 and 200
// of 256 (far apart, so that different threads may meet them), with
// different sums; on every path the stop is row 3's, as a walk row by row
// meets it.
TEST(SoftmaxArm, TheFirstStoppingQuantizedRowInRowOrderIsReported) {
  const ElementType type = ElementType::new_i8(0, 0.1);
  std::vector<std::int32_t> entries(256, 1 << 20);
  entries[0] = 2147483647;
  entries[255] = -(1 << 30);      // one code below the maximum
  entries[254] = -(1 << 29);      // two codes below
  constexpr std::size_t N = 128;  // rows of several items of the pool
  std::vector<std::int8_t> values(256 * N, 10);
  for (std::size_t k = 1; k < N; ++k) {
    values[3 * N + k] = 9;
    values[200 * N + k] = 8;
  }
  const nd::Array<std::int32_t> table = nd::Array<std::int32_t>::from_vec(nd::Shape{256}, entries);
  const std::uint64_t bits = type.exp_sum_fraction_bits(256);
  const auto row_stop = [&](std::size_t row) {
    std::vector<std::int8_t> cells(values.begin() + static_cast<std::ptrdiff_t>(row * N),
                                   values.begin() + static_cast<std::ptrdiff_t>(row * N + N));
    return call_outcome([&] {
      quantized_softmax_row<std::int8_t>(std::span<std::int8_t>(cells), table.view(), bits, 0,
                                         global_config().architecture_kind());
    });
  };
  const std::string first = row_stop(3);
  EXPECT_TRUE(first.starts_with("panic: sum_of_exps(-")) << first;
  EXPECT_NE(first, row_stop(200));
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({1, 1, 1, 256, N}, type, values));
  map.inner.emplace(ti(2), plain<std::int32_t>({256}, ElementType::unit_scale_i32(), entries));
  map.inner.emplace(ti(3), declared({1, 1, 1, 256, N}, type));
  for_each_kernel_run([&] { EXPECT_EQ(outcome(OO::QuantizedSoftmax{ti(1), ti(2), ti(3)}, map), first); });
}

TEST(LpNormalizationArm, WorkedExamplesAndZeroRows) {
  struct Case {
    const char* what;
    bool l1;
    std::vector<float> row;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"L2 (3, 4)", false, {3, 4}, {0.6F, 0.8F}},
      {"L1 (1, -3)", true, {1, -3}, {0.25F, -0.75F}},
      {"L1 zeros", true, {0, -0.0F}, {SOFTMAX_NAN, SOFTMAX_NAN}},
      {"L2 zeros", false, {0, 0, 0}, {SOFTMAX_NAN, SOFTMAX_NAN, SOFTMAX_NAN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({c.row.size(), 1}, ElementKind::Float32, c.row));
    map.inner.emplace(ti(2), declared({c.row.size(), 1}, ElementKind::Float32));
    const OperatorOption op = c.l1 ? OperatorOption(OO::L1Normalization{ti(1), ti(2), 0})
                                   : OperatorOption(OO::L2Normalization{ti(1), ti(2), 0});
    const std::vector<float> got = elements<float>(softmax_run(op, map));
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_EQ(got[i], c.expected[i]);
      }
    }
  }
}

TEST(LpNormalizationArm, AxesMatchPlainLoopsAndTheFixedPointModel) {
  const std::vector<std::uint64_t> dims = {3, 2, 4};
  SoftmaxRandom rng{5};
  std::vector<float> f32(24);
  for (float& v : f32) v = static_cast<float>(static_cast<int>(rng.next() % 401) - 200) / 16.0F;
  std::vector<std::int8_t> i8(24);
  std::vector<std::uint8_t> u8(24);
  for (std::size_t i = 0; i < 24; ++i) {
    i8[i] = static_cast<std::int8_t>(rng.next());
    u8[i] = static_cast<std::uint8_t>(rng.next());
  }
  const ElementType in_i8 = ElementType::new_i8(-5, 0.1);
  const ElementType out_i8 = ElementType::new_i8(3, 1.0 / 128);
  const ElementType in_u8 = ElementType::new_u8(120, 0.1);
  const ElementType out_u8 = ElementType::new_u8(128, 1.0 / 128);
  for (std::uint64_t p = 1; p <= 2; ++p)
    for (std::uint64_t axis = 0; axis < dims.size(); ++axis) {
      SCOPED_TRACE(testing::Message() << "p " << p << " axis " << axis);
      std::vector<float> want(24);
      std::vector<std::int8_t> want_i8(24);
      std::vector<std::uint8_t> want_u8(24);
      for (const auto& lane : softmax_lanes_of(dims, axis)) {
        float s = 0.0F;
        for (const std::size_t at : lane) s = s + (p == 1 ? std::fabs(f32[at]) : f32[at] * f32[at]);
        const float d = p == 1 ? s : std::sqrt(s);
        std::vector<std::int8_t> row_i8;
        std::vector<std::uint8_t> row_u8;
        for (const std::size_t at : lane) {
          want[at] = f32[at] / d;
          row_i8.push_back(i8[at]);
          row_u8.push_back(u8[at]);
        }
        const nd::Shape shape{1, lane.size()};
        const auto q_i8 =
            quantized_lp_normalization<std::int8_t>(nd::Array<std::int8_t>::from_vec(shape, row_i8), -5, 3, p).to_vec();
        const auto q_u8 =
            quantized_lp_normalization<std::uint8_t>(nd::Array<std::uint8_t>::from_vec(shape, row_u8), 120, 128, p)
                .to_vec();
        for (std::size_t k = 0; k < lane.size(); ++k) {
          want_i8[lane[k]] = q_i8[k];
          want_u8[lane[k]] = q_u8[k];
        }
      }
      TensorMap map;
      map.inner.emplace(ti(1), plain<float>({3, 2, 4}, ElementKind::Float32, f32));
      map.inner.emplace(ti(2), declared({3, 2, 4}, ElementKind::Float32));
      map.inner.emplace(ti(3), plain<std::int8_t>({3, 2, 4}, in_i8, i8));
      map.inner.emplace(ti(4), declared({3, 2, 4}, out_i8));
      map.inner.emplace(ti(5), plain<std::uint8_t>({3, 2, 4}, in_u8, u8));
      map.inner.emplace(ti(6), declared({3, 2, 4}, out_u8));
      const auto op = [p, axis](std::uint64_t in, std::uint64_t out) {
        return p == 1 ? OperatorOption(OO::L1Normalization{ti(in), ti(out), axis})
                      : OperatorOption(OO::L2Normalization{ti(in), ti(out), axis});
      };
      EXPECT_EQ(float_bits(elements<float>(softmax_run(op(1, 2), map))), float_bits(want));
      EXPECT_EQ(elements<std::int8_t>(softmax_run(op(3, 4), map)), want_i8);
      EXPECT_EQ(elements<std::uint8_t>(softmax_run(op(5, 6), map)), want_u8);
    }
}

TEST(SoftmaxArm, BothContainersGiveTheSameBytes) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 2}, ElementKind::Float32, {1, 2, 3, 5}));
  map.inner.emplace(ti(2), declared({2, 2}, ElementKind::Float32));
  TensorHashMap hashed;
  hashed.emplace(ti(1), map.inner.at(ti(1)).clone());
  hashed.emplace(ti(2), map.inner.at(ti(2)).clone());
  for (const OperatorOption& op :
       {OperatorOption(OO::Softmax{ti(1), ti(2), 1.0F, 0}), OperatorOption(OO::L1Normalization{ti(1), ti(2), 1}),
        OperatorOption(OO::L2Normalization{ti(1), ti(2), 0})}) {
    SCOPED_TRACE(op.name());
    EXPECT_EQ(float_bits(elements<float>(softmax_run(op, map))),
              float_bits(elements<float>(calculate_operator_option(op, TensorHashMapLookup(hashed)))));
  }
}

TEST(SoftmaxArm, RefusalsAndStopsWithTheirTexts) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 2}, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), declared({2, 2}, ElementKind::Float32));
  map.inner.emplace(ti(3), plain<bf16>({2, 2}, ElementKind::Bfloat16, std::vector<bf16>(4)));
  map.inner.emplace(ti(4), declared({2, 2}, ElementKind::Bfloat16));
  map.inner.emplace(ti(5), plain<std::int32_t>({2, 2}, ElementType::unit_scale_i32(), {1, 2, 3, 4}));
  map.inner.emplace(ti(6), declared({2, 2}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(7), plain<std::int8_t>({1, 2, 2}, ElementType::new_i8(0, 0.1), {1, 2, 3, 4}));
  map.inner.emplace(ti(8), declared({2, 2}, ElementType::new_u8(0, 0.1)));
  map.inner.emplace(ti(10), plain<float>({}, ElementKind::Float32, {1}));
  struct Case {
    OperatorOption op;
    const char* outcome;
  };
  const Case cases[] = {
      {OO::Softmax{ti(5), ti(6), 1.0F, 1}, "panic: not implemented: Softmax"},
      {OO::Softmax{ti(1), ti(4), 1.0F, 1}, "panic: not implemented: Softmax"},
      {OO::Softmax{ti(7), ti(8), 1.0F, 1}, "panic: not implemented: Softmax"},
      {OO::L1Normalization{ti(3), ti(4), 1}, "panic: not implemented: L1Normalization"},
      {OO::L1Normalization{ti(5), ti(6), 1}, "panic: not implemented: calculate L1Normalization"},
      {OO::L2Normalization{ti(3), ti(4), 1}, "panic: not implemented: calculate L2Normalization"},
      {OO::QuantizedSoftmax{ti(3), ti(5), ti(4)}, "panic: not implemented: QuantizedSoftmax"},
      {OO::Softmax{ti(1), ti(2), 1.0F, 2}, "error: Softmax: axis 2 is out of range for an input of rank 2"},
      {OO::Softmax{ti(10), ti(2), 1.0F, 0}, "error: Softmax: axis 0 is out of range for an input of rank 0"},
      {OO::L2Normalization{ti(1), ti(2), 5}, "error: L2Normalization: axis 5 is out of range for an input of rank 2"},
      {OO::QuantizedSoftmax{ti(7), ti(5), ti(7)}, "error: QuantizedSoftmax: the input has 3 axes, fewer than 4"},
      {OO::Softmax{ti(9), ti(2), 1.0F, 0}, "error: no tensor exists for 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.name());
    EXPECT_EQ(outcome(c.op, map), c.outcome);
  }
}

TEST(SoftmaxArm, EmptyAxisGivesAnEmptyResult) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({3, 0}, ElementKind::Float32, {}));
  map.inner.emplace(ti(2), declared({3, 0}, ElementKind::Float32));
  EXPECT_TRUE(elements<float>(softmax_run(OO::Softmax{ti(1), ti(2), 1.0F, 1}, map)).empty());
  EXPECT_TRUE(elements<float>(softmax_run(OO::L2Normalization{ti(1), ti(2), 1}, map)).empty());
  for (const ElementType& type : {ElementType::new_i8(1, 0.1), ElementType::new_u8(1, 0.1)}) {
    SCOPED_TRACE(display(type));
    map.inner.insert_or_assign(ti(3), plain<std::int8_t>({3, 0}, type, {}));
    map.inner.insert_or_assign(ti(4), declared({3, 0}, type));
    EXPECT_TRUE(elements<std::int8_t>(softmax_run(OO::Softmax{ti(3), ti(4), 1.0F, 1}, map)).empty());
  }
}

// The plan is the record the arm allocates from: each path's call holds its
// result and no more than the plan states besides, the larger path at least
// most of it. A float softmax of a row-major plain or labeled tensor reads
// its lanes in place along any axis; every other call works on a copy with
// its axis brought last.
TEST(SoftmaxArm, ThePlanIsWhatEachPathHolds) {
  const std::uint64_t height = 128, width = 1000;
  const TensorShape rows_of(UnlabeledShape{nd::Shape{height, width}});
  // The same rows under tagged axes, which the arm reads through a copy.
  const TensorShape tagged(shape_fixtures::tagged({{"H", height}, {"W", width}}));
  struct Row {
    const char* name;
    TensorShape shape;
    ElementType type;
    std::uint64_t axis;
  };
  const Row rows[] = {
      {"float rows in place", rows_of, ElementKind::Float32, 1},
      {"float columns in place", rows_of, ElementKind::Float32, 0},
      {"float rows of tagged axes, through a copy", tagged, ElementKind::Float32, 1},
      {"bfloat16 rows", rows_of, ElementKind::Bfloat16, 1},
      {"bfloat16 columns", rows_of, ElementKind::Bfloat16, 0},
      {"8-bit unsigned rows", rows_of, ElementType::new_u8(17, 0.04), 1},
      {"8-bit unsigned columns", rows_of, ElementType::new_u8(17, 0.04), 0},
      {"8-bit signed rows", rows_of, ElementType::new_i8(-3, 0.05), 1},
      {"8-bit signed columns", rows_of, ElementType::new_i8(-3, 0.05), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map;
    Tensor input(row.shape, row.type);
    std::vector<std::uint8_t> bytes(input.size_in_bytes());
    SoftmaxRandom rng{7};
    // Bytes of at most 0x3f: every float and bfloat16 they make is finite.
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng.next() & 0x3f);
    input.buffer = Buffer::from_vec(std::move(bytes));
    map.inner.emplace(ti(1), std::move(input));
    map.inner.emplace(ti(2), Tensor(row.shape, row.type));
    const TensorMapLookup lookup(map);
    const OO::Softmax op{ti(1), ti(2), 1.0F, row.axis};
    const auto on = [&](KernelPath path) {
      const KernelPathScope scope(path);
      return held_heap([&] { return calculate_operator_option(op, lookup); });
    };
    expect_paths_held_as_planned({on(KernelPath::Plain), on(KernelPath::Fast)},
                                 arms::Arm<OO::Softmax>::plan(op, lookup).scratch);
  }
}

}  // namespace
}  // namespace halcyte
