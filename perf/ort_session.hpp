#pragma once
// ONNX Runtime's CPU provider for the benchmarks that time it beside our
// own work: one-node models written with the ONNX library's parser, the
// process's library and environment, and a session of one model whose
// inputs are wrapped once, through our binding of its C API
// (executor/interp/onnxruntime/ort_api.hpp).
//
// An OrtRunner is made and run on one thread at a time; the process's
// library and environment may be asked for from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "executor/interp/onnxruntime/ort_api.hpp"

namespace halcyte::perf {

// ---- Models.

// Bytes of a vector, for an initializer or an ONNX Runtime input.
template <typename T>
std::string raw(const std::vector<T>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

// A constant of the model: name, ONNX element type, sizes and raw bytes.
struct OnnxConstant {
  std::string name;
  int type = 0;
  std::vector<std::int64_t> dims;
  std::string bytes;
};

// The serialized model of `text` with `constants` as initializers. Throws
// Error when the text does not parse.
std::string onnx_model(const std::string& text, const std::vector<OnnxConstant>& constants);

// `graph` in the opening every model takes; LayerNormalization needs opset
// 17, the quantized softmax the contrib domain.
std::string model_text(const std::string& graph);

// ---- ONNX Runtime.

using OrtEnvHandle = OrtHandle<ort::Env, OrtApi::ReleaseEnv>;

// The library and one environment for the process; no library when it
// cannot be loaded.
struct OrtProcess {
  const OrtApi* api = nullptr;
  std::optional<OrtEnvHandle> env;
};

// Loaded on the first call, whose `absent_note` is printed on stderr before
// the loader's message when the library cannot be loaded. Never destroyed:
// the library's own statics are gone by the time ours would release the
// environment at exit.
const OrtProcess& ort_process(std::string_view absent_note);

// ONNX Runtime's intra-op threads spin for a while after its calls; a side
// timed after them waits this long first, so that it does not share the
// pinned CPUs with spinning threads (at 4 threads that halved the
// executor's parallel cases or worse).
inline constexpr std::chrono::milliseconds ORT_SPIN_PAUSE{50};

// Elements as values, `offset` added.
template <typename T>
std::vector<double> values_of(std::span<const T> elements, double offset = 0.0) {
  std::vector<double> out;
  out.reserve(elements.size());
  for (const T v : elements) out.push_back(static_cast<double>(v) + offset);
  return out;
}

// One input of the model: its name, ONNX element type, sizes and data.
struct OrtInput {
  std::string name;
  int type = 0;
  std::vector<std::int64_t> dims;
  std::string bytes;
};

OrtInput f32_input(std::string name, std::vector<std::int64_t> dims, const std::vector<float>& v);

// A session of one model, whose output is named Y, at `threads` intra-op
// threads, with its inputs wrapped once. Throws OnnxRuntimeError when the
// library refuses the model or a run; `process` must hold a library.
class OrtRunner {
 public:
  OrtRunner(const OrtProcess& process, const std::string& model, std::vector<OrtInput> inputs, int threads);

  // One run; its output is released at once.
  void run() const;

  // The output of one run, its elements as values: Float32, Int8 or Uint8,
  // else an Error.
  std::vector<double> output() const;
  // The output of one run as its bytes, of any element type.
  std::vector<std::byte> output_bytes() const;

 private:
  using ValueHandle = OrtHandle<ort::Value, OrtApi::ReleaseValue>;
  // One run's output, its element type and its elements.
  struct Output {
    ValueHandle value;
    int type = 0;
    std::size_t count = 0;
    const void* data = nullptr;
  };

  ValueHandle run_once() const;
  Output output_of_run() const;

  const OrtApi& api_;
  OrtHandle<ort::Session, OrtApi::ReleaseSession> session_;
  OrtHandle<ort::MemoryInfo, OrtApi::ReleaseMemoryInfo> memory_;
  std::vector<OrtInput> inputs_;
  std::vector<ValueHandle> values_;
  std::vector<const char*> names_;
  std::vector<const ort::Value*> raw_values_;
};

}  // namespace halcyte::perf
