#pragma once
// Text forms of the ONNX type messages and operator-set entries, as the ONNX
// front end shows them in its errors: the structural debug form, e.g.
//   ValueInfoProto { name: "x", type: Some(TypeProto { denotation: "", value:
//   Some(TensorType(Tensor { elem_type: 1, shape: Some(TensorShapeProto { dim:
//   [Dimension { denotation: "", value: Some(DimValue(3)) }] }) })) }),
//   doc_string: "" }
// (one line). Element-type codes print as numbers.

#include <span>
#include <string>

#include "npu_ir/onnx/messages.hpp"

namespace halcyte {

std::string debug(const ValueInfoProto& info);
std::string debug(const TypeProto& type);
std::string debug(const TensorShapeProto& shape);
std::string debug(const TensorShapeProto::Dimension& dimension);
std::string debug(const OperatorSetIdProto& entry);
// "[OperatorSetIdProto { domain: \"\", version: 13 }, ...]"
std::string debug(std::span<const OperatorSetIdProto> entries);

}  // namespace halcyte
