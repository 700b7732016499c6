/*
 * Checks the two-operand einsum evaluator and its shape-only companion against a slow, easily read
 * nested-loop evaluation. The main path builds repeatable operands from a seed, folds them with
 * the loops, evaluates the same equation under three instruction-set settings, and compares the
 * results bit by bit where the type allows. One table of equations and shapes drives the plain
 * numeric test, the bf16 test and the shape test, so a row added there reaches all three. Other
 * tests cover strided views, implicit outputs, zero extents and the error texts. Because float
 * sums depend on order, the loops' term order is part of what is being checked.
 */
#include "npu_utils/einsum_text.hpp"

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {
namespace einsum_text_test {
namespace {

using nd::Array;
using nd::ArrayView;
using nd::Shape;

// Values whose float sums round, so that a different order shows.
template <typename T>
Array<T> values(const Shape& shape, std::uint32_t seed) {
  // Unsigned arithmetic wraps modulo 2^32, and the multiplier is odd, so different seeds start
  // from different states. Tests give the two operands different seeds to keep their contents from
  // matching.
  std::uint32_t s = seed * 2654435761u + 1;
  // The index is ignored and the state advances once per call, so an element's value depends on
  // when it is generated, not on its position.
  return Array<T>::from_shape_fn(shape, [&](std::span<const std::uint64_t>) {
    s = s * 1664525u + 1013904223u;
    // The top 16 bits give 0 to 65535, shifted here to -32768 to 32767 so that both signs occur
    // and sums can cancel.
    const auto v = static_cast<std::int32_t>(s >> 16) - 32768;
    if constexpr (std::is_same_v<T, std::int32_t>)
      return v * 65537;  // products and sums wrap
    else
      return static_cast<T>(v) / static_cast<T>(977);
  });
}

// The reference: explicit loops over every letter, the contracted letters
// in order of first occurrence in lhs then rhs, the last fastest, each
// output position folded from 0.
template <typename T, typename Fold>
std::vector<T> reference_with(const std::string& lhs, const std::string& rhs, const std::string& out,
                              const ArrayView<T>& a, const ArrayView<T>& b, const Fold& fold) {
  // A letter that occurs more than once keeps the extent written last, so the loops rely on the
  // caller passing operands whose extents agree.
  std::map<char, std::uint64_t> extent;
  for (std::size_t k = 0; k < lhs.size(); ++k) extent[lhs[k]] = a.shape()[k];
  for (std::size_t k = 0; k < rhs.size(); ++k) extent[rhs[k]] = b.shape()[k];
  std::string contracted;
  for (const char c : lhs + rhs)
    if (out.find(c) == std::string::npos && contracted.find(c) == std::string::npos) contracted.push_back(c);
  // Output letters are outermost, so results come out in row-major output order and all the terms
  // of one output element are consecutive. That is what lets a single accumulator and a single
  // counter serve the whole walk.
  const std::string order = out + contracted;
  std::map<char, std::uint64_t> at;
  std::vector<T> result;
  T acc{};
  // With no contracted letter the product stays 1 and each step completes an output element. For
  // "ij,jk->ik" with shapes 5x37 and 37x19 it is 37, giving 95 results from 3515 steps.
  std::uint64_t terms = 1;
  for (const char c : contracted) terms *= extent[c];
  std::uint64_t t = 0;
  // A repeated letter contributes the same position twice, which is how diagonals are read: "ii"
  // with i at 2 reads element [2, 2].
  auto element = [&](const std::string& letters, const ArrayView<T>& v) {
    std::vector<std::uint64_t> index;
    for (const char c : letters) index.push_back(at[c]);
    return v.at(index);
  };
  // A lambda cannot name itself, so it is passed to itself as the first argument. Each depth loops
  // over one letter of the order, and the full depth handles one term.
  auto walk = [&](auto&& self, std::size_t depth) -> void {
    if (depth == order.size()) {
      if (t == 0) acc = T{0};
      acc = fold(acc, element(lhs, a), element(rhs, b));
      // An element is stored only after its last term. A contracted extent of zero therefore
      // yields an empty vector, not zeros, so such equations can't be checked with this function.
      if (++t == terms) {
        result.push_back(acc);
        t = 0;
      }
      return;
    }
    for (std::uint64_t i = 0; i < extent[order[depth]]; ++i) {
      at[order[depth]] = i;
      self(self, depth + 1);
    }
  };
  walk(walk, 0);
  return result;
}

template <typename T>
std::vector<T> reference(const std::string& lhs, const std::string& rhs, const std::string& out, const ArrayView<T>& a,
                         const ArrayView<T>& b) {
  // Signed overflow is undefined in C++, so the integer fold goes through unsigned, where products
  // and sums wrap modulo 2^32.
  return reference_with<T>(lhs, rhs, out, a, b, [](T acc, T x, T y) {
    if constexpr (std::is_same_v<T, std::int32_t>)
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(acc) +
                                       static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(y));
    else
      return acc + x * y;
  });
}

template <typename T>
std::vector<std::uint64_t> bits(const std::vector<T>& v) {
  // Comparing representations separates values that == treats as equal, such as 0.0 and -0.0, and
  // lets a NaN equal itself.
  std::vector<std::uint64_t> out;
  for (const T x : v) {
    if constexpr (sizeof(T) == 8)
      out.push_back(std::bit_cast<std::uint64_t>(x));
    else if constexpr (sizeof(T) == 2)
      out.push_back(std::bit_cast<std::uint16_t>(x));
    else
      out.push_back(std::bit_cast<std::uint32_t>(x));
  }
  return out;
}

// Whether the evaluator's result is the plain loops': a float one as the
// instruction sets promise (results_agree: every bit but a NaN's sign and
// payload), bf16 widened to f32 for it (exactly: distinct bits stay
// distinct), an integer one exactly.
template <typename T>
::testing::AssertionResult loops_agree(const std::vector<T>& got, const std::vector<T>& want) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return results_agree(got, want);
  } else if constexpr (std::is_same_v<T, bf16>) {
    const auto widened = [](const std::vector<bf16>& v) {
      std::vector<float> out;
      for (const bf16 x : v) out.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16));
      return out;
    };
    return results_agree(widened(got), widened(want));
  } else {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(got) << " and " << ::testing::PrintToString(want);
  }
}

// The expected shape is written out by hand, so it checks the evaluator independently of the
// loops, which return only a flat list of values.
struct Case {
  const char* lhs;
  const char* rhs;
  const char* out;
  Shape a, b, want_shape;
};

const Case CASES[] = {
    {"ij", "jk", "ik", {5, 37}, {37, 19}, {5, 19}},
    {"bij", "bjk", "bik", {3, 4, 9}, {3, 9, 6}, {3, 4, 6}},
    {"i", "i", "", {40}, {40}, {}},
    {"ij", "j", "i", {7, 11}, {11}, {7}},
    {"ij", "ij", "ji", {4, 5}, {4, 5}, {5, 4}},
    {"ij", "kl", "lkji", {2, 3}, {4, 2}, {2, 4, 3, 2}},
    // A letter of one operand only: broadcast in the output, summed elsewhere.
    {"ij", "k", "ik", {3, 6}, {5}, {3, 5}},
    // The 52-letter alphabet.
    {"aZ", "ZB", "Ba", {3, 8}, {8, 2}, {2, 3}},
    // A diagonal.
    {"ii", "i", "i", {6, 6}, {6}, {6}},
    {"iji", "j", "", {4, 3, 4}, {3}, {}},
};

template <typename T>
void check_cases() {
  for (const Case& c : CASES) {
    const std::string equation = std::string(c.lhs) + "," + c.rhs + "->" + c.out;
    SCOPED_TRACE(equation);
    const Array<T> a = values<T>(c.a, 1), b = values<T>(c.b, 2);
    // Computed once per equation, outside the instruction-set loop, so all three settings are held
    // to the same answer.
    const std::vector<T> want = reference<T>(c.lhs, c.rhs, c.out, a.view(), b.view());
    for (const EinsumIsa isa : {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512}) {
      // The object is named so that it lives to the end of the loop body and covers the evaluation
      // below. An unnamed temporary would be destroyed before it.
      const EinsumIsaScope scope(isa);
      const Array<T> got = einsum_evaluate<T>(equation, a.view(), b.view());
      EXPECT_EQ(got.shape(), c.want_shape);
      EXPECT_TRUE(loops_agree(got.to_vec(), want));
    }
  }
}

TEST(EinsumEvaluate, MatchesThePlainLoopsBitForBit) {
  check_cases<float>();
  check_cases<std::int32_t>();
  check_cases<double>();
}

TEST(EinsumEvaluate, TransposedAndBroadcastViewsAreReadInPlace) {
  const Array<float> a = values<float>({9, 4}, 3);
  const Array<float> b = values<float>({9}, 4);
  const ArrayView<float> at = a.view().reversed_axes();  // 4 x 9, column-major
  // The 9 values gain a leading axis of 4, so each row of the 4 x 9 view shows the same elements.
  // The loops read both views by logical index, so they don't depend on the memory layout.
  const ArrayView<float> bb = b.view().insert_axis(0, 4);
  const Array<float> got = einsum_evaluate<float>("ij,ij->i", at, bb);
  EXPECT_TRUE(loops_agree(got.to_vec(), reference<float>("ij", "ij", "i", at, bb)));
}

TEST(EinsumEvaluate, TheImplicitOutputIsTheSingleLettersInCodeOrder) {
  const Array<double> a = values<double>({2, 3}, 5), b = values<double>({3, 4}, 6);
  const Array<double> got = einsum_evaluate<double>("ij,jB", a.view(), b.view());
  EXPECT_EQ(got.shape(), (Shape{4, 2}));  // "B" before "i"
  EXPECT_TRUE(loops_agree(got.to_vec(), reference<double>("ij", "jB", "Bi", a.view(), b.view())));
  // Each letter occurs twice, so none is left for the output and the result is a scalar. The
  // extents 3 and 2 may differ because they belong to different letters.
  const Array<double> s33 = values<double>({3, 3}, 1), s22 = values<double>({2, 2}, 2);
  EXPECT_EQ(einsum_evaluate<double>("ii,jj", s33.view(), s22.view()).shape(), Shape{});
}

TEST(EinsumEvaluate, AContractedExtentOfZeroGivesZeros) {
  const Array<float> a = Array<float>::zeros({3, 0}), b = Array<float>::zeros({0, 2});
  const Array<float> got = einsum_evaluate<float>("ij,jk->ik", a.view(), b.view());
  EXPECT_EQ(got.shape(), (Shape{3, 2}));
  // Each of the 3 x 2 elements is an empty sum. Comparing bits demands positive zero, where an
  // ordinary comparison would also accept -0.0.
  EXPECT_EQ(bits(got.to_vec()), std::vector<std::uint64_t>(6, 0));
  const Array<double> da = Array<double>::zeros({3, 0}), db = Array<double>::zeros({0, 2});
  const Array<double> d = einsum_evaluate<double>("ij,jk->ik", da.view(), db.view());
  EXPECT_EQ(bits(d.to_vec()), std::vector<std::uint64_t>(6, 0));
  // Here the zero extent belongs to an output letter, so the result has no elements at all.
  const Array<float> none = Array<float>::zeros({0, 4}), rows = Array<float>::zeros({4, 2});
  EXPECT_EQ(einsum_evaluate<float>("ij,jk->ik", none.view(), rows.view()).len(), 0u);
}

// bf16 rounded to nearest even on the upper half, subnormals kept.
bf16 round_bf16(float x) {
  const auto b = std::bit_cast<std::uint32_t>(x);
  // NaNs are handled before rounding. Setting the quiet bit keeps a NaN whose payload lies only in
  // the dropped half from turning into infinity: 0x7f800001 becomes 0x7fc0, not 0x7f80.
  if ((b & 0x7fffffffu) > 0x7f800000u) return bf16{static_cast<std::uint16_t>((b >> 16) | 0x40u)};
  // The first mask is the half bit; the second joins the bits below it with the lowest kept bit. A
  // tie thus rounds up only from an odd value: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82,
  // and 0x3f808001, just over half, gives 0x3f81.
  const bool up = (b & 0x8000u) != 0 && (b & 0x17fffu) != 0;
  // A carry may run into the exponent, which is the correct result: 0x3fffffff becomes 0x4000, and
  // the largest finite float, 0x7f7fffff, becomes infinity, 0x7f80.
  return bf16{static_cast<std::uint16_t>((b >> 16) + (up ? 1 : 0))};
}
float wide(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }

// Every product and every sum rounded back to bf16, in the order of the
// other forms; subnormal values among the operands show a flushing rounding.
TEST(EinsumEvaluate, Bf16RoundsEveryProductAndSumOnEveryInstructionSet) {
  // The product is rounded before it is added, so each term rounds twice. Keeping the product in
  // f32 until the sum would give different bits.
  const auto bf16_step = [](bf16 acc, bf16 x, bf16 y) {
    return round_bf16(wide(acc) + wide(round_bf16(wide(x) * wide(y))));
  };
  for (const Case& c : CASES) {
    const std::string equation = std::string(c.lhs) + "," + c.rhs + "->" + c.out;
    SCOPED_TRACE(equation);
    const auto narrowed = [](const Array<float>& v, float scale) {
      return Array<bf16>::from_shape_fn(v.shape(),
                                        [&](std::span<const std::uint64_t> i) { return round_bf16(v.at(i) * scale); });
    };
    const Array<bf16> a = narrowed(values<float>(c.a, 1), 1.0f), b = narrowed(values<float>(c.b, 2), 0x1p-100f);
    const std::vector<bf16> want = reference_with<bf16>(c.lhs, c.rhs, c.out, a.view(), b.view(), bf16_step);
    for (const EinsumIsa isa : {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512}) {
      const EinsumIsaScope scope(isa);
      const Array<bf16> got = einsum_evaluate<bf16>(equation, a.view(), b.view());
      EXPECT_EQ(got.shape(), c.want_shape);
      EXPECT_TRUE(loops_agree(got.to_vec(), want));
    }
  }
}

TEST(EinsumEvaluate, RefusesWithTheEvaluatorsTexts) {
  // Only the shapes and the equation matter for a refusal, so zeros are enough.
  const Array<float> m23 = Array<float>::zeros({2, 3}), m34 = Array<float>::zeros({3, 4});
  const Array<float> m24 = Array<float>::zeros({2, 4}), m13 = Array<float>::zeros({1, 3});
  struct Refusal {
    const char* equation;
    const Array<float>* a;
    const Array<float>* b;
    const char* text;
  };
  const Refusal refusals[] = {
      {"ij,jk->i1", &m23, &m34, "Invalid string"},
      {"ijjk", &m23, &m34, "Invalid string"},
      {",jk->k", &m23, &m34, "Invalid string"},
      {"ij,->i", &m23, &m34, "Invalid string"},
      {"ij,jk,kl->il", &m23, &m34, "Invalid string"},
      {"ij,jk->->ik", &m23, &m34, "Invalid string"},
      {"ij,jk-ik", &m23, &m34, "Invalid string"},
      {" ij,jk->ik", &m23, &m34, "Invalid string"},
      {"ij,jk->ii", &m23, &m34, "Requested output has duplicate index"},
      {"ij,jk->iz", &m23, &m34, "Requested output contains an index not found in inputs"},
      {"ijk,jk->ik", &m23, &m34, "number of indices in one or more operands does not match dimensions of operand"},
      {"ij,j->i", &m23, &m34, "number of indices in one or more operands does not match dimensions of operand"},
      {"ij,jk->ik", &m23, &m24, "repeated index with different size"},
      // Extents of 1 are not broadcast.
      {"ij,ij->ij", &m13, &m23, "repeated index with different size"},
      {"ii,ij->i", &m23, &m34, "repeated index with different size"},
  };
  // Both entry points must refuse with the same text, so a caller that asks only for the shape
  // learns of the same error as one that evaluates.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.equation);
    EXPECT_ERROR_CHAIN(einsum_evaluate<float>(r.equation, r.a->view(), r.b->view()), r.text);
    EXPECT_ERROR_CHAIN(einsum_result_shape(r.equation, r.a->shape(), r.b->shape()), r.text);
  }
}

TEST(EinsumEvaluate, RefusesSpansPastTheEngineBeforeAllocating) {
  // One stored element, broadcast to 2^31 x 2^31 with stride 0.
  const std::vector<float> one{1.0f};
  // Stride 0 maps each index to the one stored float, so the view spans 2^62 elements without
  // their memory. Each operand alone is below the limit; the four letters together span 2^124
  // terms. The vector must outlive the view.
  const ArrayView<float> huge =
      ArrayView<float>::from_data(one, Shape{std::uint64_t{1} << 31, std::uint64_t{1} << 31}, nd::Strides{0, 0});
  EXPECT_ERROR_CHAIN(einsum_evaluate<float>("ab,cd->abcd", huge, huge),
                     "einsum extents [2147483648, 2147483648, 2147483648, 2147483648] span more than 2^63 - 1 terms");
  EXPECT_ERROR_CHAIN(einsum_result_shape("ab,cd->abcd", huge.shape(), huge.shape()),
                     "einsum extents [2147483648, 2147483648, 2147483648, 2147483648] span more than 2^63 - 1 terms");
}

// The result's extents without the result: what a caller compares with the
// tensor it fills before anything is allocated.
TEST(EinsumResultShape, GivesTheOutputLettersExtents) {
  for (const Case& c : CASES) {
    const std::string equation = std::string(c.lhs) + "," + c.rhs + "->" + c.out;
    SCOPED_TRACE(equation);
    EXPECT_EQ(einsum_result_shape(equation, c.a, c.b), c.want_shape);
  }
  EXPECT_EQ(einsum_result_shape("ij,jB", Shape{2, 3}, Shape{3, 4}), (Shape{4, 2}));
  // The output has 6 * 2^60 elements, still under 2^63 - 1, so the shape is accepted although a
  // tensor of that size could not be allocated.
  const std::uint64_t big = std::uint64_t{1} << 30;
  EXPECT_EQ(einsum_result_shape("ab,cd->acbd", Shape{big, 3}, Shape{big, 2}), (Shape{big, big, 3, 2}));
  // A zero extent is a valid size and is carried into the output shape, not refused.
  EXPECT_EQ(einsum_result_shape("ij,jk->ik", Shape{0, 3}, Shape{3, 2}), (Shape{0, 2}));
}

}  // namespace
}  // namespace einsum_text_test
}  // namespace halcyte
