/*
 * Turns an ONNX model into a record of the inferred model plus lookup tables keyed by tensor name.
 * Bytes are decoded first; the conversion then runs shape inference and builds the tables from the
 * inferred graph, not the caller's. Nodes and initializers are referred to by list position, so
 * the tables hold only while those lists keep their order.
 */
#include "npu_ir/onnx/import.hpp"

#include <fmt/format.h>

#include "npu_ir/onnx/import_error.hpp"
#include "npu_ir/onnx/shape_inference.hpp"
#include "npu_ir/onnx/text.hpp"

namespace halcyte {
namespace {

// Operator sets before 13 predate per-axis QuantizeLinear/DequantizeLinear.
constexpr std::int64_t FIRST_PER_AXIS_OPSET = 13;

std::int64_t default_opset_version(const ModelProto& model) {
  // An absent domain reads as the empty string, so it matches too; the first match wins.
  for (const auto& entry : model.opset_import)
    if (entry.domain->empty()) return entry.version;
  throw OnnxError("could not find an ONNX OpSet version number in ModelProto.opset_import: " +
                  debug(std::span<const OperatorSetIdProto>(model.opset_import)));
}

// The declaration an undeclared initializer gets: a tensor of its element
// type with one fixed dimension per entry of `dims`.
ValueInfoProto declaration_of(const TensorProto& initializer) {
  TypeProto::Tensor tensor;
  tensor.elem_type = initializer.data_type;
  auto& shape = tensor.shape.emplace();
  shape.dim.reserve(initializer.dims.size());
  // Dims [2, 3] give two fixed dimensions; empty dims give a shape of rank 0, which differs from
  // an absent shape.
  for (const std::int64_t d : initializer.dims) shape.dim.push_back(TensorShapeProto::Dimension::dim_value(d));
  ValueInfoProto info;
  info.name = initializer.name;
  info.type.emplace().value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>, std::move(tensor));
  return info;
}

ValueInfoMap index_value_infos(const GraphProto& graph) {
  ValueInfoMap map;
  map.reserve(graph.input.size() + graph.output.size() + graph.value_info.size());
  for (const auto* list : {&graph.input, &graph.output, &graph.value_info}) {
    for (const auto& info : *list) {
      // A repeated name keeps its first entry, and the later one must equal it in every field,
      // doc_string and field presence included.
      const auto [stored, inserted] = map.try_insert(*info.name, info);
      if (!inserted && !(*stored == info))
        throw OnnxFormatError(fmt::format("the `value_info`s about tensor '{}' are not identical:\n{}\n{}", *info.name,
                                          debug(*stored), debug(info)));
    }
  }
  // A declaration from the graph wins over the initializer's own type and dims, which are not
  // compared with it here.
  for (const auto& initializer : graph.initializer)
    if (map.find(*initializer.name) == nullptr) map.try_insert(*initializer.name, declaration_of(initializer));
  return map;
}

}  // namespace

ImportedOnnxModel convert_onnx_model(ModelProto model) {
  ImportedOnnxModel imported;
  // The library gives every model a graph, an empty one where there was
  // none; whether there is a graph is a question about the caller's model.
  bool has_graph;
  {
    // Held in this block so that the caller's model, weights included, is freed once inference
    // returns.
    const ModelProto given = std::move(model);
    has_graph = given.graph.has_value();
    imported.model = infer_shapes(given, false, false, true);
  }
  imported.opset_version = default_opset_version(imported.model);
  // A model lacking both a default opset and a graph has already failed above with the opset
  // message.
  if (!has_graph || !imported.model.graph) throw OnnxError("the model does not contain a graph.");
  const GraphProto& graph = *imported.model.graph;

  imported.value_infos = index_value_infos(graph);
  for (std::uint64_t i = 0; i < graph.initializer.size(); ++i)
    imported.initializer_indices.insert_or_assign(*graph.initializer[i].name, i);

  PerAxisTensors per_axis;
  collect_qdq_parameters(graph, imported.value_infos, imported.quantization_parameters, per_axis);

  for (std::uint64_t i = 0; i < graph.node.size(); ++i) {
    for (const auto& name : graph.node[i].input) imported.tensor_consumers[name].insert(i);
    for (const auto& name : graph.node[i].output) imported.tensor_producers.insert_or_assign(name, i);
  }

  // Waits for the loop above because it takes the finished consumer index.
  if (imported.opset_version >= FIRST_PER_AXIS_OPSET)
    check_per_channel_quantization(per_axis, graph, imported.tensor_consumers);
  return imported;
}

std::optional<ImportedOnnxModel> import_onnx_model_bytes(std::span<const std::uint8_t> bytes) {
  std::optional<ModelProto> model;
  try {
    model = ModelProto::decode(bytes);
  } catch (const OnnxDecodeError&) {
    return std::nullopt;
  }
  // Outside the try, so an OnnxDecodeError raised during conversion reaches the caller instead of
  // becoming an empty result.
  return convert_onnx_model(std::move(*model));
}

}  // namespace halcyte
