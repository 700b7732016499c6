#pragma once
// ONNX models for the OnnxRuntime operator's tests, written with the ONNX
// library's text parser.

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "npu_ir_common/tensor_map.hpp"

namespace halcyte::onnx_testing {

// The model `text` describes, serialised; `edit` may change the parsed
// model first.
inline std::vector<std::byte> model_of(const char* text, const std::function<void(onnx::ModelProto&)>& edit = {}) {
  onnx::ModelProto model;
  const auto status = onnx::OnnxParser::Parse(model, text);
  EXPECT_TRUE(status.IsOK()) << status.ErrorMessage();
  if (edit) edit(model);
  const std::string bytes = model.SerializeAsString();
  std::vector<std::byte> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

inline TensorShape sizes(std::initializer_list<std::uint64_t> s) { return TensorShape(UnlabeledShape{nd::Shape(s)}); }

// The model as an operator's model tensor holds it.
inline Tensor model_tensor(const std::vector<std::byte>& bytes) {
  return Tensor::with_buffer(
      sizes({bytes.size()}), ElementKind::RawUint8,
      Buffer::from_slice<std::uint8_t>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace halcyte::onnx_testing
