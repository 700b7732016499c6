#pragma once
// The IR decoder: an IR container (kind tag, CRC, version, payload) becomes a
// `HalcyteIr`; input without a known kind tag is tried as a TFLite model,
// then as an ONNX model.
//
// Errors: ContainerError "Bytecode should have a binary header", "Error:
// cyclic redundancy check failed", "Error: unsupported type of binary",
// "HalcyteIr is not an executable type!"; DecodeError for a payload that does
// not decode; the ONNX front end's errors; TensorError for an executable
// with a tensor that `check_executable_tensors` refuses.

#include <cstdint>
#include <span>
#include <variant>

#include "npu_ir/container.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/graph.hpp"
#include "npu_ir/onnx/import.hpp"
#include "npu_ir/tflite/loader.hpp"

namespace halcyte {

struct HalcyteIrLoweredDfg {
  Graph inner;
};

// Variants in the IR's order: Tflite, Onnx, Dfg, LoweredDfg, ClusteredGraph,
// GraphIr, LowLevelIr, Executable.
using HalcyteIr = std::variant<TfliteModel, ImportedOnnxModel, Graph, HalcyteIrLoweredDfg, ClusteredGraph, GraphIr,
                               LowLevelIr, Executable>;

struct DecodedIr {
  BinaryKindTag kind{};
  std::array<std::uint8_t, 4> crc{};
  BinaryVersion version{};
  HalcyteIr ir;
};

// The bytes stay the caller's; the payload is decoded in place.
DecodedIr decode_ir_binary(std::span<const std::uint8_t> bytes);
HalcyteIr decode_ir(std::span<const std::uint8_t> bytes);

// A deep copy of the executable; throws ContainerError "HalcyteIr is not an
// executable type!" for every other variant.
Executable expect_executable(const HalcyteIr& ir);

// Every tensor's shape can be measured and viewed (no zero alignment or batch,
// partitions among its axes, no negative stride or base an array layout cannot
// address, sizes within 64 bits), every quantized element type has one
// parameter when it is quantized per tensor and a finite, nonzero scale from
// each, and every tensor that carries data holds exactly the bytes its shape
// and element type call for; throws TensorError "tensor 7 (\"name\"): <why>"
// otherwise.
void check_executable_tensors(const Executable& executable);

}  // namespace halcyte
