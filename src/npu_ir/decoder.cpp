#include "npu_ir/decoder.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

namespace {

bool kind_is(const BinaryHeader& header, std::string_view kind) { return header.kind == binary_kind_tag(kind); }

Graph decode_graph(const BinaryHeader& header) {
  Graph graph = decode_checked_payload<Graph>(header);
  build_producers(graph);
  build_consumers(graph);
  return graph;
}

HalcyteIr decode_model(std::span<const std::uint8_t> bytes) {
  try {
    return load_tflite_model(bytes);
  } catch (const TfliteLoadError&) {
    // Not a TFLite model: the ONNX route decides.
  }
  if (auto model = import_onnx_model_bytes(bytes)) return std::move(*model);
  throw ContainerError("Error: unsupported type of binary");
}

HalcyteIr decode_payload_of(const BinaryHeader& header, std::span<const std::uint8_t> bytes) {
  if (kind_is(header, "dfg")) return decode_graph(header);
  if (kind_is(header, "ldfg")) return HalcyteIrLoweredDfg{decode_graph(header)};
  if (kind_is(header, "cdfg")) return decode_checked_payload<ClusteredGraph>(header);
  if (kind_is(header, "gir")) return decode_checked_payload<GraphIr>(header);
  if (kind_is(header, "lir")) return decode_checked_payload<LowLevelIr>(header);
  if (kind_is(header, "enf")) {
    Executable executable = decode_checked_payload<Executable>(header);
    check_executable_tensors(executable);
    return executable;
  }
  return decode_model(bytes);
}

}  // namespace

DecodedIr decode_ir_binary(std::span<const std::uint8_t> bytes) {
  const BinaryHeader header = parse_binary_header(bytes);
  return DecodedIr{header.kind, header.crc, header.version, decode_payload_of(header, bytes)};
}

HalcyteIr decode_ir(std::span<const std::uint8_t> bytes) { return std::move(decode_ir_binary(bytes).ir); }

Executable expect_executable(const HalcyteIr& ir) {
  if (const auto* executable = std::get_if<Executable>(&ir)) return *executable;
  throw ContainerError("HalcyteIr is not an executable type!");
}

void check_executable_tensors(const Executable& executable) {
  for (const auto& [index, tensor] : executable.low_level_ir.tensors) {
    if (tensor.buffer.size() == 0) continue;
    try {
      tensor.validate();
    } catch (const Error& e) {
      throw TensorError(fmt::format("tensor {} ({}): {}", index.inner, debug_str(tensor.name), e.what()));
    }
  }
}

}  // namespace halcyte
