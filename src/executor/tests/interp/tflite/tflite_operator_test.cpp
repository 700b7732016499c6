/*
 * Tests `calculate_tflite_operator` against a scripted interpreter, so each step can be made to
 * fail on demand. `model_bytes` builds a real serialized model, while `Script` says separately how
 * the fake behaves, which lets the two disagree. A `FakeBuilder` records the model it receives and
 * hands out a `FakeInterpreter` that reads the builder's script. The last test uses the default
 * builder, first directly and then through the general `calculate` entry.
 */
#include "executor/interp/tflite/tflite_operator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/testing.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir/tflite/schema.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using Step = TfliteBuildFailure::Step;

// A model of `tensors` int8 tensors; `inputs` and `outputs` are their
// indices.
std::vector<std::uint8_t> model_bytes(std::size_t tensors, std::vector<std::int32_t> inputs,
                                      std::vector<std::int32_t> outputs, bool with_subgraph = true) {
  tflite::ModelT m;
  m.version = 3;
  // In the TFLite schema, buffer 0 is kept empty, and tensors that name no buffer refer to it. The
  // tensors below therefore carry no constant data.
  m.buffers.push_back(std::make_unique<tflite::BufferT>());
  if (with_subgraph) {
    auto sg = std::make_unique<tflite::SubGraphT>();
    for (std::size_t i = 0; i < tensors; ++i) {
      auto t = std::make_unique<tflite::TensorT>();
      t->name = "t" + std::to_string(i);
      t->type = tflite::TensorType::INT8;
      sg->tensors.push_back(std::move(t));
    }
    sg->inputs = std::move(inputs);
    sg->outputs = std::move(outputs);
    m.subgraphs.push_back(std::move(sg));
  }
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::Model::Pack(fbb, &m), tflite::ModelIdentifier());
  // Copies the bytes out, since the pointers belong to `fbb` and end with it.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// The interpreter's tensors are byte lists of fixed sizes (allocation fills
// them with 0xAA); invoking writes every input byte plus one into the
// output tensors, in order.
struct Script {
  // When set, building returns this failure and no interpreter is created.
  std::optional<TfliteBuildFailure> build_failure;
  bool allocates = true;
  bool invokes = true;
  // Byte size of each tensor, by index. It is independent of the model, so a test can give a
  // tensor a size that its input buffer does not match.
  std::vector<std::size_t> sizes;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
  std::vector<std::int32_t> missing;  // tensors without data
  // Not owned; the list must outlive the builder and the interpreters that log to it.
  std::vector<std::string>* trace = nullptr;
};

class FakeInterpreter final : public TfliteRunnableInterpreter {
 public:
  explicit FakeInterpreter(const Script& s) : s_(s) {}
  // The tensors are created here, so `tensor_data` finds none before this call. They are created
  // even when the script then reports failure.
  bool allocate_tensors() override {
    log("allocate");
    for (const std::size_t n : s_.sizes) data_.emplace_back(n, std::uint8_t{0xAA});
    return s_.allocates;
  }
  std::optional<std::span<std::uint8_t>> tensor_data(std::int32_t index) override {
    // The sign is checked before the cast, because a negative index would otherwise turn into a
    // huge unsigned one.
    if (index < 0 || static_cast<std::size_t>(index) >= data_.size()) return std::nullopt;
    for (const std::int32_t m : s_.missing)
      if (m == index) return std::nullopt;
    return std::span<std::uint8_t>(data_[static_cast<std::size_t>(index)]);
  }
  // Joins the input tensors into one run of bytes and starts over when the outputs need more.
  // Inputs 1 2 3 with a five-byte output give 2 3 4 2 3. The script must supply at least one input
  // byte if an output has bytes, since `all.size()` is the divisor.
  bool invoke() override {
    log("invoke");
    std::vector<std::uint8_t> all;
    for (const std::int32_t i : s_.inputs) all.insert(all.end(), data_[i].begin(), data_[i].end());
    std::size_t k = 0;
    for (const std::int32_t o : s_.outputs)
      for (std::uint8_t& b : data_[o]) b = static_cast<std::uint8_t>(all[k++ % all.size()] + 1);
    return s_.invokes;
  }
  std::vector<std::int32_t> outputs() const override { return s_.outputs; }

 private:
  void log(const char* what) {
    if (s_.trace != nullptr) s_.trace->emplace_back(what);
  }
  // Refers to the builder's script, so the builder must outlive the interpreter.
  const Script& s_;
  std::vector<std::vector<std::uint8_t>> data_;
};

class FakeBuilder final : public TfliteInterpreterBuilder {
 public:
  explicit FakeBuilder(Script s) : s_(std::move(s)) {}
  // Returns null because the tests here go through `build_runnable`.
  std::unique_ptr<TfliteInterpreter> build(std::span<const std::uint8_t>) const override { return nullptr; }
  std::variant<std::unique_ptr<TfliteRunnableInterpreter>, TfliteBuildFailure> build_runnable(
      std::vector<std::uint8_t> model) const override {
    // Stored before the failure check, so the model is recorded even when building is scripted to
    // fail.
    seen = std::move(model);
    if (s_.build_failure) return *s_.build_failure;
    return std::make_unique<FakeInterpreter>(s_);
  }
  // Mutable because `build_runnable` is const; each build overwrites the previous model.
  mutable std::vector<std::uint8_t> seen;

 private:
  Script s_;
};

using Refs = std::vector<std::reference_wrapper<const Buffer>>;

Script script(std::optional<TfliteBuildFailure> failure, bool allocates, bool invokes, std::vector<std::size_t> sizes,
              std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
              std::vector<std::int32_t> missing = {}, std::vector<std::string>* trace = nullptr) {
  Script s;
  s.build_failure = std::move(failure);
  s.allocates = allocates;
  s.invokes = invokes;
  s.sizes = std::move(sizes);
  s.inputs = std::move(inputs);
  s.outputs = std::move(outputs);
  s.missing = std::move(missing);
  s.trace = trace;
  return s;
}

std::string outcome_of(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const Error& e) {
    return error_chain(e);
  }
}

TEST(TfliteOperator, CopiesInputsInRunsAndCopiesOutputsOut) {
  std::vector<std::string> trace;
  const FakeBuilder builder(script(std::nullopt, true, true, {2, 3, 4}, {0, 1}, {2}, {}, &trace));
  const Buffer a = Buffer::from_vec(std::vector<std::uint8_t>{1, 2});
  const Buffer b = Buffer::from_vec(std::vector<std::uint8_t>{3, 4, 5});
  const Buffer surplus = Buffer::from_vec(std::vector<std::uint8_t>{9});
  const std::vector<std::uint8_t> bytes = model_bytes(3, {0, 1}, {2});
  // The model has two inputs, so the third buffer is left unused. The joined input is 1 2 3 4 5,
  // and the four output bytes are the first four of these plus one.
  const std::vector<Buffer> out = calculate_tflite_operator(bytes, Refs{a, b, surplus}, builder);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(elements<std::uint8_t>(out[0]), (std::vector<std::uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(builder.seen, bytes);
  // The exact list shows that allocation comes before the run and that each happens once.
  EXPECT_EQ(trace, (std::vector<std::string>{"allocate", "invoke"}));

  // Fewer buffers than model inputs: the rest of the inputs read zeros.
  const std::vector<Buffer> partly = calculate_tflite_operator(bytes, Refs{a}, builder);
  // The second input counts as 0 0 0, so the last two output bytes are 1. Had it kept the 0xAA
  // fill from allocation, they would be 0xAB, so the operator must clear it.
  EXPECT_EQ(elements<std::uint8_t>(partly[0]), (std::vector<std::uint8_t>{2, 3, 1, 1}));
}

TEST(TfliteOperator, EveryStepFailsWithItsMessage) {
  const Buffer two = Buffer::from_vec(std::vector<std::uint8_t>{1, 2});
  const std::vector<std::uint8_t> bytes = model_bytes(2, {0}, {1});
  // Each case breaks one step and leaves the rest working. "unknown input" does so through the
  // model, which names tensor 5 while the interpreter has two. "output without data" does so
  // through the script, whose `missing` list hides tensor 1.
  const struct {
    const char* label;
    Script script;
    std::vector<std::uint8_t> model;
    std::string text;
  } cases[] = {
      {"no model", Script{}, {1, 2, 3, 4}, "failed to load tflite model from buffer"},
      {"library model", script(TfliteBuildFailure{Step::Model, "truncated"}, true, true, {2, 2}, {0}, {1}), bytes,
       "failed to build model: truncated"},
      {"builder", script(TfliteBuildFailure{Step::InterpreterBuilder, ""}, true, true, {2, 2}, {0}, {1}), bytes,
       "failed to create InterpreterBuilder"},
      {"interpreter", script(TfliteBuildFailure{Step::Interpreter, ""}, true, true, {2, 2}, {0}, {1}), bytes,
       "failed to build"},
      {"allocation", script(std::nullopt, false, true, {2, 2}, {0}, {1}), bytes, "failed to allocate tensors"},
      {"input size", script(std::nullopt, true, true, {3, 2}, {0}, {1}), bytes,
       "input tensor#0(3B) has given invalid buffer(2B)"},
      {"invoke", script(std::nullopt, true, false, {2, 2}, {0}, {1}), bytes, "failed to invoke interpreter"},
      {"unknown input", script(std::nullopt, true, true, {2, 2}, {0}, {1}), model_bytes(2, {5}, {1}),
       "input tensor#5 is unknown to the interpreter or has no data"},
      {"output without data", script(std::nullopt, true, true, {2, 2}, {0}, {1}, {1}), bytes,
       "output tensor#1 is unknown to the interpreter or has no data"},
      {"no subgraph", script(std::nullopt, true, true, {2, 2}, {0}, {1}), model_bytes(0, {}, {}, false),
       "the TFLite model has no subgraph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FakeBuilder builder(c.script);
    const std::string text = outcome_of([&] { (void)calculate_tflite_operator(c.model, Refs{two}, builder); });
    // Compares the start of the text only, so a message may carry further detail after it.
    EXPECT_TRUE(text.starts_with(c.text)) << text;
  }
}

TEST(TfliteOperator, ThisBuildSaysWhatIsMissingThroughTheEntry) {
  const std::vector<std::uint8_t> bytes = model_bytes(2, {0}, {1});
  // No builder is passed, so the default one runs and its failure is reported as a model failure
  // with the reason attached.
  EXPECT_EQ(outcome_of([&] { (void)calculate_tflite_operator(bytes, Refs{}); }),
            "failed to build model: no TensorFlow Lite interpreter in this build");
  TensorMap map;
  // The model itself travels as a tensor of raw bytes, which the operator names by index 1.
  map.inner.emplace(ti(1),
                    plain<std::uint8_t>({static_cast<std::uint64_t>(bytes.size())}, ElementKind::RawUint8, bytes));
  map.inner.emplace(ti(2), plain<std::int8_t>({2}, ElementKind::RawInt8, {1, 2}));
  map.inner.emplace(ti(3), declared({2}, ElementKind::RawInt8));
  const OperatorOption op = OperatorOption::Tflite{{ti(2)}, {ti(3)}, ti(1), "m", LayoutConversionType::Implicit};
  EXPECT_EQ(outcome_of([&] { (void)calculate(op, map); }),
            "failed to build model: no TensorFlow Lite interpreter in this build");
  // Index 9 is not in the map. The lookup error appears instead of the interpreter message, so the
  // model tensor is looked up before any build is tried.
  const OperatorOption missing = OperatorOption::Tflite{{ti(2)}, {ti(3)}, ti(9), "m", LayoutConversionType::Implicit};
  EXPECT_EQ(outcome_of([&] { (void)calculate(missing, map); }), "no tensor exists for 9");
}

}  // namespace
}  // namespace halcyte
