// The pass-through, identity and test kinds against the budget: they hand
// their input's memory on or write one word per input word, so real tensors
// are admitted and no field multiplies their work, a degree of 2^64 - 1
// included.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "executor/dispatch/budget.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(PassThroughPlans, RealTensorsAreAdmittedAndPassedOnWhateverTheirFields) {
  const std::uint64_t words = 512 * 768;
  std::vector<std::int32_t> values(words);
  for (std::uint64_t i = 0; i < words; ++i) values[i] = static_cast<std::int32_t>(i * 7);
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({512, 768}, ElementType::unit_scale_i32(), values));
  map.inner.emplace(ti(2), declared({512, 768}, ElementKind::Float32));
  map.inner.emplace(ti(3), declared({512, 768}, ElementType::unit_scale_i32()));
  struct Row {
    const char* name;
    OperatorOption op;
    bool shares;         // the input's memory, unconverted
    std::int32_t first;  // the first word otherwise
  };
  const Row rows[] = {
      {"an encoder's activation retyped", OO::Retype{ti(1), ti(2)}, true, 0},
      {"moved", OO::Move{ti(1), ti(2)}, true, 0},
      {"bridged", OO::Bridge{ti(1), ti(2)}, true, 0},
      {"passed on by a no-op", OO::Noop{ti(1), ti(2)}, true, 0},
      {"retyped low-level", OO::LowLevelRetype{ti(1), ti(2)}, true, 0},
      {"through the DMA identity", OO::TensorDmaIdentityUsingSramAndScratchPad{ti(1), ti(2)}, true, 0},
      // (2^64 - 1)(2^64 - 2) / 2 is 1 modulo 2^64: one addition, no loop.
      {"a test of degree 2^64 - 1", OO::TestDynamicCode{ti(1), ti(0), ~std::uint64_t{0}, 0, ti(3)}, false, 1},
      // 2^32 (2^32 - 1) / 2 = 2^63 - 2^31, whose low word is 2^31.
      {"a test of degree 2^32", OO::TestDynamicCode{ti(1), ti(0), std::uint64_t{1} << 32, 0, ti(3)}, false,
       std::numeric_limits<std::int32_t>::min()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NO_THROW(check_operator_budget(row.op, TensorMapLookup(map), GIB));
    const Buffer out = calculate_operator_option(row.op, TensorMapLookup(map));
    ASSERT_EQ(out.size(), words * 4);
    if (row.shares) {
      EXPECT_TRUE(shares_memory(out, map.inner.at(ti(1)).buffer));
      continue;
    }
    const std::vector<std::int32_t> got = elements<std::int32_t>(out);
    EXPECT_EQ(got[0], row.first);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), static_cast<std::ptrdiff_t>(words - (row.first != 0)));
  }
}

}  // namespace
}  // namespace halcyte
