// Prepared operators computed by several request threads at once, all on the
// shared pool: what the executor's threads share (a prepared operator's
// weights and tables, the parallel loops, per-thread scratch and choices) is
// met on many threads, where ThreadSanitizer sees it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "executor/dispatch/prepared.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// `count` values of T from `lo` to `hi`, varying with the position and `seed`.
template <typename T>
std::vector<T> spread(std::uint64_t count, std::uint64_t seed, int lo, int hi) {
  std::vector<T> out(count);
  const auto span = static_cast<std::uint64_t>(hi - lo + 1);
  for (std::uint64_t i = 0; i < count; ++i)
    out[i] = static_cast<T>(lo + static_cast<int>((i * 7919 + seed * 104729 + (i >> 5) * 31) % span));
  return out;
}

// One operator as an executable holds it: `declared` has its constants'
// data; `request(task)` is a request's map, its input filled for the task.
struct SharedOperator {
  const char* label;
  OperatorOption op;
  TensorMap declared;
  std::function<TensorMap(std::uint64_t)> request;
};

// `op` over `tensors` as tensors 0, 1, ...: those with data are constants;
// a request fills tensor 0 with values of T from `lo` to `hi`.
template <typename T>
SharedOperator shared(const char* label, OperatorOption op, std::vector<Tensor> tensors, int lo, int hi) {
  TensorMap declared;
  for (std::uint64_t k = 0; k < tensors.size(); ++k) declared.inner.emplace(ti(k), std::move(tensors[k]));
  auto request = [declared, lo, hi](std::uint64_t task) {
    TensorMap map = declared;
    const Tensor& input = map.inner.at(ti(0));
    std::vector<T> values = spread<T>(input.size_in_bytes() / sizeof(T), task, lo, hi);
    map.inner.insert_or_assign(
        ti(0), Tensor::with_buffer(input.shape, input.element_type, Buffer::from_vec(std::move(values))));
    return map;
  };
  return {label, std::move(op), std::move(declared), std::move(request)};
}

// Convolutions and products large enough to split into items of the pool,
// the 8-bit softmax's rows, and an element-wise sum zipped in bands.
std::vector<SharedOperator> shared_operators() {
  const ElementType f32(ElementKind::Float32), i8_in = ElementType::new_i8(-3, 0.05);
  const auto image = [](std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c, const ElementType& type) {
    return Tensor(TensorShape(LabeledShape::nhwc(n, h, w, c)), type);
  };
  const auto filter = [](std::uint64_t o, std::uint64_t k, std::uint64_t c, const ElementType& type, auto values) {
    return Tensor::with_buffer(TensorShape(LabeledShape::nhwc(o, k, k, c)), type, Buffer::from_vec(std::move(values)));
  };
  const OperatorOption conv = OO::Conv2d{ti(0), ti(1), ti(2), ti(3), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1};
  std::vector<SharedOperator> out;
  out.push_back(shared<float>("float convolution", conv,
                              {image(1, 18, 18, 8, f32), filter(16, 3, 8, f32, spread<float>(16 * 3 * 3 * 8, 1, -4, 4)),
                               plain<float>({16}, f32, spread<float>(16, 2, -8, 8)), image(1, 16, 16, 16, f32)},
                              -5, 5));
  out.push_back(shared<std::int8_t>(
      "8-bit convolution", conv,
      {image(1, 20, 20, 16, i8_in),
       filter(8, 3, 16, ElementType::new_i8(2, 0.02), spread<std::int8_t>(8 * 3 * 3 * 16, 3, -128, 127)),
       plain<std::int32_t>({8}, ElementType::unit_scale_i32(), spread<std::int32_t>(8, 4, -3000, 3000)),
       image(1, 18, 18, 8, ElementType::new_i8(5, 0.4))},
      -128, 127));
  out.push_back(shared<float>(
      "float product", OO::MatMul{ti(0), ti(1), ti(2)},
      {declared({96, 64}, f32), plain<float>({64, 80}, f32, spread<float>(64 * 80, 5, -3, 3)), declared({96, 80}, f32)},
      -3, 3));
  out.push_back(shared<float>("Gemm", OO::Gemm{ti(0), ti(1), ti(2), ti(3), 0.5F, 2.0F, false, true},
                              {declared({64, 48}, f32), plain<float>({40, 48}, f32, spread<float>(40 * 48, 6, -3, 3)),
                               plain<float>({40}, f32, spread<float>(40, 7, -9, 9)), declared({64, 40}, f32)},
                              -3, 3));
  out.push_back(shared<std::int8_t>("8-bit softmax", OO::Softmax{ti(0), ti(1), 1.5F, 1},
                                    {declared({256, 128}, i8_in), declared({256, 128}, ElementType::new_i8(9, 0.01))},
                                    -128, 127));
  out.push_back(
      shared<float>("float sum", OO::Add{ti(0), ti(1), ti(2)},
                    {declared({256, 256}, f32), plain<float>({256, 256}, f32, spread<float>(256 * 256, 8, -50, 50)),
                     declared({256, 256}, f32)},
                    -50, 50));
  return out;
}

// A computation's records as text, each record's index and bytes; or how
// it ended otherwise.
std::string records_of(const PreparedOperator& prepared, const TensorMap& map) {
  std::string out;
  const std::string ending = call_outcome([&] {
    for (const OperatorOutput& record : prepared.compute(map)) {
      out += std::to_string(record.index.inner) + ":";
      for (const std::uint8_t v : record.buffer.as_slice<std::uint8_t>()) out += " " + std::to_string(v);
      out += "; ";
    }
  });
  return ending == "ok" ? out : ending;
}

// Each thread computes every operator over maps of its own, on a path and
// instruction set of its own (they agree bit for bit), starting at an
// operator of its own, so that different kinds meet as well as one kind on
// many threads.
TEST(PreparedThreads, OperatorsComputedByManyThreadsAtOnceGiveWhatEachGivesAlone) {
  constexpr std::uint64_t TASKS = 3, THREADS = 4;
  const std::vector<SharedOperator> operators = shared_operators();
  std::vector<std::unique_ptr<const PreparedOperator>> prepared;
  std::vector<std::vector<std::string>> alone(operators.size());
  for (std::size_t k = 0; k < operators.size(); ++k) {
    SCOPED_TRACE(operators[k].label);
    prepared.push_back(prepare_operator(operators[k].op, operators[k].declared));
    for (std::uint64_t task = 0; task < TASKS; ++task) {
      alone[k].push_back(records_of(*prepared[k], operators[k].request(task)));
      ASSERT_FALSE(alone[k][task].starts_with("error") || alone[k][task].starts_with("panic")) << alone[k][task];
    }
    ASSERT_NE(alone[k][0], alone[k][1]);
  }
  std::vector<std::vector<std::string>> got(THREADS);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      const KernelRun& run = KERNEL_RUNS[t % std::size(KERNEL_RUNS)];
      const KernelPathScope path(run.path);
      const KernelIsaScope isa(run.isa);
      for (std::size_t n = 0; n < operators.size(); ++n) {
        const std::size_t k = (n + t) % operators.size();
        for (std::uint64_t task = 0; task < TASKS; ++task)
          got[t].push_back(records_of(*prepared[k], operators[k].request(task)));
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::uint64_t t = 0; t < THREADS; ++t) {
    ASSERT_EQ(got[t].size(), operators.size() * TASKS);
    for (std::size_t n = 0; n < operators.size(); ++n) {
      const std::size_t k = (n + t) % operators.size();
      SCOPED_TRACE(::testing::Message() << operators[k].label << " on thread " << t);
      for (std::uint64_t task = 0; task < TASKS; ++task) EXPECT_EQ(got[t][n * TASKS + task], alone[k][task]);
    }
  }
}

}  // namespace
}  // namespace halcyte
