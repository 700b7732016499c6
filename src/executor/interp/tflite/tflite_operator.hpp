#pragma once
// The operator `Tflite`: a whole TFLite model run on the host. The model is
// loaded, an interpreter of every built-in operator built, its tensors
// allocated, the given buffers copied into the model's inputs by position
// (model inputs beyond them are zeroed), the model invoked and every output
// copied into a new buffer. Nothing is cached between calls.
//
// Errors: the loader's "failed to load tflite model from buffer"; the
// binding's "failed to build model" (this build's builder, having no
// interpreter, fails there with "no TensorFlow Lite interpreter in this
// build" nested), "failed to create InterpreterBuilder", "failed to build",
// "failed to allocate tensors", "failed to invoke interpreter"; "input
// tensor#3(16B) has given invalid buffer(12B)"; and ExecutorError for what a
// malformed model holds (no subgraph, a tensor index the interpreter does not
// know or a tensor without data). Thread-safe: every call builds its own.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "npu_ir/tflite/loader.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {

class TfliteOperatorError : public Error {
 public:
  using Error::Error;
};

std::vector<Buffer> calculate_tflite_operator(std::vector<std::uint8_t> model,
                                              std::span<const std::reference_wrapper<const Buffer>> inputs,
                                              const TfliteInterpreterBuilder& interpreters = no_tflite_interpreter());

}  // namespace halcyte
