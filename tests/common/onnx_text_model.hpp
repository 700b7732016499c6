#pragma once
// An ONNX model written from its text form by the ONNX library's parser, for
// the end-to-end tests that hand a model file to the runtime.

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halcyte::testing {

inline void write_onnx_text_model(const std::filesystem::path& path, const char* text) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, text);
  ASSERT_TRUE(status.IsOK()) << status.ErrorMessage();
  std::ofstream out(path, std::ios::binary);
  ASSERT_TRUE(model.SerializeToOstream(&out));
}

// The model's bytes, as an operator that embeds it holds them.
inline std::vector<std::uint8_t> onnx_text_model_bytes(const char* text) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, text);
  EXPECT_TRUE(status.IsOK()) << status.ErrorMessage();
  const std::string bytes = model.SerializeAsString();
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace halcyte::testing
