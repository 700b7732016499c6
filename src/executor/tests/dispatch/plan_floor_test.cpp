// The floor every kind's plan is held to, on tensors whose declared sizes
// part from what they store.

#include <gtest/gtest.h>

#include <string>

#include "executor/dispatch/budget.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

constexpr std::uint64_t SHARE = std::uint64_t{4} << 30;

std::string budget_says(const OperatorOption& op, const TensorMap& map) {
  try {
    check_operator_budget(op, TensorMapLookup(map), SHARE);
    return "";
  } catch (const Error& error) {
    return error.what();
  }
}

// A stride of 0 declares 2^40 elements over one stored: the elements it
// does not store are no work any layer calls for.
TEST(PlanFloor, ElementsAStrideOfZeroDoesNotStoreAreNotUsefulWork) {
  const TensorShape broadcast(StridedShape{shape_fixtures::strided_axes({{"C", std::uint64_t{1} << 40, 0}}), 0});
  TensorMap map;
  map.inner.emplace(ti(1), Tensor(broadcast, ElementKind::Float32));
  map.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
  const std::string said = budget_says(OO::Move{ti(1), ti(2)}, map);
  EXPECT_TRUE(said.starts_with("Move would do 1099511627777 element operations where its tensors call for")) << said;
  // Stored as declared, as many elements are a layer's own.
  TensorMap stored;
  stored.inner.emplace(ti(1), declared({std::uint64_t{1} << 28}, ElementKind::Float32));
  stored.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
  EXPECT_EQ(budget_says(OO::Move{ti(1), ti(2)}, stored), "");
}

// Sizes whose product passes 2^64 measure as the most, which no run holds;
// they used to measure as nothing.
TEST(PlanFloor, SizesPast2To64HoldMoreThanAnyRun) {
  TensorMap map;
  map.inner.emplace(ti(1), declared({4}, ElementKind::Float32));
  map.inner.emplace(ti(2), declared({std::uint64_t{1} << 32, std::uint64_t{1} << 33}, ElementKind::Float32));
  const std::string said = budget_says(OO::Exp{ti(1), ti(2)}, map);
  EXPECT_NE(said.find("past the 4294967296 B a run may hold"), std::string::npos) << said;
}

}  // namespace
}  // namespace halcyte
