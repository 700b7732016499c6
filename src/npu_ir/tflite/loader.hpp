#pragma once
// Loading TFLite models: the bytes are verified as a TFLite flatbuffer (file
// identifier "TFL3"), unpacked into the schema's object form and their
// tensor shapes brought in line with what an interpreter computes for them.
//
// TensorFlow Lite itself is not part of this build: the interpreter steps of
// the shape adjustment sit behind TfliteInterpreterBuilder, whose default has
// no interpreter, so shapes stay as declared.
//
// Errors thrown: TfliteLoadError from load_tflite_model; nothing else fails.
// Thread-safe; every call works on its own data.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halcyte {

namespace tflite {
struct ModelT;
struct SubGraphT;
}  // namespace tflite

class TfliteLoadError : public Error {
 public:
  using Error::Error;
};

// One owned tflite::ModelT (schema.hpp gives its fields); copying copies the
// whole model.
class TfliteModel {
 public:
  explicit TfliteModel(std::unique_ptr<tflite::ModelT> model);
  TfliteModel(const TfliteModel& other);
  TfliteModel(TfliteModel&&) noexcept;
  TfliteModel& operator=(const TfliteModel& other);
  TfliteModel& operator=(TfliteModel&&) noexcept;
  ~TfliteModel();

  tflite::ModelT& operator*() noexcept { return *model_; }
  const tflite::ModelT& operator*() const noexcept { return *model_; }
  tflite::ModelT* operator->() noexcept { return model_.get(); }
  const tflite::ModelT* operator->() const noexcept { return model_.get(); }

 private:
  std::unique_ptr<tflite::ModelT> model_;
};

// An interpreter built for one model, its tensors allocated.
class TfliteInterpreter {
 public:
  virtual ~TfliteInterpreter() = default;
  // The dimensions of tensor `index` of the first subgraph, or nothing when
  // the interpreter has no information on it.
  virtual std::optional<std::vector<std::int64_t>> tensor_dims(std::int32_t index) const = 0;
};

// An interpreter that runs a model: built with every built-in operator and
// the default number of threads, its tensors not yet allocated. Used by one
// thread; indices are model tensor indices of the first subgraph.
class TfliteRunnableInterpreter {
 public:
  virtual ~TfliteRunnableInterpreter() = default;
  // False when the tensors cannot be allocated.
  virtual bool allocate_tensors() = 0;
  // The data of tensor `index`, writable, or nothing for an index the
  // interpreter does not know or a tensor without data.
  virtual std::optional<std::span<std::uint8_t>> tensor_data(std::int32_t index) = 0;
  // False when the model fails to run.
  virtual bool invoke() = 0;
  // The model tensor indices of the interpreter's outputs, in order.
  virtual std::vector<std::int32_t> outputs() const = 0;
};

// Where building a runnable interpreter stopped: the library's model from
// the bytes, the interpreter builder, or the interpreter itself; `cause`
// says why when the binding knows (empty otherwise).
struct TfliteBuildFailure {
  enum class Step : std::uint8_t { Model, InterpreterBuilder, Interpreter };
  Step step = Step::Model;
  std::string cause;
};

class TfliteInterpreterBuilder {
 public:
  virtual ~TfliteInterpreterBuilder() = default;
  // An interpreter for the flatbuffer `model` with its tensors allocated, or
  // nullptr when it cannot be built.
  virtual std::unique_ptr<TfliteInterpreter> build(std::span<const std::uint8_t> model) const = 0;
  // A runnable interpreter over `model` (handed over; it lives as long as
  // the interpreter), or where building stopped. This build has none: the
  // library's model step fails with NO_TFLITE_INTERPRETER.
  virtual std::variant<std::unique_ptr<TfliteRunnableInterpreter>, TfliteBuildFailure> build_runnable(
      std::vector<std::uint8_t> model) const;
};

inline constexpr std::string_view NO_TFLITE_INTERPRETER = "no TensorFlow Lite interpreter in this build";

// This build's builder: no interpreter is present.
const TfliteInterpreterBuilder& no_tflite_interpreter();

// Verifies and unpacks `bytes`, then adjusts the shapes. Bytes that are no
// TFLite model fail with "failed to load tflite model from buffer"; so do
// bytes whose unpacked form would be far larger than the bytes themselves
// (parts shared many times over).
TfliteModel load_tflite_model(std::span<const std::uint8_t> bytes,
                              const TfliteInterpreterBuilder& interpreters = no_tflite_interpreter());

// For a model of exactly one subgraph: repacks it, builds an interpreter and
// replaces each tensor's shape by the interpreter's dimensions where they
// differ, logging "shape([..]) of tensor#i is adjusted to [..]" at INFO. Any
// failure stops silently, with the tensors before it adjusted. Changes only
// the shapes.
TfliteModel adjust_tflite_tensor_shapes(TfliteModel model,
                                        const TfliteInterpreterBuilder& interpreters = no_tflite_interpreter());

// One subgraph of a loaded model, borrowed.
class TfliteSubgraph {
 public:
  TfliteSubgraph(const TfliteModel& model, std::uint64_t index) : model_(&model), index_(index) {}
  TfliteSubgraph(const TfliteModel&& model, std::uint64_t index) = delete;
  // Panics with the index-out-of-bounds text for a position the model does
  // not have.
  const tflite::SubGraphT& subgraph() const;
  std::uint64_t index() const noexcept { return index_; }

 private:
  const TfliteModel* model_;
  std::uint64_t index_;
};

}  // namespace halcyte
