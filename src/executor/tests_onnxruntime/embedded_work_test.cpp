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

#include "base/host_memory.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests_onnxruntime/onnx_fixtures.hpp"
#include "npu_ir/tests/onnx/mutation.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using namespace halcyte::onnx_testing;

constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t ROOM = std::uint64_t{1} << 30;

// A Loop of 10 iterations that keeps 4 floats of each.
constexpr const char* LOOP_STORING_FLOATS = R"(<ir_version: 8, opset_import: ["" : 13]>
  g (float[4] X) => (float[10, 4] S) {
    M = Constant<value = int64 {10}>()
    C = Constant<value = bool {1}>()
    S = Loop(M, C) <body = b (int64 i, bool c) => (bool c_out, float[4] s) {
      c_out = Identity(c)
      s = Add(X, X) }> })";

// A recurrent step, Tanh(MatMul) on a [64, 256] state, over 64 trips.
constexpr const char* RECURRENT_STEP = R"(<ir_version: 8, opset_import: ["" : 13]>
  g (float[64, 256] S, float[256, 256] W) => (float[64, 256] Y) {
    M = Constant<value = int64 {64}>()
    C = Constant<value = bool {1}>()
    Y = Loop(M, C, S) <body = b (int64 i, bool c, float[64, 256] s) => (bool c_out, float[64, 256] s_out) {
      c_out = Identity(c)
      p = MatMul(s, W)
      s_out = Tanh(p) }> })";

// A NonMaxSuppression over `boxes` boxes and `classes` classes keeping
// `cap` a class.
std::string suppression_keeping(std::uint64_t boxes, std::uint64_t classes, std::uint64_t cap) {
  return fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[1, {0}, 4] B, float[1, {1}, {0}] S) => (int64[n, 3] I) {{
      K = Constant<value = int64[1] {{{2}}}>()
      T = Constant<value = float[1] {{0.5}}>()
      I = NonMaxSuppression(B, S, K, T) }})",
                     boxes, classes, cap);
}

struct AmountRow {
  const char* name;
  std::string model;
  std::vector<std::optional<nd::Shape>> inputs;
  EmbeddedModelWork expected;
  std::uint64_t stored_bytes = ROOM;
};

// Each amount worked out by hand from the rules of embedded_work.hpp: a
// node's distinct tensors once each, a product's M x N x K, a window's taps
// (and those that land), a body and an iteration's 1024 times its
// iterations, a NonMaxSuppression's boxes times those it may keep and its
// ordering (n x the bits of n) for each class.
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
      // The body's 2 + 8 elements and an iteration's 1024 ten times, all
      // useful: the model is written to do them; the Loop's 1 + 1 + 4 + 4 and
      // the constants' 1 + 1 besides.
      {"a Loop of 10 iterations over an Add of 4",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] X) => (float[4] Y) {
            M = Constant<value = int64 {10}>()
            C = Constant<value = bool {1}>()
            Y = Loop(M, C, X) <body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {
              c_out = Identity(c)
              y = Add(x, x) }> })",
       {},
       {112 + 10 * 1024, 112 + 10 * 1024}},
      {"the same Loop with a trip count only the run knows, counted once",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (int64 M, float[4] X) => (float[4] Y) {
            C = Constant<value = bool {1}>()
            Y = Loop(M, C, X) <body = b (int64 i, bool c, float[4] x) => (bool c_out, float[4] y) {
              c_out = Identity(c)
              y = Add(x, x) }> })",
       {},
       {21, 21}},
      // The body's 2 + 8 and an iteration's 1024 ten times; the Loop's
      // 1 + 1 + 40 and the constants' 2.
      {"a Loop of 10 iterations storing 4 floats each", LOOP_STORING_FLOATS, {}, {144 + 10 * 1024, 144 + 10 * 1024}},
      // Each iteration stores 16 bytes: 48 hold three of the ten, the run
      // failing at the fourth.
      {"the same Loop with room for 3", LOOP_STORING_FLOATS, {}, {144 + 10 * 1024, 44 + 3 * (10 + 1024)}, 48},
      // The step's 64 x 256 x 256 products, 16384 + 65536 + 16384 and
      // 16384 + 16384 elements and the condition's 2, and an iteration's 1024,
      // 64 times; the Loop's 1 + 1 + 16384 + 16384 and the constants' 2.
      {"a recurrent step, Tanh(MatMul) on a [64, 256] state, over 64 trips",
       RECURRENT_STEP,
       {},
       {32772 + 64 * (4325378 + 1024), 32772 + 64 * (4325378 + 1024)}},
      // Five steps of the body's 12 and an iteration's 1024, each stored; the
      // Scan's 4 + 20 + 4.
      {"a Scan of 5 steps over [5, 4]",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] S0, float[5, 4] X) => (float[4] S) {
            S = Scan(S0, X) <num_scan_inputs = 1, body = b (float[4] s, float[4] x) => (float[4] s_out) {
              s_out = Add(s, x) }> })",
       {},
       {88 + 5 * 1024, 88 + 5 * 1024}},
      // Scanned along its second axis: two steps of 8 elements.
      {"a Scan along axis 1 of [4, 2]",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[4] S0, float[4, 2] X) => (float[4] S) {
            S = Scan(S0, X) <num_scan_inputs = 1, scan_input_axes = [1],
                             body = b (float[4] s, float[4] x) => (float[4] s_out) { s_out = Add(s, x) }> })",
       {},
       {40 + 2 * 1024, 40 + 2 * 1024}},
      // For each of 3 classes 1000 boxes against the 10 kept, and 1000 x 10
      // to order them; the node's 4000 + 3000 + 1 + 1 elements (its result's
      // sizes only the run knows) and the constants' 1 + 1.
      {"a NonMaxSuppression over 1000 boxes and 3 classes keeping 10 a class",
       suppression_keeping(1000, 3, 10),
       {},
       {3 * (10000 + 10000) + 7004, 3 * (10000 + 10000) + 7004}},
      // A cap past the boxes keeps every box: each pair of a class.
      {"the same keeping up to 5000 a class",
       suppression_keeping(1000, 3, 5000),
       {},
       {3 * (1000000 + 10000) + 7004, 3 * (1000000 + 10000) + 7004}},
      // The run's cap may keep every box; the batch of 2 doubles it all.
      {"a NonMaxSuppression over 2 batches whose cap the run gives",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[2, 1000, 4] B, float[2, 3, 1000] S, int64[1] K) => (int64[n, 3] I) {
            I = NonMaxSuppression(B, S, K) })",
       {},
       {6 * (1000000 + 10000) + 14001, 6 * (1000000 + 10000) + 14001}},
      // No cap keeps none: the ordering alone.
      {"a NonMaxSuppression with no cap",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 1000, 4] B, float[1, 3, 1000] S) => (int64[n, 3] I) { I = NonMaxSuppression(B, S) })",
       {},
       {3 * 10000 + 7000, 3 * 10000 + 7000}},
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
    const std::vector<std::byte> model = model_of(row.model.c_str());
    EXPECT_EQ(embedded_model_work(model, row.inputs, row.stored_bytes), row.expected);
  }
  const std::vector<std::byte> junk(16, std::byte{0xFF});
  EXPECT_EQ(embedded_model_work(junk, {}, ROOM), (EmbeddedModelWork{}));
}

// `trips` products of A by itself, [side, side], summed into X.
std::string summed_products(std::uint64_t trips, std::uint64_t side) {
  return fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[1, 1] X, float[{1}, {1}] A) => (float[1, 1] Y) {{
      M = Constant<value = int64 {{{0}}}>()
      C = Constant<value = bool {{1}}>()
      Y = Loop(M, C, X) <body = b (int64 i, bool c, float[1, 1] v) => (bool c_out, float[1, 1] v_out) {{
        c_out = Identity(c)
        p = MatMul(A, A)
        r = ReduceSum<keepdims = 1>(p)
        v_out = Add(v, r) }}> }})",
                     trips, side);
}

// The sum of the `k` largest of `values` values the model draws, added to X.
std::string largest_of_drawn(std::uint64_t values, std::uint64_t k) {
  return fmt::format(R"(<ir_version: 8, opset_import: ["" : 13]>
    g (float[1, 1] X) => (float[1, 1] Y) {{
      R = RandomUniform<shape = [1, {}]>()
      K = Constant<value = int64[1] {{{}}}>()
      V, I = TopK(R, K)
      S = ReduceSum<keepdims = 1>(V)
      Y = Add(S, X) }})",
                     values, k);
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
      // 10^5 products of 4096 multiply-adds: what the model is written to do.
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
       ""},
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
      // About a second of work, none of it kept but the last sum.
      {"a Loop of 2000 trips over a [256, 256] MatMul of a value it makes",
       summed_products(2000, 256),
       {{2, declared({1, 1}, F32)}, {3, declared({256, 256}, F32)}},
       declared({1, 1}, F32),
       ""},
      {"a recurrent step, Tanh(MatMul) on a [64, 256] state, over 64 trips",
       RECURRENT_STEP,
       {{2, declared({64, 256}, F32)}, {3, declared({256, 256}, F32)}},
       declared({64, 256}, F32),
       ""},
      {"a NonMaxSuppression over 20000 boxes and 10 classes that may keep every box",
       suppression_keeping(20000, 10, 20000),
       {{2, declared({1, 20000, 4}, F32)}, {3, declared({1, 10, 20000}, F32)}},
       declared({0, 3}, ElementKind::RawInt64),
       ""},
      {"a detector's NonMaxSuppression over 25200 boxes and 80 classes, at most 100 a class",
       R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 25200, 4] B, float[1, 80, 25200] S) => (int64[n, 3] I) {
            K = Constant<value = int64[1] {100}>()
            T = Constant<value = float[1] {0.45}>()
            U = Constant<value = float[1] {0.25}>()
            I = NonMaxSuppression<center_point_box = 1>(B, S, K, T, U) })",
       {{2, declared({1, 25200, 4}, F32)}, {3, declared({1, 80, 25200}, F32)}},
       declared({0, 3}, ElementKind::RawInt64),
       ""},
      // Its session holds 112 MiB it makes, past the 64 MiB its own tensors
      // would grant: counted as the model's tensors, they grant it.
      {"a TopK of 2^22 of 2^24 values made inside",
       largest_of_drawn(16777216, 4194304),
       {{2, declared({1, 1}, F32)}},
       declared({1, 1}, F32),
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
    expect_budget(op, map, row.refused, host_memory_bound(), Fragment::Leading);
  }
}

// The session's grant counts what the model makes as its tensors, 64 bytes
// a byte beside the 64 MiB base, and never passes half the share, however
// large a model declares what it makes.
TEST(EmbeddedModelWork, TheGrantCountsWhatTheModelMakesWithinHalfTheShare) {
  const struct {
    const char* name;
    std::string model;
    std::uint64_t made;  // the bytes its nodes make
  } rows[] = {
      {"nothing made", R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 1] X) => (float[1, 1] Y) { Y = Identity(X) })",
       0},
      // 4 MiB of values, the 8-byte K, 1 MiB of the largest and 2 MiB of
      // their indices, and their 4-byte sum; the output is the operator's.
      {"a TopK of 2^18 of 2^20 values made inside", largest_of_drawn(1048576, 262144),
       4194304 + 8 + 1048576 + 2097152 + 4},
      // A body's tensors once: each iteration's are freed for the next.
      {"a Loop whose body makes a [64, 64] product", summed_products(1000, 64), 8 + 1 + 1 + 16384 + 4 + 4},
      // 2^64 values declared: counted, they would wrap.
      {"a value of 2^32 x 2^32 declared", R"(<ir_version: 8, opset_import: ["" : 13]>
          g (float[1, 1] X) => (float[1, 1] Y) {
            R = RandomUniform<shape = [4294967296, 4294967296]>()
            S = ReduceSum<keepdims = 1>(R)
            Y = Add(S, X) })",
       MOST},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::byte> model = model_of(row.model.c_str());
    TensorMap map;
    map.inner.emplace(ti(1), model_tensor(model));
    map.inner.emplace(ti(2), declared({1, 1}, F32));
    map.inner.emplace(ti(3), declared({1, 1}, F32));
    map.inner.emplace(ti(4), declared({64, 64}, F32));
    const OperatorOption::OnnxRuntime op{{ti(2), ti(4)}, {ti(3)}, ti(1), "m", {}};
    const EmbeddedModelPlan plan = embedded_model_plan(op, TensorMapLookup(map));
    EXPECT_EQ(plan.intermediate_bytes, row.made);
    // The model, X, A and Y are the operator's own.
    const std::uint64_t own = model.size() + 4 + 16384 + 4;
    const std::uint64_t tensors = row.made == MOST ? MOST : own + row.made;
    const std::uint64_t scratch =
        tensors > (MOST - SCRATCH_BASE) / SCRATCH_PER_BYTE ? MOST : SCRATCH_PER_BYTE * tensors + SCRATCH_BASE;
    EXPECT_EQ(plan.grant, std::min(scratch, host_memory_bound() / 2));
    // The budget's scratch bound counts them too, so the grant is within it.
    expect_budget(OperatorOption(op), map, "", host_memory_bound());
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
