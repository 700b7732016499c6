#include <gtest/gtest.h>

#include <numeric>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

Tensor scalar_index(ElementType type, std::vector<std::uint8_t> bytes) {
  Tensor t(TensorShape(UnlabeledShape{}), std::move(type));
  if (!bytes.empty()) t.buffer = Buffer::from_vec(std::move(bytes));
  return t;
}

std::vector<std::uint8_t> le32(std::int32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST(GatherArm, ASingleIndexCutsOneSlab) {
  std::vector<std::int32_t> twelve(12);
  std::iota(twelve.begin(), twelve.end(), 0);
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({4, 3}, ElementType::unit_scale_i32(), twelve));
  map.inner.emplace(ti(2), declared({1, 3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), declared({3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), declared({4, 1}, ElementType::unit_scale_i32()));
  const auto with_index = [&](std::int32_t v) { map.inner.insert_or_assign(ti(5), scalar_index(ElementType::unit_scale_i32(), le32(v))); };
  struct Case {
    const char* label;
    std::int32_t index;
    OperatorOption op;
    std::string expected;
  };
  const Case cases[] = {
      {"last row from the end", -1, OO::Gather{ti(1), ti(5), ti(2), 0}, "9 10 11 "},
      {"dropped axis keeps one position", 1, OO::Gather{ti(1), ti(5), ti(3), 0}, "3 4 5 "},
      {"a column", 2, OO::Gather{ti(1), ti(5), ti(4), 1}, "2 5 8 11 "},
      {"still negative", -5, OO::Gather{ti(1), ti(5), ti(2), 0},
       "error: out of range integral type conversion attempted"},
      {"past the axis", 4, OO::Gather{ti(1), ti(5), ti(2), 0}, "error: Gather index is out of bounds"},
      {"axis past the rank", 0, OO::Gather{ti(1), ti(5), ti(2), 2},
       "error: Gather axis 2 is out of range for rank 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    with_index(k.index);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
  map.inner.insert_or_assign(ti(5), scalar_index(ElementKind::Float32, le32(0)));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map),
            "error: Gather.indices has invalid element type (" + display(ElementType(ElementKind::Float32)) + ")");
  map.inner.insert_or_assign(ti(5), scalar_index(ElementType::unit_scale_i32(), {}));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map), "error: Gather.indices holds no index (0 B)");
  map.inner.insert_or_assign(ti(5), plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {0}));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map), "panic: not implemented: Gather");
}

}  // namespace
}  // namespace halcyte
