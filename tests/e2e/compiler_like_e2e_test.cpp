// Executables as a compiler lays them out, through the runtime on the
// stand-ins: labelled graph tensors, lowered activations on the NPU's side of
// Lower and Unlower CPU tasks, and common CPU kinds between two NPU tasks.
// The executables come from the project's encoders (tests/common); the
// stand-in bridge hands an executable given as the model back unchanged. The
// NPU tasks copy bytes, so every output is what the CPU operators make of the
// input. The process's NPU configuration picks the generation (CTest runs the
// suite once per generation).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "async/executor.hpp"
#include "base/temp_dir.hpp"
#include "executor/dispatch/calculate.hpp"
#include "npu_config/global.hpp"
#include "rt_core/session/session.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/e2e/simulated_npu.hpp"

namespace halcyte {
namespace {

using testing::NpuGeneration;

// One request's inputs and the outputs the model must give for them.
struct Exchange {
  std::vector<std::vector<std::byte>> inputs;
  std::vector<std::vector<std::byte>> outputs;
};

std::vector<std::byte> float_bytes(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<float> floats_of(const std::vector<std::byte>& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Distinct per element and per request, negative and positive.
std::vector<float> ramp(std::uint64_t count, int round) {
  std::vector<float> values;
  for (std::uint64_t i = 0; i < count; ++i)
    values.push_back(static_cast<float>(static_cast<int>(i % 23) - 11) * 0.37F + static_cast<float>(round));
  return values;
}

std::vector<std::vector<std::byte>> collected(std::vector<HostBuffer> buffers) {
  std::vector<std::vector<std::byte>> out;
  for (const HostBuffer& buffer : buffers) out.emplace_back(buffer.data(), buffer.data() + buffer.size());
  return out;
}

struct Served {
  std::vector<std::vector<std::uint64_t>> input_dims;
  std::vector<std::vector<MetaAxis>> input_axes, output_axes;
  std::vector<std::vector<std::vector<std::byte>>> outputs;  // per exchange
};

Task<Served> serve(std::filesystem::path model, std::vector<Exchange> exchanges) {
  SessionOptions options;
  std::vector<std::filesystem::path> paths(1, std::move(model));
  Served served;
  {
    Session session = co_await create_runtime_and_session(std::move(paths), options, testing::sim_services());
    std::unique_ptr<Runner> runner = session.runner();
    for (const TensorMeta* meta : runner->model().input_metas()) {
      served.input_dims.push_back(meta->dims);
      served.input_axes.push_back(meta->axes);
    }
    for (const TensorMeta* meta : runner->model().output_metas()) served.output_axes.push_back(meta->axes);
    for (const Exchange& exchange : exchanges) {
      std::vector<HostBuffer> inputs;
      for (const auto& bytes : exchange.inputs) inputs.push_back(HostBuffer::copy_from(bytes));
      served.outputs.push_back(collected(co_await runner->run(std::move(inputs))));
    }
    co_await runner->close();
  }
  co_await std::get<Runtime>(options.runtime).shutdown();
  co_return served;
}

class CompilerLikeExecutables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!npu_.ready()) GTEST_SKIP() << "this process may not make device nodes";
  }

  Served run(const Executable& executable, std::vector<Exchange> exchanges) {
    const std::filesystem::path model = dir_.file("model.enf");
    testing::write_executable(model.string(), executable);
    Executor executor = Executor::multi_thread({.worker_threads = 2});
    Served served = executor.block_on(serve(model, exchanges));
    EXPECT_EQ(served.outputs.size(), exchanges.size());
    for (std::size_t i = 0; i < std::min(served.outputs.size(), exchanges.size()); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(served.outputs[i], exchanges[i].outputs);
    }
    return served;
  }

  testing::TempDir dir_{"e2e-compiler-like"};
  testing::SimulatedNpu npu_{dir_, NpuGeneration::of_process()};
};

using M = MetaAxis;

// Labelled tensors used to end the runtime at registration: their metadata
// had no axis codes.
TEST_F(CompilerLikeExecutables, LabelledGraphTensorsRegisterAndRun) {
  std::vector<Exchange> exchanges;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::byte> x = float_bytes(ramp(3 * 4 * 5, round));
    std::vector<std::byte> z(2 * 2 * 8);
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = static_cast<std::byte>(i * 37 + static_cast<std::size_t>(round));
    exchanges.push_back({{x, z}, {x, z}});
  }
  const Served served = run(testing::labelled_copy_executable(global_config()), exchanges);
  EXPECT_EQ(served.input_dims, (std::vector<std::vector<std::uint64_t>>{{1, 3, 4, 5}, {1, 2, 2, 8}}));
  const std::vector<std::vector<MetaAxis>> axes = {{M::N, M::C, M::H, M::W}, {M::N, M::H, M::W, M::C}};
  EXPECT_EQ(served.input_axes, axes);
  EXPECT_EQ(served.output_axes, axes);
}

TEST_F(CompilerLikeExecutables, LoweredActivationsRoundTripThroughTheNpu) {
  using testing::ROUND_TRIP_C, testing::ROUND_TRIP_H, testing::ROUND_TRIP_W;
  std::vector<Exchange> exchanges;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::byte> x = float_bytes(ramp(ROUND_TRIP_C * ROUND_TRIP_H * ROUND_TRIP_W, round));
    exchanges.push_back({{x}, {x}});
  }
  const Served served = run(testing::lowered_round_trip_executable(global_config()), exchanges);
  EXPECT_EQ(served.input_axes, (std::vector<std::vector<MetaAxis>>{{M::N, M::C, M::H, M::W}}));
}

// The executor's own entry, operator by operator over the executable's
// tensors, with the NPU tasks' copies in between.
std::vector<std::byte> composed_on_the_host(const Executable& executable, const std::vector<std::byte>& x) {
  TensorMap map;
  for (const auto& [index, tensor] : executable.low_level_ir.tensors) map.inner.emplace(index, tensor.clone());
  const auto& operators = executable.low_level_ir.external_operators;
  const auto copy = [&](std::uint64_t from, std::uint64_t to) {
    map.index_mut(TensorIndex{to}).set_buffer(map.inner.at(TensorIndex{from}).buffer);
  };
  map.index_mut(TensorIndex{0})
      .set_buffer(Buffer::from_slice(std::span(reinterpret_cast<const std::uint8_t*>(x.data()), x.size())));
  copy(0, 1);  // NPU task 0
  for (std::size_t op = 0; op < 3; ++op) calculate_and_store_outputs(operators[op].option, map);
  copy(4, 5);  // NPU task 1
  calculate_and_store_outputs(operators[3].option, map);
  const std::span<const std::byte> y = map.inner.at(TensorIndex{6}).buffer.as_bytes();
  return {y.begin(), y.end()};
}

TEST_F(CompilerLikeExecutables, HostKindsBetweenTwoNpuTasksCompose) {
  using testing::BETWEEN_C, testing::BETWEEN_H, testing::BETWEEN_W;
  const Executable executable = testing::host_kinds_between_npu_tasks_executable(global_config());
  std::vector<Exchange> exchanges;
  for (int round = 0; round < 3; ++round) {
    std::vector<float> x = ramp(BETWEEN_C * BETWEEN_H * BETWEEN_W, round);
    x[5] = 40.0F;  // one channel takes the whole pixel
    exchanges.push_back({{float_bytes(x)}, {composed_on_the_host(executable, float_bytes(x))}});
    // By hand: the softmax over C of each pixel, stored N, H, W, C, within a
    // quantization step.
    const std::vector<float> y = floats_of(exchanges.back().outputs.front());
    ASSERT_EQ(y.size(), x.size());
    for (std::uint64_t h = 0; h < BETWEEN_H; ++h)
      for (std::uint64_t w = 0; w < BETWEEN_W; ++w) {
        const auto at = [&](std::uint64_t c) { return x[(c * BETWEEN_H + h) * BETWEEN_W + w]; };
        double sum = 0;
        for (std::uint64_t c = 0; c < BETWEEN_C; ++c) sum += std::exp(static_cast<double>(at(c)));
        for (std::uint64_t c = 0; c < BETWEEN_C; ++c)
          EXPECT_NEAR(y[(h * BETWEEN_W + w) * BETWEEN_C + c], std::exp(static_cast<double>(at(c))) / sum,
                      1.01 * testing::BETWEEN_SCALE)
              << "h " << h << " w " << w << " c " << c;
      }
  }
  const Served served = run(executable, exchanges);
  EXPECT_EQ(served.output_axes, (std::vector<std::vector<MetaAxis>>{{M::N, M::H, M::W, M::C}}));
}

}  // namespace
}  // namespace halcyte
