#pragma once
// Rows of operators held to the budget over declared tensors (no data): the
// refusal each must meet, or none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte::executor_testing {

inline constexpr std::uint64_t BUDGET_HOST_SHARE = std::uint64_t{4} << 30;

struct BudgetRow {
  const char* name;
  OperatorOption op;
  std::vector<std::pair<std::uint64_t, Tensor>> tensors;
  std::string refused;  // a fragment of the refusal; "" for none
};

inline TensorMap budget_map(const BudgetRow& row) {
  TensorMap map;
  for (const auto& [index, tensor] : row.tensors) map.inner.emplace(ti(index), tensor.clone());
  return map;
}

// Each row's refusal names its kind first.
inline void expect_budget_rows(const std::vector<BudgetRow>& rows) {
  for (const BudgetRow& row : rows) {
    SCOPED_TRACE(row.name);
    const TensorMap map = budget_map(row);
    std::string said;
    try {
      check_operator_budget(row.op, TensorMapLookup(map), BUDGET_HOST_SHARE);
    } catch (const Error& error) {
      said = error.what();
    }
    if (row.refused.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind(row.op.name(), 0), 0u) << "said: " << said;
      EXPECT_NE(said.find(row.refused), std::string::npos) << "said: " << said;
    }
  }
}

}  // namespace halcyte::executor_testing
