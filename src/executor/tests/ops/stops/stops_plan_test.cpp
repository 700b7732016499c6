// The plans of the kinds the execution entry runs itself.

#include <gtest/gtest.h>

#include <string>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// A TFLite model is copied, unpacked to up to twice its bytes and packed
// again before this build finds no interpreter: a run must hold that.
TEST(EntryKindPlans, ATfliteModelIsHeldWithItsUnpackedCopies) {
  struct Row {
    const char* name;
    std::uint64_t model_bytes;
    std::string refused;
  };
  const Row rows[] = {
      {"a model of 16 MiB", 16 * MIB, ""},
      {"a model of 256 MiB where a run holds 1 GiB", 256 * MIB, PAST_HOST_SHARE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map;
    map.inner.emplace(ti(1), declared({4}, ElementKind::Float32));
    map.inner.emplace(ti(2), declared({row.model_bytes}, ElementType::new_i8(0, 1.0)));
    const OO::Tflite op{{ti(1)}, {}, ti(2), "model", {}};
    expect_budget(op, map, row.refused, GIB);
  }
}

}  // namespace
}  // namespace halcyte
