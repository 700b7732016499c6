#pragma once
// TFLite models written in code through the schema's object API.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "npu_ir/tflite/schema.hpp"

namespace halcyte::test {

// The flatbuffer of `model`, under the file identifier given (TFL3 if none).
std::vector<std::uint8_t> pack(const tflite::ModelT& model, const char* identifier = nullptr);

// A subgraph of int8 tensors "t0", "t1", ... of the given shapes; input the
// first, output the last.
std::unique_ptr<tflite::SubGraphT> subgraph(std::string name, std::vector<std::vector<std::int32_t>> shapes);

// A model of one such subgraph, "main".
tflite::ModelT tflite_model_of(std::vector<std::vector<std::int32_t>> shapes);

// A model that sets the fields of every table, the unions included.
tflite::ModelT rich_tflite_model();

}  // namespace halcyte::test
