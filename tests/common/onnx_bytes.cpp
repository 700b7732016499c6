/*
 * Parses a model's text into a protobuf message and serializes that to bytes in memory, without a
 * file.
 */
#include "tests/common/onnx_bytes.hpp"

#include <onnx/defs/parser.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace halcyte::testing {

std::vector<std::uint8_t> onnx_text_model_bytes(const char* text) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, text);
  if (!status.IsOK()) throw std::invalid_argument(status.ErrorMessage());
  const std::string bytes = model.SerializeAsString();
  // Sized before the copy, since memcpy only fills existing elements and cannot grow the vector.
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace halcyte::testing
