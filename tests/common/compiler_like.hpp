#pragma once
// Executables laid out as a compiler lays them out, made with the project's
// own encoders for the end-to-end and mutation tests: tensors the NPU touches
// have a DRAM offset in the address map, tensors only the host touches have
// none, CPU tasks are external operators, and NPU tasks are executions with
// their NPU task entry and execution marks. The NPU tasks are programs of the
// stand-in HAL (sim/program_format.hpp): they copy bytes, so what a model
// computes is the composition of its CPU operators.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/executable.hpp"
#include "sim/program_format.hpp"

namespace halcyte::testing {

class ExecutableBuilder {
 public:
  explicit ExecutableBuilder(const Config& config);

  // A tensor at the next 4096-byte boundary of a slot's DRAM. Its bytes must
  // lie in DRAM as they lie in host memory: a labelled or tagged shape, or a
  // device layout whose slices need no padding.
  TensorIndex dram_tensor(std::string name, Tensor tensor);
  // A tensor without a DRAM address: a CPU task's input or output only.
  TensorIndex host_tensor(std::string name, Tensor tensor);
  // A DRAM tensor with data that the NPU loads when the model is loaded.
  void static_tensor(TensorIndex tensor) { lir().static_tensors.push_back(tensor); }
  void graph_input(TensorIndex tensor) { lir().inputs.push_back(tensor); }
  void graph_output(TensorIndex tensor) { lir().outputs.push_back(tensor); }
  void cpu_operator(std::string name, OperatorOption option);
  // One NPU task on PE 0 (the next execution and task slot): each source is
  // copied into its destination, whose rest is zero-filled, and committed.
  void npu_copy_task(const std::vector<std::pair<TensorIndex, TensorIndex>>& copies);

  // The slot's DRAM covers the placed tensors and every graph output (the
  // runtime bounds host buffers by it).
  Executable build() &&;

 private:
  LowLevelIr& lir() { return executable_.low_level_ir; }
  TensorIndex add(std::string name, Tensor tensor);

  Executable executable_;
  sim::Program program_;
  std::uint64_t next_offset_ = 0;
};

// A model of CPU tasks only, as a compiler leaves operators it keeps on the
// host, in this order: the tensors `tensors` holds (their indices as the map
// has them), those with data as constants; the operators' other inputs that
// none of them writes are the graph's inputs, and the outputs that no later
// operator reads the graph's outputs; none of them is in DRAM.
Executable cpu_operators_executable(const Config& config, TensorMap tensors, std::vector<OperatorOption> ops);

// The "enf" container of `executable`, written to `path`.
void write_executable(const std::string& path, const Executable& executable);

// Graph input "x" and output "y" an NPU task copies, both labelled: an N, C,
// H, W float tensor (1 x 3 x 4 x 5) and an N, H, W, C quantized int8 one
// (1 x 2 x 2 x 8, scale 0.5, zero point -3), as graph inputs 0 and 1 and
// outputs 0 and 1.
Executable labelled_copy_executable(const Config& config);

// A `Lower` CPU task puts the labelled N, C, H, W float input (1 x 16 x 16 x
// 5) into the NPU's lowered activation layout (N, Ho, Co, H, C, W over every
// slice), the NPU task copies the lowered tensor, and an `Unlower` CPU task
// gives the labelled output back: the output equals the input.
Executable lowered_round_trip_executable(const Config& config);
inline constexpr std::uint64_t ROUND_TRIP_C = 16, ROUND_TRIP_H = 16, ROUND_TRIP_W = 5;

// NPU task 0 copies the N, C, H, W float input (1 x 4 x 2 x 3) into DRAM
// read back by the host; CPU tasks `Transpose` it to N, H, W, C, take the
// `Softmax` over C and `Quantize` it to int8 (scale 1/256, zero point
// -128) into DRAM; NPU task 1 copies that, and a `Dequantize` CPU task gives
// the float output: dequantize(quantize(softmax(transpose(x)))).
Executable host_kinds_between_npu_tasks_executable(const Config& config);
inline constexpr std::uint64_t BETWEEN_C = 4, BETWEEN_H = 2, BETWEEN_W = 3;
inline constexpr double BETWEEN_SCALE = 1.0 / 256;
inline constexpr std::int32_t BETWEEN_ZERO_POINT = -128;

// x (float[x_floats], host) -> a `Noop` CPU task -> t (float[t_floats] in
// DRAM, declared holding `t_fill` in every element) -> an NPU task copying t
// -> y (float[t_floats] in DRAM), all N, C, H, W labelled. With x_floats =
// t_floats y equals x; otherwise the Noop's result does not fit t.
Executable noop_into_npu_copy_executable(const Config& config, std::uint64_t x_floats, std::uint64_t t_floats,
                                         float t_fill);

// Two graph inputs and outputs: an NPU task copies x1 (float[8], labelled,
// in DRAM) into y1, and a `Noop` CPU task gives x2 (float[16], host) as y2
// (float[8], host), which it does not fit: the NPU's work is in flight when
// the CPU task fails.
Executable failing_beside_npu_copy_executable(const Config& config);

// `Add` C + D -> C in place on host constants C (`c` in 4 floats) and D
// (`d`), C the graph's output: no task can write C after reading it.
Executable add_in_place_on_constant_executable(const Config& config, float c, float d);

// y = `Add`(x, C) on the host, x float[4] the graph input, C a constant (`c`
// in 4 floats) that no task writes; the graph outputs are y and C.
Executable constant_output_executable(const Config& config, float c);

// Graph input x (float[4]) and outputs y and k: y = `Add`(x, D) on the host
// with D a constant of 4 floats `d`, or with `npu_only` an NPU task's copy of
// x and no CPU task; k a constant of 4 floats `k` that no task reads or
// writes.
Executable untouched_constant_output_executable(const Config& config, float d, float k, bool npu_only);

// CPU tasks that wait for each other: `Add`(x, b) -> a and `Noop` a -> b,
// float[4] each, x the graph input and a the output.
Executable cpu_task_cycle_executable(const Config& config);

// A tensor s (4 floats `s` in DRAM, static with `loaded`) that the NPU task
// copies into t, and a `Noop` CPU task that writes t back into s: s is
// written from what was read out of it. x (4 floats) is the graph input,
// added to t into y.
Executable npu_input_rewritten_executable(const Config& config, float s, bool loaded);

}  // namespace halcyte::testing
