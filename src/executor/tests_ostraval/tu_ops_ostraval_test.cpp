// Second-generation tensor-unit programs through the LowLevelTuOps operator,
// against the same stage routines called by hand.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/error.hpp"
#include "executor/commands/tu_ops.hpp"
#include "executor/dispatch/budget.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests_ostraval/conv_program.hpp"
#include "npu_config/global.hpp"

namespace halcyte::tu_ops_testing {
namespace {

using namespace halcyte::executor_testing;
using namespace halcyte::tu_test;
using namespace halcyte::conv_program;
using OO = OperatorOption;

// Tensors: 1 the input image, 2 the filter stream, 3 the filter image, 4 the
// output, 5 an input nobody asks for.
TensorMap conv_tensors(const ConvProgram& c) {
  TensorMap map;
  map.inner.emplace(ti(1), flat_bytes(c.x_image));
  map.inner.emplace(ti(2), flat_bytes(c.w_stream));
  map.inner.emplace(ti(3), flat_bytes(c.w_image));
  map.inner.emplace(ti(4), flat_output(c.want.size()));
  map.inner.emplace(ti(5), flat_bytes(c.x_image));
  return map;
}

// Order and repeats are kept, which the cases rely on: the programs draw their operands from the
// front of this list, and an index may stand in it twice.
std::vector<TensorIndex> idx(std::initializer_list<std::uint64_t> values) {
  std::vector<TensorIndex> out;
  for (const std::uint64_t v : values) out.push_back(ti(v));
  return out;
}

TEST(LowLevelTuOps, ProgramsMatchTheStagesCalledByHand) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ConvProgram c;
  const TensorMap map = conv_tensors(c);
  TensorHashMap table;
  // The same tensors under the second kind of lookup, so a case that passes with one and fails
  // with the other points at the lookup and not at the stages.
  for (const auto& [index, tensor] : map) table.emplace(index, tensor);
  // Without its own register-file load this program takes no filter from the inputs. It can match
  // only if the file that `trf_writer` filled from tensor 3 is still there when it runs, so the
  // order of the two programs matters.
  TensorUnit reads_trf = c.program;
  reads_trf.load_tensor_register_file.reset();
  TensorUnit disabled = c.program;
  // An alignment of 0 turns the commit off: the stages have their operands, but nothing reaches
  // the output.
  disabled.commit_unit.output_tail_shape_alignment = 0;
  // What the output holds when no program commits to it: the full output size in zero bytes, not
  // an empty buffer.
  const std::vector<std::uint8_t> zeros(c.want.size(), 0);
  struct Case {
    const char* label;
    std::vector<TensorIndex> inputs;
    std::vector<TensorUnit> programs;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"one program", idx({1, 2}), {c.program}, bytes_of(c.want)},
      // 9 is held by no container; 5 is left over.
      {"a skipped index", idx({9, 1, 9, 2, 5}), {c.program}, bytes_of(c.want)},
      {"a program reading what the one before wrote", idx({3, 1}), {c.trf_writer, reads_trf}, bytes_of(c.want)},
      {"no programs", idx({1}), {}, zeros},
      {"a disabled commit", idx({1, 2}), {disabled}, zeros},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const OperatorOption op = OO::LowLevelTuOps{k.inputs, ti(4), k.programs};
    for (const bool hashed : {false, true}) {
      SCOPED_TRACE(hashed ? "hash map" : "TensorMap");
      const Buffer got = hashed ? calculate_operator_option(op, TensorHashMapLookup(table))
                                : calculate_operator_option(op, TensorMapLookup(map));
      EXPECT_EQ(bytes_of(got), k.want);
      // The result has to start on a 4096-byte boundary, also when no program ran or the commit
      // was disabled.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.as_bytes().data()) % 4096, 0u);
    }
  }
}

TEST(LowLevelTuOps, RunningOutOfOperandsNamesTheOperand) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ConvProgram c;
  const TensorMap map = conv_tensors(c);
  // An interleaving fetch takes two inputs. Given only tensor 1 it finds the first and fails on
  // the second, with the same message as when there is no input at all.
  TensorUnit interleaved = c.program;
  interleaved.fetch_sequencer.interleave = true;
  TensorUnit with_bias = c.program;
  // With the register-file load, the operation unit and the adder tree gone, no filter is asked
  // for, so the operand missing after input 1 is the bias.
  with_bias.load_tensor_register_file.reset();
  with_bias.operation_unit.reset();
  with_bias.global_adder_tree.reset();
  with_bias.vector_register_file_unit = VectorRegisterFileUnit{};
  struct Case {
    const char* label;
    std::vector<TensorIndex> inputs;
    TensorUnit program;
    std::string outcome;
  };
  const Case cases[] = {
      {"an interleaving fetch with one input", idx({1}), interleaved, "error: no input tensor"},
      {"no input at all", idx({9}), c.program, "error: no input tensor"},
      {"no filter", idx({1, 9}), c.program, "error: no filter tensor"},
      {"no bias", idx({1}), with_bias, "error: no bias tensor"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(outcome(OO::LowLevelTuOps{k.inputs, ti(4), {k.program}}, map), k.outcome);
  }
  // An input index that no container holds is skipped, but the output index must exist: 40 is
  // reported by number although both inputs are present.
  EXPECT_EQ(outcome(OO::LowLevelTuOps{idx({1, 2}), ti(40), {c.program}}, map), "error: no tensor exists for 40");
}

// Per slice 64 floats of window; the operand reads the window's first 8.
VectorRegisterFileIndexer window_reader(std::int64_t offset) {
  VectorRegisterFileIndexer v;
  v.sequencer.source_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), 64}}, 8};
  v.sequencer.element_type = ElementKind::Float32;
  // The offset counts elements, not bytes: offset 4 reads elements 4 to 11, which for 4-byte
  // floats is bytes 16 to 47.
  v.sequencer.projection = tu_test::projection({axis(label("B"), 8, 1)}, offset);
  return v;
}

TEST(LowLevelTuOps, VectorRegisterFileOperandsAreCutFromTheLoadedImage) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const std::uint64_t slices = global_config().num_slices;
  // Each slice's image: 64 floats numbered slice * 1000 + position.
  std::vector<float> image(slices * 64);
  // The factor 1000 exceeds the largest position, 63, so a value tells both its slice and its
  // place: slice 2, position 5 holds 2005. A read from the wrong slice cannot pass by chance.
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t p = 0; p < 64; ++p) image[s * 64 + p] = static_cast<float>(s * 1000 + p);
  const Buffer loaded = Buffer::from_vec(image);
  struct Case {
    const char* label;
    std::int64_t offset;
    // In bytes, unlike `offset`: where the image was loaded in the register file. With offset 20
    // and rf_offset 64 the window starts at byte 80, 16 bytes into the image, so `first` is 16 / 4
    // = 4.
    std::uint64_t rf_offset;
    std::int64_t first;   // image position of the operand's first element
    std::uint64_t valid;  // elements read from the image; the rest are 0
    // The whole message expected, or empty when the call must succeed.
    std::string error;
  };
  const Case cases[] = {
      {"inside the image", 4, 0, 4, 8, ""},
      {"after the image's start", 20, 64, 4, 8, ""},
      {"reaching past the image's end", 60, 0, 60, 4, ""},
      // 65535 * 4 bytes wraps to byte 65532.
      {"an address wrapping at 16 bits", 65535, 65532, 0, 8, ""},
      {"before the image", 4, 64, 0, 0, "vector register file window at byte 16 lies before the loaded image at 64"},
      {"past the image", 80, 0, 0, 0,
       "vector register file window at byte 320 starts past the loaded image of 256 bytes"},
      {"outside 16 bits", 65536, 0, 0, 0,
       "vector register file window at element 65536 of 4 bytes leaves the 16-bit address space"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    VectorRegisterFileUnit unit;
    unit.load_vector_register_file.write_to_rf.rf_offset = k.rf_offset;
    // The absent entry in front yields no operand, which is why one buffer is expected below and
    // not two.
    unit.vector_register_file_sequencer.read_indexer = {OptionVectorRegisterFileIndexer{},
                                                        OptionVectorRegisterFileIndexer{{window_reader(k.offset)}}};
    std::vector<Buffer> operands;
    try {
      operands = vrf_operands(unit, loaded);
    } catch (const Error& e) {
      // This also catches an unexpected throw, since a message never equals the empty `error` of a
      // case that should succeed.
      EXPECT_EQ(e.what(), k.error);
      continue;
    }
    // Reached only when nothing was thrown, so a case that expects an error fails here.
    ASSERT_EQ(k.error, "");
    ASSERT_EQ(operands.size(), 1u);
    const std::vector<float> got = elements<float>(operands[0]);
    ASSERT_EQ(got.size(), slices * 8);
    // For offset 60, elements 0 to 3 are s * 1000 + 60 to 63 and elements 4 to 7 must be 0. The
    // slices lie back to back in the image, so reading on would show the next slice's (s + 1) *
    // 1000 instead.
    for (std::uint64_t s = 0; s < slices; ++s)
      for (std::uint64_t i = 0; i < 8; ++i)
        ASSERT_EQ(got[s * 8 + i], i < k.valid ? static_cast<float>(s * 1000 + k.first + i) : 0.0f) << s << " " << i;
  }
  // Only absent entries: an empty list, not an absent one.
  VectorRegisterFileUnit none;
  none.vector_register_file_sequencer.read_indexer = {OptionVectorRegisterFileIndexer{},
                                                      OptionVectorRegisterFileIndexer{}};
  EXPECT_TRUE(vrf_operands(none, loaded).empty());
}

// The programs' stages as their records shape them: the convolution passes
// and computes; a cast whose record claims 2^40 lanes a slice is refused at
// registration, naming the kind.
TEST(LowLevelTuOps, ItsPlanHoldsTheStagesToTheTensors) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const ConvProgram c;
  const TensorMap map = conv_tensors(c);
  TensorUnit vast_cast = c.program;
  // Only the record's claim grows; the tensors stay small. The refusal must therefore come from
  // what the stage says of itself, not from the size of the data.
  vast_cast.cast_compaction->input_shape = TensorShape(
      BufferShape{all_slices(), TaggedShape{{label("V"), std::uint64_t{1} << 40}}, TaggedShape{{label("M"), 4}}, 4});
  struct Row {
    const char* name;
    std::vector<TensorUnit> programs;
    std::string refused;  // the refusal's start; "" for none
  };
  const Row rows[] = {
      {"the convolution", {c.program}, ""},
      {"the convolution twice over one input", {c.program, c.program}, ""},
      {"a cast of 2^40 lanes a slice", {vast_cast}, "LowLevelTuOps would do "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two pairs of image and filter, enough for the row with two programs; rows with one program
    // leave the second pair unused. Both programs write the same output, so `want` holds for
    // either count.
    const OperatorOption op = OO::LowLevelTuOps{idx({1, 2, 1, 2}), ti(4), row.programs};
    std::string said;
    try {
      // The check runs on its own before any computation, so the vast cast is never carried out.
      check_operator_budget(op, TensorMapLookup(map), std::uint64_t{8} << 30);
    } catch (const Error& error) {
      said = error.what();
    }
    if (row.refused.empty()) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(bytes_of(calculate_operator_option(op, TensorMapLookup(map))), bytes_of(c.want));
    } else {
      // A match at position 0 is a prefix test: the amounts that follow in the message are left
      // open, and an empty `said`, meaning no refusal, fails.
      EXPECT_EQ(said.rfind(row.refused, 0), 0U) << "said: " << said;
    }
  }
}

}  // namespace
}  // namespace halcyte::tu_ops_testing
