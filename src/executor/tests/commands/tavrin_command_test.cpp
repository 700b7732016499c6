/*
 * Runs the register-file store and the staged convolution as `TavrinCommand` operators and
 * compares the results with stages called one by one and with a plain loop. `Conv` prepares the
 * data by pushing random bytes through the fetch and load stages, `conv_map` files them under
 * fixed tensor indices, and the tests build commands that name those indices. The cases cover both
 * kinds of lookup, the exact error and panic texts, a command with some stages left out, and the
 * budget check made before a run.
 */
#include "executor/commands/tavrin.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_config/global.hpp"
#include "tu_model/tests/tavrin/conv_fixture.hpp"

namespace halcyte::tavrin_command_testing {
namespace {

using namespace halcyte::executor_testing;
using namespace halcyte::tavrin_conv;
using OO = OperatorOption;

// Each test asks this before it builds a `Conv`, whose constructor already runs stages: the skip
// returns from the test body, so on the other architecture no stage is computed.
bool first_generation() { return !global_config().architecture_kind().is_ostraval(); }

// Bytes of `b` under a flat Int8 shape.
Tensor bytes_tensor(const Buffer& b) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{b.size()}}), ElementType::new_i8(0, 1.0), b);
}
// Declares a shape without data, for outputs: one Int8 element is one byte, so `n` is the output's
// size in bytes.
Tensor bytes_output(std::uint64_t n) {
  return Tensor(TensorShape(UnlabeledShape{nd::Shape{n}}), ElementType::new_i8(0, 1.0));
}

// With `with_operation_unit` false the optional stays empty, and a caller must not reach through
// `operation_unit`; the fetch unit, adder tree and commit unit are set either way.
tavrin::CommandTuExec conv_exec(const ConvStages& c, bool with_operation_unit) {
  tavrin::CommandTuExec e;
  e.fetch_unit = tavrin::FetchUnit{c.x_fetch, c.x_network};
  if (with_operation_unit) e.operation_unit = tavrin::OperationUnit{c.feed, c.trf, c.dpe};
  e.global_adder_tree = c.gat;
  e.commit_unit = c.commit;
  return e;
}

// A small convolution: its SRAM images, the register file its filter loads
// into, and the committed sums a plain loop gives.
struct Conv {
  // The last two arguments, 3 and -2, are passed again to `conv_reference` below; change them
  // together, or the expected sums describe another convolution.
  ConvStages stages = conv_stages(2, 3, 16, 3, -2);
  Buffer x_image, w_stream, file;
  std::vector<std::int32_t> want;
  std::uint64_t out_bytes = 0;

  Conv() {
    // A fixed seed gives the same bytes on every run. The input is drawn before the filter from
    // the one generator, so reordering the loops changes both.
    std::mt19937 rng(7);
    std::vector<std::int8_t> x(stages.positions() * stages.channels()), w(stages.rows * stages.channels());
    for (auto& v : x) v = static_cast<std::int8_t>(rng() & 0xFF);
    for (auto& v : w) v = static_cast<std::int8_t>(rng() & 0xFF);
    x_image = conv_x_image(stages, x);
    w_stream = calculate_tavrin(stages.w_fetch, conv_w_image(stages, w)).buffer;
    // The load reads the fetched stream, not the filter's image, so `w_stream` has to be computed
    // first. This direct call is what the StoTrf command is later compared with.
    file = calculate_tavrin(stages.load, bytes_tensor(w_stream)).buffer;
    want = conv_reference(stages, x, w, 3, -2);
    out_bytes = output_shape_tavrin(stages.commit).size_in_bytes(stages.commit.element_type);
  }
};

// Tensors: 1 the input image, 2 the filter stream, 3 the register file, 4
// the convolution's output, 5 a register-file-sized output.
TensorMap conv_map(const Conv& c) {
  TensorMap map;
  map.inner.emplace(ti(1), bytes_tensor(c.x_image));
  map.inner.emplace(ti(2), bytes_tensor(c.w_stream));
  map.inner.emplace(ti(3), bytes_tensor(c.file));
  map.inner.emplace(ti(4), bytes_output(c.out_bytes));
  // Sized from the loaded image itself because the store refuses an output of any other length;
  // the refusal test declares one a single byte longer to show it.
  map.inner.emplace(ti(5), bytes_output(c.file.size()));
  return map;
}

TEST(TavrinCommand, StoresTheRegisterFileAndConvolvesFromItThroughBothLookups) {
  if (!first_generation()) GTEST_SKIP() << "first generation only";
  const Conv c;
  const TensorMap map = conv_map(c);
  TensorHashMap table;
  for (const auto& [index, tensor] : map) table.emplace(index, tensor);

  // StoTrf: the load's image byte for byte. TuExec: the sums read from that
  // image; index 9 is held by neither container and is passed over.
  const OperatorOption store = OO::TavrinCommand{
      {ti(9), ti(2), ti(1)}, std::nullopt, ti(5), TavrinCommandKind(TavrinCommandKind::StoTrf{{c.stages.load}})};
  // The store lists 9, 2, 1 and must yield the load of tensor 2, so it is the first held input
  // that counts, not the last. Here 9 is skipped in the same way and 1 is read.
  const OperatorOption exec = OO::TavrinCommand{
      {ti(9), ti(1)}, ti(3), ti(4), TavrinCommandKind(TavrinCommandKind::TuExec{conv_exec(c.stages, true)})};
  const TensorMapLookup by_map(map);
  const TensorHashMapLookup by_table(table);
  for (const TensorLookup* lookup :
       {static_cast<const TensorLookup*>(&by_map), static_cast<const TensorLookup*>(&by_table)}) {
    SCOPED_TRACE(lookup == &by_map ? "TensorMap" : "hash map");
    const Buffer image = calculate_operator_option(store, *lookup);
    EXPECT_EQ(elements<std::uint8_t>(image), elements<std::uint8_t>(c.file));
    const Buffer sums = calculate_operator_option(exec, *lookup);
    EXPECT_EQ(elements<std::int32_t>(sums), c.want);
    // The result's bytes must start on a 4096-byte boundary, whichever lookup supplied the
    // tensors.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sums.as_bytes().data()) % 4096, 0u);
  }
  // The entry makes it the output's record (its own check wants every listed
  // input present).
  const OperatorOption exec_entry =
      OO::TavrinCommand{{ti(1)}, ti(3), ti(4), TavrinCommandKind(TavrinCommandKind::TuExec{conv_exec(c.stages, true)})};
  const std::vector<OperatorOutput> out = calculate(exec_entry, map);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, ti(4));
  EXPECT_EQ(elements<std::int32_t>(out[0].buffer), c.want);
}

TEST(TavrinCommand, RefusesWhatItCannotCompute) {
  if (!first_generation()) GTEST_SKIP() << "first generation only";
  const Conv c;
  TensorMap map = conv_map(c);
  map.inner.emplace(ti(6), bytes_output(c.file.size() + 1));
  TensorHashMap table;
  for (const auto& [index, tensor] : map) table.emplace(index, tensor);
  const TavrinCommandKind exec(TavrinCommandKind::TuExec{conv_exec(c.stages, true)});
  const TavrinCommandKind store(TavrinCommandKind::StoTrf{{c.stages.load}});
  const TavrinCommandKind vrf(TavrinCommandKind::StoVrf{});
  tavrin::CommandTuExec promoted_twice = conv_exec(c.stages, true);
  // Naming axis 0 twice makes the walk count it twice, so it would read beyond the sums made: 6240
  // against 6144 in the expected text. Those figures are literals tied to the sizes in `Conv`,
  // unlike the byte counts taken from `c.file`.
  promoted_twice.global_adder_tree->promoted_axes = {0, 0};
  const TavrinCommandKind walk_past(TavrinCommandKind::TuExec{promoted_twice});
  struct Case {
    const char* label;
    OO::TavrinCommand op;
    std::string map_outcome;
    // Empty means the same text as `map_outcome`; only a failed output lookup is worded
    // differently by the two containers.
    std::string table_outcome;
  };
  // The first row uses StoVrf, which panics once its output is found, as a later row shows.
  // Getting the lookup error instead proves that the output is resolved before the kind is looked
  // at.
  const Case cases[] = {
      {"a missing output before anything else",
       {{ti(1)}, std::nullopt, ti(40), vrf},
       "error: no tensor exists for 40",
       "error: no element exists for TensorIndex(40)"},
      {"no held input", {{ti(8), ti(9)}, ti(3), ti(4), exec}, "error: no input tensor", "error: no input tensor"},
      {"an empty input list", {{}, std::nullopt, ti(5), store}, "error: no input tensor", "error: no input tensor"},
      {"a register file not held", {{ti(1)}, ti(30), ti(4), exec}, "error: no trf tensor", "error: no trf tensor"},
      {"no register file named", {{ti(1)}, std::nullopt, ti(4), exec}, "error: no trf tensor", "error: no trf tensor"},
      {"an image that does not fit the output",
       {{ti(2)}, std::nullopt, ti(6), store},
       "error: the register-file image of " + std::to_string(c.file.size()) + " bytes does not fit the output of " +
           std::to_string(c.file.size() + 1) + " bytes",
       ""},
      {"an adder tree that promotes an axis twice, its walk past its sums",
       {{ti(1)}, ti(3), ti(4), walk_past},
       "error: global adder tree walk over promoted axes [0, 0] reads 6240 sums, past the 6144 it made",
       ""},
      {"StoVrf", {{ti(1)}, std::nullopt, ti(4), vrf}, "panic: not yet implemented", ""},
      {"StoTrf with a register file", {{ti(2)}, ti(3), ti(5), store}, "panic: no input trf for stotrf", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(outcome(k.op, map), k.map_outcome);
    EXPECT_EQ(outcome(k.op, TensorHashMapLookup(table)), k.table_outcome.empty() ? k.map_outcome : k.table_outcome);
  }
}

TEST(TavrinCommand, RunsOnlyTheStagesItHas) {
  if (!first_generation()) GTEST_SKIP() << "first generation only";
  const Conv c;
  // Fetch and commit only: the fetched input committed slice by slice. The
  // register file it names is held by no one and never asked for.
  tavrin::CommandTuExec fetch_only;
  fetch_only.fetch_unit = tavrin::FetchUnit{c.stages.x_fetch, c.stages.x_network};
  // A reference into `fetch_only`, so what is filled in below reaches the command; it must be
  // complete before the output size is computed and before the command is copied into the
  // operator.
  tavrin::CommitUnit& commit = fetch_only.commit_unit;
  commit.input_shape = output_shape_tavrin(c.stages.x_network).to_buffer_shape();
  commit.element_type = c.stages.x_network.element_type;
  commit.output_tail_shape_alignment = 1;
  const std::uint64_t axes = commit.input_shape.as_buffer_shape().in_slice_shape.axes().size();
  // The three lists grow together, one entry per axis of the slice shape. Axes keep their order:
  // three of them would give 0, 1, 2, each an unpadded leaf.
  for (std::uint64_t i = 0; i < axes; ++i) {
    commit.axis_order.push_back(i);
    commit.padding_info_map.emplace_back();
    commit.axis_info_map.push_back(tavrin::AxisInfo::Leaf{});
  }
  const std::uint64_t out_bytes = output_shape_tavrin(commit).size_in_bytes(commit.element_type);
  TensorMap map = conv_map(c);
  map.inner.emplace(ti(7), bytes_output(out_bytes));

  const Tensor fetched = calculate_tavrin(c.stages.x_fetch, c.x_image);
  const Tensor networked = calculate_tavrin(c.stages.x_network, fetched.buffer);
  Buffer want = BufferMemory::allocate(out_bytes);
  // This overload writes into a buffer the caller has already allocated, hence the size taken from
  // the commit unit beforehand.
  calculate_tavrin(commit, networked.buffer, want);

  // Index 30 is the one that gives "no trf tensor" when an operation unit is present; without that
  // unit the same index has to pass.
  const Buffer got = calculate_operator_option(
      OO::TavrinCommand{{ti(1)}, ti(30), ti(7), TavrinCommandKind(TavrinCommandKind::TuExec{fetch_only})},
      TensorMapLookup(map));
  EXPECT_EQ(elements<std::uint8_t>(got), elements<std::uint8_t>(want));
}

// The command's stages as their records shape them: the convolution and
// the store pass and compute; a dot-product engine whose record claims 2^24
// MAC rows is refused at registration, naming the kind.
TEST(TavrinCommand, ItsPlanHoldsTheStagesToTheTensors) {
  if (!first_generation()) GTEST_SKIP() << "first generation only";
  const Conv c;
  const TensorMap map = conv_map(c);
  tavrin::CommandTuExec vast = conv_exec(c.stages, true);
  // Only the record is enlarged, the tensors stay small, so the refusal comes from the work the
  // stage claims. The dereference relies on `conv_exec` having been given true.
  vast.operation_unit->dot_product_engine.mac_rows = std::uint64_t{1} << 24;
  struct Row {
    const char* name;
    OO::TavrinCommand op;
    // Compared as leading text, since it is not one of the `PAST_` constants; the figures after it
    // are therefore not checked.
    std::string refused;  // the refusal's start; "" for none
    std::vector<std::uint8_t> bytes;
  };
  const Row rows[] = {
      {"the convolution",
       {{ti(1)}, ti(3), ti(4), TavrinCommandKind(TavrinCommandKind::TuExec{conv_exec(c.stages, true)})},
       "",
       elements<std::uint8_t>(Buffer::from_vec(c.want))},
      {"the register-file store",
       {{ti(2)}, std::nullopt, ti(5), TavrinCommandKind(TavrinCommandKind::StoTrf{{c.stages.load}})},
       "",
       elements<std::uint8_t>(c.file)},
      {"2^24 MAC rows",
       {{ti(1)}, ti(3), ti(4), TavrinCommandKind(TavrinCommandKind::TuExec{vast})},
       "TavrinCommand would do ",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_budget(row.op, map, row.refused, 8 * GIB, Fragment::Leading);
    // A refused row is only planned, never run, so its `bytes` stay empty and unread.
    if (row.refused.empty()) {
      EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(row.op, TensorMapLookup(map))), row.bytes);
    }
  }
}

}  // namespace
}  // namespace halcyte::tavrin_command_testing
