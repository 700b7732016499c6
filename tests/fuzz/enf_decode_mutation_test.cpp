// Seeded, bounded mutations of executables the project builds: the stand-in
// compiler's executable of the demo model, and the same executable carrying
// constant tensors of the lowered, labeled and dynamic shape kinds with
// quantized element types. The CRC is fixed up after each mutation, so the
// payload decoder sees the change. Every mutant must decode or fail with an
// Error, never stop (panic), crash or allocate without bound; the text forms
// of whatever decoded must never stop either. A watchdog ends the program on a
// case that runs past its time or memory.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "npu_config/builtin.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/decoder.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tensor.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"
#include "sim/onnx_model/demo_model.hpp"
#include "tests/fuzz/mutation_guard.hpp"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr auto CASE_TIME = std::chrono::seconds(5);
constexpr std::uint64_t CASE_MEMORY = std::uint64_t{512} << 20;
constexpr int MUTANTS_PER_SEED = 1500;
constexpr std::uint64_t SEED = 0x3e4f'2026;

Executable demo_executable() {
  const EncodedBytes model = sim::demo_onnx_model().encode();
  const sim::StandInModel stand_in = sim::stand_in_model(model);
  return sim::make_stand_in_executable(std::span(&stand_in, 1), tavrin_config());
}

// Constants of the shape kinds whose sizes and text forms are computed from
// the shape, each sized by the project's own code.
Executable executable_with_constants() {
  Executable exe = demo_executable();
  const AxisTag channel = AxisTag::make_label(AxisTagLabel("C"));
  LoweredFilterShape filter;
  filter.axis_size_map = {{AxisLabel::No, 1}, {AxisLabel::Co, 4}, {AxisLabel::C, 8}};
  filter.reg_slices = 1;
  filter.reg_slice_out_slices = 1;
  filter.reg_slice_out_slice_batch = 1;
  filter.dpe_slice_original_batch = 1;
  filter.dpe_slice_channel_outer = 1;
  filter.dpe_slice_channel_inner = 8;
  filter.dpe_slice_height = 1;
  filter.dpe_slice_width = 1;
  filter.original_groups = 1;
  const ElementType per_tensor(ElementKind::Int8, QuantizationInfo{{{-1.0, 3.0}}, {}});
  const ElementType per_axis(ElementKind::Uint8, QuantizationInfo{{{-1.0, 1.0}, {-2.0, 2.0}}, {AxisIndex{1}}});
  const std::vector<std::pair<TensorShape, ElementType>> constants = {
      {LabeledShape{{{AxisLabel::N, 1}, {AxisLabel::C, 2}, {AxisLabel::H, 3}, {AxisLabel::W, 2}}, false, false},
       per_axis},
      {LoweredActivationShape::new_hcw(1, global_config().num_slices, 1, 2, 8, 4), per_tensor},
      {filter, per_tensor},
      {DynamicShape(DynamicShape::Determined{{2, 3}}), ElementType(ElementKind::Float32)},
      {TaggedShape{AxisTagSize{channel, 6}}, ElementType(ElementKind::Float16)},
  };
  std::uint64_t index = 1000;
  for (const auto& [shape, type] : constants) {
    Tensor tensor(shape, type);
    const std::uint64_t size = tensor.size_in_bytes();
    tensor.buffer = Buffer::from_vec(std::vector<std::uint8_t>(size, 0x11));
    tensor.name = fmt::format("constant{}", index);
    exe.low_level_ir.tensors.inner.emplace(TensorIndex{index++}, std::move(tensor));
  }
  return exe;
}

// What a user of a decoded executable prints: every tensor and operator.
void print_everything(const DecodedIr& decoded) {
  const auto* exe = std::get_if<Executable>(&decoded.ir);
  if (exe == nullptr) return;
  std::size_t length = 0;
  for (const auto& [index, tensor] : exe->low_level_ir.tensors.inner) {
    length += display(tensor).size();
    length += wire_debug(tensor).size();
  }
  for (const PeExecution& pe : exe->low_level_ir.pe_executions)
    for (const Execution& execution : pe.executions)
      for (const lir::Instruction& instruction : execution.instructions)
        if (const auto* op = instruction.get_if<lir::Instruction::Operator>()) length += display(op->inner).size();
  for (const Operator& op : exe->low_level_ir.external_operators) length += display(op).size();
  EXPECT_GT(length, 0u);
}

// One to four edits of the payload; sizes, counts and indices are u64 and
// u32 little-endian fields, so whole words are set as well as single bits.
// The container is sealed again around the edited payload, so the decoder
// sees the mutation rather than a checksum error.
Bytes mutate(const Bytes& container, std::mt19937_64& random, std::string& how) {
  const BinaryHeader header = parse_binary_header(container);
  const Bytes original(header.payload.begin(), header.payload.end());
  Bytes mutant = original;
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits && !mutant.empty(); ++e) {
    const std::size_t at = random() % mutant.size();
    const unsigned kind = static_cast<unsigned>(random() % 6);
    how += fmt::format(" {}@{}", kind, at);
    switch (kind) {
      case 0:  // flip a bit
        mutant[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:  // a large byte, as in a huge count or index
        mutant[at] = 0xFF;
        break;
      case 2: {  // a whole word: all ones, a power of two, or small
        const std::uint64_t words[] = {~std::uint64_t{0}, std::uint64_t{1} << (random() % 64), random() % 8};
        const std::uint64_t word = words[random() % 3];
        for (std::size_t i = 0; i < 8 && at + i < mutant.size(); ++i)
          mutant[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
        break;
      }
      case 3:  // cut the payload short
        mutant.resize(at);
        break;
      case 4:  // drop a few bytes
        mutant.erase(mutant.begin() + static_cast<std::ptrdiff_t>(at),
                     mutant.begin() + static_cast<std::ptrdiff_t>(std::min(mutant.size(), at + 1 + random() % 8)));
        break;
      default:  // repeat a piece elsewhere
        mutant.insert(mutant.begin() + static_cast<std::ptrdiff_t>(at), original.begin(),
                      original.begin() + static_cast<std::ptrdiff_t>(std::min(original.size(), 1 + random() % 64)));
        break;
    }
  }
  return make_container("enf", mutant, header.version);
}

TEST(EnfDecodeMutation, EveryMutantDecodesOrFailsWithAnError) {
  const std::vector<std::pair<const char*, Bytes>> seeds = {
      {"demo", sim::encode_executable_container(demo_executable())},
      {"constants", sim::encode_executable_container(executable_with_constants())},
  };
  testing::MutationWatchdog watchdog(CASE_TIME, CASE_MEMORY);
  std::mt19937_64 random(SEED);
  for (const auto& [name, original] : seeds) {
    SCOPED_TRACE(name);
    ASSERT_NO_THROW(print_everything(decode_ir_binary(original)));
    int decoded = 0;
    int refused = 0;
    for (int round = 0; round < MUTANTS_PER_SEED; ++round) {
      std::string how;
      const Bytes mutant = mutate(original, random, how);
      watchdog.arm([&] { return fmt::format("{} mutant {}, edits{}", name, round, how); });
      try {
        print_everything(decode_ir_binary(mutant));
        ++decoded;
      } catch (const Error&) {
        ++refused;
      } catch (const Panic& p) {
        ADD_FAILURE() << name << " mutant " << round << " (edits" << how << ") panicked: " << p.message();
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << " mutant " << round << " (edits" << how << ") threw " << e.what();
      }
      watchdog.disarm();
    }
    // Both outcomes occur, or the mutations would not reach the decoder's paths.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
    RecordProperty(std::string(name) + "_decoded", decoded);
    RecordProperty(std::string(name) + "_refused", refused);
  }
}

}  // namespace
}  // namespace halcyte
