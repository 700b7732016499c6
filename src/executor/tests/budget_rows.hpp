#pragma once
// Operators held to the budget over declared tensors (no data): the refusal
// each must meet, or none, checked one way for every family's table.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checked.hpp"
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

// A row's refusal by the bound it passes, with none of the plan's figures,
// so that retuning a plan leaves the row alone: the refusal must be the
// budget's, name the kind first and then this bound, and what the call needs
// must pass the bound's figure (for the host memory, the share the row holds
// a run to).
inline const std::string PAST_WORK = "would do ... element operations";
inline const std::string PAST_SCRATCH = "needs ... of scratch memory";
inline const std::string PAST_HOST_SHARE = "holds ... in host memory";

struct BudgetRow {
  const char* name;
  OperatorOption op;
  std::vector<std::pair<std::uint64_t, Tensor>> tensors;
  std::string refused;  // PAST_WORK, PAST_SCRATCH, PAST_HOST_SHARE, a fragment of the refusal, or "" for none
  std::uint64_t host_share = BUDGET_HOST_SHARE;
};

// What a budget refusal says a call needs and the bound it names, and the
// figure its own parts make: the bound from the useful work or the
// tensors' bytes, or for the host memory the need from its inputs, results
// and scratch.
struct NamedBound {
  std::uint64_t need = 0;
  std::uint64_t bound = 0;
  std::uint64_t from_parts = 0;
};

// The figures of `said` where it is the budget's refusal of `kind` by the
// bound `past` names (PAST_WORK and so on), none otherwise: "<kind> would
// do <need> element operations where its tensors call for <useful>, past the
// <bound> it may do (<slack> times those and <base>)", "<kind> needs <need> B
// of scratch memory for its <bytes> B of tensors, past the <bound> B they
// allow (<per byte> a byte and <base> B)", "<kind> holds <need> B in host
// memory (<inputs> B of inputs, twice <results> B of results, <scratch> B of
// scratch), past the <bound> B a run may hold".
inline std::optional<NamedBound> read_refusal(std::string_view said, std::string_view kind, const std::string& past) {
  std::size_t at = 0;
  const auto take = [&](std::string_view words) {
    if (!said.substr(at).starts_with(words)) return false;
    at += words.size();
    return true;
  };
  const auto figure = [&](std::uint64_t& value) {
    const auto [end, error] = std::from_chars(said.data() + at, said.data() + said.size(), value);
    if (error != std::errc()) return false;
    at = static_cast<std::size_t>(end - said.data());
    return true;
  };
  // As the budget counts: saturated.
  const auto sum = [](std::uint64_t a, std::uint64_t b) { return checked_add(a, b).value_or(~std::uint64_t{0}); };
  const auto product = [](std::uint64_t a, std::uint64_t b) { return checked_mul(a, b).value_or(~std::uint64_t{0}); };
  NamedBound read;
  std::uint64_t measure = 0, rate = 0, base = 0, results = 0, scratch = 0;
  bool said_so = take(kind);
  if (past == PAST_WORK) {
    said_so = said_so && take(" would do ") && figure(read.need) &&
              take(" element operations where its tensors call for ") && figure(measure) && take(", past the ") &&
              figure(read.bound) && take(" it may do (") && figure(rate) && take(" times those and ") && figure(base) &&
              take(")");
    read.from_parts = sum(product(rate, measure), base);
  } else if (past == PAST_SCRATCH) {
    said_so = said_so && take(" needs ") && figure(read.need) && take(" B of scratch memory for its ") &&
              figure(measure) && take(" B of tensors, past the ") && figure(read.bound) && take(" B they allow (") &&
              figure(rate) && take(" a byte and ") && figure(base) && take(" B)");
    read.from_parts = sum(product(rate, measure), base);
  } else if (past == PAST_HOST_SHARE) {
    said_so = said_so && take(" holds ") && figure(read.need) && take(" B in host memory (") && figure(measure) &&
              take(" B of inputs, twice ") && figure(results) && take(" B of results, ") && figure(scratch) &&
              take(" B of scratch), past the ") && figure(read.bound) && take(" B a run may hold");
    read.from_parts = sum(sum(measure, product(2, results)), scratch);
  } else {
    said_so = false;
  }
  if (!said_so || at != said.size()) return std::nullopt;
  return read;
}

// That `said` is the budget's refusal of `kind` by the bound `past` names,
// its figures agreeing with their parts, and that the need passes the bound:
// for the host memory, `host_share`.
inline void expect_past_bound(std::string_view said, std::string_view kind, const std::string& past,
                              std::uint64_t host_share) {
  const std::optional<NamedBound> read = read_refusal(said, kind, past);
  ASSERT_TRUE(read.has_value()) << "not a refusal of " << kind << " that " << past << ": " << said;
  EXPECT_GT(read->need, read->bound) << "said: " << said;
  if (past == PAST_HOST_SHARE) {
    EXPECT_EQ(read->need, read->from_parts) << "said: " << said;
    EXPECT_EQ(read->bound, host_share) << "said: " << said;
  } else {
    EXPECT_EQ(read->bound, read->from_parts) << "said: " << said;
  }
}

inline TensorMap budget_map(const BudgetRow& row) {
  TensorMap map;
  for (const auto& [index, tensor] : row.tensors) map.inner.emplace(ti(index), tensor.clone());
  return map;
}

// Where a row's fragment must stand in the refusal: a table whose fragments
// are the refusals' first words holds them there.
enum class Fragment { Anywhere, Leading };

// No refusal where `refused` is empty; the bound's refusal where it is
// PAST_WORK, PAST_SCRATCH or PAST_HOST_SHARE (expect_past_bound); otherwise
// one that names the kind first and holds `refused`.
inline void expect_budget(const OperatorOption& op, const TensorMap& tensors, const std::string& refused,
                          std::uint64_t host_share, Fragment where = Fragment::Anywhere) {
  const std::string said = budget_refusal(op, tensors, host_share);
  if (refused.empty()) {
    EXPECT_EQ(said, "");
    return;
  }
  if (refused == PAST_WORK || refused == PAST_SCRATCH || refused == PAST_HOST_SHARE) {
    expect_past_bound(said, op.name(), refused, host_share);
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
