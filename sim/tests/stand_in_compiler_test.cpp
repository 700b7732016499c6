#include "sim/compiler_bridge/stand_in_compiler.hpp"

#include <gtest/gtest.h>

#include "npu_ir/decoder.hpp"
#include "npu_ir/onnx/messages.hpp"
#include "sim/hal/profile_records.hpp"
#include "sim/program_format.hpp"

namespace halcyte::sim {
namespace {

// Describes one graph input or output. The defaults make a name alone enough: {"x"} is a float
// tensor of one element, for tests in which type and shape do not matter.
struct OnnxValue {
  OnnxValue(std::string name, DataType type = DataType::Float, std::vector<std::int64_t> dims = {1})
      : name(std::move(name)), type(type), dims(std::move(dims)) {}
  std::string name;
  DataType type;
  std::vector<std::int64_t> dims;
};

// Encodes a graph that has typed inputs and outputs but no nodes. A name in `initializers` that is
// also an input marks that input as a constant, which the compiler then leaves out of the model's
// inputs.
std::vector<std::uint8_t> onnx_model(const std::vector<OnnxValue>& inputs, const std::vector<OnnxValue>& outputs,
                                     const std::vector<std::string>& initializers = {}) {
  auto info = [](const OnnxValue& v) {
    ValueInfoProto out;
    out.name = v.name;
    TypeProto type;
    TypeProto::Tensor tensor;
    tensor.elem_type = static_cast<std::int32_t>(v.type);
    tensor.shape.emplace();
    for (std::int64_t d : v.dims) tensor.shape->dim.push_back(TensorShapeProto::Dimension::dim_value(d));
    type.value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>, std::move(tensor));
    out.type = std::move(type);
    return out;
  };
  ModelProto model;
  model.graph.emplace();
  for (const auto& v : inputs) model.graph->input.push_back(info(v));
  for (const auto& v : outputs) model.graph->output.push_back(info(v));
  for (const auto& name : initializers) {
    TensorProto tensor;
    tensor.name = name;
    model.graph->initializer.push_back(tensor);
  }
  auto bytes = model.encode();
  return {bytes.begin(), bytes.end()};
}

// x -> QuantizeLinear -> q -> DequantizeLinear -> y over 16 floats; `scale`
// names the scale initializer the nodes use.
std::vector<std::uint8_t> qdq_model(const std::string& scale = "s") {
  ModelProto model = ModelProto::decode(onnx_model({{"x", DataType::Float, {16}}}, {{"y", DataType::Float, {16}}}));
  TensorProto s;
  s.name = "s";
  s.data_type = static_cast<std::int32_t>(DataType::Float);
  s.float_data = {0.5F};
  TensorProto z;
  z.name = "z";
  z.data_type = static_cast<std::int32_t>(DataType::Int8);
  // ONNX keeps int8 tensor data in int32_data, so the zero point 3 goes there although its type is
  // Int8.
  z.int32_data = {3};
  model.graph->initializer = {s, z};
  NodeProto q;
  q.op_type = "QuantizeLinear";
  // With another name than "s" both nodes refer to a scale that no initializer holds, while the
  // graph is otherwise unchanged.
  q.input = {"x", scale, "z"};
  q.output = {"q"};
  NodeProto dq;
  dq.op_type = "DequantizeLinear";
  dq.input = {"q", scale, "z"};
  dq.output = {"y"};
  model.graph->node = {q, dq};
  auto bytes = model.encode();
  return {bytes.begin(), bytes.end()};
}

// Leaves the options unset when no NPU is named, so such a request also covers the compiler's
// default, which is the tavrin configuration.
CompileRequest request(std::vector<std::vector<std::uint8_t>> models, std::optional<std::string> npu = std::nullopt) {
  CompileRequest r;
  r.models = std::move(models);
  if (npu) {
    r.options.emplace();
    r.options->target_npu = std::move(npu);
  }
  return r;
}

// Unpacks a reply into its executable. The tag check is an EXPECT, so a wrong kind is reported and
// the function still goes on.
Executable decoded(const CompilerOutput& output) {
  DecodedIr ir = decode_ir_binary(output.output);
  EXPECT_EQ(ir.kind, binary_kind_tag("enf"));
  return expect_executable(ir.ir);
}

std::vector<std::uint64_t> indices(const std::vector<TensorIndex>& list) {
  std::vector<std::uint64_t> out;
  for (TensorIndex t : list) out.push_back(t.inner);
  return out;
}

// Turns an expected exception into a value that a table can compare. If compilation succeeds, the
// failure is recorded and Other is returned, which no caller here expects; exceptions of other
// types pass through.
CompilationError refusal_of(const CompileRequest& r) {
  try {
    stand_in_compile(r);
  } catch (const StandInRefusal& refusal) {
    return refusal.code;
  }
  ADD_FAILURE() << "compiled";
  return CompilationError::Other;
}

TEST(StandInCompiler, ReplyDecodesIntoAnExecutableShapedLikeTheModels) {
  // x is tensor 0 and y is 1; a, b, sum and diff are 2 to 5. The input w is also an initializer,
  // so it counts as a constant and takes no number among them.
  const auto first = onnx_model({{"x", DataType::Uint8, {1, 3}}, {"w", DataType::Float, {2}}},
                                {{"y", DataType::Float, {2, 2}}}, {"w"});
  const auto second = onnx_model({{"a", DataType::Int16, {4}}, {"b", DataType::Int16, {4}}},
                                 {{"sum", DataType::Int16, {4}}, {"diff", DataType::Int16, {4}}});
  const CompilerOutput output = stand_in_compile(request({first, second}, "ostraval"));
  EXPECT_EQ(output.number_of_models, 2u);
  EXPECT_EQ(output.inputs, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(output.outputs, (std::vector<std::uint32_t>{1, 2}));

  const Executable e = decoded(output);
  const LowLevelIr& lir = e.low_level_ir;
  EXPECT_EQ(indices(lir.inputs), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(indices(lir.outputs), (std::vector<std::uint64_t>{1, 4, 5}));
  EXPECT_EQ(e.description.config, *config_by_name("ostraval"));
  EXPECT_EQ(lir.tensors[TensorIndex{1}].name, "y");
  EXPECT_EQ(lir.tensors[TensorIndex{1}].element_type, ElementType(ElementKind::Float32));
  EXPECT_EQ(lir.tensors[TensorIndex{1}].shape.size_in_bytes(ElementKind::Float32), 16u);
  EXPECT_EQ(lir.tensors[TensorIndex{2}].element_type.kind(), ElementKind::Int16);
  // Each of the six tensors fits one slot, so tensor 5 starts at five times the alignment and the
  // DRAM size is six times.
  EXPECT_EQ(lir.address_map.at(TensorIndex{5}), 5 * STAND_IN_SLOT_ALIGNMENT);
  EXPECT_EQ(e.description.dram_size, 6 * STAND_IN_SLOT_ALIGNMENT);

  // Each model is one execution of PE 0 whose NPU task is the program's task.
  ASSERT_EQ(lir.pe_executions.size(), 1u);
  ASSERT_EQ(lir.pe_executions[0].executions.size(), 2u);
  const Program program = decode_program(e.program_binary);
  ASSERT_EQ(program.tasks.size(), 2u);
  for (std::uint64_t m = 0; m < 2; ++m) {
    // The task table is keyed by PE and execution. The body found there must give the same key as
    // the program's task, since that key links the two descriptions.
    const NpuTaskBody& body = e.description.npu_tasks.at({PeIndex{0}, ExecutionIndex{m}});
    EXPECT_EQ(task_key(program.tasks[m]), (TaskKey{body.pe_id, body.task_info_index, body.entry}));
  }
  const auto reads = execution_inputs(lir, PeIndex{0}, ExecutionIndex{1});
  const auto writes = execution_outputs(lir, PeIndex{0}, ExecutionIndex{1});
  EXPECT_EQ(reads, (std::unordered_set<TensorIndex, IrIndexHash>{TensorIndex{2}, TensorIndex{3}}));
  EXPECT_EQ(writes, (std::unordered_set<TensorIndex, IrIndexHash>{TensorIndex{4}, TensorIndex{5}}));
}

// An integer graph tensor holds plain integers: a CPU task can be lent its
// buffer (the tensor validates) and reads each value as itself.
TEST(StandInCompiler, IntegerTensorsHoldPlainIntegers) {
  // Sizes are for four elements: Int16 takes 4 * 2 = 8 bytes, Int64 takes 4 * 8 = 32. Scale and
  // zero point are compared only where `unit_scale` is set, which leaves out Bool and RawInt64.
  const struct {
    DataType onnx;
    ElementKind kind;
    std::uint64_t bytes;
    bool unit_scale;
  } cases[] = {
      {DataType::Bool, ElementKind::Bool, 4, false},   {DataType::Uint8, ElementKind::Uint8, 4, true},
      {DataType::Int8, ElementKind::Int8, 4, true},    {DataType::Int16, ElementKind::Int16, 8, true},
      {DataType::Int32, ElementKind::Int32, 16, true}, {DataType::Int64, ElementKind::RawInt64, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.onnx));
    const Executable e =
        decoded(stand_in_compile(request({onnx_model({{"x", c.onnx, {4}}}, {{"y", DataType::Float, {4}}})})));
    Tensor x = e.low_level_ir.tensors[TensorIndex{0}].clone();
    EXPECT_EQ(x.element_type.kind(), c.kind);
    ASSERT_EQ(x.size_in_bytes(), c.bytes);
    EXPECT_NO_THROW(x.set_buffer(BufferMemory::allocate(c.bytes)));
    if (c.unit_scale) {
      EXPECT_EQ(x.element_type.scale(), 1.0);
      EXPECT_EQ(x.element_type.zero_point(), 0);
    }
  }
  // Int32 is the type the executor's casts take for plain integers.
  const Executable e =
      decoded(stand_in_compile(request({onnx_model({{"x", DataType::Int32, {4}}}, {{"y", DataType::Float, {4}}})})));
  EXPECT_EQ(e.low_level_ir.tensors[TensorIndex{0}].element_type, ElementType::unit_scale_i32());
}

TEST(StandInCompiler, ProgramCopiesInputsToOutputsAndFillsTheRest) {
  // Output 0 is larger than its input (copy, then fill), output 1 reads input
  // 1 % 1 = 0 as well and is smaller (cut copy).
  const StandInModel model{
      {{"in", ElementKind::Uint8, {8}}}, {{"big", ElementKind::Uint8, {12}}, {"small", ElementKind::Uint8, {3}}}, {}};
  const Executable e = make_stand_in_executable(std::span(&model, 1), tavrin_config());
  const auto& offsets = e.low_level_ir.address_map;
  const std::uint64_t in = offsets.at(TensorIndex{0}), big = offsets.at(TensorIndex{1}),
                      small = offsets.at(TensorIndex{2});
  const Program program = decode_program(e.program_binary);
  ASSERT_EQ(program.tasks.size(), 1u);
  // The input has 8 bytes. For `big` all 8 are copied, the other 12 - 8 = 4 are filled starting at
  // big + 8, and 12 are committed. For `small` min(8, 3) = 3 bytes are copied and nothing is left
  // to fill. Each output is committed after its bytes are written and before the next output
  // begins.
  EXPECT_EQ(program.tasks[0].steps,
            (std::vector<Step>{Step::copy(in, big, 8), Step::fill(big + 8, 4, 0), Step::commit(big, 12),
                               Step::copy(in, small, 3), Step::commit(small, 3)}));
}

TEST(StandInCompiler, MarksFollowTheDevicesProfilePoints) {
  // Tensors are numbered a = 0, b = 1, c = 2, only = 3, unused = 4. The models cover a copy with a
  // fill (4 bytes into 8), a cut copy (4 into 2), an output without an input and an input without
  // an output.
  const StandInModel models[] = {
      {{{"a", ElementKind::Uint8, {4}}}, {{"b", ElementKind::Uint8, {8}}, {"c", ElementKind::Uint8, {2}}}, {}},
      {{}, {{"only", ElementKind::Int32, {2}}}, {}},  // no input: the output is filled
      {{{"unused", ElementKind::Uint8, {1}}}, {}, {}},
  };
  const Executable e = make_stand_in_executable(models, tavrin_config());
  const std::vector<ProfilePoint> points = profile_points(decode_program(e.program_binary));
  const auto& marks = e.description.execution_marks;
  // A mark and a profile point belong together by position alone, so the lists must have equal
  // length before they are indexed in step.
  ASSERT_EQ(marks.size(), points.size());
  for (std::size_t uid = 0; uid < points.size(); ++uid) {
    SCOPED_TRACE(uid);
    const ExecutionMark& mark = marks[uid];
    const ProfilePoint& point = points[uid];
    EXPECT_EQ(mark.pe.inner, point.pe_id);
    const NpuTaskBody& body = e.description.npu_tasks.at({mark.pe, mark.execution});
    EXPECT_EQ(body.task_info_index, point.task_info_index);
    // The kinds are two separate enums whose numbers have to agree, so they are compared as
    // integers.
    EXPECT_EQ(static_cast<std::uint32_t>(mark.kind), static_cast<std::uint32_t>(point.kind));
    switch (point.kind) {
      case ProfilePointKind::TaskBegin: EXPECT_TRUE(mark.target.is<MarkTarget::Target4>()); break;
      case ProfilePointKind::TaskEnd: EXPECT_TRUE(mark.target.is<MarkTarget::Target5>()); break;
      case ProfilePointKind::Instruction: {
        const auto* target = mark.target.get_if<MarkTarget::Instruction>();
        ASSERT_NE(target, nullptr);
        const auto& instructions = e.low_level_ir.pe_executions[0].executions[mark.execution.inner].instructions;
        ASSERT_LT(target->position, instructions.size());
        // Copy and fill steps both correspond to a Store in the low-level IR, and a commit to a
        // Barrier.
        EXPECT_EQ(instructions[target->position].kind_name(), point.op == StepOp::Commit ? "Barrier" : "Store");
        break;
      }
    }
  }
  // The filled output still has a producer: a Store of itself.
  EXPECT_EQ(execution_outputs(e.low_level_ir, PeIndex{0}, ExecutionIndex{1}),
            (std::unordered_set<TensorIndex, IrIndexHash>{TensorIndex{3}}));
}

// An executable passed in place of a model comes back byte for byte, and the reply still reports
// its two inputs, x and y, and its one output, z.
TEST(StandInCompiler, ExecutableInputIsEchoed) {
  const CompilerOutput first = stand_in_compile(request({onnx_model({{"x"}, {"y"}}, {{"z"}})}));
  const CompilerOutput echo = stand_in_compile(request({first.output}));
  EXPECT_EQ(echo.output, first.output);
  EXPECT_EQ(echo.number_of_models, 1u);
  EXPECT_EQ(echo.inputs, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(echo.outputs, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(decoded(first).description.config, tavrin_config());

  std::vector<std::uint8_t> broken = first.output;
  broken.back() ^= 1;  // the CRC no longer holds
  EXPECT_EQ(refusal_of(request({broken})), CompilationError::InvalidModel);
}

TEST(StandInCompiler, Refusals) {
  const auto small = onnx_model({{"x"}}, {{"y"}});
  const auto custom_operator = [] {
    ModelProto model = ModelProto::decode(onnx_model({{"x"}}, {{"y"}}));
    NodeProto& node = model.graph->node.emplace_back();
    node.op_type = "Frobnicate";
    node.domain = "org.example";
    node.input = {"x"};
    node.output = {"y"};
    const auto bytes = model.encode();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }();
  // The large tensor needs 2^20 * 512 * 4 bytes = 2 GiB. The nine axes hold a single element, so
  // it is their number and not the size that is refused.
  const struct {
    const char* name;
    CompileRequest request;
    CompilationError code;
  } cases[] = {
      {"no models", request({}), CompilationError::EmptyInputs},
      {"unknown NPU", request({small}, "abacus"), CompilationError::InvalidNpuId},
      {"not a model", request({{0x0a, 0x7f, 'x'}}), CompilationError::InvalidModel},
      {"tensor over 1 GiB", request({onnx_model({{"x", DataType::Float, {1 << 20, 512}}}, {{"y"}})}),
       CompilationError::OutOfDram},
      {"nine axes", request({onnx_model({{"x", DataType::Float, {1, 1, 1, 1, 1, 1, 1, 1, 1}}}, {{"y"}})}),
       CompilationError::InvalidModel},
      {"257 models", request(std::vector(257, small)), CompilationError::InvalidModel},
      {"custom operator", request({custom_operator}), CompilationError::CompilationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.request), c.code);
  }
  // The refusal names the operator and its domain, for the bridge to print.
  try {
    // Compiles again because refusal_of returns only the code and drops the message.
    stand_in_compile(request({custom_operator}));
    ADD_FAILURE() << "compiled";
  } catch (const StandInRefusal& refusal) {
    EXPECT_STREQ(refusal.what(), "operator Frobnicate of domain org.example is not supported");
  }
}

// The boundary nodes run on the host; the NPU copies the quantized bytes
// between the tensors they leave and take, and only those are in DRAM.
TEST(StandInCompiler, BoundaryNodesBecomeHostStages) {
  const StandInModel model = stand_in_model(qdq_model());
  ASSERT_EQ(model.stages.size(), 2u);
  const Executable e = make_stand_in_executable(std::span(&model, 1), tavrin_config());
  const LowLevelIr& lir = e.low_level_ir;
  // The graph's own x and y keep indices 0 and 1. The tensors at the NPU border follow: 2 takes
  // the quantized values and 3 holds those to be dequantized. Data goes 0 -> 2 on the host, 2 -> 3
  // on the NPU and 3 -> 1 on the host.
  EXPECT_EQ(lir.inputs, std::vector<TensorIndex>{TensorIndex{0}});
  EXPECT_EQ(lir.outputs, std::vector<TensorIndex>{TensorIndex{1}});
  ASSERT_EQ(lir.external_operators.size(), 2u);
  const auto* quantize = lir.external_operators[0].option.get_if<OperatorOption::Quantize>();
  const auto* dequantize = lir.external_operators[1].option.get_if<OperatorOption::Dequantize>();
  ASSERT_TRUE(quantize && dequantize);
  EXPECT_EQ(quantize->input, TensorIndex{0});
  EXPECT_EQ(quantize->output, TensorIndex{2});
  EXPECT_EQ(dequantize->input, TensorIndex{3});
  EXPECT_EQ(dequantize->output, TensorIndex{1});
  EXPECT_FALSE(lir.address_map.contains(TensorIndex{0}));
  EXPECT_FALSE(lir.address_map.contains(TensorIndex{1}));
  for (TensorIndex t : {TensorIndex{2}, TensorIndex{3}}) {
    const ElementType& type = lir.tensors[t].element_type;
    EXPECT_EQ(type.kind(), ElementKind::Int8);
    EXPECT_EQ(type.zero_point(), 3);
    EXPECT_DOUBLE_EQ(type.scale(), 0.5);
  }
  const Program program = decode_program(e.program_binary);
  ASSERT_EQ(program.tasks.size(), 1u);
  const std::uint64_t q = lir.address_map.at(TensorIndex{2}), dq = lir.address_map.at(TensorIndex{3});
  // Sixteen Int8 values take 16 bytes, against 64 for the float tensors outside.
  EXPECT_EQ(program.tasks[0].steps, (std::vector<Step>{Step::copy(q, dq, 16), Step::commit(dq, 16)}));
  EXPECT_EQ(e.description.dram_size, 2 * STAND_IN_SLOT_ALIGNMENT);
}

// The graph has no initializer named "computed", so the scale is unknown when the model is read
// and the stage cannot be built. The refusal comes from stand_in_model, before an executable is
// made.
TEST(StandInCompiler, HostStageWithoutInitializersIsRefused) {
  try {
    stand_in_model(qdq_model("computed"));
    FAIL() << "not refused";
  } catch (const StandInRefusal& refusal) {
    EXPECT_EQ(refusal.code, CompilationError::CompilationError);
    // The node is given no name of its own; "q" is its output. Only this part of the message is
    // fixed by the test.
    EXPECT_NE(std::string(refusal.what()).find("QuantizeLinear node \"q\""), std::string::npos) << refusal.what();
  }
}

}  // namespace
}  // namespace halcyte::sim
