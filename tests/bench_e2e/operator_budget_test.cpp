// The hostile layers (tests/common/hostile_layers.hpp), each given to
// halcyte-bench as a user gives it: every one ends within its time (what this
// machine takes to answer one Add sets it) with an answer or an error that
// names the operator, and the benchmark's process stays under its memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/temp_dir.hpp"
#include "npu_config/config.hpp"
#include "sim/device_tree/device_tree.hpp"
#include "tests/bench_e2e/bench_environment.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/common/hostile_layers.hpp"
#include "tests/common/shapes.hpp"

namespace halcyte {
namespace {

// A case ends within CASE_TIME or, on a slower machine, START_MULTIPLE times
// what the benchmark took here to answer one Add of one element.
constexpr auto CASE_TIME = std::chrono::seconds(20);
constexpr int START_MULTIPLE = 20;
constexpr std::uint64_t CASE_MEMORY = std::uint64_t{1} << 30;

using testing::ti;

class OperatorBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::can_make_device_nodes(dir_.path())) GTEST_SKIP() << "this process may not make device nodes";
    tree_ = sim::make_device_tree(dir_.file("tree"), sim::DeviceTreeSpec{{sim::SimDeviceSpec::standard(0)}, {}, {}});
  }

  std::vector<std::string> environment() const {
    return testing::bench_environment(tree_, {"NPU_GLOBAL_CONFIG_PATH=tavrin", "HALCYTE_SIM_HAL=config=tavrin"});
  }

  testing::TempDir dir_{"operator-budget"};
  sim::DeviceTree tree_;
};

TEST_F(OperatorBudget, OperatorsPastTheirTensorsEndInTimeAndMemory) {
  std::chrono::milliseconds case_time = CASE_TIME;
  {
    testing::HostileLayer one = testing::many_tiny_adds(1);
    TensorMap tensors;
    for (auto& [index, tensor] : one.tensors) tensors.inner.emplace(ti(index), std::move(tensor));
    const std::filesystem::path enf = dir_.file("one-add.enf");
    testing::write_executable(enf.string(),
                              testing::cpu_operators_executable(tavrin_config(), std::move(tensors), one.ops));
    const testing::ChildEnd run = testing::run_child(HALCYTE_BENCH_EXE, {enf.string(), "-n", "1"}, environment(),
                                                     dir_.file("bench.out"), dir_.file("bench.err"), CASE_TIME);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    case_time = std::max(case_time, START_MULTIPLE * run.took);
    std::cout << fmt::format("[operator budget] one Add of one element: {} ms; a case may take {} ms\n",
                             run.took.count(), case_time.count());
  }
  for (testing::HostileLayer& c : testing::hostile_layers()) {
    SCOPED_TRACE(c.name);
    TensorMap tensors;
    for (auto& [index, tensor] : c.tensors) tensors.inner.emplace(ti(index), std::move(tensor));
    const std::string kind(c.ops.front().name());
    const std::filesystem::path enf = dir_.file("case.enf");
    testing::write_executable(enf.string(),
                              testing::cpu_operators_executable(tavrin_config(), std::move(tensors), c.ops));
    const testing::ChildEnd run = testing::run_child(HALCYTE_BENCH_EXE, {enf.string(), "-n", "1"}, environment(),
                                                     dir_.file("bench.out"), dir_.file("bench.err"), case_time);
    EXPECT_FALSE(run.killed) << "no end within " << case_time.count() << " ms";
    if (run.status == 0) {
      EXPECT_THAT(run.out, ::testing::HasSubstr("\n1 queries executed with batch size 1\n"));
      if (!c.large) {
        EXPECT_LT(run.peak_bytes, CASE_MEMORY);
      }
    } else {
      // Refused at registration or failed in its request; either names the operator.
      EXPECT_EQ(run.status, 255) << run.err;
      EXPECT_THAT(run.out + run.err, ::testing::HasSubstr(c.named.empty() ? "operator#0 (" + kind + ")" : c.named))
          << run.out << run.err;
      EXPECT_THAT(run.out + run.err, ::testing::Not(::testing::HasSubstr("bad_alloc")));
      EXPECT_LT(run.peak_bytes, CASE_MEMORY);
    }
    std::cout << fmt::format("[operator budget] {}: status {}, {} ms, {} MB\n{}{}", c.name, run.status,
                             run.took.count(), run.peak_bytes >> 20, run.out.substr(0, 600), run.err.substr(0, 600));
  }
}

}  // namespace
}  // namespace halcyte
