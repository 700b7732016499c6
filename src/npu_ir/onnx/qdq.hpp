#pragma once
// Quantization parameters of a QDQ-style ONNX model: the scale and zero-point
// initializers named by QuantizeLinear, DequantizeLinear, QLinearConv and
// QLinearMatMul nodes, checked and collected per quantized tensor, and the
// check that per-channel quantization is used only where the system supports
// it (weights and biases of Conv and ConvTranspose behind a DequantizeLinear).
//
// Errors thrown (import_error.hpp): OnnxImportError, OnnxFormatError and
// plain OnnxError, with the texts given at each function. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/onnx/value_info_map.hpp"
#include "npu_ir_common/axis.hpp"

namespace halcyte {

struct QdqParameter {
  double scale = 0.0;  // the 32-bit scale widened
  std::int32_t zero_point = 0;
  friend bool operator==(const QdqParameter&, const QdqParameter&) = default;
};

using QuantizationParameterMap = std::unordered_map<std::string, std::vector<QdqParameter>>;
// Tensor name -> quantization axis of the per-axis quantized tensors.
using PerAxisTensors = std::map<std::string, AxisIndex>;
// Tensor name -> positions of the nodes that take it as an input.
using TensorConsumers = std::unordered_map<std::string, std::set<std::uint64_t>>;

// The graph's initializers by name; a name given twice finds the first.
// Borrows the list.
class InitializerTable {
 public:
  explicit InitializerTable(std::span<const TensorProto> initializers);
  const TensorProto* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const TensorProto*> by_name_;
};

// The values of a Float initializer: raw_data as little-endian floats (a
// ragged tail ignored) when not empty, else float_data. Another type fails
// with a plain error whose text is the data-type text ("Some(Int8)").
std::vector<float> read_scales(const TensorProto& initializer);

// The values of an integer initializer widened to 32 bits: raw_data cut into
// elements of the type's width (a ragged tail ignored) when not empty, else
// int32_data. Types: Uint8, Int8, Uint16, Int16, Int32, Bool (a raw byte other
// than 0 and 1 fails with OnnxFormatError "[b]"); another type fails with a
// plain error whose text is the data-type text.
std::vector<std::int32_t> read_zero_points(const TensorProto& initializer);

// The parameters of `tensor` from its scale and zero-point initializers;
// nothing when either is not an initializer (the scale is looked for and
// type-checked first). Fails when the scale is not Float (plain), the zero
// point not Uint8/Int8/Int32, a scale is not finite and positive, or the
// counts differ (OnnxImportError).
std::optional<std::vector<QdqParameter>> check_quantization_tensors(std::string_view tensor, std::string_view scale,
                                                                    std::string_view zero_point,
                                                                    const InitializerTable& initializers);

// Runs the node rules over the graph's nodes in order, filling `parameters`
// and `per_axis`. Reads the declared ranks from `value_infos`. Nodes that
// lack the inputs or outputs a rule names are passed over.
void collect_qdq_parameters(const GraphProto& graph, const ValueInfoMap& value_infos,
                            QuantizationParameterMap& parameters, PerAxisTensors& per_axis);

// The per-channel check (operator set 13 and later).
void check_per_channel_quantization(const PerAxisTensors& per_axis, const GraphProto& graph,
                                    const TensorConsumers& consumers);

}  // namespace halcyte
