/*
 * Runs a whole TFLite model once on the host and returns its outputs as buffers. The model bytes
 * are used twice: parsed into a schema, which supplies the input tensor indices, and handed to the
 * builder for an interpreter, which holds the tensors and lists the outputs. Tensors are allocated
 * before inputs are written, and outputs are read only after a successful invoke. Failures leave
 * as exceptions, so no partial result is returned.
 */
#include "executor/interp/tflite/tflite_operator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "npu_ir/tflite/schema.hpp"

namespace halcyte {

namespace {

// A non-empty cause is thrown first so that it is the exception being handled when the outer
// message is thrown, which nests it.
[[noreturn]] void fail(std::string_view message, const std::string& cause = {}) {
  if (cause.empty()) throw TfliteOperatorError(std::string(message));
  try {
    throw TfliteOperatorError(cause);
  } catch (...) {
    std::throw_with_nested(TfliteOperatorError(std::string(message)));
  }
}

std::span<std::uint8_t> tensor_data(TfliteRunnableInterpreter& interpreter, std::int32_t index, const char* which) {
  const std::optional<std::span<std::uint8_t>> data = interpreter.tensor_data(index);
  if (!data)
    throw TfliteOperatorError(fmt::format("{} tensor#{} is unknown to the interpreter or has no data", which, index));
  return *data;
}

}  // namespace

std::vector<Buffer> calculate_tflite_operator(std::vector<std::uint8_t> model,
                                              std::span<const std::reference_wrapper<const Buffer>> inputs,
                                              const TfliteInterpreterBuilder& interpreters) {
  const TfliteModel loaded = load_tflite_model(model, interpreters);
  // Moving the bytes must come after the load above, which still reads them.
  auto built = interpreters.build_runnable(std::move(model));
  if (auto* failure = std::get_if<TfliteBuildFailure>(&built)) {
    switch (failure->step) {
      case TfliteBuildFailure::Step::Model: fail("failed to build model", failure->cause);
      case TfliteBuildFailure::Step::InterpreterBuilder: fail("failed to create InterpreterBuilder", failure->cause);
      case TfliteBuildFailure::Step::Interpreter: fail("failed to build", failure->cause);
    }
  }
  TfliteRunnableInterpreter& interpreter = *std::get<std::unique_ptr<TfliteRunnableInterpreter>>(built);
  if (!interpreter.allocate_tensors()) fail("failed to allocate tensors");

  if (loaded->subgraphs.empty() || loaded->subgraphs.front() == nullptr)
    throw TfliteOperatorError("the TFLite model has no subgraph");
  const std::vector<std::int32_t>& model_inputs = loaded->subgraphs.front()->inputs;
  // Pairing is by position: with 3 model inputs and 2 buffers n is 2 and the third input is
  // zeroed; with 1 and 2, the second buffer is ignored.
  const std::size_t n = std::min(model_inputs.size(), inputs.size());
  for (std::size_t i = 0; i < model_inputs.size(); ++i) {
    const std::span<std::uint8_t> data = tensor_data(interpreter, model_inputs[i], "input");
    if (i >= n) {
      // Model inputs no buffer reaches read zeros, not what allocation left.
      std::fill(data.begin(), data.end(), std::uint8_t{0});
      continue;
    }
    const std::span<const std::byte> given = inputs[i].get().as_bytes();
    if (data.size() != given.size())
      throw TfliteOperatorError(fmt::format("input tensor#{}({}B) has given invalid buffer({}B)", model_inputs[i],
                                            data.size(), given.size()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(data.data(), given.data(), data.size());
  }
  if (!interpreter.invoke()) fail("failed to invoke interpreter");

  std::vector<Buffer> out;
  for (const std::int32_t index : interpreter.outputs()) {
    const std::span<const std::uint8_t> data = tensor_data(interpreter, index, "output");
    // The span views the interpreter's memory, which ends with this call, so the result needs its
    // own copy.
    out.push_back(Buffer::from_slice<std::uint8_t>(data));
  }
  return out;
}

}  // namespace halcyte
