// The OnnxRuntime operator against the installed library, on models written
// here with the ONNX library's text parser.

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <onnx/defs/parser.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/error.hpp"
#include "base/host_memory.hpp"
#include "base/peak_heap.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/embedded_plans.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/interp/onnxruntime/onnxruntime_operator.hpp"
#include "executor/tests_onnxruntime/onnx_fixtures.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

using namespace halcyte::onnx_testing;
using Buffers = std::vector<std::reference_wrapper<const Buffer>>;
using Shapes = std::vector<std::reference_wrapper<const TensorShape>>;

// Room for every model here but the one that asks past it.
constexpr std::uint64_t GRANT = std::uint64_t{64} << 20;
// The models here run at once: their time limit is the base alone.
constexpr std::uint64_t WORK = 0;

// Tensor 1 holds the model, as an operator's model tensor does.
TensorMap map_with_model(const std::vector<std::byte>& bytes) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, model_tensor(bytes));
  return map;
}

template <typename T>
std::vector<T> elements(const Buffer& b) {
  const auto s = b.as_slice<T>();
  return {s.begin(), s.end()};
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

class OnnxRuntimeOperator : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    try {
      (void)onnxruntime_api();
    } catch (const OnnxRuntimeError& e) {
      const char* required = std::getenv("HALCYTE_REQUIRE_ONNXRUNTIME");
      if (required != nullptr && std::string_view(required) == "1") FAIL() << e.what();
      GTEST_SKIP() << e.what();
    }
  }
};

// X + B, B an initializer listed as an input.
constexpr const char* ADD_INITIALIZER = R"(
  <ir_version: 8, opset_import: ["" : 13]>
  agraph (float[N] X, float[1] B) => (float[N] Z)
  <float[1] B = {10.0}>
  { Z = Add(X, B) })";

TEST_F(OnnxRuntimeOperator, FeedsTheInputsThatAreNoInitializers) {
  const std::vector<std::byte> model = model_of(ADD_INITIALIZER);
  const Buffer x = Buffer::from_vec(std::vector<float>{1, 2, 3});
  const Buffer surplus = Buffer::from_vec(std::vector<float>{7});
  const TensorShape three = sizes({3});
  const TensorShape one = sizes({1});
  // The free dimension takes the given size; the surplus input is ignored.
  const OnnxRuntimeResult r =
      calculate_onnxruntime_operator(model, Buffers{x, surplus}, Shapes{three, one}, GRANT, WORK);
  ASSERT_EQ(r.buffers.size(), 1u);
  EXPECT_EQ(elements<float>(r.buffers[0]), (std::vector<float>{11, 12, 13}));
  EXPECT_EQ(r.shapes[0], sizes({3}));
  EXPECT_EQ(error_of([&] { (void)calculate_onnxruntime_operator(model, Buffers{}, Shapes{}, GRANT, WORK); }),
            "the model has 1 inputs, the operator gives 0");
}

TEST_F(OnnxRuntimeOperator, RefusesShapesTypesAndInputsItCannotFeed) {
  const std::vector<std::byte> fixed = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[3] X) => (float[3] Y) { Y = Identity(X) })");
  const Buffer four = Buffer::from_vec(std::vector<float>{1, 2, 3, 4});
  const TensorShape shape4 = sizes({4});
  EXPECT_EQ(error_of([&] { (void)calculate_onnxruntime_operator(fixed, Buffers{four}, Shapes{shape4}, GRANT, WORK); }),
            debug(shape4) + " is not compatitble shape with [3]");
  const TensorShape rank2 = sizes({2, 2});
  EXPECT_EQ(error_of([&] { (void)calculate_onnxruntime_operator(fixed, Buffers{four}, Shapes{rank2}, GRANT, WORK); }),
            "input 'X' has 1 dimensions, its shape " + debug(rank2) + " has 2");

  const std::vector<std::byte> doubles = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (double[1] X) => (double[1] Y) { Y = Identity(X) })");
  const Buffer d = Buffer::from_vec(std::vector<double>{1});
  const TensorShape shape1 = sizes({1});
  EXPECT_EQ(error_of([&] { (void)calculate_onnxruntime_operator(doubles, Buffers{d}, Shapes{shape1}, GRANT, WORK); }),
            "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE");

  // The text form has no sequence types: the input becomes a sequence of its
  // tensor type.
  const std::vector<std::byte> sequence = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[2] S) => (int64 L) { L = SequenceLength(S) })",
                                                   [](onnx::ModelProto& m) {
                                                     onnx::ValueInfoProto* in = m.mutable_graph()->mutable_input(0);
                                                     onnx::TypeProto seq;
                                                     *seq.mutable_sequence_type()->mutable_elem_type() = in->type();
                                                     *in->mutable_type() = seq;
                                                   });
  EXPECT_EQ(error_of([&] { (void)calculate_onnxruntime_operator(sequence, Buffers{d}, Shapes{shape1}, GRANT, WORK); }),
            "'S' is not a tensor but ONNX_TYPE_SEQUENCE");

  // Too few bytes for the dimensions: the library's own check.
  const Buffer two = Buffer::from_vec(std::vector<float>{1, 2});
  const TensorShape shape3 = sizes({3});
  try {
    (void)calculate_onnxruntime_operator(fixed, Buffers{two}, Shapes{shape3}, GRANT, WORK);
    ADD_FAILURE() << "no error";
  } catch (const OnnxRuntimeError& e) {
    EXPECT_EQ(e.code(), 2);
  }
}

TEST_F(OnnxRuntimeOperator, JunkBytesAreNoModel) {
  const std::vector<std::byte> junk(16, std::byte{0xFF});
  try {
    (void)calculate_onnxruntime_operator(junk, Buffers{}, Shapes{}, GRANT, WORK);
    ADD_FAILURE() << "no error";
  } catch (const OnnxRuntimeError& e) {
    EXPECT_EQ(e.code(), 7);
    EXPECT_STREQ(e.what(), "Failed to load model because protobuf parsing failed.");
  }
}

TEST_F(OnnxRuntimeOperator, BoolsInt64sAndEmptyOutputsComeBackWithTheirSizes) {
  const std::vector<std::byte> model = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[N] X, float[N] Y, int64[M] I) => (bool[N] L, int64[M] J, float[N] E)
    { L = Less(X, Y)
      J = Neg(I)
      E = Sub(X, X) })");
  const Buffer x = Buffer::from_vec(std::vector<float>{1, 5, 3});
  const Buffer y = Buffer::from_vec(std::vector<float>{2, 4, 3});
  const Buffer i = Buffer::from_vec(std::vector<std::int64_t>{1ll << 40, -3});
  const TensorShape three = sizes({3});
  const TensorShape two = sizes({2});
  const OnnxRuntimeResult r =
      calculate_onnxruntime_operator(model, Buffers{x, y, i}, Shapes{three, three, two}, GRANT, WORK);
  ASSERT_EQ(r.buffers.size(), 3u);
  EXPECT_EQ(elements<std::uint8_t>(r.buffers[0]), (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(elements<std::int64_t>(r.buffers[1]), (std::vector<std::int64_t>{-(1ll << 40), 3}));
  EXPECT_EQ(r.shapes[1], two);

  const Buffer none;
  const TensorShape zero = sizes({0});
  const OnnxRuntimeResult empty =
      calculate_onnxruntime_operator(model, Buffers{none, none, i}, Shapes{zero, zero, two}, GRANT, WORK);
  EXPECT_EQ(empty.buffers[0].size(), 0u);
  EXPECT_EQ(empty.shapes[2], zero);
}

TEST_F(OnnxRuntimeOperator, CallsRunAtOnceEachWithItsOwnSession) {
  const std::vector<std::byte> model = model_of(ADD_INITIALIZER);
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const Buffer x = Buffer::from_vec(std::vector<float>{static_cast<float>(t), 1});
      const TensorShape shape = sizes({2});
      for (int k = 0; k < 3; ++k)
        results[t] =
            elements<float>(calculate_onnxruntime_operator(model, Buffers{x}, Shapes{shape}, GRANT, WORK).buffers[0]);
    });
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(results[t], (std::vector<float>{10.0f + static_cast<float>(t), 11}));
}

TEST_F(OnnxRuntimeOperator, TheEntryPairsOutputsAndDeterminesDynamicShapes) {
  TensorMap map = map_with_model(model_of(ADD_INITIALIZER));
  map.inner.emplace(TensorIndex{2},
                    Tensor::with_buffer(sizes({2}), ElementKind::Float32, Buffer::from_vec(std::vector<float>{1, 2})));
  map.inner.emplace(TensorIndex{3},
                    Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{1})), ElementKind::Float32));
  map.inner.emplace(TensorIndex{4}, Tensor(sizes({2}), ElementKind::Float32));
  const OperatorOption op = OperatorOption::OnnxRuntime{{TensorIndex{2}}, {TensorIndex{3}}, TensorIndex{1}, "m", {}};
  calculate_and_store_outputs(op, map);
  EXPECT_EQ(map.inner.at(TensorIndex{3}).shape.logical_sizes(), (nd::Shape{2}));
  EXPECT_EQ(elements<float>(map.inner.at(TensorIndex{3}).buffer), (std::vector<float>{11, 12}));
  const OperatorOption two =
      OperatorOption::OnnxRuntime{{TensorIndex{2}}, {TensorIndex{3}, TensorIndex{4}}, TensorIndex{1}, "m", {}};
  EXPECT_EQ(error_of([&] { (void)calculate(two, map); }), "the ONNX model gave 1 outputs for the operator's 2");
}

// The tasks that read an output take the sizes the executable declares for
// it: a result of another size is refused where it is made, naming the
// tensor (it was kept and its reader stopped on an assertion), while an
// output the executable leaves undetermined takes the model's sizes.
TEST_F(OnnxRuntimeOperator, AResultOfOtherSizesThanItsOutputDeclaresIsRefused) {
  const std::vector<std::byte> model = model_of(ADD_INITIALIZER);
  struct Case {
    const char* label;
    TensorShape declared;
    const char* refusal;  // "" where the result is taken
  };
  const Case cases[] = {
      {"undetermined", TensorShape(DynamicShape(DynamicShape::Undetermined{1})), ""},
      {"determined at the model's sizes", TensorShape(DynamicShape(DynamicShape::Determined{{3}})), ""},
      {"fixed at the model's sizes", sizes({3}), ""},
      {"determined at one element", TensorShape(DynamicShape(DynamicShape::Determined{{1}})),
       "the ONNX model's result 0 for output tensor 3 is [3] (12 B), where the executable declares [1] (dynamic) (4 "
       "B)"},
      {"fixed at two elements", sizes({2}),
       "the ONNX model's result 0 for output tensor 3 is [3] (12 B), where the executable declares [2] (8 B)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TensorMap map = map_with_model(model);
    map.inner.emplace(TensorIndex{2}, Tensor::with_buffer(sizes({3}), ElementKind::Float32,
                                                          Buffer::from_vec(std::vector<float>{1, 2, 3})));
    map.inner.emplace(TensorIndex{3}, Tensor(c.declared, ElementKind::Float32));
    const OperatorOption op = OperatorOption::OnnxRuntime{{TensorIndex{2}}, {TensorIndex{3}}, TensorIndex{1}, "m", {}};
    if (*c.refusal != '\0') {
      EXPECT_EQ(error_of([&] { (void)calculate(op, map); }), c.refusal);
      continue;
    }
    calculate_and_store_outputs(op, map);
    EXPECT_EQ(map.inner.at(TensorIndex{3}).shape.logical_sizes(), (nd::Shape{3}));
    EXPECT_EQ(elements<float>(map.inner.at(TensorIndex{3}).buffer), (std::vector<float>{11, 12, 13}));
  }
}

// X expanded to the sizes S and summed: S sets what the run holds.
constexpr const char* EXPAND_AND_SUM = R"(
  <ir_version: 8, opset_import: ["" : 13]>
  agraph (float[1, 1] X, int64[2] S) => (float Y) { E = Expand(X, S)
    Y = ReduceSum<keepdims = 0>(E) })";

// A run that asks past its grant fails at once with the grant in the
// message, and the next call, of another grant, runs.
TEST_F(OnnxRuntimeOperator, ARunPastItsGrantFailsAndTheNextRuns) {
  const std::vector<std::byte> model = model_of(EXPAND_AND_SUM);
  const Buffer x = Buffer::from_vec(std::vector<float>{1});
  const TensorShape one_by_one = sizes({1, 1});
  const TensorShape two = sizes({2});
  const Buffer past = Buffer::from_vec(std::vector<std::int64_t>{GRANT / 4096 + 64, 1024});
  EXPECT_EQ(error_of([&] {
              (void)calculate_onnxruntime_operator(model, Buffers{x, past}, Shapes{one_by_one, two}, GRANT, WORK);
            }),
            fmt::format("the embedded model's run failed within its {} B of host memory", GRANT));
  const OnnxRuntimeResult r =
      calculate_onnxruntime_operator(model, Buffers{x, past}, Shapes{one_by_one, two}, 2 * GRANT, WORK);
  ASSERT_EQ(r.buffers.size(), 1u);
  EXPECT_EQ(elements<float>(r.buffers[0]), (std::vector<float>{static_cast<float>((GRANT / 4096 + 64) * 1024)}));
}

// Through the entry the grant is the plan's scratch: an embedded model of a
// few hundred bytes that expands [1, 1] to [32768, 32768] fails in its own
// arena instead of taking 4 GiB.
TEST_F(OnnxRuntimeOperator, TheEntryHoldsTheModelToItsPlansScratch) {
  TensorMap map = map_with_model(model_of(EXPAND_AND_SUM));
  map.inner.emplace(TensorIndex{2},
                    Tensor::with_buffer(sizes({1, 1}), ElementKind::Float32, Buffer::from_vec(std::vector<float>{1})));
  map.inner.emplace(TensorIndex{3}, Tensor::with_buffer(sizes({2}), ElementKind::RawInt64,
                                                        Buffer::from_vec(std::vector<std::int64_t>{32768, 32768})));
  map.inner.emplace(TensorIndex{4}, Tensor(sizes({}), ElementKind::Float32));
  const OperatorOption op =
      OperatorOption::OnnxRuntime{{TensorIndex{2}, TensorIndex{3}}, {TensorIndex{4}}, TensorIndex{1}, "m", {}};
  const std::string text = error_of([&] { calculate_and_store_outputs(op, map); });
  EXPECT_TRUE(text.starts_with("the embedded model's run failed within its ")) << text;
  map.inner.at(TensorIndex{3}).buffer = Buffer::from_vec(std::vector<std::int64_t>{512, 512});
  calculate_and_store_outputs(op, map);
  EXPECT_EQ(elements<float>(map.inner.at(TensorIndex{4}).buffer), (std::vector<float>{262144}));
}

// What the model makes inside is its session's too: the 2^24 values it
// draws for a TopK take 64 MiB beside its one-element tensors, past the
// 64 MiB those alone would grant.
TEST_F(OnnxRuntimeOperator, TheEntryGrantsTheTensorsTheModelMakes) {
  TensorMap map = map_with_model(model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[1, 1] X) => (float[1, 1] Y) {
      R = RandomUniform<shape = [1, 16777216], low = 2.0, high = 3.0>()
      K = Constant<value = int64[1] {1024}>()
      V, I = TopK(R, K)
      S = ReduceMin<keepdims = 1>(V)
      Y = Add(S, X) })"));
  map.inner.emplace(TensorIndex{2},
                    Tensor::with_buffer(sizes({1, 1}), ElementKind::Float32, Buffer::from_vec(std::vector<float>{0})));
  map.inner.emplace(TensorIndex{3}, Tensor(sizes({1, 1}), ElementKind::Float32));
  const OperatorOption op = OperatorOption::OnnxRuntime{{TensorIndex{2}}, {TensorIndex{3}}, TensorIndex{1}, "m", {}};
  calculate_and_store_outputs(op, map);
  // The least of the largest 1024 of 2^24 values drawn evenly from [2, 3).
  const float least = elements<float>(map.inner.at(TensorIndex{3}).buffer)[0];
  EXPECT_GT(least, 2.999f);
  EXPECT_LT(least, 3.0f);
}

// A NonMaxSuppression that keeps every box compares each pair of a class:
// its limit follows them, so at a base of a millisecond the run is left to
// end. Boxes a row apart never overlap.
TEST_F(OnnxRuntimeOperator, ANonMaxSuppressionIsGivenTheTimeOfItsPairs) {
  TensorMap map = map_with_model(model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[1, 1] X) => (float[1, 1] Y) {
      F0 = Constant<value = float {0.0}>()
      FN = Constant<value = float {4000.0}>()
      F1 = Constant<value = float {1.0}>()
      Dims = Constant<value = int64[3] {1, 4000, 1}>()
      Half = Constant<value = float[1] {0.5}>()
      N = Range(F0, FN, F1)
      Y1 = Reshape(N, Dims)
      Y2 = Add(Y1, Half)
      X1 = Mul(Y1, F0)
      X2 = Add(X1, F1)
      B = Concat<axis = 2>(Y1, X1, Y2, X2)
      S = RandomUniform<shape = [1, 4, 4000], seed = 1.0>()
      K = Constant<value = int64[1] {4000}>()
      T = Constant<value = float[1] {0.5}>()
      Selected = NonMaxSuppression(B, S, K, T)
      Kept = Shape(Selected)
      First = Constant<value = int64[1] {0}>()
      One = Constant<value = int64[1] {1}>()
      Count = Slice(Kept, First, One)
      Counted = Cast<to = 1>(Count)
      Square = Constant<value = int64[2] {1, 1}>()
      C = Reshape(Counted, Square)
      Y = Add(C, X) })"));
  map.inner.emplace(TensorIndex{2},
                    Tensor::with_buffer(sizes({1, 1}), ElementKind::Float32, Buffer::from_vec(std::vector<float>{0})));
  map.inner.emplace(TensorIndex{3}, Tensor(sizes({1, 1}), ElementKind::Float32));
  const OperatorOption op = OperatorOption::OnnxRuntime{{TensorIndex{2}}, {TensorIndex{3}}, TensorIndex{1}, "m", {}};
  const CpuExecutorOptions options{.embedded_run_time_base = std::chrono::milliseconds(1)};
  calculate_and_store_outputs(op, map, options);
  EXPECT_EQ(elements<float>(map.inner.at(TensorIndex{3}).buffer), (std::vector<float>{16000}));
}

// A loop whose trip count comes with the request: the plan counts its body
// once, so its run's limit is what binds it.
constexpr const char* LOOP_OF_GIVEN_TRIPS = R"(
  <ir_version: 8, opset_import: ["" : 13]>
  agraph (int64 M, float[4] X) => (float[4] Y) {
    C = Constant<value = bool {1}>()
    Y = Loop(M, C, X) <body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {
      c_out = Identity(c)
      y = Add(x, x) }> })";

// The base is the executor's option, on every path the runtime takes to the
// operator: prepared or not, and inside a sub-graph, prepared or built per
// call.
TEST_F(OnnxRuntimeOperator, ARunPastWhatItsPlanAllowsIsEnded) {
  const CpuExecutorOptions options{.embedded_run_time_base = std::chrono::milliseconds(200)};
  TensorMap declared = map_with_model(model_of(LOOP_OF_GIVEN_TRIPS));
  declared.inner.emplace(TensorIndex{2}, Tensor::with_buffer(sizes({}), ElementKind::RawInt64,
                                                             Buffer::from_vec(std::vector<std::int64_t>{3})));
  declared.inner.emplace(TensorIndex{3}, Tensor::with_buffer(sizes({4}), ElementKind::Float32,
                                                             Buffer::from_vec(std::vector<float>{1, 2, 3, 4})));
  declared.inner.emplace(TensorIndex{4}, Tensor(sizes({4}), ElementKind::Float32));
  const std::vector<TensorIndex> inputs{TensorIndex{2}, TensorIndex{3}};
  const std::vector<TensorIndex> outputs{TensorIndex{4}};
  const OperatorOption embedded = OperatorOption::OnnxRuntime{inputs, outputs, TensorIndex{1}, "m", {}};
  const OperatorOption in_graph =
      OperatorOption::SubGraph{inputs, outputs, {declared, inputs, outputs, {{"m", embedded}}}};
  const OperatorOption nested =
      OperatorOption::SubGraph{inputs, outputs, {declared, inputs, outputs, {{"g", in_graph}}}};
  using Run = std::function<void(const OperatorOption&, TensorMap&)>;
  const Run entry = [&](const OperatorOption& op, TensorMap& map) { calculate_and_store_outputs(op, map, options); };
  const Run prepared = [&](const OperatorOption& op, TensorMap& map) {
    store_outputs(prepare_operator(op, map, host_memory_bound(), options)->compute(map), map);
  };
  const struct {
    const char* name;
    const OperatorOption& op;
    const Run& run;
  } rows[] = {
      {"through the entry", embedded, entry},
      {"prepared", embedded, prepared},
      {"in a sub-graph the entry builds", in_graph, entry},
      {"in a prepared sub-graph", in_graph, prepared},
      {"in a sub-graph a prepared one builds", nested, prepared},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map = declared;
    // Within its limit, a run is left alone.
    row.run(row.op, map);
    EXPECT_EQ(elements<float>(map.inner.at(TensorIndex{4}).buffer), (std::vector<float>{8, 16, 24, 32}));

    map.inner.at(TensorIndex{2}).buffer = Buffer::from_vec(std::vector<std::int64_t>{1'000'000'000'000});
    try {
      row.run(row.op, map);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The body's 2 + 8 elements, the Loop's 1 + 1 + 4 + 4 and the
      // condition's 1, at the rate: nothing beside the base.
      const std::string chain = error_chain(e);
      EXPECT_NE(chain.find("OnnxRuntime ended its call: the embedded model's run went past the 200 ms its plan allows "
                           "(21 element operations at 4194304 a second, and 200 ms): "),
                std::string::npos)
          << chain;
      EXPECT_NE(chain.find(": Exiting due to terminate flag being set to true."), std::string::npos) << chain;
    }
  }
}

// Loops whose trip count the plan cannot read, through the entry at the
// operator's own base: the plan counts their bodies once, so the base is
// all their run may take.
TEST_F(OnnxRuntimeOperator, ALoopOfACountThePlanCannotReadEndsWithinTheBase) {
  const struct {
    const char* name;
    const char* trips;  // the nodes that make M, the Loop's trip count; none: the Loop has none
  } rows[] = {
      {"no trip count, a condition that stays true", ""},
      {"a trip count made at run time", R"(A = Constant<value = int64 {1000000}>()
        M = Mul(A, A))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = fmt::format(R"(
      <ir_version: 8, opset_import: ["" : 13]>
      agraph (float[4] X) => (float[4] Y) {{
        C = Constant<value = bool {{1}}>()
        {}
        Y = Loop(M, C, X) <body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {{
          c_out = Identity(c)
          y = Add(x, x) }}> }})",
                                         row.trips);
    // The text form cannot leave a first input out.
    const bool counted = *row.trips != '\0';
    TensorMap map = map_with_model(model_of(text.c_str(), [&](onnx::ModelProto& m) {
      onnx::GraphProto& graph = *m.mutable_graph();
      if (!counted) graph.mutable_node(graph.node_size() - 1)->set_input(0, "");
    }));
    map.inner.emplace(TensorIndex{2}, Tensor::with_buffer(sizes({4}), ElementKind::Float32,
                                                          Buffer::from_vec(std::vector<float>{1, 2, 3, 4})));
    map.inner.emplace(TensorIndex{3}, Tensor(sizes({4}), ElementKind::Float32));
    const OperatorOption op = OperatorOption::OnnxRuntime{{TensorIndex{2}}, {TensorIndex{3}}, TensorIndex{1}, "m", {}};
    const std::string error = error_of([&] { calculate_and_store_outputs(op, map); });
    EXPECT_TRUE(error.starts_with(
        fmt::format("OnnxRuntime ended its call: the embedded model's run went past the {} ms its plan allows (",
                    RUN_TIME_BASE.count())))
        << error;
    EXPECT_TRUE(error.ends_with(fmt::format(" a second, and {} ms)", RUN_TIME_BASE.count()))) << error;
  }
}

// The CPUs a thread of this process may run on (tid 0: the calling thread);
// none once it has ended.
std::set<int> cpus_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> cpus;
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
  return cpus;
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return ids;
}

// The calling thread restricted to `cpus` while it lives.
class OnCpus {
 public:
  explicit OnCpus(const std::set<int>& cpus) : previous_(cpus_of(0)) { set(cpus); }
  ~OnCpus() { set(previous_); }
  OnCpus(const OnCpus&) = delete;
  OnCpus& operator=(const OnCpus&) = delete;

 private:
  static void set(const std::set<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }
  std::set<int> previous_;
};

// The threads `call` starts, seen while it runs, each with every CPU it was
// seen allowed.
std::map<pid_t, std::set<int>> threads_started_by(const std::function<void()>& call) {
  const std::vector<pid_t> listed = thread_ids();
  const std::set<pid_t> before(listed.begin(), listed.end());
  std::map<pid_t, std::set<int>> started;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const pid_t self = ::gettid();
    while (!done.load()) {
      for (const pid_t tid : thread_ids()) {
        if (tid == self || before.contains(tid)) continue;
        const std::set<int> cpus = cpus_of(tid);
        started[tid].insert(cpus.begin(), cpus.end());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  call();
  done.store(true);
  watcher.join();
  return started;
}

// A run that only its time limit ends, on the CPUs and in the threads its
// caller has: every thread the call starts stays on the caller's CPUs, and
// they are no more than the session's pool beside the caller (one short of
// the threads the caller has) and the run's watchdog. The library left to
// choose pins one thread to each core of the machine.
TEST_F(OnnxRuntimeOperator, TheSessionsThreadsStayOnTheCallersCpusAndWithinItsThreads) {
  const std::chrono::milliseconds base(300);  // each row's run ends soon
  const std::vector<std::byte> model = model_of(LOOP_OF_GIVEN_TRIPS);
  const Buffer trips = Buffer::from_vec(std::vector<std::int64_t>{1'000'000'000'000});
  const Buffer x = Buffer::from_vec(std::vector<float>{1, 2, 3, 4});
  const TensorShape scalar = sizes({});
  const TensorShape four = sizes({4});
  const std::set<int> mine = cpus_of(0);
  const struct {
    const char* name;
    std::size_t cpus;  // the first of the caller's; 0: all of them
    int arena;         // the threads of the arena it is called in; 0: none
    int limit;         // the process's limit of threads; 0: none
  } rows[] = {
      {"on one CPU", 1, 0, 0},
      {"on two CPUs", 2, 0, 0},
      {"in an arena of two threads", 0, 2, 0},
      {"under a process-wide limit of two threads", 0, 0, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<int> given;
    for (const int cpu : mine)
      if (row.cpus == 0 || given.size() < row.cpus) given.insert(cpu);
    std::size_t threads = given.size();
    if (row.arena != 0) threads = std::min<std::size_t>(threads, row.arena);
    if (row.limit != 0) threads = std::min<std::size_t>(threads, row.limit);
    const OnCpus on(given);
    std::optional<tbb::global_control> limit;
    if (row.limit != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, row.limit);
    const auto call = [&] {
      const std::string error = error_of([&] {
        (void)calculate_onnxruntime_operator(model, Buffers{trips, x}, Shapes{scalar, four}, GRANT, WORK, base);
      });
      EXPECT_TRUE(error.starts_with("OnnxRuntime ended its call")) << error;
    };
    const std::map<pid_t, std::set<int>> started = threads_started_by([&] {
      if (row.arena == 0) return call();
      tbb::task_arena(row.arena).execute(call);
    });
    EXPECT_LE(started.size(), threads);
    for (const auto& [tid, cpus] : started)
      EXPECT_TRUE(std::includes(given.begin(), given.end(), cpus.begin(), cpus.end()))
          << "thread " << tid << " may run on CPUs " << fmt::format("{}", fmt::join(cpus, ",")) << " beside the "
          << fmt::format("{}", fmt::join(given, ",")) << " it was given";
  }
}

// Lines of the library's log seen through the tracing core's sink, and
// what reached standard error meanwhile.
struct LoggedCall {
  std::vector<std::pair<tracing::Level, std::string>> lines;
  std::string stderr_text;
};

LoggedCall logged(tracing::Level level, const std::function<void()>& call) {
  LoggedCall out;
  tracing::Sink previous =
      tracing::set_sink([&](tracing::Level l, std::string_view line) { out.lines.emplace_back(l, line); });
  tracing::set_default_level(level);
  ::testing::internal::CaptureStderr();
  try {
    call();
  } catch (const Error&) {
  }
  out.stderr_text = ::testing::internal::GetCapturedStderr();
  tracing::set_default_level(tracing::Level::Error);
  tracing::set_sink(std::move(previous));
  return out;
}

TEST_F(OnnxRuntimeOperator, TheLibrarysLinesGoThroughTheProjectsLogAtTheirLevel) {
  const std::vector<std::byte> expand = model_of(EXPAND_AND_SUM);
  const Buffer x = Buffer::from_vec(std::vector<float>{1});
  const Buffer past = Buffer::from_vec(std::vector<std::int64_t>{GRANT / 4096 + 64, 1024});
  const TensorShape one_by_one = sizes({1, 1});
  const TensorShape two = sizes({2});
  const auto failing = [&] {
    (void)calculate_onnxruntime_operator(expand, Buffers{x, past}, Shapes{one_by_one, two}, GRANT, WORK);
  };
  // An initializer no node reads: the library warns as it drops it.
  const std::vector<std::byte> unused = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[1] X) => (float[1] Y) <float[1] U = {1.0}> { Y = Identity(X) })");
  const Buffer one = Buffer::from_vec(std::vector<float>{1});
  const TensorShape shape1 = sizes({1});
  const auto warned = [&] { (void)calculate_onnxruntime_operator(unused, Buffers{one}, Shapes{shape1}, GRANT, WORK); };
  const struct {
    const char* name;
    std::function<void()> call;
    tracing::Level level;
    std::optional<tracing::Level> line_level;  // none: no line of the owner
    std::string line;                          // how the line starts
  } rows[] = {
      {"a node that fails", failing, tracing::Level::Error, tracing::Level::Error,
       "ERROR [onnxruntime] Non-zero status code returned while running Expand node."},
      {"a dropped initializer", warned, tracing::Level::Warn, tracing::Level::Warn,
       " WARN [onnxruntime] Removing initializer 'U'. It is not used by any node"},
      {"a dropped initializer where only errors are wanted", warned, tracing::Level::Error, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LoggedCall call = logged(row.level, row.call);
    EXPECT_EQ(call.stderr_text, "");
    std::vector<std::pair<tracing::Level, std::string>> owned;
    for (const auto& line : call.lines)
      if (line.second.find("[onnxruntime] ") != std::string::npos) owned.push_back(line);
    if (!row.line_level) {
      EXPECT_TRUE(owned.empty()) << owned.front().second;
      continue;
    }
    ASSERT_FALSE(owned.empty());
    EXPECT_EQ(owned.front().first, *row.line_level);
    EXPECT_TRUE(owned.front().second.starts_with(row.line)) << owned.front().second;
  }
}

// What one call gives: its first output's bytes, or its error chain.
std::string outcome(const std::function<Buffer()>& call) {
  try {
    const Buffer result = call();
    const std::span<const std::byte> bytes = result.as_bytes();
    return fmt::format("{:02x}", fmt::join(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size(), ""));
  } catch (const Error& e) {
    return error_chain(e);
  }
}

// The model's lines of a session's steps the call logs at DEBUG.
std::size_t session_lines(const std::function<void()>& call) {
  const LoggedCall logged_call = logged(tracing::Level::Debug, call);
  return static_cast<std::size_t>(std::count_if(logged_call.lines.begin(), logged_call.lines.end(), [](const auto& l) {
    return l.first == tracing::Level::Debug && l.second.find("[onnxruntime] ") != std::string::npos;
  }));
}

// An operator of `text` over tensors 2.. (its inputs, with `inputs`' data)
// and one output after them.
struct EmbeddedCase {
  TensorMap map;
  OperatorOption op = OperatorOption::OnnxRuntime{};
};

EmbeddedCase embedded_case(const std::vector<std::byte>& model, std::vector<Tensor> inputs, Tensor output) {
  EmbeddedCase c{map_with_model(model)};
  std::vector<TensorIndex> in;
  for (Tensor& t : inputs) {
    in.push_back(TensorIndex{2 + in.size()});
    c.map.inner.emplace(in.back(), std::move(t));
  }
  const TensorIndex out{2 + in.size()};
  c.map.inner.emplace(out, std::move(output));
  c.op = OperatorOption::OnnxRuntime{in, {out}, TensorIndex{1}, "m", {}};
  return c;
}

Tensor floats(std::initializer_list<std::uint64_t> s, std::vector<float> v) {
  return Tensor::with_buffer(sizes(s), ElementKind::Float32, Buffer::from_vec(std::move(v)));
}

Tensor int64s(std::initializer_list<std::uint64_t> s, std::vector<std::int64_t> v) {
  return Tensor::with_buffer(sizes(s), ElementKind::RawInt64, Buffer::from_vec(std::move(v)));
}

// A session made once where the executable is prepared gives what a session
// made for the call gives, bytes and errors alike, and the prepared calls
// make no session of their own (the library's lines of a session's steps
// come with the preparation only).
TEST_F(OnnxRuntimeOperator, APreparedSessionGivesWhatASessionPerCallGives) {
  const CpuExecutorOptions options{.embedded_run_time_base = std::chrono::milliseconds(200)};
  const std::vector<std::byte> add = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[4] X, float[4] Y) => (float[4] Z) { Z = Add(X, Y) })");
  const std::vector<std::byte> fixed = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[3] X) => (float[3] Y) { Y = Identity(X) })");
  // A shape no Reshape of four elements takes: the run fails in the library.
  const std::vector<std::byte> failing = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[4] X) => (float[3] Y) { S = Constant<value = int64[1] {3}>()
      Y = Reshape(X, S) })");
  const struct {
    const char* name;
    EmbeddedCase c;
    bool prepared_session;  // whether the preparation keeps a session
    std::string starts;     // how the outcome starts
  } rows[] = {
      {"Add",
       embedded_case(add, {floats({4}, {1, 2, 3, 4}), floats({4}, {10, 20, 30, 40})},
                     Tensor(sizes({4}), ElementKind::Float32)),
       true, "00003041"},
      {"a model whose run fails",
       embedded_case(failing, {floats({4}, {1, 2, 3, 4})}, Tensor(sizes({3}), ElementKind::Float32)), true,
       "the embedded model's run failed within its "},
      {"bytes that are no model",
       embedded_case(std::vector<std::byte>(16, std::byte{0xFF}), {floats({4}, {1, 2, 3, 4})},
                     Tensor(sizes({4}), ElementKind::Float32)),
       false, "Failed to load model because protobuf parsing failed."},
      {"a model past its grant",
       embedded_case(model_of(EXPAND_AND_SUM), {floats({1, 1}, {1}), int64s({2}, {32768, 32768})},
                     Tensor(sizes({}), ElementKind::Float32)),
       true, "the embedded model's run failed within its "},
      {"a model past its time limit",
       embedded_case(model_of(LOOP_OF_GIVEN_TRIPS), {int64s({}, {1'000'000'000'000}), floats({4}, {1, 2, 3, 4})},
                     Tensor(sizes({4}), ElementKind::Float32)),
       true, "OnnxRuntime ended its call: the embedded model's run went past the 200 ms its plan allows "},
      {"a wrong input shape",
       embedded_case(fixed, {floats({4}, {1, 2, 3, 4})}, Tensor(sizes({3}), ElementKind::Float32)), true,
       debug(sizes({4})) + " is not compatitble shape with [3]"},
      // The prepared call lays out the declared [2] for the library to
      // write into; the library's [3] is refused as the call per run does.
      {"a result of other sizes than its output declares",
       embedded_case(fixed, {floats({3}, {1, 2, 3})}, Tensor(sizes({2}), ElementKind::Float32)), true,
       "the ONNX model's result 0 for output tensor 3 is [3] (12 B), where the executable declares [2] (8 B)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TensorIndex out = row.c.op.get_if<OperatorOption::OnnxRuntime>()->outputs.front();
    const std::string per_call = outcome([&] {
      TensorMap map = row.c.map;
      calculate_and_store_outputs(row.c.op, map, options);
      return map.inner.at(out).buffer;
    });
    EXPECT_TRUE(per_call.starts_with(row.starts)) << per_call;
    std::unique_ptr<const PreparedOperator> prepared;
    const std::size_t at_preparation =
        session_lines([&] { prepared = prepare_operator(row.c.op, row.c.map, host_memory_bound(), options); });
    ASSERT_NE(prepared, nullptr);
    std::string first, second;
    const std::size_t in_calls = session_lines([&] {
      first = outcome([&] { return prepared->compute(row.c.map).at(0).buffer; });
      second = outcome([&] { return prepared->compute(row.c.map).at(0).buffer; });
    });
    EXPECT_EQ(first, per_call);
    EXPECT_EQ(second, per_call);
    if (row.prepared_session) {
      EXPECT_GT(at_preparation, 0u);
      EXPECT_EQ(in_calls, 0u);
    }
  }
}

// A kept session gives back what a run took as the run ends (its
// intermediate of 1 MiB), and a run after one its time limit ended runs
// to its end on the same session.
TEST_F(OnnxRuntimeOperator, AKeptSessionHoldsNothingBetweenCallsAndRunsAfterAnEndedOne) {
  const EmbeddedCase expand = embedded_case(model_of(EXPAND_AND_SUM), {floats({1, 1}, {1}), int64s({2}, {512, 512})},
                                            Tensor(sizes({}), ElementKind::Float32));
  const std::unique_ptr<const PreparedOperator> kept = prepare_operator(expand.op, expand.map);
  EXPECT_EQ(outcome([&] { return kept->compute(expand.map).at(0).buffer; }), "00008048");
#ifdef HALCYTE_COUNTS_HEAP
  const std::int64_t before = heap_detail::live_bytes.load();
  const std::uint64_t peak = peak_heap_of([&] { (void)kept->compute(expand.map); });
  const std::int64_t held = heap_detail::live_bytes.load() - before;
  EXPECT_GE(peak, std::uint64_t{1} << 20);
  EXPECT_LT(held, std::int64_t{64} << 10);
#endif

  const CpuExecutorOptions options{.embedded_run_time_base = std::chrono::milliseconds(200)};
  EmbeddedCase loop =
      embedded_case(model_of(LOOP_OF_GIVEN_TRIPS), {int64s({}, {1'000'000'000'000}), floats({4}, {1, 2, 3, 4})},
                    Tensor(sizes({4}), ElementKind::Float32));
  const std::unique_ptr<const PreparedOperator> looping =
      prepare_operator(loop.op, loop.map, host_memory_bound(), options);
  const std::string ended = outcome([&] { return looping->compute(loop.map).at(0).buffer; });
  EXPECT_TRUE(ended.starts_with("OnnxRuntime ended its call")) << ended;
  loop.map.inner.at(TensorIndex{2}).buffer = Buffer::from_vec(std::vector<std::int64_t>{3});
  const Buffer eight_times = looping->compute(loop.map).at(0).buffer;
  EXPECT_EQ(elements<float>(eight_times), (std::vector<float>{8, 16, 24, 32}));
}

// Calls at once on one prepared session, made at each setting of the
// session's threads: each gets the sum of its own inputs.
TEST_F(OnnxRuntimeOperator, CallsAtOnceOnOnePreparedSessionEachGetTheirOwnResult) {
  const std::vector<std::byte> add = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[256] X, float[256] Y) => (float[256] Z) { Z = Add(X, Y) })");
  const std::set<int> mine = cpus_of(0);
  const struct {
    const char* name;
    int arena;         // the threads of the arena the preparation runs in; 0: the process's
    std::size_t cpus;  // the first of the process's CPUs it runs on; 0: all of them
    std::size_t callers;
  } rows[] = {
      {"one thread, one caller", 1, 0, 1},    {"one thread, eight callers", 1, 0, 8},
      {"two threads, four callers", 2, 0, 4}, {"on one CPU, four callers", 0, 1, 4},
      {"every CPU, eight callers", 0, 0, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EmbeddedCase c =
        embedded_case(add, {floats({256}, std::vector<float>(256, 0)), floats({256}, std::vector<float>(256, 0))},
                      Tensor(sizes({256}), ElementKind::Float32));
    std::unique_ptr<const PreparedOperator> prepared;
    {
      std::set<int> given;
      for (const int cpu : mine)
        if (row.cpus == 0 || given.size() < row.cpus) given.insert(cpu);
      const OnCpus on(given);
      const auto prepare = [&] { prepared = prepare_operator(c.op, c.map); };
      if (row.arena == 0)
        prepare();
      else
        tbb::task_arena(row.arena).execute(prepare);
    }
    std::atomic<std::size_t> wrong{0};
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < row.callers; ++t)
      callers.emplace_back([&, t] {
        for (int k = 0; k < 20; ++k) {
          TensorMap map = c.map;
          std::vector<float> x(256), y(256), want(256);
          for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(t * 1000 + i);
            y[i] = static_cast<float>(k);
            want[i] = x[i] + y[i];
          }
          map.inner.at(TensorIndex{2}).buffer = Buffer::from_vec(x);
          map.inner.at(TensorIndex{3}).buffer = Buffer::from_vec(y);
          const std::vector<OperatorOutput> out = prepared->compute(map);
          if (out.size() != 1 || elements<float>(out[0].buffer) != want) ++wrong;
        }
      });
    for (std::thread& th : callers) th.join();
    EXPECT_EQ(wrong.load(), 0u);
  }
}

// A plan worked out once is the one of its own model and sizes: models of
// the same tensors, and one model over other sizes, each get theirs.
TEST_F(OnnxRuntimeOperator, EachModelAndSizesGetTheirOwnPlan) {
  const std::vector<std::byte> add = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[N, N] X, float[N, N] Y) => (float[N, N] Z) { Z = Add(X, Y) })");
  const std::vector<std::byte> product = model_of(R"(
    <ir_version: 8, opset_import: ["" : 13]>
    agraph (float[N, N] X, float[N, N] Y) => (float[N, N] Z) { Z = MatMul(X, Y) })");
  const struct {
    const char* name;
    const std::vector<std::byte>& model;
    std::uint64_t n;
  } rows[] = {{"Add of 16", add, 16},
              {"MatMul of 16", product, 16},
              {"Add of 64", add, 64},
              {"MatMul of 16 again", product, 16},
              {"Add of 16 again", add, 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> zeros(row.n * row.n, 0);
    const EmbeddedCase c = embedded_case(row.model, {floats({row.n, row.n}, zeros), floats({row.n, row.n}, zeros)},
                                         Tensor(sizes({row.n, row.n}), ElementKind::Float32));
    const TensorMapLookup lookup(c.map);
    const auto& op = *c.op.get_if<OperatorOption::OnnxRuntime>();
    const EmbeddedModelPlan fresh = embedded_model_plan(op, lookup);
    EXPECT_EQ(remembered_embedded_model_plan(op, lookup), fresh);
    EXPECT_EQ(remembered_embedded_model_plan(op, lookup), fresh);
  }
}

TEST(OnnxRuntimeLibrary, AMissingLibrarySaysWhereAndHow) {
  const std::string text = error_of([] { (void)load_onnxruntime("/nonexistent/libonnxruntime.so.1.16.3"); });
  EXPECT_TRUE(text.starts_with("cannot load ONNX Runtime from /nonexistent/libonnxruntime.so.1.16.3: ")) << text;
  EXPECT_NE(text.find("scripts/install-deps.sh"), std::string::npos);
  EXPECT_NE(text.find("HALCYTE_ONNXRUNTIME_LIB"), std::string::npos);
}

// The table as the binding reads it, checked against the library itself.
TEST_F(OnnxRuntimeOperator, TheTableSlotsAreTheOnesDeclared) {
  const OrtApi& api = onnxruntime_api();
  EXPECT_TRUE(api.version().starts_with("1.16")) << api.version();
  ort::Status* status = api.fn<ort::Status* (*)(int, const char*)>(OrtApi::CreateStatus)(5, "made here");
  try {
    api.check(status);
    ADD_FAILURE() << "no error";
  } catch (const OnnxRuntimeError& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), "made here");
  }
  EXPECT_TRUE(std::string_view(api.fn<const char* (*)()>(OrtApi::GetBuildInfoString)()).starts_with("ORT Build Info"));
  // Run options keep the tag they are given (the terminate flag's slot is
  // the watchdog test's).
  {
    OrtHandle<ort::RunOptions, OrtApi::ReleaseRunOptions> options(api);
    api.check(api.fn<ort::Status* (*)(ort::RunOptions**)>(OrtApi::CreateRunOptions)(options.out()));
    api.check(
        api.fn<ort::Status* (*)(ort::RunOptions*, const char*)>(OrtApi::RunOptionsSetRunTag)(options.get(), "tagged"));
    const char* tag = nullptr;
    api.check(api.fn<ort::Status* (*)(const ort::RunOptions*, const char**)>(OrtApi::RunOptionsGetRunTag)(options.get(),
                                                                                                          &tag));
    EXPECT_STREQ(tag, "tagged");
  }
  struct Base {
    const void* (*get_api)(std::uint32_t);
    const char* (*version)();
  };
  void* handle = dlopen(api.path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const auto* base = reinterpret_cast<const Base* (*)()>(dlsym(handle, "OrtGetApiBase"))();
  EXPECT_NE(base->get_api(16), nullptr);
  EXPECT_EQ(base->get_api(17), nullptr);
  dlclose(handle);
}

}  // namespace
}  // namespace halcyte
