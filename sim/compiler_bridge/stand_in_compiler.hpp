#pragma once
// What the stand-in compiler bridge makes of a compile request: an `enf`
// container holding an `Executable` whose program (sim/program_format.hpp)
// runs one task per model on the simulated device, copying input j mod n to
// output j and zero-filling what the copy leaves. The executable carries the
// `Config` of the requested NPU kind, one execution per model on PE 0 with
// its NPU task, and one execution mark per profile point the stand-in HAL
// records (task begin, one per program step, task end), in the HAL's uid
// order, so the profiler can name the device's spans.
//
// A QuantizeLinear, DequantizeLinear or Cast node of an ONNX model that reads
// a graph input or writes a graph output becomes a host stage: an external
// operator (a CPU task) between the model's tensor and one the NPU task
// takes or leaves; the NPU task then copies between those instead.
//
// Tensors are numbered model after model, a model's inputs before its
// outputs, then its host stages' NPU-side tensors; those the NPU task
// touches are placed at the next 4096-byte boundary of a slot's DRAM.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compiler/protocol.hpp"
#include "npu_config/config.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte::sim {

inline constexpr std::uint64_t STAND_IN_SLOT_ALIGNMENT = 4096;

// A compile request the stand-in refuses, with the code it answers; the
// message says what was refused (the bridge prints it on standard error,
// since the reply carries only the code).
class StandInRefusal : public Error {
 public:
  StandInRefusal(CompilationError code, std::string reason) : Error(std::move(reason)), code(code) {}
  CompilationError code;
};

struct StandInTensorSpec {
  std::string name;
  ElementType type = ElementKind::Float32;
  std::vector<std::uint64_t> sizes;
};

struct StandInHostStage {
  enum class Op : std::uint8_t { Quantize, Dequantize, Cast };
  Op op = Op::Cast;
  bool before_npu = true;  // reads a graph input; else writes a graph output
  // The graph input or output it reads or writes.
  std::size_t model_tensor = 0;
  // The tensor on the NPU's side: its output before the NPU, its input after.
  StandInTensorSpec npu_side;
};

struct StandInModel {
  std::vector<StandInTensorSpec> inputs;
  std::vector<StandInTensorSpec> outputs;
  std::vector<StandInHostStage> stages;
};

// The graph inputs (initializers left out) and outputs of an ONNX model, or
// of a TFLite model's first subgraph. Throws StandInRefusal: InvalidModel for
// what does not decode, CompilationError for an ONNX node outside the
// standard operator domain or a host stage's node without scalar Int8/Uint8
// quantization initializers.
StandInModel stand_in_model(std::span<const std::uint8_t> bytes);

// Throws StandInRefusal: OutOfDram for a tensor over 1 GiB, InvalidModel for
// more than 256 models or more than 8 axes.
Executable make_stand_in_executable(std::span<const StandInModel> models, const Config& config);

// The "enf" container of `executable`.
std::vector<std::uint8_t> encode_executable_container(const Executable& executable);

// The answer to a compile request (an `enf` input alone is echoed). Throws
// StandInRefusal.
CompilerOutput stand_in_compile(const CompileRequest& request);

}  // namespace halcyte::sim
