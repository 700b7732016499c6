#pragma once
// The execution entry of the CPU executor and the lists of output records it
// returns. `calculate` runs one operator over a tensor map and returns its
// results keyed by tensor index; it never writes into the map.
// `calculate_and_store_outputs` is the step that also stores them.
//
// Threads: `calculate` reads the map only, takes no lock and runs on the
// caller's thread; several may run over one map at once.
// `calculate_and_store_outputs` needs the map to itself.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "executor/arm/tensor_lookup.hpp"
#include "executor/dispatch/executor_options.hpp"
#include "executor/interp/onnxruntime/embedded_work.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir/operator_inputs.hpp"

namespace halcyte {

class PreparedArm;
class PreparedSubGraph;

// The target of the entry's timing event (trace level).
inline constexpr std::string_view CALCULATE_TRACE_TARGET = "zar_izoredud_iverev::operator::calculate";

// One record: that index, that buffer, no shape.
std::vector<OperatorOutput> outputs_from_buffer(TensorIndex index, Buffer buffer);
// One record per position of the shorter list, each sharing its buffer.
std::vector<OperatorOutput> outputs_from_buffers(std::span<const TensorIndex> indices, std::span<const Buffer> buffers);
// Removes and returns the last record; throws ExecutorError "No output
// tensor yet" on an empty list (which stays empty).
OperatorOutput pop_output(std::vector<OperatorOutput>& outputs);

// Computes `op` over `tensors`. Throws ExecutorError "IsaInstruction should
// be handled as an executable." before anything is looked up; the lookup
// error of a missing input; ExecutorError "operator inputs are not ready.
// OperatorOption: <debug form>, TensorIndex: TensorIndex(<n>)" for the first
// input without data; "mlir feature is disabled"; "inner should be
// OstravalCommand"; and the errors of the computation and of clipping,
// unchanged. An operator that only passes its input on returns that input's
// buffer, shared, untimed and unclipped. A kind with a `clipping` field has
// its result clipped to it. A `SubGraph` runs through the graph calculator
// (graph/calculator.hpp) and an `OstravalCommand` through
// commands/ostraval.hpp, each giving one record per output; a command sends
// no timing event, and an `OstravalCommandSpec` has its inputs checked (the
// message shows the wrapper) before its command runs. A `Tflite`
// operator runs its model (interp/tflite/tflite_operator.hpp) and gives one
// record per output; a model with another number of outputs than the
// operator names is an ExecutorError. An `OnnxRuntime` operator runs its
// model through ONNX Runtime (interp/onnxruntime/onnxruntime_operator.hpp):
// one record per named output, a dynamic output taking the returned sizes;
// fewer session outputs than named ones is an ExecutorError, surplus ones
// are dropped. Stops (Panic) for `Aten` and where the dispatch stops. The
// operators run with the default options (executor_options.hpp).
std::vector<OperatorOutput> calculate(const OperatorOption& op, const TensorMap& tensors);
// `calculate` with `arm` in place of the dispatch for the kinds that go to
// it, `subgraph` (when not null) in place of a `SubGraph`'s per-call build,
// and `options` for the operators, a sub-graph's among them; prepared.hpp's
// operators run through here.
std::vector<OperatorOutput> calculate_with(const OperatorOption& op, const TensorMap& tensors, const PreparedArm& arm,
                                           const PreparedSubGraph* subgraph = nullptr,
                                           const CpuExecutorOptions& options = {});

// Computes `op` and stores each record into its tensor, in order: a record
// with a shape re-determines a dynamic tensor's sizes, and its buffer
// replaces the tensor's once the tensor with the new buffer validates. On a
// failure the earlier records stay stored and that record and the later
// ones are not. `options` as calculate_with takes them.
void calculate_and_store_outputs(const OperatorOption& op, TensorMap& tensors, const CpuExecutorOptions& options = {});
// The storing step alone, with the same rules. Throws the lookup error of a
// record's tensor and the validation error of a record that does not fit.
void store_outputs(std::vector<OperatorOutput> outputs, TensorMap& tensors);

// What an `OnnxRuntime` operator's session is counted to hold and do over
// `tensors` (interp/onnxruntime/embedded_work.hpp): the bytes its graph's
// nodes make, which are the model's tensors beside the operator's own; the
// host memory it may hold, the most scratch the budget allows all those
// tensors, at most half the share; and what its graph declares over them,
// its useful work no more than a run may ever be allowed.
struct EmbeddedModelPlan {
  std::uint64_t intermediate_bytes = 0;
  std::uint64_t grant = 0;
  EmbeddedModelWork work;

  friend bool operator==(const EmbeddedModelPlan&, const EmbeddedModelPlan&) = default;
};
EmbeddedModelPlan embedded_model_plan(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors);

// "elapsed time for calculate <kind>: <whole milliseconds> ms".
std::string elapsed_message(std::string_view kind, std::chrono::nanoseconds elapsed);

}  // namespace halcyte
