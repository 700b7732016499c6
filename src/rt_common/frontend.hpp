#pragma once
// The names of the inputs and outputs of the models compiled together, read
// from their sources, so that the compiled executable's tensors can carry the
// names they had there.
//
// Errors thrown: FrontendError from parse_model_from_buffer. Thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt_common/model.hpp"

namespace halcyte {

class FrontendError : public Error {
 public:
  enum class Kind : std::uint8_t { Onnx = 0, Tflite = 1, MissingCounts = 2 };
  FrontendError(Kind kind, std::string text, std::source_location where = std::source_location::current());
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

using OptionalNames = std::vector<std::optional<std::string>>;

struct ModelNames {
  OptionalNames input_names;
  OptionalNames output_names;
};

// One entry per input (output) of every model, models in source order:
// present for ONNX and TFLite sources, absent for the others. The counts are
// the compiler's per-model input and output numbers; the executable counts
// the lengths of the compiled graph's input and output lists. Lists that
// disagree with those counts fail with a FrontendError naming the model and
// both numbers.
ModelNames parse_model_from_buffer(std::span<const ModelSource> sources, std::uint64_t executable_input_count,
                                   std::uint64_t executable_output_count, std::span<const std::uint64_t> input_counts,
                                   std::span<const std::uint64_t> output_counts);

}  // namespace halcyte
