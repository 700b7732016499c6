// The work an embedded model declares, counted before it runs, and the
// budget that holds the OnnxRuntime operator to it. No ONNX Runtime library
// is needed: the plan reads the model alone.

#include "executor/interp/onnxruntime/embedded_work.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests_onnxruntime/onnx_fixtures.hpp"
#include "npu_ir/tests/onnx/mutation.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using namespace halcyte::onnx_testing;

constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t ROOM = std::uint64_t{1} << 30;

struct AmountRow {
  const char* name;
  const char* model;
  std::vector<std::optional<nd::Shape>> inputs;
  EmbeddedModelWork expected;
  std::uint64_t stored_bytes = ROOM;
};

// Each amount worked out by hand from the rules of embedded_work.hpp: a
// node's distinct tensors once each, a product's M x N x K, a window's taps
// (and those that land), a body times its iterations.
TEST(EmbeddedModelWork, CountsEachNodeFromItsShapesAndEachBodyByItsIterations) {
  const std::vector<AmountRow> rows = {
      // 2 x 4 x 3 products, and 6 + 12 + 8 elements.
      {"a [2, 3] x [3, 4] MatMul",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[2, 3] A, float[3, 4] B) => (float[2, 4] Y) { Y = MatMul(A, B) })",
       {},
       {50, 50}},
      // The sizes come from the operator and the output's from inference.
      {"a MatMul of sizes only the operator gives",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[M, K] A, float[K, N] B) => (float[m, n] Y) { Y = MatMul(A, B) })",
       {nd::Shape{2, 3}, nd::Shape{3, 4}},
       {50, 50}},
      // 16 outputs x 9 taps; of them 10 x 10 land (3 + 4 + 3 along each
      // axis); and 16 + 9 + 16 elements.
      {"a 3 x 3 convolution padded by 1 over 4 x 4",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 1, 4, 4] X, float[1, 1, 3, 3] W) => (float[n, c, h, w] Y) { Y = Conv<pads = [1, 1, 1, 1]>(X, W) })",
       {},
       {185, 141}},
      // 4 outputs x 4 taps, every one landing; and 16 + 4 elements.
      {"a 2 x 2 max pooling of stride 2 over 4 x 4",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 1, 4, 4] X) => (float[n, c, h, w] Y) { Y = MaxPool<kernel_shape = [2, 2], strides = [2, 2]>(X) })",
       {},
       {36, 36}},
      // The body's 2 + 8 elements and an iteration's 1024 ten times, useful
      // once; the Loop's 1 + 1 + 4 + 4 and the constants' 1 + 1 besides.
      {"a Loop of 10 iterations over an Add of 4",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] X) => (float[4] Y) {
            M = Constant<value = int64 {10}>()
            C = Constant<value = bool {1}>()
            Y = Loop(M, C, X) <body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {
              c_out = Identity(c)
              y = Add(x, x) }> })",
       {},
       {112 + 10 * 1024, 22}},
      {"the same Loop with a trip count only the run knows, counted once",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (int64 M, float[4] X) => (float[4] Y) {
            C = Constant<value = bool {1}>()
            Y = Loop(M, C, X) <body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {
              c_out = Identity(c)
              y = Add(x, x) }> })",
       {},
       {21, 21}},
      // Each iteration stores 16 bytes: 48 hold three of the ten.
      {"a Loop of 10 iterations storing 4 floats each, with room for 3",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] X) => (float[10, 4] S) {
            M = Constant<value = int64 {10}>()
            C = Constant<value = bool {1}>()
            S = Loop(M, C) <body = b (int64 i, bool c) => (bool c_out, float[4] s) {
              c_out = Identity(c)
              s = Add(X, X) }> })",
       {},
       {144 + 10 * 1024, 74},
       48},
      // Five steps of the body's 12 and an iteration's 1024, each stored; the
      // Scan's 4 + 20 + 4.
      {"a Scan of 5 steps over [5, 4]",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] S0, float[5, 4] X) => (float[4] S) {
            S = Scan(S0, X) <num_scan_inputs = 1, body = b (float[4] s, float[4] x) => (float[4] s_out) {
              s_out = Add(s, x) }> })",
       {},
       {88 + 5 * 1024, 88}},
      // Scanned along its second axis: two steps of 8 elements.
      {"a Scan along axis 1 of [4, 2]",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] S0, float[4, 2] X) => (float[4] S) {
            S = Scan(S0, X) <num_scan_inputs = 1, scan_input_axes = [1],
                             body = b (float[4] s, float[4] x) => (float[4] s_out) { s_out = Add(s, x) }> })",
       {},
       {40 + 2 * 1024, 40}},
      // The larger branch, 24 + 26, and the If's 1 + 8.
      {"an If of a MatMul and an Identity",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (bool C, float[2, 3] A, float[3, 4] B, float[2, 4] Z) => (float[2, 4] Y) {
            Y = If(C) <then_branch = t () => (float[2, 4] y) { y = MatMul(A, B) },
                       else_branch = e () => (float[2, 4] y) { y = Identity(Z) }> })",
       {},
       {59, 59}},
  };
  for (const AmountRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::byte> model = model_of(row.model);
    EXPECT_EQ(embedded_model_work(model, row.inputs, row.stored_bytes), row.expected);
  }
  const std::vector<std::byte> junk(16, std::byte{0xFF});
  EXPECT_EQ(embedded_model_work(junk, {}, ROOM), (EmbeddedModelWork{}));
}

// X multiplied by itself `trips` times in a Loop, a constant its trip
// count; the graph's other outputs and nodes besides.
std::string matmul_loop(std::string_view trips, std::string_view other_outputs = "",
                        std::string_view other_nodes = "") {
  return fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[512, 512] X) => (float[512, 512] Y{}) {{
      M = Constant<value = int64 {{{}}}>()
      C = Constant<value = bool {{1}}>()
      Y = Loop(M, C, X) <body = b (int64 i, bool c, float[512, 512] x) => (bool c_out, float[p, q] y) {{
        c_out = Identity(c)
        y = MatMul(x, x) }}>{} }})",
                     other_outputs, trips, other_nodes);
}

// The operator's budget at registration: a loop that repeats its body far
// past what its data carries is refused, naming the operator; real models
// are admitted, however large, and what the plan cannot count never
// refuses.
TEST(EmbeddedModelWork, TheBudgetRefusesLoopsPastTheirDataAndAdmitsRealModels) {
  struct Row {
    const char* name;
    std::string model;
    std::vector<std::pair<std::uint64_t, Tensor>> inputs;  // from index 2
    Tensor output;
    std::string refused;
  };
  const std::vector<Row> rows = {
      {"a Loop of 10^12 iterations over a [512, 512] MatMul",
       matmul_loop("1000000000000"),
       {{2, declared({512, 512}, F32)}},
       declared({512, 512}, F32),
       "OnnxRuntime would do 18446744073709551615 element operations where its tensors call for"},
      {"a Loop of 10^12 iterations over a [512, 512] MatMul storing a float each",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[512, 512] X) => (float[t] S) {
            M = Constant<value = int64 {1000000000000}>()
            C = Constant<value = bool {1}>()
            S = Loop(M, C) <body = b (int64 i, bool c) => (bool c_out, float[] s) {
              c_out = Identity(c)
              y = MatMul(X, X)
              s = ReduceMax<keepdims = 0>(y) }> })",
       {{2, declared({512, 512}, F32)}},
       declared({1024}, F32),
       "OnnxRuntime would do 18446744073709551615 element operations"},
      // Counted, the Expand's 2^60 elements would make the loop's work look
      // useful; the run could never store them.
      {"a Loop of 10^12 iterations beside an Expand that no run could store",
       matmul_loop("1000000000000", ", float[] Z", R"(
            O = Constant<value = float[1, 1] {1.0}>()
            S = Constant<value = int64[2] {1073741824, 1073741824}>()
            E = Expand(O, S)
            Z = ReduceMax<keepdims = 0>(E))"),
       {{2, declared({512, 512}, F32)}},
       declared({512, 512}, F32),
       "OnnxRuntime would do 18446744073709551615 element operations"},
      {"a Loop of 100 inside a Loop of 1000 around a [16, 16] MatMul",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[16, 16] X) => (float[16, 16] Y) {
            M = Constant<value = int64 {1000}>()
            N = Constant<value = int64 {100}>()
            C = Constant<value = bool {1}>()
            Y = Loop(M, C, X) <body = outer (int64 i, bool c, float[16, 16] x) => (bool c_out, float[16, 16] y) {
              c_out = Identity(c)
              y = Loop(N, C, x) <body = inner (int64 j, bool d, float[16, 16] z) => (bool d_out, float[16, 16] w) {
                d_out = Identity(d)
                w = MatMul(z, z) }> }> })",
       {{2, declared({16, 16}, F32)}},
       declared({16, 16}, F32),
       "OnnxRuntime would do "},
      {"a convolution whose padding moves its windows off a 4 x 4 input",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 1, 4, 4] X, float[1, 1, 64, 64] W) => (float[n, c, h, w] Y) {
            Y = Conv<pads = [4096, 4096, 4096, 4096]>(X, W) })",
       {{2, declared({1, 1, 4, 4}, F32)}, {3, declared({1, 1, 64, 64}, F32)}},
       declared({1, 1, 8133, 8133}, F32),
       "OnnxRuntime would do "},
      {"a Loop of 8 iterations over a [512, 512] MatMul",
       matmul_loop("8"),
       {{2, declared({512, 512}, F32)}},
       declared({512, 512}, F32),
       ""},
      {"a ResNet 3 x 3 convolution of 64 channels at 56 x 56",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 64, 56, 56] X, float[64, 64, 3, 3] W) => (float[n, c, h, w] Y) { Y = Conv<pads = [1, 1, 1, 1]>(X, W) })",
       {{2, declared({1, 64, 56, 56}, F32)}, {3, declared({64, 64, 3, 3}, F32)}},
       declared({1, 64, 56, 56}, F32),
       ""},
      {"a [512, 1024] x [1024, 4096] MatMul of sizes the operator gives",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[M, K] A, float[K, N] B) => (float[m, n] Y) { Y = MatMul(A, B) })",
       {{2, declared({512, 1024}, F32)}, {3, declared({1024, 4096}, F32)}},
       declared({512, 4096}, F32),
       ""},
      // Each step multiplies a row by a matrix of the outer graph.
      {"a Scan over a sequence of 512 steps",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 512] S0, float[512, 1, 512] X, float[512, 512] W) => (float[1, 512] S, float[t, r, c] Y) {
            S, Y = Scan(S0, X) <num_scan_inputs = 1,
                                body = b (float[1, 512] s, float[1, 512] x) => (float[1, 512] s_out, float[r, c] y) {
              p = MatMul(x, W)
              s_out = Add(s, p)
              y = Identity(s_out) }> })",
       {{2, declared({1, 512}, F32)}, {3, declared({512, 1, 512}, F32)}, {4, declared({512, 512}, F32)}},
       declared({1, 512}, F32),
       ""},
      {"a Loop of a trip count only the run knows over a [512, 512] MatMul",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (int64 M, float[512, 512] X) => (float[512, 512] Y) {
            C = Constant<value = bool {1}>()
            Y = Loop(M, C, X) <body = b (int64 i, bool c, float[512, 512] x) => (bool c_out, float[p, q] y) {
              c_out = Identity(c)
              y = MatMul(x, x) }> })",
       {{2, declared({}, ElementKind::RawInt64)}, {3, declared({512, 512}, F32)}},
       declared({512, 512}, F32),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map;
    map.inner.emplace(ti(1), model_tensor(model_of(row.model.c_str())));
    std::vector<TensorIndex> inputs;
    for (const auto& [index, tensor] : row.inputs) {
      map.inner.emplace(ti(index), tensor.clone());
      inputs.push_back(ti(index));
    }
    const std::uint64_t output = 2 + row.inputs.size();
    map.inner.emplace(ti(output), row.output.clone());
    const OperatorOption op = OperatorOption::OnnxRuntime{inputs, {ti(output)}, ti(1), "m", {}};
    expect_budget(op, map, row.refused, BUDGET_HOST_SHARE, Fragment::Leading);
  }
}

// Mutated models are counted or count nothing, never worse, in bounded time
// and memory.
TEST(EmbeddedModelWork, MutatedModelsAreCountedWithinBounds) {
  const std::vector<std::byte> model = model_of(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[1, 2, 8, 8] X, float[2, 2, 3, 3] W) => (float[a, b, c, d] S) {
      M = Constant<value = int64 {3}>()
      C = Constant<value = bool {1}>()
      Y = Conv<pads = [1, 1, 1, 1], strides = [2, 2]>(X, W)
      P = MaxPool<kernel_shape = [2, 2]>(Y)
      S = Loop(M, C, P) <body = b (int64 i, bool c, float[1, 2, 3, 3] x) => (bool c_out, float[p, q] y) {
        c_out = Identity(c)
        y = Add(x, x) }> })");
  const std::span<const std::uint8_t> valid(reinterpret_cast<const std::uint8_t*>(model.data()), model.size());
  ASSERT_NE(embedded_model_work(model, {}, ROOM), (EmbeddedModelWork{}));
  test::MutationRun run;
  run.seed = 47;
  // Most cases do not decode; each that does runs shape inference in a
  // child process.
  run.cases = 2000;
  run.time_limit = std::chrono::seconds(120);
  std::uint64_t counted = 0;
  const auto tally = test::run_mutations(valid, run, [&](std::span<const std::uint8_t> bytes) {
    if (embedded_model_work(std::as_bytes(bytes), {}, ROOM) != EmbeddedModelWork{}) ++counted;
  });
  EXPECT_EQ(tally.accepted, run.cases);
  // Both what decodes and what does not.
  EXPECT_GT(counted, 0u);
  EXPECT_LT(counted, run.cases);
}

}  // namespace
}  // namespace halcyte
