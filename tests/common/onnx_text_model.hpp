#pragma once
// An ONNX model written from its text form by the ONNX library's parser, for
// the end-to-end tests that hand a model file to the runtime.

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>

#include <filesystem>
#include <fstream>

namespace halcyte::testing {

inline void write_onnx_text_model(const std::filesystem::path& path, const char* text) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, text);
  ASSERT_TRUE(status.IsOK()) << status.ErrorMessage();
  std::ofstream out(path, std::ios::binary);
  ASSERT_TRUE(model.SerializeToOstream(&out));
}

}  // namespace halcyte::testing
