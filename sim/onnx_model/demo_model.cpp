/*
 * Builds a one-node graph in memory, filling each message field by field and returning it
 * unencoded. The node is tied to the graph's input and output only by the names they share.
 */
#include "sim/onnx_model/demo_model.hpp"

#include <string>
#include <utility>

namespace halcyte::sim {
namespace {

ValueInfoProto float_tensor(std::string name) {
  TypeProto::Tensor tensor;
  tensor.elem_type = static_cast<std::int32_t>(DataType::Float);
  // The shape has to be created before its dimensions can be assigned through it.
  tensor.shape.emplace();
  tensor.shape->dim = {TensorShapeProto::Dimension::dim_value(1), TensorShapeProto::Dimension::dim_value(16)};
  ValueInfoProto info;
  info.name = std::move(name);
  info.type.emplace();
  info.type->value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>, std::move(tensor));
  return info;
}

}  // namespace

ModelProto demo_onnx_model() {
  ModelProto model;
  model.ir_version = 8;
  model.producer_name = "halcyte-sim-onnx-model";
  model.opset_import.emplace_back().version = 13;
  GraphProto& graph = model.graph.emplace();
  graph.name = "relu";
  graph.input.push_back(float_tensor("x"));
  graph.output.push_back(float_tensor("y"));
  NodeProto& node = graph.node.emplace_back();
  node.name = "relu";
  node.op_type = "Relu";
  // These strings must equal the names of the graph input and output above, or the node is left
  // unconnected.
  node.input = {"x"};
  node.output = {"y"};
  return model;
}

}  // namespace halcyte::sim
