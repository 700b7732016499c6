#include "executor/dispatch/prepared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// How one entry call ends: each record's index and 32-bit words, or the
// error or stop.
template <typename F>
std::string entry_ending(F&& compute) {
  try {
    std::string out;
    for (const OperatorOutput& record : compute()) {
      out += std::to_string(record.index.inner) + ":";
      for (const std::int32_t v : record.buffer.as_slice<std::int32_t>()) out += " " + std::to_string(v);
      out += record.shape ? " (shaped); " : "; ";
    }
    return out;
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Every kind from its defaults (each tensor index 0) over no tensors, over a
// float tensor 0 with data and over an 8-bit one: the prepared operator, and
// its prepared arm, end as the entry and the arm do, results and errors
// alike.
TEST(PreparedOperator, EveryKindEndsAsTheEntryAndItsArmDo) {
  std::vector<std::pair<const char*, TensorMap>> maps(3);
  maps[0].first = "no tensors";
  maps[1].first = "f32 tensor 0";
  maps[1].second.inner.emplace(ti(0), plain<float>({2, 2}, ElementKind::Float32, {1.5f, -2.0f, 0.0f, 8.0f}));
  maps[2].first = "i8 tensor 0";
  maps[2].second.inner.emplace(ti(0), plain<std::int8_t>({4}, ElementType::new_i8(-3, 0.5), {1, -128, 0, 127}));
  const std::vector<OperatorOption> kinds = every_kind();
  for (const auto& [label, map] : maps) {
    for (const OperatorOption& op : kinds) {
      SCOPED_TRACE(std::string(label) + ", " + std::string(op.name()));
      const std::unique_ptr<const PreparedOperator> prepared = prepare_operator(op, map);
      EXPECT_EQ(&prepared->op(), &op);
      EXPECT_EQ(entry_ending([&] { return prepared->compute(map); }), entry_ending([&] { return calculate(op, map); }));
      const std::string arm = outcome(op, map);
      EXPECT_EQ(arm.find("the prepared arm"), std::string::npos) << arm;
    }
  }
}

}  // namespace
}  // namespace halcyte
