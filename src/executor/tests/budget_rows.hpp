#pragma once
// Operators held to the budget over declared tensors (no data): the refusal
// each must meet, or none, checked one way for every family's table.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "executor/arm/error.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte::executor_testing {

// What a row holds a run to unless it says otherwise.
inline constexpr std::uint64_t BUDGET_HOST_SHARE = 4 * GIB;

// The budget's refusal of `op` over `tensors`, or "" for an operator within
// it. Anything but the budget's own error is the test's failure.
inline std::string budget_refusal(const OperatorOption& op, const TensorMap& tensors, std::uint64_t host_share) {
  try {
    check_operator_budget(op, TensorMapLookup(tensors), host_share);
    return "";
  } catch (const ExecutorError& error) {
    return error.what();
  }
}

struct BudgetRow {
  const char* name;
  OperatorOption op;
  std::vector<std::pair<std::uint64_t, Tensor>> tensors;
  std::string refused;  // a fragment of the refusal; "" for none
  std::uint64_t host_share = BUDGET_HOST_SHARE;
};

inline TensorMap budget_map(const BudgetRow& row) {
  TensorMap map;
  for (const auto& [index, tensor] : row.tensors) map.inner.emplace(ti(index), tensor.clone());
  return map;
}

// Where a row's fragment must stand in the refusal: a table whose fragments
// are the refusals' first words holds them there.
enum class Fragment { Anywhere, Leading };

// No refusal where `refused` is empty; otherwise one that names the kind
// first and holds `refused`.
inline void expect_budget(const OperatorOption& op, const TensorMap& tensors, const std::string& refused,
                          std::uint64_t host_share, Fragment where = Fragment::Anywhere) {
  const std::string said = budget_refusal(op, tensors, host_share);
  if (refused.empty()) {
    EXPECT_EQ(said, "");
    return;
  }
  EXPECT_EQ(said.rfind(op.name(), 0), 0u) << "said: " << said;
  if (where == Fragment::Leading)
    EXPECT_EQ(said.rfind(refused, 0), 0u) << "said: " << said;
  else
    EXPECT_NE(said.find(refused), std::string::npos) << "said: " << said;
}

// Every row as expect_budget says, then `then(row, its tensors)` for what a
// table checks besides (rows of a type derived from BudgetRow carry it).
template <typename Row, typename Then>
void expect_budget_rows(const std::vector<Row>& rows, Fragment where, Then&& then) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TensorMap map = budget_map(row);
    expect_budget(row.op, map, row.refused, row.host_share, where);
    then(row, map);
  }
}

inline void expect_budget_rows(const std::vector<BudgetRow>& rows, Fragment where = Fragment::Anywhere) {
  expect_budget_rows(rows, where, [](const BudgetRow&, const TensorMap&) {});
}

}  // namespace halcyte::executor_testing
