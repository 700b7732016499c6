/*
 * Builds ONNX models from text and runs them through ONNX Runtime's C API. A model's text becomes
 * serialized bytes, ort_process supplies the API table and environment shared by the process, and
 * a runner makes its session and wraps its inputs once in the constructor. Its public methods all
 * go through run_once, so each call is a fresh inference on the same inputs. A runner dereferences
 * process.api, so callers check that pointer for null first.
 */
#include "ort_session.hpp"

#include <onnx/defs/parser.h>
#include <onnx/onnx_pb.h>

#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace halcyte::perf {

// Constants join the parsed graph as initializers, so the text refers to them by name only. ONNX
// defines raw data as little-endian, and its length must match dims times the element size: dims
// {2, 3} of float take 24 bytes.
std::string onnx_model(const std::string& text, const std::vector<OnnxConstant>& constants) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, text.c_str());
  if (!status.IsOK()) throw Error("the ONNX model does not parse: " + status.ErrorMessage());
  for (const OnnxConstant& c : constants) {
    onnx::TensorProto* t = model.mutable_graph()->add_initializer();
    t->set_name(c.name);
    t->set_data_type(c.type);
    for (const std::int64_t d : c.dims) t->add_dims(d);
    t->set_raw_data(c.bytes);
  }
  return model.SerializeAsString();
}

std::string model_text(const std::string& graph) {
  return "<ir_version: 8, opset_import: [\"\" : 17, \"com.microsoft\" : 1]>\n" + graph;
}

// The first call does the setup and later calls return the same object, so only the first caller's
// absent_note can be printed. An exception other than OnnxRuntimeError leaves the once_flag unset,
// and the next call tries again.
const OrtProcess& ort_process(std::string_view absent_note) {
  // Allocated and never deleted, so the environment isn't released during static destruction,
  // while other static objects may still hold sessions.
  static OrtProcess& process = *new OrtProcess;
  static std::once_flag once;
  std::call_once(once, [absent_note] {
    try {
      const OrtApi& api = onnxruntime_api();
      OrtEnvHandle env(api);
      api.check(api.fn<ort::Status* (*)(int, const char*, ort::Env**)>(OrtApi::CreateEnv)(ort::LOGGING_WARNING, "",
                                                                                          env.out()));
      api.check(api.fn<ort::Status* (*)(const ort::Env*)>(OrtApi::DisableTelemetryEvents)(env.get()));
      // Reached only once both checks have passed: a failure caught below leaves api unset, which
      // callers read as no library.
      process.api = &api;
      process.env.emplace(std::move(env));
    } catch (const OnnxRuntimeError& e) {
      fmt::print(stderr, "{}: {}\n", absent_note, e.what());
    }
  });
  return process;
}

OrtInput f32_input(std::string name, std::vector<std::int64_t> dims, const std::vector<float>& v) {
  return {std::move(name), ort::ELEMENT_FLOAT, std::move(dims), raw(v)};
}

namespace {

using OrtOptionsHandle = OrtHandle<ort::SessionOptions, OrtApi::ReleaseSessionOptions>;
using OrtShapeHandle = OrtHandle<ort::TensorTypeAndShapeInfo, OrtApi::ReleaseTensorTypeAndShapeInfo>;

// Bytes per element, for sizing a copy of an output. A type not listed throws, since a guessed
// width would copy too little or read past the tensor.
std::size_t element_size(int type) {
  switch (type) {
    case ort::ELEMENT_UINT8:
    case ort::ELEMENT_INT8:
    case ort::ELEMENT_BOOL: return 1;
    case ort::ELEMENT_FLOAT:
    case ort::ELEMENT_INT32: return 4;
    case ort::ELEMENT_INT64:
    case ort::ELEMENT_DOUBLE: return 8;
    default: throw Error("unexpected ONNX Runtime output type " + ort::element_type_name(type));
  }
}

}  // namespace

// The inputs are moved into the runner before anything points at them, because the tensors and
// names made below borrow their storage for as long as the runner lives.
OrtRunner::OrtRunner(const OrtProcess& process, const std::string& model, std::vector<OrtInput> inputs, int threads)
    : api_(*process.api), session_(api_), memory_(api_), inputs_(std::move(inputs)) {
  OrtOptionsHandle options(api_);
  api_.check(api_.fn<ort::Status* (*)(ort::SessionOptions**)>(OrtApi::CreateSessionOptions)(options.out()));
  api_.check(
      api_.fn<ort::Status* (*)(ort::SessionOptions*, int)>(OrtApi::SetIntraOpNumThreads)(options.get(), threads));
  api_.check(
      api_.fn<ort::Status* (*)(const ort::Env*, const void*, std::size_t, const ort::SessionOptions*, ort::Session**)>(
          OrtApi::CreateSessionFromArray)(process.env->get(), model.data(), model.size(), options.get(),
                                          session_.out()));
  api_.check(api_.fn<ort::Status* (*)(int, int, ort::MemoryInfo**)>(OrtApi::CreateCpuMemoryInfo)(0, 0, memory_.out()));
  // Iterates by reference: the runtime wraps in.bytes without copying, and a loop copy would leave
  // dangling pointers.
  for (OrtInput& in : inputs_) {
    values_.emplace_back(api_);
    api_.check(api_.fn<ort::Status* (*)(const ort::MemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,
                                        int, ort::Value**)>(OrtApi::CreateTensorWithDataAsOrtValue)(
        memory_.get(), in.bytes.data(), in.bytes.size(), in.dims.data(), in.dims.size(), in.type,
        values_.back().out()));
    names_.push_back(in.name.c_str());
    // Entry i here pairs with names_[i] in Run. The pointer is the runtime's own object, so it
    // stays good when values_ grows and moves its handles.
    raw_values_.push_back(values_.back().get());
  }
}

void OrtRunner::run() const { (void)run_once(); }

std::vector<double> OrtRunner::output() const {
  const Output out = output_of_run();
  switch (out.type) {
    case ort::ELEMENT_FLOAT: return values_of(std::span(static_cast<const float*>(out.data), out.count));
    case ort::ELEMENT_INT8: return values_of(std::span(static_cast<const std::int8_t*>(out.data), out.count));
    case ort::ELEMENT_UINT8: return values_of(std::span(static_cast<const std::uint8_t*>(out.data), out.count));
    default: throw Error("unexpected ONNX Runtime output type " + ort::element_type_name(out.type));
  }
}

std::vector<std::byte> OrtRunner::output_bytes() const {
  const Output out = output_of_run();
  std::vector<std::byte> bytes(out.count * element_size(out.type));
  // An empty output may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), out.data, bytes.size());
  return bytes;
}

// Asks for one output, which the model must name Y. The null result pointer makes the runtime
// allocate that output, so each run's cost includes it.
OrtRunner::ValueHandle OrtRunner::run_once() const {
  ValueHandle value(api_);
  const char* out_name = "Y";
  ort::Value* result = nullptr;
  ort::Status* status =
      api_.fn<ort::Status* (*)(ort::Session*, const ort::RunOptions*, const char* const*, const ort::Value* const*,
                               std::size_t, const char* const*, std::size_t, ort::Value**)>(OrtApi::Run)(
          session_.get(), nullptr, names_.data(), raw_values_.data(), raw_values_.size(), &out_name, 1, &result);
  *value.out() = result;
  // Checked after the handle has taken the result, so a throw here still releases whatever Run
  // stored.
  api_.check(status);
  return value;
}

// The data pointer refers to memory owned by the value in the same struct, so callers keep the
// struct alive while reading.
OrtRunner::Output OrtRunner::output_of_run() const {
  Output out{run_once()};
  OrtShapeHandle info(api_);
  api_.check(api_.fn<ort::Status* (*)(const ort::Value*, ort::TensorTypeAndShapeInfo**)>(OrtApi::GetTensorTypeAndShape)(
      out.value.get(), info.out()));
  api_.check(api_.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, int*)>(OrtApi::GetTensorElementType)(
      info.get(), &out.type));
  // The product of the dimensions: 1 for a scalar, 0 for a shape such as [2, 0].
  api_.check(api_.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, std::size_t*)>(
      OrtApi::GetTensorShapeElementCount)(info.get(), &out.count));
  void* data = nullptr;
  api_.check(api_.fn<ort::Status* (*)(ort::Value*, void**)>(OrtApi::GetTensorMutableData)(out.value.get(), &data));
  out.data = data;
  return out;
}

}  // namespace halcyte::perf
