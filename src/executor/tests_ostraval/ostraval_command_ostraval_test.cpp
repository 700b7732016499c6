// The second generation's commands through the execution entry, and the
// steps that cut a command run several times into executions.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/arm/error.hpp"
#include "executor/commands/ostraval.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/timing_events.hpp"
#include "executor/tests_ostraval/conv_program.hpp"
#include "npu_config/global.hpp"
#include "tu_model/ostraval/ve_pass.hpp"

namespace halcyte::ostraval_command_testing {
namespace {

using namespace halcyte::executor_testing;
using namespace halcyte::tu_test;
using namespace halcyte::conv_program;
using OO = OperatorOption;

CommandTuExec conv_command(const ConvProgram& c, std::uint64_t num_exec) {
  CommandTuExec e;
  e.fetch_unit = FetchUnit{c.program.fetch_sequencer, c.program.fetch_network};
  e.operation_unit = c.program.operation_unit;
  e.global_adder_tree = c.program.global_adder_tree;
  e.cast_compaction = c.program.cast_compaction;
  e.transpose_engine = c.program.transpose_engine;
  e.commit_to = CommitTo::Sram{c.program.commit_unit};
  e.output_shape = TensorShape(target_shape(c.program.commit_unit));
  e.num_exec = num_exec;
  return e;
}

CommandTuExec trf_command(const ConvProgram& c, std::uint64_t num_exec) {
  CommandTuExec e;
  e.fetch_unit = FetchUnit{c.trf_writer.fetch_sequencer, c.trf_writer.fetch_network};
  e.commit_to = CommitTo::Trf{*c.trf_writer.write_to_tensor_register_file};
  e.output_shape = TensorShape(
      BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), global_config().register_file_size}}, 1});
  e.num_exec = num_exec;
  return e;
}

// A byte pattern of `n` bytes that no commit writes by chance.
Buffer pattern(std::uint64_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return Buffer::from_vec(bytes);
}

// Tensors: 1 the input image, 2 the register file, 3 the convolution's
// output, 4 the filter image, 5 a register-file-sized output, 6 an output one
// byte longer than 3, 7 and 8 more outputs, 9 a pattern of 3's size.
TensorMap command_tensors(const ConvProgram& c) {
  TensorMap map;
  map.inner.emplace(ti(1), flat_bytes(c.x_image));
  map.inner.emplace(ti(2), flat_bytes(c.file));
  map.inner.emplace(ti(3), flat_output(c.want.size()));
  map.inner.emplace(ti(4), flat_bytes(c.w_image));
  map.inner.emplace(ti(5), flat_output(c.file.size()));
  map.inner.emplace(ti(6), flat_bytes(Buffer::from_vec(std::vector<std::uint8_t>(c.want.size() + 1, 7))));
  map.inner.emplace(ti(7), flat_output(4));
  map.inner.emplace(ti(8), flat_output(4));
  map.inner.emplace(ti(9), flat_bytes(pattern(c.want.size())));
  return map;
}

OO::OstravalCommand command_of(Command inner, std::vector<TensorIndex> sram, std::optional<TensorIndex> trf,
                               std::vector<TensorIndex> outputs) {
  OO::OstravalCommand op;
  op.sram_inputs = std::move(sram);
  op.trf = trf;
  if (!outputs.empty()) op.outputs.main_output = outputs.front();
  op.outputs.vacc_outputs.assign(outputs.begin() + (outputs.empty() ? 0 : 1), outputs.end());
  op.inner = std::move(inner);
  return op;
}

// "panic: <text>", "error: <text>" or the first record's bytes.
std::string entry_outcome(const OperatorOption& op, const TensorMap& map, std::vector<std::uint8_t>* bytes) {
  try {
    const std::vector<OperatorOutput> out = calculate(op, map);
    if (!out.empty() && bytes != nullptr) *bytes = bytes_of(out.front().buffer);
    return "records " + std::to_string(out.size());
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + error_chain(e);
  }
}

TEST(OstravalCommand, TuExecRunsTheProgramOnceOrRefuses) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ConvProgram c;
  const TensorMap map = command_tensors(c);
  OO::OstravalCommand shared_wrong = command_of(Command::TuExec{conv_command(c, 1)}, {ti(1)}, ti(2), {ti(3)});
  shared_wrong.shared_output = SharedOutput{ti(6), 0, false};
  OO::OstravalCommand shared_twice = command_of(Command::TuExec{conv_command(c, 2)}, {ti(1)}, ti(2), {ti(3)});
  shared_twice.shared_output = SharedOutput{ti(6), 0, false};
  // Committing the even slices only over a shared output of the main
  // output's size: the odd slices keep the shared tensor's bytes.
  CommandTuExec even_slices = conv_command(c, 1);
  std::array<std::uint32_t, SliceBitmap::NUM_WORDS> even{};
  even.fill(0x55555555u);
  CommitUnit even_commit = c.program.commit_unit;
  even_commit.slice_bitmap = SliceBitmap(even);
  even_slices.commit_to = CommitTo::Sram{even_commit};
  OO::OstravalCommand shared_right = command_of(Command::TuExec{even_slices}, {ti(1)}, ti(2), {ti(3)});
  shared_right.shared_output = SharedOutput{ti(9), 0, false};
  const std::vector<std::uint8_t> shared_bytes = bytes_of(map.inner.at(ti(9)).buffer);
  std::vector<std::uint8_t> mixed = bytes_of(c.want);
  const std::uint64_t slice_bytes = mixed.size() / global_config().num_slices;
  for (std::uint64_t at = 0; at < mixed.size(); ++at)
    if (at / slice_bytes % 2 == 1) mixed[at] = shared_bytes[at];
  struct Case {
    const char* label;
    OO::OstravalCommand op;
    std::string outcome;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"the convolution", command_of(Command::TuExec{conv_command(c, 1)}, {ti(1)}, ti(2), {ti(3)}), "records 1",
       bytes_of(c.want)},
      {"a register-file commit", command_of(Command::TuExec{trf_command(c, 1)}, {ti(4)}, std::nullopt, {ti(5)}),
       "records 1", bytes_of(c.file)},
      {"no register file",
       command_of(Command::TuExec{conv_command(c, 1)}, {ti(1)}, std::nullopt, {ti(3)}),
       "error: no trf tensor",
       {}},
      {"no execution",
       command_of(Command::TuExec{conv_command(c, 0)}, {ti(1)}, ti(2), {ti(3)}),
       "error: a TuExec command with num_exec 0 runs no execution",
       {}},
      {"a register-file commit run twice",
       command_of(Command::TuExec{trf_command(c, 2)}, {ti(4)}, std::nullopt, {ti(5)}),
       "error: WriteToTrf can't be split by modifying input/output projection",
       {}},
      {"a shared output of the main output's size", shared_right, "records 1", mixed},
      {"a shared output of another size",
       shared_wrong,
       "panic: assertion failed: shared_output_buffer.len() == output_buffer.len()",
       {}},
      {"a shared output run twice",
       shared_twice,
       "panic: not yet implemented: multiple exec with Vrf/VAcc output or shared_output",
       {}},
      {"two outputs run twice",
       command_of(Command::TuExec{conv_command(c, 2)}, {ti(1)}, ti(2), {ti(3), ti(7)}),
       "panic: not yet implemented: multiple exec with Vrf/VAcc output or shared_output",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(entry_outcome(k.op, map, &bytes), k.outcome);
    EXPECT_EQ(bytes, k.bytes);
    // Written only through copy-on-write: the map is as it was.
    EXPECT_FALSE(map.inner.at(ti(3)).has_buffer());
    EXPECT_EQ(bytes_of(map.inner.at(ti(6)).buffer), std::vector<std::uint8_t>(c.want.size() + 1, 7));
    EXPECT_EQ(bytes_of(map.inner.at(ti(9)).buffer), shared_bytes);
  }
}

TEST(OstravalCommand, TheEntryRunsItUntimedAndChecksAWrappersInputsFirst) {
  const ConvProgram c;
  TensorMap map = command_tensors(c);
  map.inner.emplace(ti(10), flat_output(c.x_image.size()));
  const OO::OstravalCommand command = command_of(Command::TuExec{conv_command(c, 1)}, {ti(1)}, ti(2), {ti(3)});
  OO::OstravalCommandSpec spec;
  spec.inner = OperatorOption(command);
  auto events = std::make_shared<TimingEvents>();
  const tracing::ScopedDefault scope(tracing::Subscriber::make({events}));
  for (const OperatorOption& op : {OperatorOption(command), OperatorOption(spec)}) {
    SCOPED_TRACE(std::string(op.name()));
    const std::vector<OperatorOutput> out = calculate(op, map);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].index, ti(3));
    EXPECT_EQ(bytes_of(out[0].buffer), bytes_of(c.want));
  }
  EXPECT_TRUE(events->seen.empty());
  // A dispatched operator beside them is timed.
  (void)calculate(OO::Requantize{ti(1), ti(10), Clipping{-1, 1}}, map);
  EXPECT_EQ(events->seen.size(), 1u);

  // Without the register file's data the wrapper is the operator shown.
  map.inner.insert_or_assign(ti(2), flat_output(c.file.size()));
  EXPECT_EQ(entry_outcome(spec, map, nullptr), "error: operator inputs are not ready. OperatorOption: " +
                                                   Wire<OperatorOption>::debug(OperatorOption(spec)) +
                                                   ", TensorIndex: TensorIndex(2)");
}

TEST(OstravalCommand, APassEndingInTheVectorRegisterFileHandsItsTensorsOnWithoutCommit) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const std::uint64_t w = access_width();
  const BufferShape shape{all_slices(), TaggedShape{}, TaggedShape{{label("X"), w}}, w};
  const ElementType i32 = ElementType::new_i32(1.0);
  std::vector<std::int32_t> values(shape.storage_volume());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i * 7 - 100);
  const Buffer image = Buffer::from_vec(values);

  CommandTuExec exec;
  exec.fetch_unit.fetch_sequencer = new_fetch_sequencer(shape, i32, std::nullopt, std::nullopt);
  const Buffer images[] = {image};
  const Tensor fetched = calculate(exec.fetch_unit.fetch_sequencer, images);
  exec.fetch_unit.fetch_network = direct_fetch_network(fetched);
  const Tensor stage = calculate(exec.fetch_unit.fetch_network, fetched.buffer);
  VePass pass;
  pass.input_shape = VeInputShape::SramLhs{shape};
  pass.input_element_type = i32;
  pass.gen_branch = GenBranch::WithNone{};
  pass.aug_branch = AugBranch::WithNone{};
  pass.write_log = true;
  VePassNode write;
  write.pass_op = VePassOp::WriteVrf{};
  pass.nodes = {write};
  exec.pass_op = pass;
  // A commit would refuse this target: the pass must end the execution.
  exec.commit_to = CommitTo::Vrf{};
  exec.output_shape = TensorShape(shape);
  exec.num_exec = 1;
  const PassOutputs by_hand = calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, stage);
  ASSERT_TRUE(by_hand.main_output && by_hand.branch_log_output);

  // Tensors: 1 the image, 2 the main output, 3 the branch log's output.
  TensorMap map;
  map.inner.emplace(ti(1), flat_bytes(image));
  map.inner.emplace(ti(2), flat_output(by_hand.main_output->buffer.size()));
  map.inner.emplace(ti(3), flat_output(by_hand.branch_log_output->buffer.size()));
  OO::OstravalCommand op = command_of(Command::TuExec{exec}, {ti(1)}, std::nullopt, {ti(2)});
  op.outputs.branch_log_output = ti(3);
  const std::vector<OperatorOutput> out = calculate(op, map);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, ti(2));
  EXPECT_EQ(bytes_of(out[0].buffer), bytes_of(*by_hand.main_output));
  EXPECT_EQ(out[1].index, ti(3));
  EXPECT_EQ(bytes_of(out[1].buffer), bytes_of(*by_hand.branch_log_output));
  EXPECT_FALSE(map.inner.at(ti(2)).has_buffer());
  EXPECT_FALSE(map.inner.at(ti(3)).has_buffer());

  // A main tensor the pass keeps in SRAM goes on to the commit, which a
  // vector-register-file target refuses.
  pass.nodes.clear();
  exec.pass_op = pass;
  std::vector<std::uint8_t> unused;
  EXPECT_EQ(entry_outcome(command_of(Command::TuExec{exec}, {ti(1)}, std::nullopt, {ti(2)}), map, &unused),
            "error: invalid commit_to");
}

TEST(OstravalCommand, StoresAndVoidRefuseWhatTheyCannotDo) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ConvProgram c;
  const TensorMap map = command_tensors(c);
  const Command sto_trf = Command::StoTrf{CommandStoTrf{*c.program.load_tensor_register_file, 0}};
  const Command void_command = Command::Void{};
  const Command sto_tab = Command::StoTab{};
  struct Case {
    const char* label;
    OO::OstravalCommand op;
    std::string outcome;
  };
  const Case cases[] = {
      {"StoTrf with two outputs", command_of(sto_trf, {ti(1)}, std::nullopt, {ti(5), ti(7)}),
       "error: only one output allowed for trf output"},
      {"StoTrf without outputs", command_of(sto_trf, {ti(1)}, std::nullopt, {}),
       "error: only one output allowed for trf output"},
      {"StoTrf without SRAM input", command_of(sto_trf, {}, std::nullopt, {ti(5)}),
       "error: the command has no SRAM input"},
      {"StoTab without SRAM input", command_of(sto_tab, {}, std::nullopt, {ti(5)}),
       "error: the command has no SRAM input"},
      {"Void", command_of(void_command, {ti(1)}, ti(2), {ti(3)}),
       "error: Void command shall not be translated. This is only for testing scheduling and allocation."},
      {"a missing SRAM input before Void", command_of(void_command, {ti(1), ti(60)}, std::nullopt, {ti(3)}),
       "error: no tensor exists for 60"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // The entry's own input check comes first; the command's lookups are
    // checked through the routine itself.
    std::string got;
    try {
      (void)calculate_ostraval_command(map, k.op);
      got = "success";
    } catch (const Error& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, k.outcome);
  }
  // Main output, the VAcc outputs, the branch log; without a main output the
  // first VAcc output leads.
  CommandOutputs outputs{ti(3), {ti(7), ti(8)}, ti(5)};
  EXPECT_EQ(operand_slots(outputs), (std::vector<TensorIndex>{ti(3), ti(7), ti(8), ti(5)}));
  outputs.main_output.reset();
  EXPECT_EQ(operand_slots(outputs), (std::vector<TensorIndex>{ti(7), ti(8), ti(5)}));
}

TEST(OstravalCommand, StoTrfStagesTheSameRangeOfEverySlice) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const std::uint64_t slices = global_config().num_slices;
  CommandStoTrf command;
  FetchNetwork& network = command.load_tensor_register_file.load_register_file.fetch_network;
  network.element_type = ElementType::new_i8(0, 1.0);
  network.input_shape = TensorShape(BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("X"), 64}}, 64});
  command.input_slice_offset = 16;
  std::vector<std::uint8_t> sram(slices * 1024);
  for (std::size_t i = 0; i < sram.size(); ++i) sram[i] = static_cast<std::uint8_t>(i % 251);
  const std::vector<std::uint8_t> staged = bytes_of(sto_trf_staging(Buffer::from_vec(sram), command));
  ASSERT_EQ(staged.size(), slices * 64);
  for (std::uint64_t l = 0; l < slices; ++l)
    for (std::uint64_t b = 0; b < 64; ++b) ASSERT_EQ(staged[l * 64 + b], sram[l * 1024 + 16 + b]) << l << " " << b;

  command.input_slice_offset = 1000;
  EXPECT_EQ(error_text([&] { (void)sto_trf_staging(Buffer::from_vec(sram), command); }),
            fmt::format("StoTrf partition {} reads bytes {}..{} of an SRAM buffer of {} bytes", slices - 1,
                        (slices - 1) * 1024 + 1000, (slices - 1) * 1024 + 1064, sram.size()));
  command.input_slice_offset = 0;
  network.input_shape = TensorShape(BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("X"), 0}}, 0});
  EXPECT_THROW((void)sto_trf_staging(Buffer::from_vec(sram), command), ExecutorError);

  // Pieces the SRAM image cannot give are refused before the staging is
  // sized by them (2^40 partitions or bytes here).
  const std::uint64_t huge = std::uint64_t{1} << 40;
  struct Case {
    const char* name;
    BufferShape shape;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"an offset past the image", BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("X"), 64}}, 64}, huge},
      {"more partitions than slices",
       BufferShape{TaggedShape{{label("P"), huge}}, TaggedShape{}, TaggedShape{{label("X"), 64}}, 64}, 0},
      {"a piece past the image",
       BufferShape{all_slices(), TaggedShape{{label("Y"), huge}}, TaggedShape{{label("X"), 64}}, 64}, 0},
      {"a piece past 64 bits",
       BufferShape{all_slices(), TaggedShape{{label("Y"), huge}}, TaggedShape{{label("X"), huge}}, 64}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network.input_shape = TensorShape(c.shape);
    command.input_slice_offset = c.offset;
    EXPECT_EQ(error_text([&] { (void)sto_trf_staging(Buffer::from_vec(sram), command); }),
              fmt::format("StoTrf pieces of {} do not come from an SRAM buffer of {} bytes at offset {}",
                          display(c.shape), sram.size(), c.offset));
  }
}

TEST(OstravalCommand, ExecutionsAreCutAlongTheExecAxisAndPutBack) {
  // Int8, partitions 2, in-slice 4, no tail: one execution's input is 8
  // bytes; a 16-byte operand lies as partition 0: exec 0, exec 1; then
  // partition 1 alike.
  FetchSequencer fetch;
  fetch.sequencer.source_shape =
      TensorShape(BufferShape{TaggedShape{{label("P"), 2}}, TaggedShape{{label("A"), 4}}, TaggedShape{}, 1});
  fetch.sequencer.element_type = ElementType::new_i8(0, 1.0);
  std::vector<std::uint8_t> values(16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i);
  const Buffer whole = Buffer::from_vec(values);
  const Buffer one_exec = Buffer::from_vec(std::vector<std::uint8_t>(8, 9));
  const Buffer sram[] = {whole, one_exec};
  const Buffer outputs[] = {Buffer::from_vec(std::vector<std::uint8_t>(16, 0))};
  const ExecOperands split = split_exec_operands(fetch, sram, outputs, 2);
  ASSERT_EQ(split.sram.size(), 2u);
  EXPECT_EQ(bytes_of(split.sram[0][0]), (std::vector<std::uint8_t>{0, 1, 2, 3, 8, 9, 10, 11}));
  EXPECT_EQ(bytes_of(split.sram[1][0]), (std::vector<std::uint8_t>{4, 5, 6, 7, 12, 13, 14, 15}));
  EXPECT_TRUE(shares_memory(split.sram[0][1], one_exec));
  EXPECT_TRUE(shares_memory(split.sram[1][1], one_exec));
  ASSERT_EQ(split.outputs[0].size(), 1u);
  EXPECT_EQ(split.outputs[0][0].size(), 8u);

  // The same layout with the exec axis puts the pieces back in place.
  ostraval::CommandOutputs described;
  described.main_output =
      Tensor(TensorShape(BufferShape{TaggedShape{{label("P"), 2}}, TaggedShape{{label("exec"), 2}, {label("A"), 4}},
                                     TaggedShape{}, 1}),
             ElementType::new_i8(0, 1.0));
  std::vector<Buffer> committed{Buffer::from_vec(std::vector<std::uint8_t>(16, 0))};
  commit_exec_outputs(committed, split.sram, described);
  EXPECT_EQ(bytes_of(committed[0]), values);

  EXPECT_THROW((void)split_exec_operands(fetch, sram, outputs, 0), ExecutorError);
  const Buffer short_operand[] = {Buffer::from_vec(std::vector<std::uint8_t>(12, 0))};
  EXPECT_THROW((void)split_exec_operands(fetch, short_operand, outputs, 2), ExecutorError);
}

// The budget's refusal of `op` over `map`, or "" for an operator within it.
std::string budget_refusal(const OperatorOption& op, const TensorMap& map) {
  try {
    check_operator_budget(op, TensorMapLookup(map), std::uint64_t{8} << 30);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// Each execution's part of `whole`, `parts` partitions of it, given whole
// once for every one of `times` executions, as the exec axis lays them out
// (first among the in-slice axes).
Buffer repeated_per_partition(const Buffer& whole, std::uint64_t parts, std::uint64_t times) {
  const std::vector<std::uint8_t> bytes = bytes_of(whole);
  const std::uint64_t part = bytes.size() / parts;
  std::vector<std::uint8_t> out;
  for (std::uint64_t p = 0; p < parts; ++p)
    for (std::uint64_t t = 0; t < times; ++t)
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p * part),
                 bytes.begin() + static_cast<std::ptrdiff_t>((p + 1) * part));
  return Buffer::from_vec(out);
}

// The execution count and the stages' shapes come from the command's record:
// past what its buffers hold they are refused at registration, naming the
// kind, and the call refuses the count before anything is sized by it; real
// commands, one execution or several, pass and compute.
TEST(OstravalCommand, ItsPlanHoldsTheRecordsCountsToItsBuffers) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ConvProgram c;
  TensorMap map = command_tensors(c);
  // 10: the image of two executions; 11: their output.
  const std::uint64_t in_parts = sequencer_source_shape(c.program.fetch_sequencer.sequencer).partition_count();
  const std::uint64_t out_parts = target_shape(c.program.commit_unit).partition_count();
  map.inner.emplace(ti(10), flat_bytes(repeated_per_partition(c.x_image, in_parts, 2)));
  map.inner.emplace(ti(11), flat_output(2 * c.want.size()));
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const OO::OstravalCommand many = command_of(Command::TuExec{conv_command(c, huge)}, {ti(1)}, ti(2), {ti(3)});
  OO::OstravalCommandSpec wrapped;
  wrapped.inner = OperatorOption(many);
  // A StoTrf piece of 2^40 bytes staged from an image of a few KiB.
  CommandStoTrf vast_store{*c.program.load_tensor_register_file, 0};
  vast_store.load_tensor_register_file.load_register_file.fetch_network.input_shape = TensorShape(
      BufferShape{all_slices(), TaggedShape{{label("Y"), std::uint64_t{1} << 34}}, TaggedShape{{label("X"), 64}}, 64});
  struct Row {
    const char* name;
    OperatorOption op;
    std::string refused;  // a fragment of the budget's refusal; "" for none
    std::string outcome;
    std::vector<std::uint8_t> bytes;
  };
  const Row rows[] = {
      {"the convolution", command_of(Command::TuExec{conv_command(c, 1)}, {ti(1)}, ti(2), {ti(3)}), "", "records 1",
       bytes_of(c.want)},
      {"the convolution in two executions over two images",
       command_of(Command::TuExec{conv_command(c, 2)}, {ti(10)}, ti(2), {ti(11)}), "", "records 1",
       bytes_of(repeated_per_partition(c.want, out_parts, 2))},
      {"a register-file commit", command_of(Command::TuExec{trf_command(c, 1)}, {ti(4)}, std::nullopt, {ti(5)}), "",
       "records 1", bytes_of(c.file)},
      {"the convolution run 2^60 times",
       many,
       "OstravalCommand would do ",
       fmt::format("error: a TuExec command of {} executions does not fit its buffers, which hold {}", huge,
                   c.want.size()),
       {}},
      {"its wrapper",
       wrapped,
       "OstravalCommandSpec would do ",
       fmt::format("error: a TuExec command of {} executions does not fit its buffers, which hold {}", huge,
                   c.want.size()),
       {}},
      {"two executions over the image of one",
       command_of(Command::TuExec{conv_command(c, 3)}, {ti(10)}, ti(2), {ti(11)}),
       "",
       "error: a TuExec command of 3 executions does not fit its buffers, which hold 2",
       {}},
      {"a StoTrf piece of 2^40 bytes",
       command_of(Command::StoTrf{vast_store}, {ti(1)}, std::nullopt, {ti(5)}),
       "OstravalCommand would do ",
       "error: StoTrf pieces of",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string refusal = budget_refusal(row.op, map);
    if (row.refused.empty())
      EXPECT_EQ(refusal, "");
    else
      EXPECT_EQ(refusal.rfind(row.refused, 0), 0U) << refusal;
    std::vector<std::uint8_t> bytes;
    const std::string outcome = entry_outcome(row.op, map, &bytes);
    EXPECT_EQ(outcome.substr(0, row.outcome.size()), row.outcome) << outcome;
    EXPECT_EQ(bytes, row.bytes);
  }
}

}  // namespace
}  // namespace halcyte::ostraval_command_testing
