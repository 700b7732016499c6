/*
 * Builds small executables by hand and checks what the runtime's adapter makes of them: the flat
 * program, the shape measures, the per-axis metadata and the refusals. Two builders supply the
 * inputs, one with a plain load and store execution and one with host operators around an NPU
 * copy. Tests that need a program pass the executable through compiled(), which encodes and
 * decodes it, and then call executable_program(). Tests of the refusals mostly mutate a fresh
 * executable and hand it straight to check_executable(), so the exact message can be tied to one
 * change.
 */
#include "rt_ir/ir_adapter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "base/testing.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_tagged.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "rt_common/metadata.hpp"
#include "rt_ir/executable_check.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;
using OO = OperatorOption;

// One execution that loads 4 then 2 and stores 5 then 3, so first appearance
// and index order disagree; 6 carries constant data.
Executable two_in_two_out() {
  Executable exe;
  exe.program_binary = {9, 8, 7};
  exe.description.dram_size = 8192;
  // The task, both marks below and the single execution pushed further down share the position PE
  // execution 0, execution 0. Moving the execution means moving all of them, since a mark that
  // points at an execution that does not exist is refused.
  exe.description.npu_tasks[{PeIndex{0}, ExecutionIndex{0}}] = NpuTaskBody{0, 1, 7};
  // Kind30 is paired with the instruction target and Kind0 with the other target on purpose: the
  // test expects profile point kinds 0 and 1, which follow the target's alternative and not the
  // MarkKind.
  exe.description.execution_marks = {
      ExecutionMark{PeIndex{0}, ExecutionIndex{0}, MarkKind::Kind30, MarkTarget::Instruction{2}},
      ExecutionMark{PeIndex{0}, ExecutionIndex{0}, MarkKind::Kind0, MarkTarget::Target1{11, 3}},
  };
  LowLevelIr& lir = exe.low_level_ir;
  // Indexes 0 to 7 exist and nothing above them. The malformed cases rely on this when they use 8
  // to 12 as missing tensors.
  for (std::uint64_t i = 0; i <= 7; ++i) lir.tensors.inner.emplace(ti(i), float_tensor(4, i == 6));
  lir.inputs = {ti(4), ti(2)};
  lir.outputs = {ti(5), ti(3)};
  Execution execution;
  // Four instructions, so valid instruction marks run from 0 to 3. The model tensors are a Load's
  // first operand (4, 2) and a Store's second (5, 3); 0 and 7 are the other ends and appear in
  // neither list the test expects of the execution.
  execution.instructions = {lir::Instruction::Load{ti(4), ti(0)}, lir::Instruction::Load{ti(2), ti(0)},
                            lir::Instruction::Store{ti(7), ti(5), {0, 8}},
                            lir::Instruction::Store{ti(7), ti(3), {0, 8}}};
  lir.pe_executions.push_back(PeExecution{{execution}, {}});
  // Reads 5, which the execution stores, and yields 6, which is neither a model input nor written
  // by the execution.
  lir.external_operators.push_back(Operator{"host/alias", OO::Alias{{ti(5)}, ti(6), 0, {}}});
  return exe;
}

// Goes through the wire format and back instead of wrapping the struct directly, so a test built
// on it also covers encoding and decoding. Decoding accepts executables that the program's check
// later refuses; two tests below depend on that.
CompiledModels compiled(const Executable& exe) {
  CompiledModels models;
  models.executable = executable_ir_services().decode(make_container("enf", encode_payload(exe)));
  return models;
}

TEST(IrAdapter, ProgramOfADecodedExecutable) {
  CompiledModels models = compiled(two_in_two_out());
  // The order given by the file must survive the round trip: 4 before 2, not sorted.
  EXPECT_EQ(models.executable->graph_inputs(), (std::vector<TensorId>{4, 2}));
  EXPECT_EQ(models.executable->graph_tensors().size(), 8u);

  const ExecutableProgram program = executable_program(models);
  EXPECT_EQ(program.program_binary, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(program.dram_size, 8192u);
  // The size checks are ASSERTs because the lines after them index into these vectors; a mismatch
  // ends the test instead of reading past the end.
  ASSERT_EQ(program.pe_executions.size(), 1u);
  ASSERT_EQ(program.pe_executions[0].size(), 1u);
  const ProgramExecution& execution = program.pe_executions[0][0];
  EXPECT_EQ(execution.inputs, (std::vector<std::uint64_t>{4, 2}));  // first appearance, not index order
  EXPECT_EQ(execution.outputs, (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(execution.instruction_kinds, (std::vector<std::string>{"Load", "Load", "Store", "Store"}));

  // The points keep the order of the marks in the description.
  ASSERT_EQ(program.profile_points.size(), 2u);
  EXPECT_EQ(program.profile_points[0].kind, 0);  // the instruction target
  EXPECT_EQ(program.profile_points[0].value, 2u);
  EXPECT_EQ(program.profile_points[1].kind, 1);
  EXPECT_EQ(program.profile_points[1].value, 11u);
  EXPECT_EQ(program.profile_points[1].data, 3);

  // Only the constant carries bytes: 4 floats.
  for (const ProgramTensor& tensor : program.tensors) EXPECT_EQ(tensor.data.size(), tensor.index == 6 ? 16u : 0u);
  ASSERT_EQ(program.external_operators.size(), 1u);
  EXPECT_EQ(program.external_operators[0].kind, ProgramOperator::Kind::Alias);
  EXPECT_EQ(program.external_operators[0].inputs, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(program.external_operators[0].outputs, (std::vector<std::uint64_t>{6}));
}

// A tensor that holds data is a constant of the execution that loads it,
// already in DRAM, unless a task writes it: then the execution waits for it.
TEST(IrAdapter, AnExecutionWaitsForTheTensorsTasksWriteWhateverTheyHold) {
  Executable exe;
  exe.description.dram_size = 8192;
  // The same position as the one execution below, this time with the last field of the task left
  // empty.
  exe.description.npu_tasks[{PeIndex{0}, ExecutionIndex{0}}] = NpuTaskBody{0, 1, std::nullopt};
  LowLevelIr& lir = exe.low_level_ir;
  // Tensors 1 and 2 both hold data, so the two Loads differ in one respect only: whether an
  // operator writes the tensor.
  for (std::uint64_t i = 0; i <= 3; ++i) lir.tensors.inner.emplace(ti(i), float_tensor(4, i == 1 || i == 2));
  lir.inputs = {ti(0)};
  lir.outputs = {ti(3)};
  Execution execution;
  // The constant 2 is loaded first, so an adapter that kept it would give {2, 1}, and one that
  // dropped every tensor with data would give an empty list.
  execution.instructions = {lir::Instruction::Load{ti(2), ti(2)}, lir::Instruction::Load{ti(1), ti(1)},
                            lir::Instruction::Store{ti(1), ti(3), {}}};
  lir.pe_executions.push_back(PeExecution{{execution}, {}});
  // Writing 1 is what turns it from a constant into an input of the execution, although the
  // operator is a Noop.
  lir.external_operators.push_back(Operator{"host/noop", OO::Noop{ti(0), ti(1)}});
  CompiledModels models = compiled(exe);
  const ExecutableProgram program = executable_program(models);
  // 2 is gone because nothing writes it; 1 stays because the Noop does.
  EXPECT_EQ(program.pe_executions.at(0).at(0).inputs, (std::vector<std::uint64_t>{1}));
}

TEST(IrAdapter, RefusalsAndMeasures) {
  // The executable is left unset, and asking for a program must then raise an Error rather than
  // dereference it.
  CompiledModels none;
  EXPECT_THROW((void)executable_program(none), Error);
  // A container that holds no executable.
  EXPECT_THROW((void)executable_ir_services().decode(make_container("lir", encode_payload(LowLevelIr{}))), Error);

  const auto measures = tensor_shape_measures();
  // 1 x 2 x 3 x 5 is 30 elements, at 4 bytes each 120 bytes; the aligned size rounds that up to
  // one block of 4096.
  const TensorShape shape(LabeledShape::nhwc(1, 2, 3, 5));
  const ElementType f32(ElementKind::Float32);
  EXPECT_EQ(measures->size_in_bytes(shape, f32), 120u);
  EXPECT_EQ(measures->aligned_buffer_size(shape, f32), 4096u);
  // The edge of the rounding: 1024 floats are exactly 4096 bytes and gain no extra block, while
  // 1025 floats are 4100 bytes and take a second one.
  EXPECT_EQ(measures->aligned_buffer_size(TensorShape(LabeledShape::nhwc(1, 1, 1, 1024)), f32), 4096u);
  EXPECT_EQ(measures->aligned_buffer_size(TensorShape(LabeledShape::nhwc(1, 1, 1, 1025)), f32), 8192u);
}

// Every kind with axes answers its axis codes: the map kinds from their label
// order, the tag kinds from their tags' label texts (a text that is no label,
// or no label at all, reads as 10).
TEST(IrAdapter, MetadataAxesOfEveryShapeKind) {
  using L = AxisLabel;
  using shape_fixtures::projection;
  using shape_fixtures::strided_axes;
  using shape_fixtures::tagged;
  using M = MetaAxis;
  // Listed as N, C, H, W so that the expected axes show the map's own order being followed.
  const AxisSizeMap nchw{{L::N, 1}, {L::C, 3}, {L::H, 2}, {L::W, 5}};
  LoweredFilterShape filter;
  filter.axis_size_map = {{L::No, 1}, {L::Co, 2}, {L::Ho, 1}, {L::W, 16}};
  // One shape with the axis expected at each position; the length of axes must equal the shape's
  // ndim. In the expected lists, "C_2" reads as C because a numbered suffix does not hide the
  // label, while "C/i", "X" and "None" read as no label. The buffer strided case expects None
  // throughout although its tags are N, H and C.
  struct Case {
    const char* label;
    TensorShape shape;
    std::vector<MetaAxis> axes;
  };
  const std::vector<Case> cases = {
      {"labeled", LabeledShape{nchw}, {M::N, M::C, M::H, M::W}},
      {"lowered activation",
       LoweredActivationShape{{{L::N, 1}, {L::Ho, 2}, {L::C, 3}, {L::W, 5}}, 2, 8},
       {M::N, M::Ho, M::C, M::W}},
      {"lowered filter", filter, {M::No, M::Co, M::Ho, M::W}},
      {"lowered bias", LoweredBiasShape{{{L::Go, 1}, {L::Co, 8}}}, {M::Go, M::Co}},
      {"lowered table", LoweredTableShape{{{L::No, 2}, {L::Wo, 1}, {L::H, 3}, {L::G, 4}}}, {M::No, M::Wo, M::H, M::G}},
      {"unlabeled", UnlabeledShape{{2, 3}}, {M::None, M::None}},
      {"dynamic", DynamicShape(DynamicShape::Determined{{2, 3}}), {M::None, M::None}},
      {"tagged", tagged({{"N", 2}, {"None", 3}, {"X", 4}, {"C_2", 5}}), {M::N, M::None, M::None, M::C}},
      {"strided", StridedShape{strided_axes({{"Ho", 2, 15}, {"C/i", 3, 5}, {"W", 5, 1}}), 0}, {M::Ho, M::None, M::W}},
      {"projection",
       ProjectionShape{projection({{"N", 2, 15}}), projection({{"H", 3, 5}}), projection({{"C_2", 5, 1}}), 8},
       {M::N, M::H, M::C}},
      {"buffer", BufferShape{tagged({{"Co", 2}}), tagged({{"H", 3}}), tagged({{"W", 5}}), 8}, {M::Co, M::H, M::W}},
      {"buffer strided",
       BufferStridedShape{projection({{"N", 2, 15}}), projection({{"H", 3, 5}}), projection({{"C", 5, 1}}), 8},
       {M::None, M::None, M::None}},
      {"wrapped scalar", WrappedScalarShape{}, {}},
  };
  const auto measures = tensor_shape_measures();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Guards the loop below, which asks for each axis up to axes.size(). The wrapped scalar has no
    // axes, so for it the loop does nothing and only the panic check runs, at axis 0.
    ASSERT_EQ(c.shape.ndim(), c.axes.size());
    for (std::uint64_t axis = 0; axis < c.axes.size(); ++axis)
      EXPECT_EQ(meta_axis_of(c.shape, axis, *measures), c.axes[axis]) << "axis " << axis;
    // One past the last axis must panic for the kinds that look their labels up. The three kinds
    // left out are those whose expected axes are all None, and the test makes no statement about
    // an index past their end.
    if (c.shape.kind() != ShapeKind::UnlabeledShape && c.shape.kind() != ShapeKind::DynamicShape &&
        c.shape.kind() != ShapeKind::BufferStridedShape)
      EXPECT_PANIC(meta_axis_of(c.shape, c.axes.size(), *measures), "axis index out of bound");
  }
}

// A lowered activation's last axis is stored aligned: its metadata gives the
// unaligned size, the stored strides and the stored bytes.
TEST(IrAdapter, MetadataOfALoweredActivationCountsItsAlignedStorage) {
  using L = AxisLabel;
  const TensorInfo info{ElementKind::Float32,
                        LoweredActivationShape{{{L::N, 1}, {L::Ho, 2}, {L::C, 3}, {L::W, 5}}, 2, 8}, 4096};
  const TensorMeta meta = TensorMeta::make(info, "x", *tensor_shape_measures());
  EXPECT_EQ(meta.dims, (std::vector<std::uint64_t>{1, 2, 3, 5}));
  // W has 5 elements but is stored in 8, so one step along C is 8, along Ho 3 x 8 = 24 and along N
  // 2 x 24 = 48. Strides count elements, not bytes.
  EXPECT_EQ(meta.strides, (std::vector<std::uint64_t>{48, 24, 8, 1}));
  // 1 x 2 x 3 x 8 = 48 stored elements of 4 bytes. Without the alignment it would be 30 elements
  // and 120 bytes.
  EXPECT_EQ(meta.size, 192u);
  EXPECT_EQ(meta.data_type, MetaDataType::Float32);
}

// Each fault that would stop the program's build or a run is refused before
// the program is made, naming the field.
TEST(IrAdapter, MalformedExecutablesAreRefusedNamingTheField) {
  // One change to an otherwise valid executable and the start of the message it must cause. The
  // message leaves out the common "invalid executable: " prefix, which the loop adds.
  struct Case {
    const char* label;
    std::function<void(Executable&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a Load of a missing tensor",
       [](Executable& exe) {
         exe.low_level_ir.pe_executions[0].executions[0].instructions[1] = lir::Instruction::Load{ti(9), ti(0)};
       },
       "pe_executions[0].executions[0].instructions[1] (Load): tensor 9 is not in the tensor map"},
      {"a Store into a missing tensor",
       [](Executable& exe) {
         exe.low_level_ir.pe_executions[0].executions[0].instructions[3] = lir::Instruction::Store{ti(7), ti(8), {}};
       },
       "pe_executions[0].executions[0].instructions[3] (Store): tensor 8 is not in the tensor map"},
      {"an index past 32 bits",
       [](Executable& exe) {
         // 4294967296 is the first index that 32 bits cannot hold. The tensor itself is ordinary,
         // so only its index can be refused.
         exe.low_level_ir.tensors.inner.emplace(ti(std::uint64_t{1} << 32), float_tensor(4, false));
       },
       "tensors: tensor index 4294967296 does not fit in 32 bits"},
      {"a missing output", [](Executable& exe) { exe.low_level_ir.outputs = {ti(12)}; },
       "outputs: tensor 12 is not in the tensor map"},
      {"an address of a missing tensor", [](Executable& exe) { exe.low_level_ir.address_map[ti(10)] = 0; },
       "address_map: tensor 10 is not in the tensor map"},
      {"an operator's missing input",
       [](Executable& exe) {
         exe.low_level_ir.external_operators[0] = Operator{"host/alias", OO::Alias{{ti(11)}, ti(6), 0, {}}};
       },
       "external_operators[0] inputs: tensor 11 is not in the tensor map"},
      {"an operator computing into a model input",
       [](Executable& exe) {
         // Both tensors exist, so the lookup passes and the refusal comes from 4 being listed in
         // the model's inputs.
         exe.low_level_ir.external_operators[0] = Operator{"host/exp", OO::Exp{ti(5), ti(4)}};
       },
       "external_operators[0] outputs: tensor 4 is a model input, which no operator may write"},
      {"a mark in a missing execution",
       [](Executable& exe) { exe.description.execution_marks[1].execution = ExecutionIndex{5}; },
       "execution_marks[1]: execution 5 of PE execution 0 does not exist (it has 1)"},
      {"a mark past the last instruction",
       [](Executable& exe) { exe.description.execution_marks[0].target = MarkTarget::Instruction{4}; },
       "execution_marks[0]: instruction 4 of execution 0 of PE execution 0 does not exist (it has 4)"},
      {"a size whose product overflows",
       [](Executable& exe) {
         // Each axis fits in 64 bits, but 2^40 x 2^40 is 2^80 elements, so the overflow appears
         // only in the product.
         const std::uint64_t huge = std::uint64_t{1} << 40;
         exe.low_level_ir.tensors.inner.at(ti(5)) =
             Tensor(TaggedShape(TaggedAxes{AxisTagSize{AxisTag(), huge}, AxisTagSize{AxisTag(), huge}}),
                    ElementType(ElementKind::Float32));
       },
       "tensor 5: its size cannot be computed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so one mutation cannot leak into the next.
    Executable exe = two_in_two_out();
    c.mutate(exe);
    try {
      check_executable(exe);
      // Reached only if the check returned normally. An exception of another type is not caught
      // here and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const ExecutableError& error) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The overflow
      // case needs it: its expected text stops at the colon, before the cause.
      EXPECT_EQ(std::string(error.what()).rfind("invalid executable: " + c.message, 0), 0u) << error.what();
    }
  }
  // Shows that the unmutated executable passes, so each refusal above is due to its own mutation.
  EXPECT_NO_THROW(check_executable(two_in_two_out()));
  // The program of a decoded executable is made only after the check.
  Executable missing = two_in_two_out();
  missing.low_level_ir.outputs = {ti(12)};
  // Sits outside the EXPECT_THROW below, so decoding has to succeed on the bad output and the
  // error has to come from executable_program().
  CompiledModels models = compiled(missing);
  EXPECT_THROW((void)executable_program(models), ExecutableError);
}

// As a compiler lays out a model with host work around its NPU task: the
// N, C, H, W input 0 is quantized on the host into 1, the NPU copies 1 into
// 2, 2 is dequantized into 4, and the host sums 4 with the constant 5 into
// the output 3.
Executable host_stages() {
  Executable exe;
  exe.description.dram_size = 8192;
  exe.description.npu_tasks[{PeIndex{0}, ExecutionIndex{0}}] = NpuTaskBody{0, 1, 7};
  LowLevelIr& lir = exe.low_level_ir;
  const ElementType f32(ElementKind::Float32);
  // Int8 gives the NPU tensors 1 and 2 one byte per element, against four for the float tensors on
  // the host side.
  const ElementType i8(ElementKind::Int8, QuantizationInfo{{QuantizationParameter{-1, 1}}, {}});
  // 16 elements for all six tensors: 64 bytes as Float32, 16 as Int8.
  const TensorShape nchw(LabeledShape::nchw(1, 4, 2, 2));
  lir.tensors.inner.emplace(ti(0), Tensor(nchw, f32));
  lir.tensors.inner.emplace(ti(1), Tensor(nchw, i8));
  lir.tensors.inner.emplace(ti(2), Tensor(nchw, i8));
  lir.tensors.inner.emplace(ti(3), Tensor(nchw, f32));
  lir.tensors.inner.emplace(ti(4), Tensor(nchw, f32));
  Tensor constant(nchw, f32);
  // The 16 values must match the shape's element count. Holding this buffer is what makes 5 a
  // constant, and so keeps it out of the five tensors a run is charged for.
  constant.set_buffer(Buffer::from_vec(std::vector<float>(16, 1.0f)));
  lir.tensors.inner.emplace(ti(5), std::move(constant));
  lir.inputs = {ti(0)};
  lir.outputs = {ti(3)};
  // Only the two tensors the NPU loads and stores get an address. They are also the two that the
  // memory messages call "held in host memory" where the rest are "host-only".
  lir.address_map[ti(1)] = 0;
  lir.address_map[ti(2)] = 4096;
  Execution execution;
  execution.instructions = {lir::Instruction::Load{ti(1), ti(1)}, lir::Instruction::Store{ti(1), ti(2), {}}};
  lir.pe_executions.push_back(PeExecution{{execution}, {}});
  // The order matters to the memory test: its messages name operators by position, and it replaces
  // the one at index 2, the Sum.
  lir.external_operators = {Operator{"host/quantize", OO::Quantize{ti(0), ti(1)}},
                            Operator{"host/dequantize", OO::Dequantize{ti(2), ti(4)}},
                            Operator{"host/sum", OO::Sum{tis({4, 5}), ti(3)}}};
  return exe;
}

// 16 floats, 16 bytes, 16 bytes, 16 floats, 16 floats: the constant 5 counts
// as part of the file.
constexpr std::uint64_t HOST_STAGE_BYTES = 64 + 16 + 16 + 64 + 64;

// What a run allocates from the sizes the file declares is refused before
// anything is allocated, naming the tensor, when one run could not hold it:
// each host buffer, and all of them together.
TEST(IrAdapter, HostBuffersBeyondTheHostMemoryAreRefused) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // Gives a tensor a declared size without any data, so huge sizes cost the test nothing. The
  // element type, with its quantization, is kept, so kind must be the tensor's own or the byte
  // count comes out wrong. Sizes should be multiples of 1024 elements because the division drops
  // the remainder: 2 GiB of Int8 is 2^31 elements, or 2^21 rows of 1024.
  const auto resize = [](Executable& exe, std::uint64_t tensor, std::uint64_t bytes, ElementKind kind) {
    const std::uint64_t elements = bytes / ElementType(kind).bytes_for_elements(1);
    Tensor& t = exe.low_level_ir.tensors.inner.at(ti(tensor));
    t = Tensor(TensorShape(LabeledShape::nchw(1, 1, elements / 1024, 1024)), t.element_type);
  };
  // The sum as a sub-graph whose one tensor of its own holds `bytes`, and
  // which nests a graph whose one tensor holds `nested` bytes.
  const auto as_subgraph = [](Executable& exe, std::uint64_t bytes, std::uint64_t nested = 0) {
    // A row of 1024 floats is 4096 bytes, so size / 4096 rows hold exactly size bytes when size is
    // a multiple of 4096.
    const auto graph_of = [](std::uint64_t tensor, std::uint64_t size) {
      OO::SubGraph graph;
      graph.inner.tensors.inner.emplace(ti(tensor), Tensor(TensorShape(LabeledShape::nchw(1, 1, size / 4096, 1024)),
                                                           ElementType(ElementKind::Float32)));
      return graph;
    };
    OO::SubGraph graph = graph_of(10, bytes);
    // The same inputs and output as the Sum it replaces, so the run's own five buffers stay at 224
    // bytes and only the sub-graph's tensors add to them.
    graph.inputs = tis({4, 5});
    graph.outputs = {ti(3)};
    // Zero means no nested graph. Otherwise the inner graph's tensor counts along with the outer
    // one's: half a GiB plus one GiB gives the 1610612736 B expected below.
    if (nested != 0) graph.inner.operators.push_back({"nested", graph_of(20, nested)});
    exe.low_level_ir.external_operators[2] = Operator{"host/graph", std::move(graph)};
  };
  // A mutation of the host stages, the bound passed to check_executable() and the full message
  // expected after "invalid executable: tensors: ".
  struct Case {
    const char* label;
    std::function<void(Executable&)> mutate;
    std::uint64_t bound;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as built, within a bound of its own size", [](Executable&) {}, HOST_STAGE_BYTES, ""},
      {"as built, a byte beyond the bound", [](Executable&) {}, HOST_STAGE_BYTES - 1,
       fmt::format("the host buffers of a run ({} B in 5 tensors; the largest, tensor 0, an input of operator#0 "
                   "(Quantize)) exceed the {} B a run may hold in host memory",
                   HOST_STAGE_BYTES, HOST_STAGE_BYTES - 1)},
      {"a CPU-only input of 4 GiB", [&](Executable& exe) { resize(exe, 0, 4 * gib, ElementKind::Float32); }, gib,
       "tensor 0 (host-only, 4294967296 B, an input of operator#0 (Quantize)) exceeds the 1073741824 B a run may hold "
       "in "
       "host memory"},
      {"a Resize declaring a 2 GiB output",
       [&](Executable& exe) {
         // Resize takes the Sum's place and its output 3, so the message must name operator#2 as a
         // Resize.
         exe.low_level_ir.external_operators[2] = Operator{"host/resize", OO::Resize{ti(4), {}, {2, 2}, ti(3)}};
         resize(exe, 3, 2 * gib, ElementKind::Float32);
       },
       gib,
       "tensor 3 (host-only, 2147483648 B, an output of operator#2 (Resize)) exceeds the 1073741824 B a run may hold "
       "in "
       "host memory"},
      {"a Sum declaring a 2 GiB intermediate", [&](Executable& exe) { resize(exe, 4, 2 * gib, ElementKind::Float32); },
       gib,
       "tensor 4 (host-only, 2147483648 B, an output of operator#1 (Dequantize)) exceeds the 1073741824 B a run may "
       "hold "
       "in host memory"},
      {"an NPU output the host reads back", [&](Executable& exe) { resize(exe, 2, 2 * gib, ElementKind::Int8); }, gib,
       "tensor 2 (held in host memory, 2147483648 B, an input of operator#1 (Dequantize)) exceeds the 1073741824 B a "
       "run "
       "may hold in host memory"},
      {"an input and an output within the bound, not together",
       [&](Executable& exe) {
         // Each tensor is below 1 GiB, so only the total can be refused: half a GiB twice, the
         // extra 4096 bytes, and 16 + 16 + 64 for tensors 1, 2 and 4. The extra row also makes
         // tensor 0 strictly the largest, which fixes the name in the message.
         resize(exe, 0, gib / 2 + 4096, ElementKind::Float32);
         resize(exe, 3, gib / 2, ElementKind::Float32);
       },
       gib,
       fmt::format("the host buffers of a run ({} B in 5 tensors; the largest, tensor 0, an input of operator#0 "
                   "(Quantize)) exceed the 1073741824 B a run may hold in host memory",
                   gib + 4096 + 16 + 16 + 64)},
      {"a CPU result the NPU reads", [&](Executable& exe) { resize(exe, 1, 2 * gib, ElementKind::Int8); }, gib,
       "tensor 1 (held in host memory, 2147483648 B, an output of operator#0 (Quantize)) exceeds the 1073741824 B a "
       "run "
       "may hold in host memory"},
      {"a sub-graph whose own tensors fit beside the run's", [&](Executable& exe) { as_subgraph(exe, gib / 2); }, gib,
       ""},
      {"a sub-graph whose own tensors pass what the run's leave", [&](Executable& exe) { as_subgraph(exe, gib); }, gib,
       fmt::format("the host buffers of a run ({} B in 5 tensors) and the 1073741824 B of sub-graph operator#2's own "
                   "tensors exceed the 1073741824 B a run may hold in host memory",
                   HOST_STAGE_BYTES)},
      {"a sub-graph nesting one whose tensors pass it", [&](Executable& exe) { as_subgraph(exe, gib / 2, gib); }, gib,
       fmt::format("the host buffers of a run ({} B in 5 tensors) and the 1610612736 B of sub-graph operator#2's own "
                   "tensors exceed the 1073741824 B a run may hold in host memory",
                   HOST_STAGE_BYTES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Executable exe = host_stages();
    c.mutate(exe);
    // Passing the bound explicitly makes the outcome independent of the memory of the machine that
    // runs the test.
    const std::string outcome = call_outcome([&] { check_executable(exe, c.bound); });
    // Compares the whole text, not just its start, so the byte counts, the tensor's role and the
    // operator's name are all pinned down.
    EXPECT_EQ(outcome, c.message.empty() ? "ok" : "error: invalid executable: tensors: " + c.message);
  }

  // The program of a registration checks against this machine's memory,
  // which no machine has 2^46 bytes of eight times over.
  Executable huge = host_stages();
  // 2^46 bytes are 2^44 floats in 2^34 rows of 1024. The size is only declared, so encoding and
  // decoding the executable below still handle little data.
  resize(huge, 0, std::uint64_t{1} << 46, ElementKind::Float32);
  CompiledModels models = compiled(huge);
  // executable_program() takes no bound, so the expected message reads the figure from
  // host_memory_bound() and holds on machines of different sizes.
  EXPECT_EQ(call_outcome([&] { (void)executable_program(models); }),
            fmt::format("error: invalid executable: tensors: tensor 0 (host-only, 70368744177664 B, an input of "
                        "operator#0 (Quantize)) exceeds the {} B a run may hold in host memory",
                        host_memory_bound()));
  // The unresized stages need 224 bytes and must pass the same machine bound, keeping all three
  // host operators.
  CompiledModels fitting = compiled(host_stages());
  EXPECT_EQ(executable_program(fitting).external_operators.size(), 3u);
}

}  // namespace
}  // namespace halcyte
