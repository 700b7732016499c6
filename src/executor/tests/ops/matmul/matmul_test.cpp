/*
 * Checks matrix products and Gemm against results that plain loops or separate element-wise steps
 * work out, and checks the texts of their failures. Seeded generators make the operands: small f32
 * integers where sums have to be exact, fractions where the order and rounding of a sum have to
 * show. mm_map and gemm_map place shapes and values in a TensorMap under the ids that MATMUL_OP
 * and gemm_op read. The operator then runs on that map through the dispatch helpers or as a
 * prepared arm. Many checks repeat inside for_each_kernel_run, so one expectation has to hold for
 * each kernel run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "base/error.hpp"
#include "base/small_types.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/matmul/matmul.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The ids are lhs 1, rhs 2 and output 3. mm_map fills exactly these, so the two have to change
// together.
const OO MATMUL_OP = OO::MatMul{ti(1), ti(2), ti(3)};

// Small integers, some zero: every f32 sum of them is exact in any order.
template <typename V>
std::vector<V> mm_values(std::uint64_t count, std::uint32_t seed, int lo, int hi) {
  // The same count, seed and range give the same values on each call, so a failure can be
  // repeated. The range needs lo <= hi.
  std::vector<V> out;
  std::uint32_t s = seed * 747796405u + 3;
  for (std::uint64_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    // The unsigned remainder spans hi - lo + 1 values, both ends included: for -4 and 4 it is 0 to
    // 8, so v runs from -4 to 4. The shift drops the low bits of s, which vary least in a
    // generator of this kind.
    const int v = lo + static_cast<int>((s >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
    // bf16 values are scaled to fractions, so the exactness of the f32 integers does not hold for
    // them and their products and sums can round.
    if constexpr (std::is_same_v<V, bf16>)
      out.push_back(narrow_bf16(static_cast<float>(v) * 0.3f));
    else
      out.push_back(static_cast<V>(v));
  }
  return out;
}

// An empty list gives 1, which suits both a scalar shape and a product without batch axes. A size
// of 0 anywhere gives 0, so the operand or batch is empty.
std::uint64_t mm_volume(const std::vector<std::uint64_t>& s) {
  std::uint64_t v = 1;
  for (const std::uint64_t x : s) v *= x;
  return v;
}

// T is the type the values are stored in, while lt, rt and ot are the element types the tensors
// declare. The caller keeps them in step, for example std::int8_t with an i8 type that carries a
// scale and a zero point.
template <typename T>
TensorMap mm_map(const std::vector<std::uint64_t>& l, const std::vector<std::uint64_t>& r,
                 const std::vector<std::uint64_t>& o, std::vector<T> a, std::vector<T> b, ElementType lt,
                 ElementType rt, ElementType ot) {
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(l)}), lt, Buffer::from_vec(a)));
  map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(r)}), rt, Buffer::from_vec(b)));
  // The output is declared by shape and type alone and gets no values here; the product comes back
  // as the result of the run.
  map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{nd::Shape(o)}), ot));
  return map;
}

TEST(MatMulArm, TheRouteFollowsTheRhsLeadingAxesTheLhsFirstSizeAndTheRanks) {
  for_each_kernel_run([] {
    // An infinity under a zero weight: the convolution skips the term, the
    // batched product does not (inf * 0 = NaN).
    struct Route {
      std::vector<std::uint64_t> lhs, rhs, out;
      bool as_convolution;
    };
    // The first two rows differ in the lhs first size, 4 against 3. The next two differ in the rhs
    // leading axis: a 1 still allows the convolution, a 2 does not. The last two have five axes on
    // one side, which rules it out although the first size of the matrix or the leading 1s would
    // fit.
    const Route routes[] = {
        {{4, 8}, {8, 16}, {4, 16}, true},
        {{3, 8}, {8, 16}, {3, 16}, false},
        {{2, 5, 8}, {1, 8, 16}, {2, 5, 16}, true},
        {{2, 8}, {2, 8, 16}, {2, 2, 16}, false},
        {{1, 1, 1, 2, 8}, {8, 16}, {1, 1, 1, 2, 16}, false},
        {{2, 8}, {1, 1, 1, 8, 16}, {2, 16}, false},
    };
    const ElementType f32(ElementKind::Float32);
    for (const Route& r : routes) {
      SCOPED_TRACE(::testing::PrintToString(r.lhs) + " x " + ::testing::PrintToString(r.rhs));
      std::vector<float> a(mm_volume(r.lhs), 1.0f);
      a[0] = std::numeric_limits<float>::infinity();
      std::vector<float> b(mm_volume(r.rhs), 2.0f);
      // Each rhs matrix holds 8 * 16 values, so the step lands on the start of every matrix of the
      // batch. Its first 16 values are the row that the infinity at lhs position 0 is multiplied
      // with.
      for (std::uint64_t i = 0; i < b.size(); i += 8 * 16) std::fill_n(b.begin() + i, 16, 0.0f);  // row k = 0
      const std::vector<float> got =
          elements<float>(dispatched_and_prepared(MATMUL_OP, mm_map<float>(r.lhs, r.rhs, r.out, a, b, f32, f32, f32)));
      // Position 0 sums inf * 0 and seven terms of 1 * 2: NaN if the first term is computed, 14 if
      // it is skipped.
      EXPECT_EQ(std::isnan(got[0]), !r.as_convolution);
      // The last position uses an lhs row without the infinity, so both routes give 0 + 7 * 2 =
      // 14. This shows that the rest of the product is right whichever route ran.
      EXPECT_EQ(got[got.size() - 1], 14.0f);
    }
  });
}

// Batch index `flat` of the common batch shape -> the operand's matrix
// index, its batch axes aligned at the last and broadcast where of size 1 or
// missing.
std::uint64_t matrix_index(const std::vector<std::uint64_t>& own, const std::vector<std::uint64_t>& batch,
                           std::uint64_t flat) {
  // Example with batch [5, 4] and flat 6, which is position (1, 2). An operand [5, 1, 3, 4] stays
  // at 0 on its axis of size 1 and gives matrix 1; an operand [4, 4, 2] has no axis for the 5 and
  // gives matrix 2.
  std::uint64_t index = 0, stride = 1;
  // The last two axes are the matrix itself. The subtraction is unsigned, so own has to have at
  // least two axes.
  const std::size_t own_batch = own.size() - 2;
  // Goes from the last axis to the first, because flat counts the last axis fastest: the remainder
  // is the position on this axis and the quotient is left for the axes before it.
  for (std::size_t d = batch.size(); d-- > 0;) {
    const std::uint64_t i = flat % batch[d];
    flat /= batch[d];
    const std::size_t from_back = batch.size() - 1 - d;
    // The operand has no axis this far from the back, so the position does not move its matrix
    // index.
    if (from_back >= own_batch) continue;
    const std::uint64_t size = own[own_batch - 1 - from_back];
    // On an axis of size 1 the operand repeats its only matrix, so the position is not added; the
    // stride is then multiplied by 1 and stays as it was.
    if (size != 1) index += i * stride;
    stride *= size;
  }
  return index;
}

TEST(MatMulArm, BatchedProductsBroadcastTheirBatchAxes) {
  for_each_kernel_run([] {
    struct Batch {
      std::vector<std::uint64_t> lhs, rhs;
      std::vector<std::uint64_t> batch;  // the common batch shape
      std::string error;
    };
    // An empty error text marks a case that has to compute. In the two failing cases the batch
    // axes 2 and 3 do not broadcast, or the inner sizes 8 and 7 differ; their batch is left empty
    // because no result is compared.
    const Batch cases[] = {
        {{3, 5}, {5, 2}, {}, ""},
        {{2, 3, 3, 4}, {2, 3, 4, 2}, {2, 3}, ""},
        {{1, 3, 4}, {4, 4, 2}, {4}, ""},
        {{3, 3, 4}, {4, 2}, {3}, ""},
        {{5, 1, 3, 4}, {4, 4, 2}, {5, 4}, ""},
        {{0, 3, 4}, {1, 4, 2}, {0}, ""},
        {{2, 4, 8}, {3, 8, 5}, {}, "error: incompatible shapes: [2, 4, 8], [3, 8, 5]"},
        {{2, 4, 8}, {2, 7, 5}, {}, "error: repeated index with different size"},
    };
    const ElementType f32(ElementKind::Float32);
    for (const Batch& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.lhs) + " x " + ::testing::PrintToString(c.rhs));
      const auto a = mm_values<float>(mm_volume(c.lhs), 1, -4, 4), b = mm_values<float>(mm_volume(c.rhs), 2, -4, 4);
      std::vector<std::uint64_t> out = c.batch;
      // The output shape is the batch axes, then the lhs rows, then the rhs columns: batch [5, 4]
      // with [3, 4] x [4, 2] gives [5, 4, 3, 2].
      out.insert(out.end(), {c.lhs[c.lhs.size() - 2], c.rhs.back()});
      const TensorMap map = mm_map<float>(c.lhs, c.rhs, out, a, b, f32, f32, f32);
      if (!c.error.empty()) {
        EXPECT_EQ(outcome(MATMUL_OP, map), c.error);
        continue;
      }
      const std::uint64_t m = c.lhs[c.lhs.size() - 2], k = c.lhs.back(), n = c.rhs.back();
      const auto matrix_of = [&c](const std::vector<std::uint64_t>& own, std::uint64_t flat) {
        return matrix_index(own, c.batch, flat);
      };
      std::vector<float> want;
      // Without batch axes the volume is 1 and one matrix is computed. For the batch [0] it is 0,
      // so want stays empty and the operator has to return no elements.
      for (std::uint64_t bi = 0; bi < mm_volume(c.batch); ++bi)
        for (std::uint64_t i = 0; i < m; ++i)
          for (std::uint64_t j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (std::uint64_t t = 0; t < k; ++t)
              acc += a[(matrix_of(c.lhs, bi) * m + i) * k + t] * b[(matrix_of(c.rhs, bi) * k + t) * n + j];
            want.push_back(acc);
          }
      // Exact comparison is sound here: the operands are integers from -4 to 4 and the inner size
      // is at most 5, so no sum exceeds 80 in size and f32 holds each one exactly.
      EXPECT_EQ(elements<float>(dispatched_and_prepared(MATMUL_OP, map)), want);
    }
  });
}

// The loop below narrows twice per term, once after the product and once after the sum. Summing in
// f32 and narrowing at the end, or taking the 40 terms in another order, could give other bits.
TEST(MatMulArm, Bf16RoundsEveryProductAndSumInAscendingOrder) {
  const ElementType b16(ElementKind::Bfloat16);
  const auto a = mm_values<bf16>(3 * 40, 3, -9, 9), b = mm_values<bf16>(40 * 2, 4, -9, 9);
  const std::vector<bf16> got =
      elements<bf16>(dispatched_and_prepared(MATMUL_OP, mm_map<bf16>({3, 40}, {40, 2}, {3, 2}, a, b, b16, b16, b16)));
  // An ASSERT, since the loops below index up to got[5] and must not run on a shorter result.
  ASSERT_EQ(got.size(), 6u);
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 2; ++j) {
      bf16 acc{0};
      for (std::uint64_t t = 0; t < 40; ++t)
        acc = narrow_bf16(widen_bf16(acc) +
                          widen_bf16(narrow_bf16(widen_bf16(a[i * 40 + t]) * widen_bf16(b[t * 2 + j]))));
      EXPECT_EQ(got[i * 2 + j].bits, acc.bits) << i << ", " << j;
    }
}

// Values whose sums round, so that another order or rounding shows, with an
// infinity over a zero (NaN, never skipped) and a -0.0.
template <typename V>
std::vector<V> rounding_values(std::uint64_t count, std::uint32_t seed) {
  std::vector<V> out;
  std::uint32_t s = seed * 2654435761u + 17;
  for (std::uint64_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 12 bits of s give 0 to 4095, so v runs from -2048 / 7 to 2047 / 7, about -292.6 to
    // 292.4. Dividing by 7 leaves fractions that binary floats mostly cannot hold exactly.
    const float v = static_cast<float>(static_cast<int>(s >> 20) - 2048) / 7.0f;
    if constexpr (std::is_same_v<V, bf16>)
      out.push_back(narrow_bf16(v));
    else
      out.push_back(v);
  }
  const auto special = [](float x) {
    if constexpr (std::is_same_v<V, bf16>)
      return narrow_bf16(x);
    else
      return x;
  };
  // Some layouts have operands with no elements at all, so the fixed positions are written only
  // when they exist. An even seed gets the infinity and an odd one the zero: the callers use 1 for
  // the lhs and 2 for the rhs.
  if (count > 3) {
    out[1] = special(seed % 2 == 0 ? std::numeric_limits<float>::infinity() : 0.0f);
    out[2] = special(-0.0f);
  }
  return out;
}

// Comparing bits is stricter than comparing values: -0.0 differs from +0.0, and a NaN equals
// another NaN with the same bits, which the float comparison would reject. bf16 bits are widened
// to 32 so that both types share one result type.
template <typename V>
std::vector<std::uint32_t> value_bits(const std::vector<V>& v) {
  std::vector<std::uint32_t> out;
  for (const V x : v) {
    if constexpr (std::is_same_v<V, bf16>)
      out.push_back(x.bits);
    else
      out.push_back(std::bit_cast<std::uint32_t>(x));
  }
  return out;
}

// Each position from +0 in ascending K; bf16 rounds the product and the sum.
template <typename V>
std::vector<V> batched_reference(const std::vector<std::uint64_t>& l, const std::vector<std::uint64_t>& r,
                                 const std::vector<std::uint64_t>& batch, const std::vector<V>& a,
                                 const std::vector<V>& b) {
  // Rows and columns come from the last two axes, and the sizes are taken as consistent: nothing
  // here checks that the rhs has k rows or that the batch axes fit.
  const std::uint64_t m = l[l.size() - 2], k = l.back(), n = r.back();
  std::vector<V> out;
  for (std::uint64_t bi = 0; bi < mm_volume(batch); ++bi) {
    const std::uint64_t ma = matrix_index(l, batch, bi), mb = matrix_index(r, batch, bi);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        // With an inner size of 0 the loop over t does not run and the position is still stored as
        // +0. The layout [2, 3, 0] x [2, 0, 4] therefore expects 2 * 3 * 4 = 24 zeros, not an
        // empty result.
        V acc{};
        for (std::uint64_t t = 0; t < k; ++t) {
          const V x = a[(ma * m + i) * k + t], y = b[(mb * k + t) * n + j];
          if constexpr (std::is_same_v<V, bf16>)
            acc = narrow_bf16(widen_bf16(acc) + widen_bf16(narrow_bf16(widen_bf16(x) * widen_bf16(y))));
          else
            acc = acc + x * y;
        }
        out.push_back(acc);
      }
  }
  return out;
}

// Calls batch_matmul directly instead of going through the operator, so the convolution route
// cannot take over a layout whose lhs starts with a power of two. V has to be the storage type of
// kind.
template <typename V>
void check_batched_layouts(ElementKind kind) {
  struct Layout {
    const char* what;
    std::vector<std::uint64_t> lhs, rhs, batch;
  };
  // The layout with broadcasts around a shared axis has batch [3, 4, 2]. Its last position, flat
  // 23, is (2, 3, 1): it uses lhs matrix 2 * 2 + 1 = 5 of 6 and rhs matrix 3 * 2 + 1 = 7 of 8, so
  // each operand strides over the axis it lacks.
  const Layout layouts[] = {
      {"2-D", {5, 37}, {37, 3}, {}},
      {"one batch axis", {3, 5, 33}, {3, 33, 7}, {3}},
      {"two batch axes that merge", {2, 3, 5, 9}, {2, 3, 9, 7}, {2, 3}},
      {"an lhs broadcast over the batch", {1, 5, 9}, {4, 9, 3}, {4}},
      {"an rhs without batch axes", {3, 5, 9}, {9, 3}, {3}},
      {"batch axes that cannot merge", {5, 1, 3, 9}, {4, 9, 2}, {5, 4}},
      {"broadcast axes around a shared one", {3, 1, 2, 3, 9}, {1, 4, 2, 9, 5}, {3, 4, 2}},
      {"an inner size of 0", {2, 3, 0}, {2, 0, 4}, {2}},
      {"an empty batch", {0, 3, 4}, {1, 4, 2}, {0}},
  };
  for (const Layout& c : layouts) {
    SCOPED_TRACE(c.what);
    const std::vector<V> a = rounding_values<V>(mm_volume(c.lhs), 1), b = rounding_values<V>(mm_volume(c.rhs), 2);
    const Tensor lhs = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(c.lhs)}), kind, Buffer::from_vec(a));
    const Tensor rhs = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(c.rhs)}), kind, Buffer::from_vec(b));
    const std::vector<std::uint32_t> want = value_bits(batched_reference<V>(c.lhs, c.rhs, c.batch, a, b));
    // The operands and the expected bits are made once per layout, outside the runs, so each
    // kernel run is held to the same reference.
    for_each_kernel_run([&] { EXPECT_EQ(value_bits(elements<V>(batch_matmul<V>(lhs, rhs))), want); });
  }
}

// The equation evaluator (every instruction set, one and four threads) and
// the plain loops give the same bits.
TEST(BatchMatMul, EveryPathGivesTheBitsOfTheAscendingSumOnEveryLayout) {
  {
    // The braces end this trace before the bf16 one starts, so a failure names one type only.
    SCOPED_TRACE("f32");
    check_batched_layouts<float>(ElementKind::Float32);
  }
  {
    SCOPED_TRACE("bf16");
    check_batched_layouts<bf16>(ElementKind::Bfloat16);
  }
}

// The product is sized by the operands, which the model sets: a batch
// broadcast of 2^20 x 2^20 one-element matrices asks for 2^40 elements and
// is refused before anything is allocated, with the output check's text.
TEST(MatMulArm, AProductThatDoesNotFillTheOutputIsRefusedBeforeAllocation) {
  // The rhs [N, 1, 1, 1] has batch axes [N, 1] and the lhs [N, 1, 1] has [N], so they broadcast to
  // [N, N]. Each operand needs only 2^20 elements, which keeps the test itself small.
  constexpr std::uint64_t N = std::uint64_t{1} << 20;
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  const std::vector<float> fl(N, 1.0f);
  const std::vector<bf16> bl(N, narrow_bf16(1.0f));
  struct Case {
    const char* what;
    TensorMap map;
    std::string text;
  };
  // The byte counts are elements times element size: 2^40 * 4 = 4398046511104 for f32 and 2^40 * 2
  // = 2199023255552 for bf16. In the small case 3 * 2 * 4 = 24 stands against 3 * 3 * 4 = 36.
  Case cases[] = {
      {"f32", mm_map<float>({N, 1, 1}, {N, 1, 1, 1}, {4}, fl, fl, f32, f32, f32),
       "error: Invalid buffer length(4398046511104 B) != (16 B) for [4] of f32"},
      {"bf16", mm_map<bf16>({N, 1, 1}, {N, 1, 1, 1}, {2, 2}, bl, bl, b16, b16, b16),
       "error: Invalid buffer length(2199023255552 B) != (8 B) for [2, 2] of bf16"},
      {"a small mismatch",
       mm_map<float>({3, 5}, {5, 2}, {3, 3}, std::vector<float>(15), std::vector<float>(10), f32, f32, f32),
       "error: Invalid buffer length(24 B) != (36 B) for [3, 3] of f32"},
      {"an output of undetermined sizes", mm_map<float>({N, 1, 1}, {N, 1, 1, 1}, {4}, fl, fl, f32, f32, f32),
       "error: batched matrix product output [?, ?] (dynamic) has no sizes to take a result of shape "
       "[1048576, 1048576, 1, 1]"},
  };
  // mm_map can only declare fixed output sizes, so the last case is built with [4] and its output
  // is then replaced by one with two undetermined axes. The index is tied to the position of that
  // case in the array.
  cases[3].map.inner.at(ti(3)) = Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{2})), f32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for_each_kernel_run([&] { EXPECT_EQ(outcome(MATMUL_OP, c.map), c.text); });
  }
}

TEST(MatMulArm, QuantizedProductsRunAsConvolutionsOrStop) {
  // The three types have different scales and zero points, so mixing up two operands or leaving
  // out a zero point changes the result.
  const ElementType a_type = ElementType::new_i8(3, 0.05), b_type = ElementType::new_i8(-2, 0.02),
                    o_type = ElementType::new_i8(1, 0.3);
  const auto a = mm_values<std::int8_t>(4 * 8, 5, -128, 127), b = mm_values<std::int8_t>(8 * 6, 6, -128, 127);
  const std::vector<std::int8_t> got = elements<std::int8_t>(
      dispatched_and_prepared(MATMUL_OP, mm_map<std::int8_t>({4, 8}, {8, 6}, {4, 6}, a, b, a_type, b_type, o_type)));
  // The real factor from the integer sum to the output is 0.05 * 0.02 / 0.3, about 0.0033. It is
  // split into an integer multiplier and a shift, so the rescaling below works on integers.
  const auto [m, s] = quantize_multiplier(b_type.scale() * a_type.scale() / o_type.scale());
  std::vector<std::int8_t> want;
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = 0; j < 6; ++j) {
      std::int32_t acc = 0;
      // Subtracts each zero point: 3 for a, and -2 for b, hence the + 2. A term is at most 131 *
      // 129 = 16899 in size, so eight of them stay far inside 32 bits.
      for (std::uint64_t t = 0; t < 8; ++t) acc += (a[i * 8 + t] - 3) * (b[t * 6 + j] + 2);
      // The output zero point 1 is added after the rescaling and before the clamp. Clamping first
      // could leave a value of 128, which does not fit the i8 range.
      want.push_back(static_cast<std::int8_t>(std::clamp(multiply_by_quantized_multiplier(acc, m, s) + 1, -128, 127)));
    }
  EXPECT_EQ(got, want);
  // The lhs first size is 3, not a power of two, so this product cannot run as a convolution and
  // ends in the panic text.
  const ElementType u8 = ElementType::new_u8(0, 1.0);
  EXPECT_EQ(outcome(MATMUL_OP, mm_map<std::uint8_t>({3, 8}, {8, 6}, {3, 6}, std::vector<std::uint8_t>(24),
                                                    std::vector<std::uint8_t>(48), u8, u8, u8)),
            "panic: not yet implemented: TODO: implement calculation of non conv convertible MatMul");
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  // mm_map stores both operands as one T, so the map is built in f32 and the rhs is then swapped
  // for a bf16 tensor. That tensor is given no values: the case ends at the type check.
  TensorMap mixed =
      mm_map<float>({4, 8}, {8, 6}, {4, 6}, std::vector<float>(32), std::vector<float>(48), f32, f32, f32);
  mixed.inner.at(ti(2)) = Tensor(TensorShape(UnlabeledShape{nd::Shape{8, 6}}), b16);
  EXPECT_EQ(outcome(MATMUL_OP, mixed), "error: incompatible element types: (Float32, Bfloat16, Float32)");
  TensorMap scalar =
      mm_map<float>({2, 8}, {8, 6}, {2, 6}, std::vector<float>(16), std::vector<float>(48), f32, f32, f32);
  // The rest of the map stays valid, so the scalar lhs is the only thing to report.
  scalar.inner.at(ti(1)) =
      Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{}}), f32, Buffer::from_vec(std::vector<float>{1.0f}));
  EXPECT_EQ(outcome(MATMUL_OP, scalar), "error: MatMul lhs [] has no axes");
}

// ---- Gemm over tensors 1 (lhs), 2 (rhs), 3 (bias) and 4 (output).

OO gemm_op(float alpha, float beta, bool trans_a = false, bool trans_b = false) {
  // The bias takes id 3 and moves the output to 4, unlike MATMUL_OP, where 3 is the output. A map
  // made for one operator does not fit the other.
  return OO::Gemm{ti(1), ti(2), ti(3), ti(4), alpha, beta, trans_a, trans_b};
}

// The four tensors share the one element type t; a test that needs different types changes the map
// afterwards or builds its own.
template <typename T>
TensorMap gemm_map(const std::vector<std::uint64_t>& l, const std::vector<std::uint64_t>& r,
                   const std::vector<std::uint64_t>& c, const std::vector<std::uint64_t>& o, std::vector<T> a,
                   std::vector<T> b, std::vector<T> bias, const ElementType& t) {
  TensorMap map = mm_map<T>(l, r, o, std::move(a), std::move(b), t, t, t);
  // mm_map has put the output under id 3. It has to move to 4 before the next line stores the bias
  // in its place, or the declared output would be lost.
  map.inner.emplace(ti(4), std::move(map.inner.at(ti(3))));
  map.inner.at(ti(3)) = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(c)}), t, Buffer::from_vec(bias));
  return map;
}

TEST(GemmArm, TheRouteFollowsTheOutputsFirstSizeAlone) {
  // lhs row 0 holds an infinity over rhs row 0 of zeros: only the
  // convolution skips the term.
  const ElementType f32(ElementKind::Float32);
  // 1, 2, 4 and 8 have a single bit set and run as convolutions; 3 and 6 do not.
  for (const std::uint64_t m : {1u, 2u, 3u, 4u, 6u, 8u}) {
    SCOPED_TRACE(m);
    std::vector<float> a(m * 3, 1.0f);
    a[0] = std::numeric_limits<float>::infinity();
    // The rhs rows are [0, 0], [2, 2] and [2, 2]. Row 0 of the product is inf * 0 + 2 + 2, so with
    // the bias it is NaN on the batched route and 4.5 on the convolution.
    const std::vector<float> b{0, 0, 2, 2, 2, 2};
    const std::vector<float> got = elements<float>(
        dispatched_and_prepared(gemm_op(1, 1), gemm_map<float>({m, 3}, {3, 2}, {2}, {m, 2}, a, b, {0.5f, 0.5f}, f32)));
    EXPECT_EQ(std::isnan(got[0]), !std::has_single_bit(m));
    // The last position is in column 1. For m = 1 it is still in the row with the infinity, and
    // gives 4.5 only because that size takes the convolution.
    EXPECT_EQ(got.back(), 4.5f);
  }
  // An lhs without rows has to give an empty result rather than an error, even though the rhs and
  // the bias have elements.
  const std::vector<float> none = elements<float>(dispatched_and_prepared(
      gemm_op(1, 1), gemm_map<float>({0, 3}, {3, 2}, {2}, {0, 2}, {}, std::vector<float>(6), {1, 1}, f32)));
  EXPECT_TRUE(none.empty());
}

TEST(GemmArm, ScalesTransposesAndBroadcastsTheBias) {
  const ElementType f32(ElementKind::Float32);
  const auto a = mm_values<float>(15, 7, -4, 4), b = mm_values<float>(10, 8, -4, 4);  // [3, 5], [5, 2]
  // The plain product of the [3, 5] and [5, 2] operands. It is computed once and is the base for
  // the bias cases, the transposed case and the beta 0 case.
  std::vector<float> p(6, 0.0f);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 5; ++k) p[i * 2 + j] += a[i * 5 + k] * b[k * 2 + j];
  struct BiasCase {
    std::vector<std::uint64_t> sizes;
    std::vector<float> values;
    std::function<float(int, int)> at;
  };
  // Each `at` gives the bias element that broadcasting puts at row i, column j. [2] runs along the
  // columns, [3, 1] along the rows, [1] and [] fill the whole output and [3, 2] has one value per
  // position.
  const BiasCase biases[] = {
      {{2}, {1, -2}, [](int, int j) { return j == 0 ? 1.0f : -2.0f; }},
      {{3, 1}, {1, 2, 3}, [](int i, int) { return static_cast<float>(i + 1); }},
      {{1}, {5}, [](int, int) { return 5.0f; }},
      {{}, {-3}, [](int, int) { return -3.0f; }},
      {{3, 2}, {1, 2, 3, 4, 5, 6}, [](int i, int j) { return static_cast<float>(i * 2 + j + 1); }},
  };
  for (const BiasCase& c : biases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    std::vector<float> want;
    // Integers times 2 and 0.5 are exact in f32, so exact equality holds. For the bias [3, 1], row
    // 2 adds 3 * 0.5 = 1.5 to twice the product.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j) want.push_back(p[i * 2 + j] * 2.0f + c.at(i, j) * 0.5f);
    EXPECT_EQ(elements<float>(dispatched_and_prepared(
                  gemm_op(2.0f, 0.5f), gemm_map<float>({3, 5}, {5, 2}, c.sizes, {3, 2}, a, b, c.values, f32))),
              want);
  }
  // The same product from a transposed lhs [5, 3] and a transposed rhs [2, 5].
  std::vector<float> at(15), bt(10);
  // Stores a by columns: element (i, k) moves from i * 5 + k to k * 3 + i, so (1, 2) goes from 7
  // to 7 and (2, 0) from 10 to 2.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 5; ++k) at[k * 3 + i] = a[i * 5 + k];
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < 2; ++j) bt[j * 5 + k] = b[k * 2 + j];
  const std::vector<float> zero(2, 0.0f);
  EXPECT_EQ(elements<float>(dispatched_and_prepared(gemm_op(1, 1, true, true),
                                                    gemm_map<float>({5, 3}, {2, 5}, {2}, {3, 2}, at, bt, zero, f32))),
            p);
  // beta 0 still multiplies: an infinite bias element gives NaN where it is added.
  const std::vector<float> nan_row = elements<float>(dispatched_and_prepared(
      gemm_op(1, 0),
      gemm_map<float>({3, 5}, {5, 2}, {2}, {3, 2}, a, b, {std::numeric_limits<float>::infinity(), 0.0f}, f32)));
  // The bias [2] runs along the columns, so its infinity reaches column 0 of every row: positions
  // 0, 2 and 4. Column 1 gets 0 * 0 and keeps the product.
  EXPECT_TRUE(std::isnan(nan_row[0]) && std::isnan(nan_row[4]));
  EXPECT_EQ(nan_row[1], p[1]);
}

// Products prepared over one right operand and computed over requests that
// bring it again, in memory of their own, or bring another: each request
// gets what the arm gives for its own tensors, on every path.
TEST(MatMulArm, PreparedProductsComputeWithTheRightOperandEachRequestBrings) {
  const ElementType f32(ElementKind::Float32), i8 = ElementType::new_i8(3, 0.1);
  // The same 384 values of b serve as [24, 16] for MatMul and as [16, 24] for the transposed Gemm,
  // so the two right operands hold different matrices.
  const auto a = mm_values<float>(8 * 24, 1, -4, 4), b = mm_values<float>(24 * 16, 2, -4, 4),
             other = mm_values<float>(24 * 16, 3, -4, 4);
  const auto qa = mm_values<std::int8_t>(8 * 24, 4, -100, 100), qb = mm_values<std::int8_t>(24 * 16, 5, -100, 100),
             qother = mm_values<std::int8_t>(24 * 16, 6, -100, 100);
  const TensorMap product = mm_map<float>({8, 24}, {24, 16}, {8, 16}, a, b, f32, f32, f32);
  const TensorMap quantized = mm_map<std::int8_t>({8, 24}, {24, 16}, {8, 16}, qa, qb, i8, i8, i8);
  // Gemm's rhs [16, 24] transposed.
  const TensorMap gemm = gemm_map<float>({8, 24}, {16, 24}, {16}, {8, 16}, a, b, mm_values<float>(16, 7, -4, 4), f32);
  // Takes the map by value, so the declared map keeps its own rhs. from_vec makes a new buffer
  // even for equal values, which gives the cases where the rhs is the same but lies elsewhere.
  const auto with_rhs = [](TensorMap m, const auto& values) {
    Tensor& t = m.inner.at(ti(2));
    t.buffer = Buffer::from_vec(values);
    return m;
  };
  struct Case {
    const char* label;
    OperatorOption op;
    // A reference, so that all cases of one operator prepare from the same map; the maps above
    // have to outlive the array.
    const TensorMap& declared;
    TensorMap request;
  };
  const Case cases[] = {
      {"MatMul, the same rhs in new memory", MATMUL_OP, product, with_rhs(product, b)},
      {"MatMul, another rhs", MATMUL_OP, product, with_rhs(product, other)},
      {"i8 MatMul, the same rhs in new memory", MATMUL_OP, quantized, with_rhs(quantized, qb)},
      {"i8 MatMul, another rhs", MATMUL_OP, quantized, with_rhs(quantized, qother)},
      {"Gemm, the same rhs in new memory", gemm_op(2.0f, 0.5f, false, true), gemm, with_rhs(gemm, b)},
      {"Gemm, another rhs", gemm_op(2.0f, 0.5f, false, true), gemm, with_rhs(gemm, other)},
  };
  for_each_kernel_run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      // Prepared from the declared map but computed on the request. If the arm kept using a right
      // operand it had made ready, the cases with another rhs would give the declared product and
      // fail.
      const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(c.op, c.declared);
      EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(c.request)); }),
                outcome(c.op, TensorMapLookup(c.request)));
    }
  });
}

// A right operand large enough to be compared in parts: a request whose
// operand differs in one element of any part, the first or the last, gets
// its own product, on one thread and on several.
TEST(MatMulArm, PreparedProductsSeeAChangeInAnyPartOfALargeRightOperand) {
  // 320 * 640 * 4 B = 819200 B.
  constexpr std::uint64_t M = 4, K = 320, N = 640;  // rhs 800 KiB
  const ElementType f32(ElementKind::Float32);
  // Every lhs element 1: any change of the rhs changes the product.
  const std::vector<float> a(M * K, 1.0f), b = mm_values<float>(K * N, 2, -4, 4);
  const TensorMap declared = mm_map<float>({M, K}, {K, N}, {M, N}, a, b, f32, f32, f32);
  const auto changed_at = [&](std::optional<std::uint64_t> at) {
    std::vector<float> values = b;
    // With an lhs of ones each output element is the sum of an rhs column, so adding 100 to one
    // element raises its column by 100 in every row. The integers are small enough for f32 to hold
    // these sums exactly.
    if (at) values[*at] += 100.0f;
    TensorMap m = declared;
    m.inner.at(ti(2)).buffer = Buffer::from_vec(values);
    return m;
  };
  // The middle index is 320 * 640 / 2 + 3 = 102403, which is row 160, column 3; the last is
  // 204799. The case without an index has to agree as well, with equal values in a new buffer.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"the same rhs in new memory", std::nullopt},
      {"the first element changed", 0},
      {"an element of a middle part changed", K * N / 2 + 3},
      {"the last element changed", K * N - 1},
  };
  // Prepared once, outside the runs, so one arm serves requests with different right operands one
  // after another and under every kernel run. A result kept from one request would show in the
  // next.
  const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(MATMUL_OP, declared);
  for_each_kernel_run([&] {
    for (const auto& [label, at] : cases) {
      SCOPED_TRACE(label);
      const TensorMap request = changed_at(at);
      EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(request)); }),
                outcome(MATMUL_OP, TensorMapLookup(request)));
    }
  });
}

// Fractions whose sums round differently in another order; `specials`
// puts zeros of both signs, infinities and NaNs among them. The NaN is the
// one inf - inf gives, so that whichever of two NaNs a sum keeps, its bits
// are the same.
template <typename T>
std::vector<T> rounding_values(std::uint64_t count, std::uint32_t seed, bool specials) {
  // The third parameter tells this overload from the two-argument one above, which places its
  // special values at fixed positions and spreads its numbers over a wider range.
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f, -0.0f, inf, std::bit_cast<float>(0xffc00000u)};
  std::vector<T> out;
  std::uint32_t s = seed * 2654435761u + 7;
  for (std::uint64_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    // The remainder gives 0 to 2000, so v runs from -1000 / 37 to 1000 / 37, about -27 to 27. The
    // shift leaves 23 bits, so the cast to int cannot turn negative.
    float v = static_cast<float>(static_cast<int>(s >> 9) % 2001 - 1000) / 37.0f;
    // Every eleventh element is special and the four kinds take turns: 3 is 0.0, 14 is -0.0, 25 is
    // the infinity, 36 is the NaN, and 47 starts again. An operand with 36 elements or fewer does
    // not reach the NaN.
    if (specials && i % 11 == 3) v = special[(i / 11) % 4];
    if constexpr (std::is_same_v<T, bf16>)
      out.push_back(narrow_bf16(v));
    else
      out.push_back(v);
  }
  return out;
}

// Products read their operands where they lie (a right operand prepared as
// a constant in panels made ahead): on every path, instruction set and
// thread count they give the plain loops' bits, prepared or not, with sizes
// off the tiles and blocks and with the zero-term rule in play. (Both
// routes take the convolution only for a power-of-two first size.)
TEST(MatMulArm, DirectProductsGiveThePlainLoopsBitsAtEveryEdge) {
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  struct Case {
    const char* label;
    bool gemm, bf16, specials;
    std::vector<std::uint64_t> lhs;  // [.., K]
    std::uint64_t p;
  };
  // A leading axis counts as more rows: [2, 4, 24] is 8 rows of 24. The first sizes are all powers
  // of two, so each case meets the condition for the convolution and its rule of skipping zero
  // terms.
  const Case cases[] = {
      {"K past a block, columns past a tile", false, false, false, {64, 300}, 37},
      {"rows past a tile", false, false, false, {16, 40}, 33},
      {"one column", false, false, false, {8, 9}, 1},
      {"a leading axis of the lhs", false, false, false, {2, 4, 24}, 40},
      {"many rows", false, false, false, {1024, 6}, 20},
      {"zeros, infinities and NaNs", false, false, true, {32, 70}, 35},
      {"Gemm, rhs transposed", true, false, false, {16, 520}, 48},
      {"Gemm, rhs transposed, zeros, infinities and NaNs", true, false, true, {8, 7}, 65},
      {"Gemm in bf16", true, true, false, {4, 50}, 40},
      {"MatMul in bf16, zeros, infinities and NaNs", false, true, true, {4, 31}, 17},
      // Columns in 48s or 64s take AVX-512's tiles of 48 or 64 columns.
      {"48-column tile, rows past its tile", false, false, false, {4, 5, 70}, 96},
      {"48-column tile, zeros, infinities and NaNs", false, false, true, {16, 30}, 144},
      {"48-column tile, Gemm with K past a block", true, false, false, {8, 1100}, 96},
      {"64-column tile, rows past its tile", false, false, false, {4, 5, 70}, 128},
      {"64-column tile, zeros, infinities and NaNs", false, false, true, {16, 30}, 64},
      {"64-column tile, Gemm with K past a block", true, false, false, {8, 1100}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint64_t k = c.lhs.back(), m = mm_volume(c.lhs) / k;
    std::vector<std::uint64_t> out = c.lhs;
    out.back() = c.p;
    // Gemm is run with trans_b set, so its rhs is declared as [P, K]; MatMul takes [K, P]. The
    // number of values is the same.
    const std::vector<std::uint64_t> rhs =
        c.gemm ? std::vector<std::uint64_t>{c.p, k} : std::vector<std::uint64_t>{k, c.p};
    // The unnamed first argument only selects T: the caller passes an empty value of the storage
    // type next to the matching element type.
    const auto map_of = [&]<typename T>(T, const ElementType& t) {
      const auto a = rounding_values<T>(m * k, 1, c.specials), b = rounding_values<T>(k * c.p, 2, c.specials);
      // The bias is a plain row of P values without specials, so the zeros, infinities and NaNs in
      // a Gemm result stem from the product.
      if (c.gemm) return gemm_map<T>(c.lhs, rhs, {c.p}, out, a, b, rounding_values<T>(c.p, 3, false), t);
      return mm_map<T>(c.lhs, rhs, out, a, b, t, t, t);
    };
    const ElementType& type = c.bf16 ? b16 : f32;
    const TensorMap map = c.bf16 ? map_of(bf16{}, b16) : map_of(float{}, f32);
    const OO op = c.gemm ? gemm_op(1.5f, 0.5f, false, true) : MATMUL_OP;
    const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(op, map);
    // The bytes from the prepared arm are kept as the yardstick for the second check, which runs
    // the same operator without preparation. Both have to agree with each other, not only each
    // within its own runs.
    const std::vector<std::byte> plain =
        expect_every_run_as_plain(type, [&] { return prepared->compute(TensorMapLookup(map)); });
    EXPECT_TRUE(results_agree_as(
        type, expect_every_run_as_plain(type, [&] { return calculate_operator_option(op, TensorMapLookup(map)); }),
        plain));
  }
}

// Gemm scales and adds its bias in one pass over the product: on both
// routes, in f32 and bf16, it gives the bits of the separate element-wise
// steps (y * alpha, c * beta, their sum) for every broadcast of the bias,
// with a signalling NaN, infinities, zeros of both signs and a subnormal in
// the bias.
TEST(GemmArm, OnePassOfScaleAndBiasGivesTheSeparateStepsBits) {
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  // Neither size is a multiple of 8 or 16, so rows of the output leave a remainder for vectors of
  // those widths.
  constexpr std::uint64_t K = 19, P = 37;
  struct Case {
    const char* label;
    bool bf16;
    std::uint64_t m;
    std::vector<std::uint64_t> bias;
    float alpha, beta;
  };
  // The first size selects the route: 4 and 8 take the convolution, 3 and 5 the batched product.
  // Several scales, such as 0.3 and -0.7, are not exact in binary, so an extra or a missing
  // rounding can show in the bits.
  const Case cases[] = {
      {"a row of bias", false, 4, {P}, 1.5f, 0.5f},
      {"a row of bias, batched route", false, 3, {1, P}, -0.75f, 3.0f},
      {"a column of bias", false, 8, {8, 1}, 1.5f, 0.5f},
      {"one bias value", false, 4, {}, 1.0f, 1.0f},
      {"a bias of every position", false, 5, {5, P}, 0.3f, -1.0f},
      {"bf16, a row of bias", true, 4, {P}, 1.5f, 0.3f},
      {"bf16, a bias of every position, batched route", true, 3, {3, P}, -0.7f, 1.0f},
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {
      std::bit_cast<float>(0x7fa00001u), inf, -inf, 0.0f, -0.0f, std::numeric_limits<float>::denorm_min() * 3.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = [&]<typename T>(T, const ElementType& t) {
      const auto a = rounding_values<T>(c.m * K, 1, false), b = rounding_values<T>(K * P, 2, false);
      std::vector<T> bias = rounding_values<T>(mm_volume(c.bias), 3, false);
      // Every third bias element is replaced and the six specials take turns: 0 is the signalling
      // NaN, 3 the infinity, 18 the NaN again. A row of 37 holds each of them at least twice,
      // while the single bias value is the NaN alone.
      for (std::size_t i = 0; i < bias.size(); i += 3) {
        const float v = specials[i / 3 % std::size(specials)];
        // Takes the upper half of the float's bits instead of narrowing by arithmetic, which could
        // alter the NaN. 0x7fa00001 becomes 0x7fa0, whose top fraction bit is still clear, so it
        // stays signalling.
        if constexpr (std::is_same_v<T, bf16>)
          bias[i] = bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16)};
        else
          bias[i] = v;
      }
      // As the arm takes its scales.
      const auto scale = [](float v) {
        if constexpr (std::is_same_v<T, bf16>)
          return bf16_keeping_subnormals(v);
        else
          return v;
      };
      const auto tensor = [&t](const std::vector<std::uint64_t>& sizes, Buffer data) {
        return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(sizes)}), t, std::move(data));
      };
      // A tensor without axes, so the element-wise step broadcasts the scale over the whole other
      // operand.
      const auto scalar = [&](float v) { return tensor({}, Buffer::from_vec(std::vector<T>{scale(v)})); };
      const auto zip = [](bool add) {
        if constexpr (std::is_same_v<T, float>)
          return add ? BinaryZip<T, T>(zip_add_f32) : BinaryZip<T, T>(zip_mul_f32);
        else
          return add ? BinaryZip<T, T>(zip_add_bf16) : BinaryZip<T, T>(zip_mul_bf16);
      };
      const TensorMap product = mm_map<T>({c.m, K}, {K, P}, {c.m, P}, a, b, t, t, t);
      // The MatMul product has the same lhs first size as the Gemm output and an rhs without
      // leading axes, so it takes the same route and the comparison isolates the scale and bias
      // steps.
      Tensor y = tensor({c.m, P}, calculate_operator_option(MATMUL_OP, TensorMapLookup(product)));
      Tensor bias_t = tensor(c.bias, Buffer::from_vec(bias));
      // The bias is scaled in its own shape and only the final sum broadcasts it to [m, P]. Both
      // scalings come before the sum, each with its own rounding, so fusing a multiply with the
      // add would give other bits.
      y.set_buffer(elementwise_binary<T, T>(y, scalar(c.alpha), y, zip(false), false));
      bias_t.set_buffer(elementwise_binary<T, T>(bias_t, scalar(c.beta), bias_t, zip(false), false));
      const Buffer want = elementwise_binary<T, T>(y, bias_t, y, zip(true), false);
      const Buffer got = dispatched_and_prepared(gemm_op(c.alpha, c.beta),
                                                 gemm_map<T>({c.m, K}, {K, P}, c.bias, {c.m, P}, a, b, bias, t));
      // Compares raw bytes, so the sign of a zero and the payload of a NaN count too.
      EXPECT_TRUE(std::ranges::equal(got.as_bytes(), want.as_bytes()));
    };
    if (c.bf16)
      run(bf16{}, b16);
    else
      run(float{}, f32);
  }
}

TEST(GemmArm, Bf16AlphaRoundsToNearestEvenAndKeepsSubnormals) {
  const ElementType b16(ElementKind::Bfloat16);
  const bf16 one = narrow_bf16(1.0f), zero = narrow_bf16(0.0f);
  // bf16 has 7 fraction bits, so its step above 1 is 1/128. 1.00390625 lies halfway between 1 and
  // 1 + 1/128 and goes to the even 1; 1.01171875 lies halfway between 1 + 1/128 and 1 + 2/128 and
  // goes to the even 1.015625. Cutting off the low bits would fail the second.
  for (const auto& [alpha, want] : {std::pair{1.00390625f, 1.0f}, std::pair{1.01171875f, 1.015625f}}) {
    SCOPED_TRACE(alpha);
    const std::vector<bf16> got = elements<bf16>(dispatched_and_prepared(
        gemm_op(alpha, 1), gemm_map<bf16>({1, 1}, {1, 1}, {1}, {1, 1}, {one}, {one}, {zero}, b16)));
    EXPECT_EQ(widen_bf16(got[0]), want);
  }
  // The arithmetic's narrowing flushes a subnormal; the alpha conversion keeps it.
  const float subnormal = std::numeric_limits<float>::denorm_min() * 1024.0f * 1024.0f;
  // The value is 2^-149 * 2^20 = 2^-129, below the smallest normal 2^-126. Its bits are
  // 0x00100000, with the lower half zero, so the upper half 0x0010 holds it exactly and no
  // rounding is involved.
  EXPECT_NE(bf16_keeping_subnormals(subnormal).bits, 0);
  EXPECT_EQ(bf16_keeping_subnormals(subnormal).bits, std::bit_cast<std::uint32_t>(subnormal) >> 16);
}

TEST(GemmArm, FailuresNameTheirValues) {
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  const auto f = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  // Shapes and values are valid and only the output's type is changed, so the type check is what
  // stops the run.
  TensorMap mixed = gemm_map<float>({3, 5}, {5, 2}, {2}, {3, 2}, f(15), f(10), f(2), f32);
  mixed.inner.at(ti(4)) = Tensor(TensorShape(UnlabeledShape{nd::Shape{3, 2}}), b16);
  EXPECT_EQ(outcome(gemm_op(1, 1), mixed), "error: incompatible element types: (Float32, Float32, Float32, Bfloat16)");
  EXPECT_EQ(outcome(gemm_op(1, 1, true), gemm_map<float>({1, 3, 5}, {5, 2}, {2}, {3, 2}, f(15), f(10), f(2), f32)),
            "error: Gemm transposes lhs [1, 3, 5], which does not have two axes");
  // Broadcasting aligns at the last axis, so a bias [3] meets the 2 columns and fails even though
  // the output has 3 rows. One value per row has to be given as [3, 1].
  EXPECT_EQ(outcome(gemm_op(1, 1), gemm_map<float>({3, 5}, {5, 2}, {3}, {3, 2}, f(15), f(10), f(3), f32)),
            "error: Gemm bias [3] does not broadcast to the output [3, 2]");
  EXPECT_EQ(outcome(gemm_op(1, 1), gemm_map<float>({3, 5}, {5, 2}, {2}, {}, f(15), f(10), f(2), f32)),
            "error: Gemm output [] has no axes");
  // The product is [3, 2] and the output [3, 3]. The bias [1] broadcasts to any output, so the
  // bias check cannot stop the run instead. Only the first 29 characters are compared, which is
  // the text up to the opening bracket.
  EXPECT_EQ(outcome(gemm_op(1, 1), gemm_map<float>({3, 5}, {5, 2}, {1}, {3, 3}, f(15), f(10), f(1), f32)).substr(0, 29),
            "error: Invalid buffer length(");
}

TEST(GemmArm, ABatchedProductThatDoesNotFillTheOutputIsRefusedBeforeAllocation) {
  constexpr std::uint64_t N = std::uint64_t{1} << 20;
  const ElementType f32(ElementKind::Float32);
  const std::vector<float> ones(N, 1.0f);
  // The output's first size 3 selects the batched route. The operands broadcast to 2^40 elements
  // of 4 B, while [3, 2] holds 6 * 4 = 24 B.
  const TensorMap map = gemm_map<float>({N, 1, 1}, {N, 1, 1, 1}, {1}, {3, 2}, ones, ones, {0.0f}, f32);
  for_each_kernel_run([&] {
    EXPECT_EQ(outcome(gemm_op(1, 1), map), "error: Invalid buffer length(4398046511104 B) != (24 B) for [3, 2] of f32");
  });
}

TEST(GemmArm, QuantizedGemmDequantizesEachOperandAndSaturates) {
  // lhs, rhs and bias with their own parameters; the output's alone rounds.
  const ElementType lt = ElementType::new_u8(10, 0.5), rt = ElementType::new_u8(100, 0.25),
                    bt = ElementType::new_u8(0, 2.0), ot = ElementType::new_u8(128, 1.0);
  // The rhs is a single value, so the three lhs values are three separate cases. With b = 255 and
  // alpha 4: a = 255 gives 122.5 * 38.75 * 4, far above the range; a = 0 gives -5 * 38.75 * 4 =
  // -775, below it; a = 10 is the zero point and gives 0, stored as 128.
  const auto run = [&](std::vector<std::uint8_t> a, std::vector<std::uint8_t> b, std::vector<std::uint8_t> c,
                       float alpha) {
    // gemm_map gives all tensors one type, so the map is built here with a type for each. As
    // there, the output moves from id 3 to 4 before the bias takes its place.
    TensorMap map = mm_map<std::uint8_t>({3, 1}, {1, 1}, {3, 1}, std::move(a), std::move(b), lt, rt, ot);
    map.inner.emplace(ti(4), std::move(map.inner.at(ti(3))));
    map.inner.at(ti(3)) = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{1}}), bt, Buffer::from_vec(c));
    return elements<std::uint8_t>(dispatched_and_prepared(gemm_op(alpha, 1), map));
  };
  // (a - 10) * 0.5 * (b - 100) * 0.25 + 2 * c, then / 1 + 128 clamped.
  // a = 12, b = 104: 1 * 1 + 2 = 3 -> 131; a = 255, b = 104: 122.5 + 2 = 124.5
  // -> 125 + 128 = 253; a = 0: -5 + 2 = -3 -> 125.
  EXPECT_EQ(run({12, 255, 0}, {104}, {1}, 1.0f), (std::vector<std::uint8_t>{131, 253, 125}));
  // Past the range: 255 and 0.
  EXPECT_EQ(run({255, 0, 10}, {255}, {0}, 4.0f), (std::vector<std::uint8_t>{255, 0, 128}));
  // A NaN alpha stores the output's zero point.
  EXPECT_EQ(run({12, 255, 0}, {104}, {1}, std::numeric_limits<float>::quiet_NaN()),
            (std::vector<std::uint8_t>{128, 128, 128}));
}

}  // namespace
}  // namespace halcyte
