#pragma once
// Small ONNX models and byte strings for the front end's tests, written in
// code or through the ONNX library's text parser.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/onnx/messages.hpp"

namespace halcyte::test {

// "0a 0d 08" -> bytes; blanks are ignored.
std::vector<std::uint8_t> hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);

// A dimension written as a number (DimValue) or a text (DimParam).
struct Dim {
  template <std::integral T>
  Dim(T v) : dimension(TensorShapeProto::Dimension::dim_value(static_cast<std::int64_t>(v))) {}
  Dim(const char* p) : dimension(TensorShapeProto::Dimension::dim_param(p)) {}
  TensorShapeProto::Dimension dimension;
};

TypeProto tensor_type(std::int32_t elem_type, std::initializer_list<Dim> dims);
ValueInfoProto tensor_info(std::string name, std::int32_t elem_type, std::initializer_list<Dim> dims);
// A tensor of unknown rank.
ValueInfoProto shapeless_tensor_info(std::string name, std::int32_t elem_type);

TensorProto float_initializer(std::string name, std::vector<std::int64_t> dims, std::vector<float> values);
// Values of an integer type in int32_data.
TensorProto int_initializer(std::string name, DataType type, std::vector<std::int64_t> dims,
                            std::vector<std::int32_t> values);
TensorProto raw_initializer(std::string name, DataType type, std::vector<std::int64_t> dims,
                            std::vector<std::uint8_t> raw);

AttributeProto int_attribute(std::string name, std::int64_t value);
NodeProto node(std::string op_type, std::vector<std::string> inputs, std::vector<std::string> outputs,
               std::vector<AttributeProto> attributes = {});

// A model of the graph with the default domain at `opset`.
ModelProto model_of(GraphProto graph, std::int64_t opset);

// A model that sets every field of every message at least once, each type
// kind among its declarations, negative numbers and bytes that are not UTF-8
// in its byte fields.
ModelProto rich_onnx_model();

// A model written in the ONNX library's text syntax, parsed by the library
// and decoded from its encoding.
ModelProto parse_onnx_text(const char* text);

}  // namespace halcyte::test
