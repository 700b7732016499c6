/*
 * Builds a table of scale and zero-point pairs for the quantized tensors of an ONNX graph, then
 * checks where per-axis quantization is used. Collection visits the nodes once, resolves the scale
 * and zero-point names through an index of the initializers, and merges the results by tensor
 * name, so two nodes that describe one tensor must agree exactly. Quantize and dequantize nodes
 * with more than one scale also leave an axis in a second map. The later check reads that map and
 * follows each tensor through its DequantizeLinear nodes to the final consumers, so collection has
 * to run first. Failures are thrown as exceptions, with entries already recorded left in the
 * caller's maps.
 */
#include "npu_ir/onnx/qdq.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "npu_ir/onnx/import_error.hpp"

namespace halcyte {
namespace {

// widen and read_scales copy raw bytes straight into native numbers with no byte swap, so a
// big-endian build has to stop here.
static_assert(std::endian::native == std::endian::little, "raw tensor data is little-endian");

constexpr std::string_view INTEGER_CONVERSION = "out of range integral type conversion attempted";

// Consecutive little-endian elements of type T, each widened to 32 bits.
template <typename T>
std::vector<std::int32_t> widen(std::span<const std::uint8_t> raw) {
  std::vector<std::int32_t> out;
  out.reserve(raw.size() / sizeof(T));
  // The bound admits whole elements only: 5 bytes read as 16-bit values give elements at offsets 0
  // and 2, and the last byte is dropped.
  for (std::size_t i = 0; i + sizeof(T) <= raw.size(); i += sizeof(T)) {
    T v;
    // Copying avoids a misaligned or wrongly typed read, since the byte buffer need not be aligned
    // for T.
    std::memcpy(&v, raw.data() + i, sizeof(T));
    // The signedness of T decides the result: byte 0xFF becomes 255 as uint8_t but -1 as int8_t.
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

std::vector<std::int32_t> widen_bools(std::span<const std::uint8_t> raw) {
  std::vector<std::int32_t> out;
  out.reserve(raw.size());
  for (const std::uint8_t b : raw) {
    if (b > 1) throw OnnxFormatError(fmt::format("[{}]", b));
    out.push_back(b);
  }
  return out;
}

AxisIndex to_axis_index(std::int64_t axis) {
  // An axis that does not fit 8 bits is refused, not truncated.
  if (axis < 0 || axis > 255) throw OnnxError(std::string(INTEGER_CONVERSION));
  return AxisIndex{static_cast<std::uint8_t>(axis)};
}

[[noreturn]] void fail_no_information(std::string_view tensor) {
  throw OnnxImportError(fmt::format(
      "failed to find information on tensor '{}' in the `input`, `output`, and `value_info` fields of the graph",
      tensor));
}

// The rank a tensor is declared with; a declaration without a tensor type
// and shape gives no rank, like a missing declaration.
std::int64_t declared_rank(const ValueInfoMap& value_infos, std::string_view tensor) {
  const ValueInfoProto* info = value_infos.find(tensor);
  // The tests run from outermost to innermost, so nothing is dereferenced or taken from the
  // variant before it is known to be present.
  if (info == nullptr || !info->type || !info->type->value || info->type->value->index() != TypeProto::TENSOR_TYPE)
    fail_no_information(tensor);
  const auto& kind = std::get<TypeProto::TENSOR_TYPE>(*info->type->value);
  if (!kind.shape) fail_no_information(tensor);
  // A shape that is present but has no dimensions gives rank 0, which differs from a missing
  // shape.
  return static_cast<std::int64_t>(kind.shape->dim.size());
}

std::int64_t axis_attribute(const NodeProto& node) {
  for (const auto& attribute : node.attribute)
    if (attribute.name == "axis") return attribute.i;
  // ONNX defines 1 as the default axis of QuantizeLinear and DequantizeLinear.
  return 1;
}

void record(QuantizationParameterMap& parameters, const std::string& tensor, std::vector<QdqParameter> list) {
  // try_emplace leaves its argument unmoved when the key already exists, so the comparison below
  // still sees the full list. With emplace that would not be guaranteed.
  const auto [it, inserted] = parameters.try_emplace(tensor, std::move(list));
  if (!inserted && it->second != list)
    throw OnnxError(fmt::format(
        "quantization parameters of a tensor({}) from QuantzeLinear/DequantizeLinear/QLinearOp should be same",
        tensor));
}

class Collector {
 public:
  Collector(const GraphProto& graph, const ValueInfoMap& value_infos, QuantizationParameterMap& parameters,
            PerAxisTensors& per_axis)
      : initializers_(graph.initializer), value_infos_(value_infos), parameters_(parameters), per_axis_(per_axis) {}

  // Dispatches on the operator and names the tensor on the quantized side: the input of a
  // dequantize node, the output of a quantize node. A quantize node followed by a dequantize node
  // therefore describes the same tensor twice, and record compares the two.
  void node(const NodeProto& n) {
    const auto& in = n.input;
    const auto& out = n.output;
    if (n.op_type == "DequantizeLinear") {
      if (in.size() >= 3) triple(n, in[0], in[1], in[2], &in[0]);
    } else if (n.op_type == "QuantizeLinear") {
      if (in.size() >= 3 && !out.empty()) triple(n, out[0], in[1], in[2], &out[0]);
    } else if (n.op_type == "QLinearConv" || n.op_type == "QLinearMatMul") {
      // Inputs 0 to 7 are the data and second operand, each followed by its scale and zero point,
      // then the output's scale and zero point. A ninth input, on QLinearConv only, is the bias.
      if (in.size() < 8 || out.empty()) return;
      triple(n, in[0], in[1], in[2], nullptr);
      triple(n, in[3], in[4], in[5], nullptr);
      triple(n, out[0], in[6], in[7], nullptr);
      // Must come after the calls above, because the bias parameters are computed from the entries
      // they record for the input and the weight.
      if (n.op_type == "QLinearConv" && in.size() >= 9) bias(in[0], in[3], in[8]);
    }
  }

 private:
  // `axis_key` is set for the quantize and dequantize nodes, whose per-axis
  // tensors are recorded under it.
  void triple(const NodeProto& n, const std::string& tensor, const std::string& scale, const std::string& zero_point,
              const std::string* axis_key) {
    auto list = check_quantization_tensors(tensor, scale, zero_point, initializers_);
    if (!list) return;
    // One scale means the whole tensor shares it, so the axis has no effect and is not recorded or
    // even validated.
    if (axis_key != nullptr && list->size() > 1) {
      std::int64_t axis = axis_attribute(n);
      // A negative axis counts from the end: with rank 4, -1 becomes 3. With -5 the sum is still
      // negative and to_axis_index refuses it.
      if (axis < 0) axis += declared_rank(value_infos_, n.input[0]);
      per_axis_.insert_or_assign(*axis_key, to_axis_index(axis));
    }
    record(parameters_, tensor, std::move(*list));
  }

  // A bias is quantized with the weight's scales times the input's scale and
  // zero points 0. An omitted bias (empty name) names no tensor.
  void bias(const std::string& input, const std::string& weight, const std::string& bias) {
    if (bias.empty()) return;
    const auto in = parameters_.find(input);
    const auto w = parameters_.find(weight);
    // An operand whose scale or zero point is not an initializer may have no entry, and then the
    // bias gets none either. The empty test protects the front() call below.
    if (in == parameters_.end() || in->second.empty() || w == parameters_.end()) return;
    const double s = in->second.front().scale;
    std::vector<QdqParameter> list;
    list.reserve(w->second.size());
    // Input scale 0.5 with weight scales 0.25 and 0.125 gives bias scales 0.125 and 0.0625. The
    // factors are widened 32-bit floats, whose product fits a double without rounding, so the
    // exact comparison in record is not upset by rounding here.
    for (const auto& p : w->second) list.push_back({p.scale * s, 0});
    record(parameters_, bias, std::move(list));
  }

  // Holds views and pointers into the graph's initializers, so the graph must outlive the
  // collector and stay unchanged meanwhile.
  InitializerTable initializers_;
  const ValueInfoMap& value_infos_;
  QuantizationParameterMap& parameters_;
  PerAxisTensors& per_axis_;
};

[[noreturn]] void fail_activation(std::string_view tensor) {
  throw OnnxFormatError(fmt::format(
      "activation tensor \"{}\" is per-channel quantized but per-channel quantization of activations is not supported",
      tensor));
}

void check_axis(std::string_view what, AxisIndex axis, std::uint64_t expected) {
  if (!axis.eq_usize(expected))
    throw OnnxError(fmt::format("{} should have quantization axis {} (actual : {})", what, expected, axis));
}

// A per-axis tensor dequantized into `output`: every consumer must be a Conv
// or ConvTranspose taking it as weight or bias on the right axis.
void check_dequantized(std::string_view tensor, AxisIndex axis, const std::string& output, const GraphProto& graph,
                       const TensorConsumers& consumers) {
  const auto found = consumers.find(output);
  // A dequantized tensor that no node reads cannot be shown to be a weight or bias, so it is
  // refused as an activation.
  if (found == consumers.end() || found->second.empty()) fail_activation(tensor);
  for (const std::uint64_t position : found->second) {
    const NodeProto& d = graph.node[position];
    const auto& in = d.input;
    if (d.op_type == "Conv") {
      // Input 0 of a convolution is its data; any other position is weight or bias, and for Conv
      // both need axis 0.
      if (in[0] == output) fail_activation(tensor);
      check_axis("Conv weight/bias", axis, 0);
    } else if (d.op_type == "ConvTranspose") {
      if (in[0] == output) fail_activation(tensor);
      // ConvTranspose stores its weight with the output channels in dimension 1, whereas the
      // one-dimensional bias has only axis 0.
      if (in.size() > 1 && in[1] == output) {
        check_axis("ConvTranspose weight", axis, 1);
      } else if (in.size() > 2 && in[2] == output) {
        check_axis("ConvTranspose bias", axis, 0);
      }
    } else {
      throw OnnxFormatError(fmt::format(
          "per channel quantization is not implemented except for Conv/ConvTranspose (actual: {})", *d.op_type));
    }
  }
}

}  // namespace

InitializerTable::InitializerTable(std::span<const TensorProto> initializers) {
  by_name_.reserve(initializers.size());
  // try_emplace keeps the first entry for a repeated name; the key is a view of the name inside
  // the tensor itself.
  for (const auto& t : initializers) by_name_.try_emplace(*t.name, &t);
}

const TensorProto* InitializerTable::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<float> read_scales(const TensorProto& initializer) {
  if (initializer.data_type != static_cast<std::int32_t>(DataType::Float))
    throw OnnxError(data_type_text(initializer.data_type));
  const auto& raw = *initializer.raw_data;
  if (raw.empty()) return initializer.float_data;
  std::vector<float> out(raw.size() / sizeof(float));
  // The length comes from the rounded-down element count, not from the raw size: 10 raw bytes give
  // 2 floats and copy 8 bytes, which keeps the write inside the vector.
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

std::vector<std::int32_t> read_zero_points(const TensorProto& initializer) {
  const auto type = data_type_from_code(initializer.data_type);
  const auto& raw = *initializer.raw_data;
  const bool from_raw = !raw.empty();
  // An unrecognised type code is mapped to Undefined and so reaches the default branch, where the
  // error text is made from the original code.
  switch (type.value_or(DataType::Undefined)) {
    case DataType::Uint8: return from_raw ? widen<std::uint8_t>(raw) : initializer.int32_data;
    case DataType::Int8: return from_raw ? widen<std::int8_t>(raw) : initializer.int32_data;
    case DataType::Uint16: return from_raw ? widen<std::uint16_t>(raw) : initializer.int32_data;
    case DataType::Int16: return from_raw ? widen<std::int16_t>(raw) : initializer.int32_data;
    case DataType::Int32: return from_raw ? widen<std::int32_t>(raw) : initializer.int32_data;
    case DataType::Bool: return from_raw ? widen_bools(raw) : initializer.int32_data;
    default: throw OnnxError(data_type_text(initializer.data_type));
  }
}

std::optional<std::vector<QdqParameter>> check_quantization_tensors(std::string_view tensor, std::string_view scale,
                                                                    std::string_view zero_point,
                                                                    const InitializerTable& initializers) {
  const TensorProto* scale_tensor = initializers.find(scale);
  // A scale computed at run time ends the check here, before the zero point is looked at, so a
  // zero point of a refused type raises no error in that case.
  if (scale_tensor == nullptr) return std::nullopt;
  if (scale_tensor->data_type != static_cast<std::int32_t>(DataType::Float))
    throw OnnxError(fmt::format("the data type ({}) of tensor '{}', which is a scale tensor, has to be Float",
                                data_type_text(scale_tensor->data_type), scale));
  const TensorProto* zero_point_tensor = initializers.find(zero_point);
  if (zero_point_tensor == nullptr) return std::nullopt;
  const std::int32_t zp_type = zero_point_tensor->data_type;
  if (zp_type != static_cast<std::int32_t>(DataType::Uint8) && zp_type != static_cast<std::int32_t>(DataType::Int8) &&
      zp_type != static_cast<std::int32_t>(DataType::Int32))
    throw OnnxImportError(
        fmt::format("the data type ({}) of tensor '{}', which is a zero-point tensor, has to be Uint8, Int8, or Int32",
                    data_type_text(zp_type), zero_point));

  const std::vector<float> scales = read_scales(*scale_tensor);
  for (const float s : scales) {
    // Written as a negated comparison because NaN compares false with everything: s <= 0 would let
    // it through. The isfinite test then catches positive infinity.
    if (!(s > 0.0f) || !std::isfinite(s))
      throw OnnxImportError(fmt::format(
          "tensor '{}', a scale tensor of tensor '{}', contains an invalid element that is infinite, NaN, or "
          "nonpositive: {}",
          scale, tensor, debug_list(scales, debug_f32)));
  }
  const std::vector<std::int32_t> zero_points = read_zero_points(*zero_point_tensor);
  // Pairs are formed by index with no broadcasting, so 64 scales with a single zero point are
  // refused.
  if (scales.size() != zero_points.size())
    throw OnnxImportError(fmt::format(
        "tensor '{}', a scale tensor of tensor '{}', has {} element(s) whereas tensor '{}', a zero-point tensor of "
        "tensor '{}', has {} element(s)",
        scale, tensor, scales.size(), zero_point, tensor, zero_points.size()));

  std::vector<QdqParameter> out;
  out.reserve(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i) out.push_back({static_cast<double>(scales[i]), zero_points[i]});
  return out;
}

void collect_qdq_parameters(const GraphProto& graph, const ValueInfoMap& value_infos,
                            QuantizationParameterMap& parameters, PerAxisTensors& per_axis) {
  Collector collector(graph, value_infos, parameters, per_axis);
  for (const auto& n : graph.node) collector.node(n);
}

void check_per_channel_quantization(const PerAxisTensors& per_axis, const GraphProto& graph,
                                    const TensorConsumers& consumers) {
  // The map is ordered by name and each consumer set by position, so the same graph reports the
  // same first failure.
  for (const auto& [tensor, axis] : per_axis) {
    const auto found = consumers.find(tensor);
    if (found == consumers.end()) continue;  // a quantized output that no node reads
    for (const std::uint64_t position : found->second) {
      const NodeProto& n = graph.node[position];
      if (n.op_type == "DequantizeLinear") {
        if (n.output.empty()) fail_activation(tensor);
        // Only the tensor's name and axis are carried on; the dequantized output has no entry of
        // its own from this node, so its consumers are checked against the quantized tensor's
        // axis.
        check_dequantized(tensor, axis, n.output[0], graph, consumers);
      } else if (n.op_type == "QLinearConv" || n.op_type == "QLinearMatMul") {
        fail_activation(tensor);
      } else {
        throw OnnxFormatError(fmt::format(
            "in fully quantized graph, i8 tensor's consumer should be one of DequantizeLinear, QLinearConv, "
            "QLinearMatMul(actual : {})",
            *n.op_type));
      }
    }
  }
}

}  // namespace halcyte
