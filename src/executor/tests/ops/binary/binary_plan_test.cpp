// The element-wise arithmetic kinds against the budget: real layers are
// admitted and compute right; a broadcast the output does not hold, and the
// widened copies of a low-level sum, are refused or end with an error before
// they are made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_ir_common/quantized_op_params.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(BinaryPlans, RealLayersAreAdmittedAndBroadcastsPastTheOutputAreNot) {
  const ElementType i8 = ElementType::new_i8(0, 0.5), i32 = ElementType::new_i32(0.25);
  const std::vector<BudgetRow> rows = {
      {"a ResNet residual addition at 56 x 56 x 256",
       OO::Add{ti(1), ti(2), ti(3)},
       {{1, declared({1, 56, 56, 256}, F32)},
        {2, declared({1, 56, 56, 256}, F32)},
        {3, declared({1, 56, 56, 256}, F32)}},
       ""},
      {"an encoder's scale row over 512 tokens of 768",
       OO::Mul{ti(1), ti(2), ti(3)},
       {{1, declared({1, 512, 768}, F32)}, {2, declared({768}, F32)}, {3, declared({1, 512, 768}, F32)}},
       ""},
      {"an 8-bit quotient of 512 tokens by their norms",
       OO::Div{ti(1), ti(2), ti(3)},
       {{1, declared({512, 768}, i8)}, {2, declared({512, 1}, i8)}, {3, declared({512, 768}, i8)}},
       ""},
      {"a low-level 8-bit residual sum at 56 x 56 x 256",
       OO::LowLevelAdd{ti(1), ti(2), ti(3), {}, {}, {}},
       {{1, declared({1, 56, 56, 256}, i8)}, {2, declared({1, 56, 56, 256}, i8)}, {3, declared({1, 56, 56, 256}, i8)}},
       ""},
      {"a quotient of a column and a row into one row",
       OO::Div{ti(1), ti(2), ti(3)},
       {{1, declared({32768, 1}, i8)}, {2, declared({8192}, i8)}, {3, declared({8192}, i8)}},
       PAST_WORK},
      {"a sum of a column and a row into one row",
       OO::Sub{ti(1), ti(2), ti(3)},
       {{1, declared({32768, 1}, F32)}, {2, declared({8192}, F32)}, {3, declared({8192}, F32)}},
       PAST_WORK},
      // Its 32-bit sums are made, read out and requantized: three copies of
      // the output's cells at four bytes, where its tensors are 2.25 GiB.
      {"a low-level 32-bit sum into 8 bits, 2^28 elements, where a run holds 6 GiB",
       OO::LowLevelAdd{ti(1), ti(2), ti(3), {}, {}, {}},
       {{1, declared({GIB / 4}, i32)}, {2, declared({GIB / 4}, i32)}, {3, declared({GIB / 4}, i8)}},
       PAST_HOST_SHARE,
       6 * GIB},
  };
  expect_budget_rows(rows);
}

// The broadcast is checked against the output before a quotient is made:
// within the budget's base (2^24 quotients) and far past any memory (2^40).
TEST(BinaryPlans, AQuotientTheOutputDoesNotHoldEndsBeforeItIsMade) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  struct Case {
    const char* name;
    std::uint64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"2^12 by 2^12", 4096,
       "error: Div: its operands broadcast to [4096, 4096], 16777216 quotients, where its output [4096] takes 4096"},
      {"2^20 by 2^20", 1048576,
       "error: Div: its operands broadcast to [1048576, 1048576], 1099511627776 quotients, where its output "
       "[1048576] takes 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::int8_t>({c.n, 1}, i8, std::vector<std::int8_t>(c.n, 3)));
    map.inner.emplace(ti(2), plain<std::int8_t>({c.n}, i8, std::vector<std::int8_t>(c.n, 1)));
    map.inner.emplace(ti(3), declared({c.n}, i8));
    // Cut: a result would be millions of words.
    EXPECT_EQ(outcome(OO::Div{ti(1), ti(2), ti(3)}, TensorMapLookup(map)).substr(0, 200), c.want);
  }
}

TEST(BinaryPlans, RealShapesComputeRight) {
  // The residual addition, every element.
  const std::uint64_t n = 56 * 56 * 256;
  std::vector<float> a(n), b(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    a[i] = static_cast<float>(i % 7) - 3.0F;
    b[i] = static_cast<float>(i % 5) * 0.5F;
  }
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1, 56, 56, 256}, F32, a));
  map.inner.emplace(ti(2), plain<float>({1, 56, 56, 256}, F32, b));
  map.inner.emplace(ti(3), declared({1, 56, 56, 256}, F32));
  const std::vector<float> sum =
      elements<float>(calculate_operator_option(OO::Add{ti(1), ti(2), ti(3)}, TensorMapLookup(map)));
  ASSERT_EQ(sum.size(), n);
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(sum[i], a[i] + b[i]) << i;

  // The 8-bit quotient of 512 rows by each row's divisor.
  const ElementType lt = ElementType::new_i8(3, 0.1), rt = ElementType::new_i8(-2, 0.05),
                    ot = ElementType::new_i8(1, 0.2);
  std::vector<std::int8_t> l(512 * 768), r(512);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<std::int8_t>(i % 251);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::int8_t>(i % 37 + 1);
  TensorMap q;
  q.inner.emplace(ti(1), plain<std::int8_t>({512, 768}, lt, l));
  q.inner.emplace(ti(2), plain<std::int8_t>({512, 1}, rt, r));
  q.inner.emplace(ti(3), declared({512, 768}, ot));
  const std::vector<std::int8_t> quotient =
      elements<std::int8_t>(calculate_operator_option(OO::Div{ti(1), ti(2), ti(3)}, TensorMapLookup(q)));
  const DivRequantParams p = quantized_div_params(lt, rt, ot);
  ASSERT_EQ(quotient.size(), l.size());
  for (std::size_t i = 0; i < l.size(); ++i) ASSERT_EQ(quotient[i], quantized_div_element(p, l[i], r[i / 768])) << i;
}

}  // namespace
}  // namespace halcyte
