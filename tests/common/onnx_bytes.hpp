#pragma once
// An ONNX model's bytes from its text form, by the ONNX library's parser.

#include <cstdint>
#include <vector>

namespace halcyte::testing {

// Throws std::invalid_argument with the parser's message when `text` is no model.
std::vector<std::uint8_t> onnx_text_model_bytes(const char* text);

}  // namespace halcyte::testing
