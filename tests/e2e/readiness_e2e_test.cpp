// When a run may use a tensor, through the runtime on the stand-ins: a
// tensor a task writes is ready only once that task has run, whatever bytes
// the executable declares for it; a failing task fails its request; the
// constants of an executable stay with it however many requests take them
// as outputs. Many requests, several in flight on several slots, on each
// device implementation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "base/temp_dir.hpp"
#include "npu_config/global.hpp"
#include "rt_core/session/session.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/e2e/simulated_npu.hpp"

namespace halcyte::readiness_e2e {
namespace {

constexpr int REQUESTS = 24;
constexpr std::uint64_t SLOTS = 3;

std::vector<std::byte> float_bytes(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Distinct per element and per request.
std::vector<float> ramp(std::uint64_t count, int request) {
  std::vector<float> values;
  for (std::uint64_t i = 0; i < count; ++i)
    values.push_back(static_cast<float>(i) * 1.5F + static_cast<float>(request));
  return values;
}

struct Answer {
  std::vector<std::vector<float>> outputs;
  std::string error;
};

Task<Answer> ask(const Runner* runner, std::vector<std::byte> input) {
  std::vector<HostBuffer> inputs;
  inputs.push_back(HostBuffer::copy_from(input));
  Answer answer;
  try {
    for (const HostBuffer& output : co_await runner->run(std::move(inputs))) {
      std::vector<float>& values = answer.outputs.emplace_back(output.size() / sizeof(float));
      std::memcpy(values.data(), output.data(), values.size() * sizeof(float));
    }
  } catch (const Error& error) {
    answer.error = error_chain(error);
  }
  co_return answer;
}

struct Served {
  std::string registration_error;
  std::vector<Answer> answers;
};

Task<Served> serve(std::filesystem::path model, std::vector<std::vector<std::byte>> inputs, SessionOptions* options) {
  Served served;
  std::optional<Session> session;
  try {
    std::vector<std::filesystem::path> paths(1, std::move(model));
    session = co_await create_runtime_and_session(std::move(paths), *options, testing::sim_services());
  } catch (const Error& error) {
    served.registration_error = error_chain(error);
  }
  if (session) {
    std::unique_ptr<Runner> runner = session->runner();
    std::vector<JoinHandle<Answer>> calls;
    for (std::vector<std::byte>& input : inputs) calls.push_back(spawn(ask(runner.get(), std::move(input))));
    for (JoinHandle<Answer>& call : calls) served.answers.push_back(co_await call);
    co_await runner->close();
  }
  if (std::holds_alternative<Runtime>(options->runtime)) co_await std::get<Runtime>(options->runtime).shutdown();
  co_return served;
}

class Readiness : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!npu_.ready()) GTEST_SKIP() << "this process may not make device nodes";
  }

  // Each request's answer, on a runtime of the parameter's device kind.
  Served serve_requests(const Executable& executable, std::vector<std::vector<std::byte>> inputs) {
    const std::filesystem::path model = dir_.file("model.enf");
    testing::write_executable(model.string(), executable);
    SessionOptions options;
    options.worker_num = SLOTS;
    options.single_thread = GetParam();
    Executor executor = Executor::multi_thread({.worker_threads = 4});
    return executor.block_on(serve(model, std::move(inputs), &options));
  }

  // The answers to REQUESTS requests, request i bringing ramp(floats, i).
  std::vector<Answer> answers_to_ramps(const Executable& executable, std::uint64_t floats) {
    std::vector<std::vector<std::byte>> inputs;
    for (int i = 0; i < REQUESTS; ++i) inputs.push_back(float_bytes(ramp(floats, i)));
    Served served = serve_requests(executable, std::move(inputs));
    EXPECT_EQ(served.registration_error, "");
    EXPECT_EQ(served.answers.size(), static_cast<std::size_t>(REQUESTS));
    served.answers.resize(REQUESTS);
    return std::move(served.answers);
  }

  testing::TempDir dir_{"e2e-readiness"};
  testing::SimulatedNpu npu_{dir_, testing::NpuGeneration::of_process()};
};

// The NPU task that reads t used to start with the run, before the CPU task
// wrote t: it copied what DRAM held.
TEST_P(Readiness, ATensorATaskWritesWaitsForItsBytesDeclared) {
  const std::vector<Answer> answers =
      answers_to_ramps(testing::noop_into_npu_copy_executable(global_config(), 8, 8, -2.5F), 8);
  for (int i = 0; i < REQUESTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].error, "");
    EXPECT_EQ(answers[i].outputs, (std::vector<std::vector<float>>{ramp(8, i)}));
  }
}

// A producer that fails fails every request; some used to come back with the
// NPU's copy of DRAM as a success.
TEST_P(Readiness, AFailingProducerFailsEveryRequest) {
  const std::vector<Answer> answers =
      answers_to_ramps(testing::noop_into_npu_copy_executable(global_config(), 16, 8, -2.5F), 16);
  for (int i = 0; i < REQUESTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(answers[i].outputs.empty());
    EXPECT_NE(answers[i].error.find(
                  "calculating operator#0 (Noop): operator#0 gave 64 B for its output tensor 1, which holds 32 B"),
              std::string::npos)
        << answers[i].error;
  }
}

// Only the first request used to get C's bytes: the slot's constant went
// to the user, and y of later requests added the zeros left in its place.
TEST_P(Readiness, ConstantsOutliveTheRequestsThatReturnThem) {
  const std::vector<Answer> answers = answers_to_ramps(testing::constant_output_executable(global_config(), 7.0F), 4);
  for (int i = 0; i < REQUESTS; ++i) {
    SCOPED_TRACE(i);
    std::vector<float> y = ramp(4, i);
    for (float& v : y) v += 7.0F;
    EXPECT_EQ(answers[i].error, "");
    EXPECT_EQ(answers[i].outputs, (std::vector<std::vector<float>>{y, std::vector<float>(4, 7.0F)}));
  }
}

// A task that overwrites a constant it reads has no run in which its input
// is ready: the first request used to get C + D, the later ones D.
TEST_P(Readiness, ATaskOverwritingTheConstantItReadsIsRefused) {
  const Served served = serve_requests(testing::add_in_place_on_constant_executable(global_config(), 7.0F, 3.0F), {});
  EXPECT_NE(served.registration_error.find("invalid executable: tensors: tensor 0 holds constant data, but task 0 "
                                           "(operator#0 Add) overwrites it while reading it"),
            std::string::npos)
      << served.registration_error;
}

// An output that holds data and that no task touches is the executable's
// constant: every request gets its bytes, with CPU tasks and without (every
// request used to wait for it with no task in flight).
TEST_P(Readiness, AConstantOutputNoTaskTouchesAnswersEveryRequest) {
  for (const bool npu_only : {false, true}) {
    SCOPED_TRACE(npu_only ? "an NPU task only" : "a CPU task");
    const std::vector<Answer> answers =
        answers_to_ramps(testing::untouched_constant_output_executable(global_config(), 2.0F, 7.0F, npu_only), 4);
    for (int i = 0; i < REQUESTS; ++i) {
      SCOPED_TRACE(i);
      std::vector<float> y = ramp(4, i);
      if (!npu_only)
        for (float& v : y) v += 2.0F;
      EXPECT_EQ(answers[i].error, "");
      EXPECT_EQ(answers[i].outputs, (std::vector<std::vector<float>>{y, std::vector<float>(4, 7.0F)}));
    }
  }
}

// Tasks that wait for each other have no run in which either can start:
// refused at registration, naming them (every request used to fail with no
// task in flight).
TEST_P(Readiness, TasksThatWaitForEachOtherAreRefused) {
  const struct {
    const char* name;
    Executable executable;
    std::string refusal;
  } cases[] = {
      {"two CPU tasks", testing::cpu_task_cycle_executable(global_config()),
       "invalid executable: tasks: task 0 (operator#0 Add) waits for task 1 (operator#1 Noop), which waits for task "
       "0: no run can start them"},
      {"an NPU input written from the NPU's copy of it",
       testing::npu_input_rewritten_executable(global_config(), 1.0F, false),
       "invalid executable: tasks: task 0 (operator#0 Noop) waits for task 2 (NPU), which waits for task 0: no run "
       "can start them"},
      {"a static tensor written from the NPU's copy of it",
       testing::npu_input_rewritten_executable(global_config(), 1.0F, true),
       "invalid executable: tensors: tensor 1 holds constant data, but task 0 (operator#0 Noop) overwrites it after "
       "task 2 (NPU) read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve_requests(c.executable, {});
    EXPECT_NE(served.registration_error.find(c.refusal), std::string::npos) << served.registration_error;
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, Readiness, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SingleThread" : "Threaded";
                         });

}  // namespace
}  // namespace halcyte::readiness_e2e
