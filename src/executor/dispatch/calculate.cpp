#include "executor/dispatch/calculate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "base/host_memory.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/commands/ostraval.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/dispatch/clip.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/embedded_plans.hpp"
#include "executor/graph/calculator.hpp"
#include "executor/interp/onnxruntime/embedded_work.hpp"
#include "executor/interp/onnxruntime/onnxruntime_operator.hpp"
#include "executor/interp/tflite/tflite_operator.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "executor/ops/stops/aten_ops.hpp"
#include "tracing/span.hpp"

namespace halcyte {

std::vector<OperatorOutput> outputs_from_buffer(TensorIndex index, Buffer buffer) {
  std::vector<OperatorOutput> out;
  // Built in place with every field given: a record made whole and then moved
  // in would clear the large shape slot first.
  out.emplace_back(index, std::move(buffer), std::nullopt);
  return out;
}

std::vector<OperatorOutput> outputs_from_buffers(std::span<const TensorIndex> indices,
                                                 std::span<const Buffer> buffers) {
  const std::size_t n = std::min(indices.size(), buffers.size());
  std::vector<OperatorOutput> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(indices[i], buffers[i], std::nullopt);
  return out;
}

OperatorOutput pop_output(std::vector<OperatorOutput>& outputs) {
  if (outputs.empty()) throw ExecutorError("No output tensor yet");
  OperatorOutput last = std::move(outputs.back());
  outputs.pop_back();
  return last;
}

std::string elapsed_message(std::string_view kind, std::chrono::nanoseconds elapsed) {
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return fmt::format("elapsed time for calculate {}: {} ms", kind, ms);
}

namespace {

// The operator's elapsed time, at trace level.
constinit tracing::Callsite ELAPSED_EVENT{tracing::Metadata{"event calculate elapsed",
                                                            CALCULATE_TRACE_TARGET,
                                                            tracing::Level::Trace,
                                                            tracing::Kind::Event,
                                                            {"message"},
                                                            __FILE__,
                                                            __LINE__}};

void check_inputs_ready(const OperatorOption& op, const TensorMap& tensors) {
  op.each_input([&](TensorIndex index) {
    if (!tensors.try_get(index).has_buffer())
      throw ExecutorError(fmt::format("operator inputs are not ready. OperatorOption: {}, TensorIndex: {}",
                                      Wire<OperatorOption>::debug(op), debug(index)));
    return true;
  });
}

// The kinds the entry runs instead of the dispatch.
bool is_entry_kind(const OperatorOption& op) {
  return op.is<OperatorOption::Mlir>() || op.is<OperatorOption::Aten>() || op.is<OperatorOption::SubGraph>() ||
         op.is<OperatorOption::Tflite>() || op.is<OperatorOption::OnnxRuntime>() ||
         op.is<OperatorOption::OstravalCommand>();
}

// The model's bytes, copied: the interpreter keeps them for its lifetime.
std::vector<std::uint8_t> model_bytes(const TensorMap& tensors, TensorIndex model) {
  const std::span<const std::byte> bytes = tensors.try_get(model).buffer.as_bytes();
  std::vector<std::uint8_t> out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::vector<OperatorOutput> run_tflite(const OperatorOption::Tflite& op, const TensorMap& tensors) {
  const std::vector<std::reference_wrapper<const Buffer>> inputs = collect_input_buffers(tensors, op.inputs);
  std::vector<Buffer> results = calculate_tflite_operator(model_bytes(tensors, op.model), inputs);
  if (results.size() != op.outputs.size())
    throw ExecutorError(
        fmt::format("the TFLite model gave {} outputs for the operator's {}", results.size(), op.outputs.size()));
  return outputs_from_buffers(op.outputs, results);
}

}  // namespace

namespace {

// The longest limit a run may be given is a year at the rate its limit
// follows (onnxruntime_operator.hpp). The useful work counts no more than
// the budget's slack lets reach it, so a model written to do more (a loop
// of 10^12 trips over a product) is refused at load rather than given a
// limit nobody waits for.
constexpr std::uint64_t MOST_EMBEDDED_WORK = RUN_RATE * 365 * 24 * 3600;

}  // namespace

EmbeddedModelPlan embedded_model_plan(const OperatorOption::OnnxRuntime& op, const TensorLookup& tensors) {
  std::vector<std::optional<nd::Shape>> sizes;
  sizes.reserve(op.inputs.size());
  for (const TensorIndex index : op.inputs) {
    const Tensor* input = find_tensor(tensors, index);
    sizes.push_back(input != nullptr ? tensor_sizes(*input) : std::nullopt);
  }
  const Tensor* model = find_tensor(tensors, op.model);
  const EmbeddedModelCount count(model != nullptr ? model->buffer.as_bytes() : std::span<const std::byte>(), sizes);
  EmbeddedModelPlan plan;
  plan.intermediate_bytes = count.intermediate_bytes();
  const std::uint64_t bytes = add_amounts({linear_plan(OperatorOption(op), tensors).scratch, plan.intermediate_bytes});
  plan.grant =
      std::min(add_amounts({multiply_amounts({SCRATCH_PER_BYTE, bytes}), SCRATCH_BASE}), host_memory_bound() / 2);
  plan.work = count.work(plan.grant);
  plan.work.useful = std::min(plan.work.useful, MOST_EMBEDDED_WORK / WORK_SLACK);
  return plan;
}

// The session's memory, which nothing can measure before it runs: the most
// scratch the budget allows its tensors, the model's among them, held to
// half a run's share. Its allocator holds it to that. Its work is what the
// embedded graph declares over the operator's input sizes.
OperatorPlan arms::Arm<OperatorOption::OnnxRuntime>::plan(const OperatorOption::OnnxRuntime& op,
                                                          const TensorLookup& tensors) {
  const EmbeddedModelPlan plan = remembered_embedded_model_plan(op, tensors);
  return {plan.work.work, plan.grant};
}

namespace {

// The tasks that read an output whose sizes the executable declares (a fixed
// shape, or a determined dynamic one) take it at those sizes: a result of
// another size is refused here, where it is made. An output the executable
// leaves undetermined takes the shape the model reports.
void check_reported_sizes(const TensorMap& tensors, std::span<const TensorIndex> outputs,
                          std::span<const Buffer> buffers, std::span<const TensorShape> shapes) {
  const std::size_t n = std::min({outputs.size(), buffers.size(), shapes.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const Tensor& declared = tensors.try_get(outputs[i]);
    const DynamicShape* dynamic = declared.shape.get_if<DynamicShape>();
    if (dynamic != nullptr && dynamic->sizes() == nullptr) continue;
    const std::uint64_t bytes = declared.size_in_bytes();
    if (buffers[i].size() != bytes)
      throw ExecutorError(fmt::format(
          "the ONNX model's result {} for output tensor {} is {} ({} B), where the executable declares {} ({} B)", i,
          outputs[i].inner, display(shapes[i]), buffers[i].size(), display(declared.shape), bytes));
  }
}

// An embedded model made ready once: its plan over the declared tensors and
// a session of its constant model, which every call that meets the same
// model and sizes runs on.
class PreparedEmbeddedModel final : public PreparedArm {
 public:
  PreparedEmbeddedModel(const OperatorOption::OnnxRuntime& op, DeclaredConstant model, std::vector<Tensor> sized,
                        OperatorPlan plan)
      : op_(op),
        model_(std::move(model)),
        sized_(std::move(sized)),
        plan_(plan),
        session_(model_.tensor().buffer.as_bytes(), plan.scratch) {
    for (std::size_t i = 0; i < op_.outputs.size(); ++i) presets_.push_back(preset_of(sized_[op_.inputs.size() + i]));
  }

  // Entry kinds never reach an arm.
  Buffer compute(const TensorLookup& tensors) const override {
    return arms::Arm<OperatorOption::OnnxRuntime>::calculate(op_, tensors);
  }

  // Whether `tensors` give the plan and model it was prepared with.
  bool applies(const TensorMap& tensors) const {
    const auto same = [&](TensorIndex index, const Tensor& declared) {
      const auto found = tensors.inner.find(index);
      return found != tensors.inner.end() && found->second.shape == declared.shape &&
             found->second.element_type == declared.element_type;
    };
    const auto model = tensors.inner.find(op_.model);
    if (model == tensors.inner.end() || !model_.matches(model->second)) return false;
    std::size_t k = 0;
    for (const auto* list : {&op_.inputs, &op_.outputs})
      for (const TensorIndex index : *list)
        if (!same(index, sized_[k++])) return false;
    return true;
  }

  const OperatorPlan& plan() const noexcept { return plan_; }
  const EmbeddedSession& session() const noexcept { return session_; }
  // The declared outputs of fixed sizes, laid out before each run.
  std::span<const std::optional<EmbeddedSession::PresetOutput>> presets() const noexcept { return presets_; }

 private:
  // An output of fixed sizes and of a type the library names alike.
  static std::optional<EmbeddedSession::PresetOutput> preset_of(const Tensor& declared) {
    if (declared.shape.is_dynamic()) return std::nullopt;
    int code = 0;
    switch (declared.element_type.kind()) {
      case ElementKind::Float32: code = ort::ELEMENT_FLOAT; break;
      case ElementKind::RawInt32: code = ort::ELEMENT_INT32; break;
      case ElementKind::RawInt64: code = ort::ELEMENT_INT64; break;
      default: return std::nullopt;
    }
    EmbeddedSession::PresetOutput preset{{}, code};
    for (const std::uint64_t size : declared.shape.logical_sizes()) {
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      preset.dims.push_back(static_cast<std::int64_t>(size));
    }
    return preset;
  }

  const OperatorOption::OnnxRuntime& op_;
  DeclaredConstant model_;
  std::vector<Tensor> sized_;  // the inputs' and outputs' declared tensors, without data
  OperatorPlan plan_;
  EmbeddedSession session_;
  std::vector<std::optional<EmbeddedSession::PresetOutput>> presets_;
};

}  // namespace

// Where the model is a constant. A call whose tensors are not the declared
// ones (another model, other shapes) makes its own plan and session.
std::unique_ptr<const PreparedArm> arms::Arm<OperatorOption::OnnxRuntime>::prepare(
    const OperatorOption::OnnxRuntime& op, const TensorMap& declared) {
  std::optional<DeclaredConstant> model = DeclaredConstant::find(declared, op.model);
  if (!model) return nullptr;
  std::vector<Tensor> sized;
  for (const auto* list : {&op.inputs, &op.outputs})
    for (const TensorIndex index : *list) {
      const auto found = declared.inner.find(index);
      if (found == declared.inner.end()) return nullptr;
      sized.push_back(found->second.empty_like());
    }
  const OperatorPlan plan = arms::Arm<OperatorOption::OnnxRuntime>::plan(op, TensorMapLookup(declared));
  return std::make_unique<PreparedEmbeddedModel>(op, std::move(*model), std::move(sized), plan);
}

namespace {

std::vector<OperatorOutput> run_onnxruntime(const OperatorOption::OnnxRuntime& op, const TensorMap& tensors,
                                            const CpuExecutorOptions& options, const PreparedArm* arm) {
  const InputBuffersAndShapes inputs = collect_input_buffers_and_shapes(tensors, op.inputs);
  // The session holds no more than the plan's scratch, which the budget and
  // the run's reservation counted, and runs no longer than its work allows.
  const auto* prepared = dynamic_cast<const PreparedEmbeddedModel*>(arm);
  OnnxRuntimeResult result;
  if (prepared != nullptr && prepared->applies(tensors)) {
    result = prepared->session().run(inputs.buffers, inputs.shapes, prepared->plan().work,
                                     options.embedded_run_time_base, prepared->presets());
  } else {
    const std::span<const std::byte> model = tensors.try_get(op.model).buffer.as_bytes();
    const OperatorPlan plan = arms::Arm<OperatorOption::OnnxRuntime>::plan(op, TensorMapLookup(tensors));
    result = calculate_onnxruntime_operator(model, inputs.buffers, inputs.shapes, plan.scratch, plan.work,
                                            options.embedded_run_time_base);
  }
  // Surplus session outputs are dropped; missing ones would leave an output
  // without data.
  if (result.buffers.size() < op.outputs.size())
    throw ExecutorError(
        fmt::format("the ONNX model gave {} outputs for the operator's {}", result.buffers.size(), op.outputs.size()));
  check_reported_sizes(tensors, op.outputs, result.buffers, result.shapes);
  return outputs_from_interpreter_results(tensors, op.outputs, std::move(result.buffers), std::move(result.shapes));
}

std::vector<OperatorOutput> run_entry_kind(const OperatorOption& op, const TensorMap& tensors, const PreparedArm* arm,
                                           const PreparedSubGraph* prepared, const CpuExecutorOptions& options) {
  if (op.is<OperatorOption::Mlir>()) throw ExecutorError("mlir feature is disabled");
  if (const auto* aten = op.get_if<OperatorOption::Aten>())
    return calculate_aten_operator(tensors, aten->inputs, aten->outputs, aten->inner);
  if (const auto* subgraph = op.get_if<OperatorOption::SubGraph>())
    return prepared != nullptr ? prepared->compute(*subgraph, tensors)
                               : calculate_subgraph_operator(*subgraph, tensors, options);
  if (const auto* tflite = op.get_if<OperatorOption::Tflite>()) return run_tflite(*tflite, tensors);
  if (const auto* onnx = op.get_if<OperatorOption::OnnxRuntime>()) return run_onnxruntime(*onnx, tensors, options, arm);
  if (const auto* command = op.get_if<OperatorOption::OstravalCommand>())
    return outputs_from_buffers(operand_slots(command->outputs), calculate_ostraval_command(tensors, *command));
  panic("not implemented: " + std::string(op.name()));
}

std::vector<OperatorOutput> clip(const Clipping& clipping, TensorIndex first_output,
                                 std::vector<OperatorOutput> outputs, const TensorMap& tensors) {
  // The bounds come from the model; the requantization would stop on them.
  check_clipping(clipping.min, clipping.max);
  OperatorOutput record = pop_output(outputs);
  Tensor tensor = tensors.try_get(first_output).empty_like();
  tensor.set_buffer(std::move(record.buffer));
  Buffer clipped = clip_in_element_type(std::move(tensor), clipping.min, clipping.max);
  return outputs_from_buffer(record.index, std::move(clipped));
}

// The entry's steps around the computation, the dispatch step given by
// `arm` (the dispatch itself when null).
std::vector<OperatorOutput> run_entry(const OperatorOption& op, const TensorMap& tensors, const PreparedArm* arm,
                                      const PreparedSubGraph* subgraph, const CpuExecutorOptions& options) {
  if (op.is<OperatorOption::IsaInstruction>())
    throw ExecutorError("IsaInstruction should be handled as an executable.");
  const auto* spec = op.get_if<OperatorOption::OstravalCommandSpec>();
  // The wrapper's inputs are its command's, so the command is checked first.
  if (spec != nullptr && (!spec->inner.has_value() || !spec->inner->is<OperatorOption::OstravalCommand>()))
    throw ExecutorError("inner should be OstravalCommand");
  check_inputs_ready(op, tensors);
  // The wrapper only carries the command; the whole entry runs on it.
  if (spec != nullptr) return calculate(*spec->inner, tensors);
  // Kinds the entry runs itself may have no output at all (a graph or an ATen
  // operator with an empty list), so their first output is never asked for.
  const bool entry_kind = is_entry_kind(op);
  const TensorIndex first_output = entry_kind ? TensorIndex{} : op.first_output();
  if (!entry_kind && op.is_identity(tensors))
    return outputs_from_buffer(first_output, tensors.try_get(op.first_input()).buffer);

  // A monotonic clock: a wall clock set back mid-run would fail the operator.
  // Read only when a layer takes the event.
  using Clock = std::chrono::steady_clock;
  const bool timed = tracing::wanted(ELAPSED_EVENT);
  const Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
  std::vector<OperatorOutput> outputs;
  if (entry_kind) {
    outputs = run_entry_kind(op, tensors, arm, subgraph, options);
    // A command's records go back as they are: no clipping, no timing.
    if (op.is<OperatorOption::OstravalCommand>()) return outputs;
  } else {
    const TensorMapLookup lookup(tensors);
    outputs = outputs_from_buffer(first_output,
                                  arm != nullptr ? arm->compute(lookup) : calculate_operator_option(op, lookup));
  }
  if (const std::optional<Clipping> clipping = entry_kind ? std::nullopt : op.clipping())
    outputs = clip(*clipping, first_output, std::move(outputs), tensors);
  // The clock is read again only when someone wants the event.
  if (const auto begin = tracing::begin(ELAPSED_EVENT))
    begin.event_message(elapsed_message(op.name(), timed ? Clock::now() - start : Clock::duration::zero()));
  return outputs;
}

}  // namespace

std::vector<OperatorOutput> calculate(const OperatorOption& op, const TensorMap& tensors) {
  return run_entry(op, tensors, nullptr, nullptr, CpuExecutorOptions{});
}

std::vector<OperatorOutput> calculate_with(const OperatorOption& op, const TensorMap& tensors, const PreparedArm& arm,
                                           const PreparedSubGraph* subgraph, const CpuExecutorOptions& options) {
  return run_entry(op, tensors, &arm, subgraph, options);
}

void calculate_and_store_outputs(const OperatorOption& op, TensorMap& tensors, const CpuExecutorOptions& options) {
  store_outputs(run_entry(op, tensors, nullptr, nullptr, options), tensors);
}

void store_outputs(std::vector<OperatorOutput> outputs, TensorMap& tensors) {
  for (OperatorOutput& record : outputs) {
    Tensor& target = tensors.try_get_mut(record.index);
    // Checked on a copy, so a record that does not fit leaves its tensor as
    // it was.
    Tensor candidate = target.clone();
    if (record.shape && candidate.shape.is_dynamic())
      candidate.shape = TensorShape(DynamicShape(DynamicShape::Determined{record.shape->logical_sizes()}));
    candidate.buffer = std::move(record.buffer);
    candidate.validate();
    target = std::move(candidate);
  }
}

}  // namespace halcyte
