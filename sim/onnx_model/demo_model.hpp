#pragma once
// A small ONNX model for trying the benchmark against the stand-ins without a
// model of one's own: y = Relu(x), x and y float [1, 16], operator set 13.

#include "npu_ir/onnx/messages.hpp"

namespace halcyte::sim {

ModelProto demo_onnx_model();

}  // namespace halcyte::sim
