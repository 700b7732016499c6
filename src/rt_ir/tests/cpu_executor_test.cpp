#include "rt_ir/cpu_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/prepared.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir/operator_inputs.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {
namespace {

using OO = OperatorOption;

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }

Tensor declared(std::uint64_t n, ElementType type) {
  return Tensor(TensorShape(UnlabeledShape{nd::Shape{n}}), std::move(type));
}

// 0 (f32) -Quantize-> 1 (i8) -Dequantize-> 2 (f32); 0 -Noop-> 3.
struct Fixture {
  Fixture() {
    tensors.inner.emplace(ti(0), declared(4, ElementKind::Float32));
    tensors.inner.emplace(ti(1), declared(4, ElementType::new_i8(0, 0.5)));
    tensors.inner.emplace(ti(2), declared(4, ElementKind::Float32));
    tensors.inner.emplace(ti(3), declared(4, ElementKind::Float32));
    std::vector<Operator> ops{
        {"q", OO::Quantize{ti(0), ti(1)}}, {"dq", OO::Dequantize{ti(1), ti(2)}}, {"pass", OO::Noop{ti(0), ti(3)}}};
    cpu = make_cpu_executor(std::move(ops), tensors);
  }
  TensorMap tensors;
  std::shared_ptr<const CpuExecutor> cpu;
};

std::span<std::byte> bytes_of(std::vector<float>& v) { return std::as_writable_bytes(std::span<float>(v)); }

TEST(CpuExecutor, ComputesOnLentInputsWithoutCopying) {
  Fixture f;
  const std::vector<std::uint32_t> wanted{0, 1, 2, 3};
  auto map = f.cpu->tensor_map(wanted);
  std::vector<float> input{1.0f, -1.0f, 0.25f, 100.0f};
  map->set_tensor_buffer(0, bytes_of(input));
  std::vector<CpuOutput> q = f.cpu->calculate(0, *map);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].tensor, 1u);
  std::vector<std::int8_t> codes(4);
  std::memcpy(codes.data(), q[0].buffer.data(), 4);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{2, -2, 1, 127}));

  // The quantized result, lent in turn, dequantizes back.
  auto second = f.cpu->tensor_map(wanted);
  second->set_tensor_buffer(1, q[0].buffer.bytes());
  std::vector<CpuOutput> dq = f.cpu->calculate(1, *second);
  ASSERT_EQ(dq.size(), 1u);
  std::vector<float> back(4);
  std::memcpy(back.data(), dq[0].buffer.data(), 16);
  EXPECT_EQ(back, (std::vector<float>{1.0f, -1.0f, 0.5f, 63.5f}));

  // A pass-through result is a copy, not the lent bytes.
  auto third = f.cpu->tensor_map(wanted);
  third->set_tensor_buffer(0, bytes_of(input));
  std::vector<CpuOutput> pass = f.cpu->calculate(2, *third);
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_NE(pass[0].buffer.data(), reinterpret_cast<std::byte*>(input.data()));
  EXPECT_EQ(std::memcmp(pass[0].buffer.data(), input.data(), 16), 0);
  // The lent buffer left the map with the task: the map computes nothing now.
  EXPECT_THROW((void)f.cpu->calculate(2, *third), Error);
}

TEST(CpuExecutor, RefusesUnknownTensorsAndWrongSizes) {
  Fixture f;
  const std::vector<std::uint32_t> wanted{0, 1};
  auto map = f.cpu->tensor_map(wanted);
  std::vector<float> three(3);
  EXPECT_ERROR_CHAIN(map->set_tensor_buffer(9, bytes_of(three)), "Failed to get tensor(9)");
  try {
    map->set_tensor_buffer(0, bytes_of(three));
    ADD_FAILURE() << "a short buffer was taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to set buffer(0), ", 0), 0u) << e.what();
  }
  // A tensor the executable does not hold is left out of the map.
  auto partial = f.cpu->tensor_map(std::vector<std::uint32_t>{0, 7});
  EXPECT_ERROR_CHAIN(partial->set_tensor_buffer(7, bytes_of(three)), "Failed to get tensor(7)");
}

TEST(CpuExecutor, RefusesAnOperatorPastTheList) {
  Fixture f;
  auto map = f.cpu->tensor_map(std::vector<std::uint32_t>{0, 1, 2, 3});
  std::vector<float> input(4, 1.0f);
  map->set_tensor_buffer(0, bytes_of(input));
  EXPECT_ERROR_CHAIN((void)f.cpu->calculate(9, *map), "no external operator#9 among 3");
}

// An operator that gives no result for a tensor it writes fails its task
// with the tensor's name, whatever it did give.
TEST(CpuExecutor, FailsATaskWhoseOperatorLeavesAnOutputOut) {
  Fixture f;
  struct Case {
    const char* label;
    OperatorEntry entry;
  };
  const std::vector<Case> cases{
      {"no records", [](const OperatorOption&, const TensorMap&) { return std::vector<OperatorOutput>{}; }},
      {"a record for another tensor",
       [](const OperatorOption&, const TensorMap& tensors) {
         std::vector<OperatorOutput> records;
         records.emplace_back(ti(0), tensors.try_get(ti(0)).buffer, std::nullopt);
         return records;
       }},
  };
  std::vector<Operator> ops{{"pass", OO::Noop{ti(0), ti(3)}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cpu = make_cpu_executor(ops, f.tensors, c.entry);
    auto map = cpu->tensor_map(std::vector<std::uint32_t>{0, 3});
    std::vector<float> input(4, 1.0f);
    map->set_tensor_buffer(0, bytes_of(input));
    EXPECT_ERROR_CHAIN((void)cpu->calculate(0, *map), "operator#0 gave no result for its output tensor 3");
  }
}

// A result of another size than its tensor would reach the NPU or the user
// as the tensor's bytes: the task fails naming operator, tensor and both
// sizes. A dynamic tensor takes the size of the shape its record reports.
TEST(CpuExecutor, FailsATaskWhoseResultHasAnotherSizeThanItsTensor) {
  const auto dynamic = [](DynamicShape::Variant shape) {
    return Tensor(TensorShape(std::visit([](auto v) { return DynamicShape(v); }, std::move(shape))),
                  ElementKind::Float32);
  };
  struct Case {
    const char* label;
    Tensor output;
    std::uint64_t bytes;
    std::optional<TensorShape> reported;
    const char* error;  // none: accepted
  };
  const std::vector<Case> cases{
      {"64 B for 16 B", declared(4, ElementKind::Float32), 64, std::nullopt,
       "operator#0 gave 64 B for its output tensor 3, which holds 16 B"},
      {"64 B for 256 B", declared(64, ElementKind::Float32), 64, std::nullopt,
       "operator#0 gave 64 B for its output tensor 3, which holds 256 B"},
      {"16 B for 16 B", declared(4, ElementKind::Float32), 16, std::nullopt, nullptr},
      {"a determined dynamic shape", dynamic(DynamicShape::Determined{nd::Shape{2}}), 16, std::nullopt,
       "operator#0 gave 16 B for its output tensor 3, which holds 8 B"},
      {"the reported shape of a dynamic tensor", dynamic(DynamicShape::Undetermined{1}), 64,
       TensorShape(UnlabeledShape{nd::Shape{4}}), "operator#0 gave 64 B for its output tensor 3, which holds 16 B"},
      {"a dynamic tensor of the reported size", dynamic(DynamicShape::Undetermined{1}), 16,
       TensorShape(UnlabeledShape{nd::Shape{4}}), nullptr},
      {"an undetermined shape without a report", dynamic(DynamicShape::Undetermined{1}), 12, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.tensors.inner.insert_or_assign(ti(3), c.output);
    static thread_local const Case* current = nullptr;
    current = &c;
    auto cpu =
        make_cpu_executor({{"pass", OO::Noop{ti(0), ti(3)}}}, f.tensors, [](const OperatorOption&, const TensorMap&) {
          std::vector<OperatorOutput> records;
          records.push_back({ti(3), BufferMemory::allocate(current->bytes), current->reported});
          return records;
        });
    auto map = cpu->tensor_map(std::vector<std::uint32_t>{0, 3});
    std::vector<float> input(4, 1.0f);
    map->set_tensor_buffer(0, bytes_of(input));
    if (c.error) {
      EXPECT_ERROR_CHAIN((void)cpu->calculate(0, *map), c.error);
    } else {
      std::vector<CpuOutput> outputs = cpu->calculate(0, *map);
      ASSERT_EQ(outputs.size(), 1u);
      EXPECT_EQ(outputs[0].buffer.size(), c.bytes);
    }
  }
}

// A result in memory of its own becomes the task's output buffer as it is;
// one that shares memory with the executable's constant, or that the device
// could not take as it lies, is copied, so no run ever holds (or hands a user)
// the executable's bytes.
TEST(CpuExecutor, HandsOverResultsOfTheirOwnAndCopiesSharedOnes) {
  static thread_local const std::byte* made = nullptr;
  struct Case {
    const char* label;
    OperatorEntry entry;
    bool handed_over;
  };
  const std::vector<Case> cases{
      {"a block of its own",
       [](const OperatorOption&, const TensorMap&) {
         std::vector<OperatorOutput> records;
         records.push_back({ti(3), BufferMemory::allocate(16), std::nullopt});
         made = records.back().buffer.as_bytes().data();
         return records;
       },
       true},
      {"the constant passed through",
       [](const OperatorOption&, const TensorMap& tensors) {
         std::vector<OperatorOutput> records;
         records.push_back({ti(3), tensors.try_get(ti(4)).buffer, std::nullopt});
         made = records.back().buffer.as_bytes().data();
         return records;
       },
       false},
      {"a block off the device's alignment",
       [](const OperatorOption&, const TensorMap&) {
         std::vector<OperatorOutput> records;
         std::shared_ptr<nd::Memory> block = nd::Memory::allocate(HostBuffer::ALIGNMENT + 16);
         std::byte* inside = block->data_mut() + 16;
         records.push_back({ti(3), Buffer(nd::Memory::adopt(inside, 16, [block] {}), 16), std::nullopt});
         made = records.back().buffer.as_bytes().data();
         return records;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    Tensor constant = declared(4, ElementKind::Float32);
    constant.set_buffer(Buffer::from_vec(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    f.tensors.inner.emplace(ti(4), std::move(constant));
    auto cpu = make_cpu_executor({{"pass", OO::Noop{ti(4), ti(3)}}}, f.tensors, c.entry);
    auto map = cpu->tensor_map(std::vector<std::uint32_t>{3, 4});
    std::vector<CpuOutput> outputs = cpu->calculate(0, *map);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].buffer.size(), 16u);
    EXPECT_EQ(outputs[0].buffer.data() == made, c.handed_over);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(outputs[0].buffer.data()) % HostBuffer::ALIGNMENT, 0u);
  }
}

// Preparations counted, each the executor's own.
std::atomic<int> preparations{0};
std::unique_ptr<const PreparedOperator> counted_preparation(const OperatorOption& op, const TensorMap& declared) {
  ++preparations;
  return prepare_operator(op, declared);
}

TEST(CpuExecutor, PreparesEachOperatorOnceWhenMadeNotPerTask) {
  Fixture f;
  preparations = 0;
  auto cpu = make_cpu_executor(
      {{"q", OO::Quantize{ti(0), ti(1)}}, {"dq", OO::Dequantize{ti(1), ti(2)}}, {"pass", OO::Noop{ti(0), ti(3)}}},
      f.tensors, &counted_preparation);
  EXPECT_EQ(preparations, 3);
  std::vector<float> input{1.0f, -1.0f, 0.25f, 100.0f};
  for (int task = 0; task < 4; ++task) {
    auto map = cpu->tensor_map(std::vector<std::uint32_t>{0, 1});
    map->set_tensor_buffer(0, bytes_of(input));
    std::vector<CpuOutput> q = cpu->calculate(0, *map);
    ASSERT_EQ(q.size(), 1u);
    std::vector<std::int8_t> codes(4);
    std::memcpy(codes.data(), q[0].buffer.data(), 4);
    EXPECT_EQ(codes, (std::vector<std::int8_t>{2, -2, 1, 127}));
  }
  EXPECT_EQ(preparations, 3);
}

// An operator past its budget is refused when the executor is made, the
// error naming it by its index and kind.
TEST(CpuExecutor, RegistrationRefusesAnOperatorPastItsBudget) {
  Fixture f;
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  f.tensors.inner.emplace(ti(4), Tensor(TensorShape(UnlabeledShape{nd::Shape{32768, 1}}), i8));
  f.tensors.inner.emplace(ti(5), declared(8192, i8));
  f.tensors.inner.emplace(ti(6), declared(8192, i8));
  EXPECT_ERROR_CHAIN(
      (void)make_cpu_executor({{"q", OO::Quantize{ti(0), ti(1)}}, {"div", OO::Div{ti(4), ti(5), ti(6)}}}, f.tensors),
      "registering operator#1 (Div): Div would do 268435456 element operations where its tensors call for 49152, "
      "past the 67895296 it may do (16 times those and 67108864)");
}

// Stops in the preparation of a Dequantize, as a plan used to on a tensor
// it took for granted; prepares every other operator as the executor does.
std::unique_ptr<const PreparedOperator> stopping_preparation(const OperatorOption& op, const TensorMap& declared) {
  if (op.get_if<OO::Dequantize>() != nullptr) panic("internal error: axis N is missing from [4] C");
  return prepare_operator(op, declared);
}

// A stop in one operator's preparation refuses the executable as an error
// naming the operator, instead of ending the runtime's event loop.
TEST(CpuExecutor, RegistrationRefusesAnOperatorWhosePreparationStops) {
  Fixture f;
  EXPECT_ERROR_CHAIN((void)make_cpu_executor({{"q", OO::Quantize{ti(0), ti(1)}}, {"dq", OO::Dequantize{ti(1), ti(2)}}},
                                             f.tensors, &stopping_preparation),
                     "registering operator#1 (Dequantize): panicked: internal error: axis N is missing from [4] C");
}

// A 3x3 convolution whose filter and bias the executable holds: 1x6x6x4 ->
// 1x4x4x8.
struct ConvFixture {
  ConvFixture() {
    const ElementType f32(ElementKind::Float32);
    std::vector<float> filter(8 * 3 * 3 * 4), bias(8);
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.5f;
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<float>(i) - 4.0f;
    tensors.inner.emplace(ti(0), Tensor(TensorShape(LabeledShape::nhwc(1, 6, 6, 4)), f32));
    tensors.inner.emplace(
        ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(8, 3, 3, 4)), f32, Buffer::from_vec(filter)));
    tensors.inner.emplace(ti(2),
                          Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{8}}), f32, Buffer::from_vec(bias)));
    tensors.inner.emplace(ti(3), Tensor(TensorShape(LabeledShape::nhwc(1, 4, 4, 8)), f32));
    cpu = make_cpu_executor(
        {{"conv", OO::Conv2d{ti(0), ti(1), ti(2), ti(3), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1}}}, tensors);
  }
  // Task `task`'s output; the constants lent anew as the runtime lends them
  // when `lend_constants`.
  std::vector<float> run(int task, bool lend_constants) const {
    std::vector<float> input(6 * 6 * 4);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 5 + task) % 11) - 5.0f;
    std::vector<std::byte> filter = bytes(ti(1)), bias = bytes(ti(2));
    auto map = cpu->tensor_map(std::vector<std::uint32_t>{0, 1, 2, 3});
    map->set_tensor_buffer(0, bytes_of(input));
    if (lend_constants) {
      map->set_tensor_buffer(1, filter);
      map->set_tensor_buffer(2, bias);
    }
    std::vector<CpuOutput> out = cpu->calculate(0, *map);
    if (out.size() != 1) return {};
    std::vector<float> values(out[0].buffer.size() / sizeof(float));
    std::memcpy(values.data(), out[0].buffer.data(), out[0].buffer.size());
    return values;
  }
  std::vector<std::byte> bytes(TensorIndex t) const {
    const auto b = tensors.try_get(t).buffer.as_bytes();
    return {b.begin(), b.end()};
  }
  TensorMap tensors;
  std::shared_ptr<const CpuExecutor> cpu;
};

// One prepared operator computed by tasks on several threads at once, each
// on its own map, gives each task what it gives alone.
TEST(CpuExecutor, TasksOfOnePreparedOperatorRunOnManyThreadsAtOnce) {
  const ConvFixture f;
  constexpr int TASKS = 8;
  std::vector<std::vector<float>> alone;
  for (int task = 0; task < TASKS; ++task) alone.push_back(f.run(task, false));
  ASSERT_EQ(alone[0].size(), 4u * 4 * 8);
  // The tasks' inputs differ, and so do their results: a task given another's is seen.
  for (int task = 1; task < TASKS; ++task) ASSERT_NE(alone[task], alone[task - 1]) << task;
  std::vector<std::vector<std::vector<float>>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (int task = 0; task < TASKS; ++task) got[t].push_back(f.run(task, t % 2 == 1));
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(got[t].size(), 5u * TASKS);
    for (std::size_t i = 0; i < got[t].size(); ++i) EXPECT_EQ(got[t][i], alone[i % TASKS]);
  }
}

// What a sub-graph task reserves before it runs counts the tensors its inner
// operators write: the run holds them while it runs, beside its outer ones.
TEST(CpuExecutor, ASubGraphTaskHoldsItsInnerTensors) {
  constexpr std::uint64_t INNER = std::uint64_t{1} << 24;  // floats: 64 MiB
  OO::SubGraph graph;
  graph.inputs = {ti(0)};
  graph.outputs = {ti(1)};
  graph.inner.inputs = {ti(10)};
  graph.inner.outputs = {ti(13)};
  graph.inner.tensors.inner.emplace(ti(10), declared(1, ElementKind::Float32));
  graph.inner.tensors.inner.emplace(ti(11), declared(INNER, ElementKind::Float32));
  graph.inner.tensors.inner.emplace(ti(12), declared(INNER, ElementKind::Float32));
  graph.inner.tensors.inner.emplace(ti(13), declared(1, ElementKind::Float32));
  graph.inner.operators.push_back({"broadcast", OO::Broadcast{ti(10), ti(11)}});
  graph.inner.operators.push_back({"exp", OO::Exp{ti(11), ti(12)}});
  graph.inner.operators.push_back({"sum", OO::ReduceSum{ti(12), ti(13), {AxisIndex{0}}}});
  TensorMap tensors;
  tensors.inner.emplace(ti(0), declared(1, ElementKind::Float32));
  tensors.inner.emplace(ti(1), declared(1, ElementKind::Float32));
  const auto cpu = make_cpu_executor(std::vector<Operator>{{"graph", graph}}, tensors);
  const auto map = cpu->tensor_map(std::vector<std::uint32_t>{0, 1});
  EXPECT_GE(cpu->held_bytes(0, *map, {}), 2 * 4 * INNER);
}

}  // namespace
}  // namespace halcyte
