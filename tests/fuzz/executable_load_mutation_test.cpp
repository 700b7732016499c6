// A seeded, bounded mutation test of the executable load path: single-byte
// and single-field mutants of the demo's executable, as the stand-in compiler
// makes it, go through what a registration does with an executable before
// anything runs (decode, the compiled-model record, the program, the task
// graph, the program image and each slot's host buffers). Every mutant must
// load or be refused with an Error whose every layer says what was wrong, and
// no mutant may make the path hold more than a bound of heap memory.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "npu_config/config.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/decoder.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/shape_tagged.hpp"
#include "rt_core/common/runtime_error.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"
#include "sim/onnx_model/demo_model.hpp"
#include "tests/fuzz/registration.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t SEED = 0x1dc0ffee;
constexpr int BYTE_MUTANTS = 3000;
constexpr int FIELD_MUTANTS = 1200;
constexpr std::uint64_t WORKERS = 4;
// A small device, so the bound below is what the validation promises: a slot
// of at most DRAM / WORKERS, host buffers no larger than a slot.
constexpr std::uint64_t DEVICE_DRAM = std::uint64_t{64} << 20;
// What one load may hold at once beyond what it held before: the template and
// WORKERS slot copies of each host buffer the demo has (input and output),
// each at most a slot, with room for the bookkeeping.
constexpr std::uint64_t HEAP_BOUND = (1 + WORKERS) * 2 * (DEVICE_DRAM / WORKERS) + (std::uint64_t{32} << 20);

using testing::peak_heap_of;

Config small_device() {
  Config config = tavrin_config();
  config.size_dram = DEVICE_DRAM;
  return config;
}

// The demo model compiled by the stand-in compiler: its "enf" container and
// the per-model counts the bridge answers with.
ModelSource demo_source() {
  const auto bytes = sim::demo_onnx_model().encode();
  ModelSource source;
  source.data = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  source.size = bytes.size();
  return source;
}

sim::StandInModel demo_model() { return sim::stand_in_model(demo_source().bytes()); }

Executable demo_executable() {
  const sim::StandInModel model = demo_model();
  return sim::make_stand_in_executable(std::span<const sim::StandInModel>(&model, 1), tavrin_config());
}

// What a registration does with an executable before its first run.
void load(std::span<const std::uint8_t> container, const Config& device) {
  static const ModelSource source = demo_source();
  (void)testing::register_executable(container, source, device, WORKERS);
}

struct Outcome {
  int loaded = 0;
  int refused = 0;
  // Refusals the driver treats as fatal (a program for another number of
  // slices ends the event loop, as specified).
  int fatal = 0;
  std::vector<std::string> stops;  // what must not happen: a panic or a foreign exception
  std::uint64_t peak_heap = 0;
  std::string last_refusal;
};

void try_load(const std::vector<std::uint8_t>& container, const Config& device, const std::string& label,
              Outcome& outcome) {
  std::uint64_t peak = peak_heap_of([&] {
    try {
      load(container, device);
      ++outcome.loaded;
    } catch (const Error& refusal) {
      ++outcome.refused;
      const auto* driver = dynamic_cast<const DriverError*>(&refusal);
      if (driver != nullptr && driver->kind() == DriverError::Kind::FatalError) ++outcome.fatal;
      outcome.last_refusal = error_chain(refusal);
      // Each layer of the printed chain says something: "io error: " alone
      // used to end the text of a text past the end.
      for (const std::string& message : error_messages(refusal))
        if (message.empty() || message.ends_with(": ") || message.ends_with(":"))
          outcome.stops.push_back(label + ": a refusal that says nothing at its end: \"" + outcome.last_refusal + "\"");
    } catch (const Panic& stop) {
      outcome.stops.push_back(label + ": panicked: " + stop.message());
    } catch (const std::exception& other) {
      outcome.stops.push_back(label + ": " + other.what());
    }
  });
  outcome.peak_heap = std::max(outcome.peak_heap, peak);
  if (peak > HEAP_BOUND) outcome.stops.push_back(fmt::format("{}: held {} B of heap", label, peak));
}

void report(const std::string& name, const Outcome& outcome) {
  std::cout << fmt::format("[{}] {} loaded, {} refused ({} of them fatal), peak heap {} B\n", name, outcome.loaded,
                           outcome.refused, outcome.fatal, outcome.peak_heap);
  for (std::size_t i = 0; i < outcome.stops.size() && i < 40; ++i) ADD_FAILURE() << outcome.stops[i];
}

TEST(ExecutableLoadMutation, TheDemoLoads) {
  Outcome outcome;
  try_load(sim::encode_executable_container(demo_executable()), small_device(), "demo", outcome);
  EXPECT_EQ(outcome.loaded, 1) << outcome.last_refusal;
  report("demo", outcome);
}

// One byte of the payload changed (a bit flipped, or set to a random, the
// lowest or the highest value); the container is rebuilt around it so the
// CRC holds and the decoder reads the mutant.
TEST(ExecutableLoadMutation, SingleByteMutantsLoadOrAreRefused) {
  const std::vector<std::uint8_t> payload = encode_payload(demo_executable());
  const Config device = small_device();
  std::mt19937_64 random(SEED);
  Outcome outcome;
  for (int i = 0; i < BYTE_MUTANTS; ++i) {
    std::vector<std::uint8_t> mutant = payload;
    const std::size_t at = random() % mutant.size();
    testing::mutate_byte(mutant[at], random());
    try_load(make_container("enf", mutant), device, fmt::format("byte mutant {} (byte {})", i, at), outcome);
  }
  report("byte mutants", outcome);
}

// Values that sit on the edges the load path has to hold: empty, one, page
// and slot sizes, 32- and 64-bit limits.
std::uint64_t edge_value(std::mt19937_64& random) {
  static const std::uint64_t values[] = {0,
                                         1,
                                         2,
                                         3,
                                         16,
                                         4095,
                                         4096,
                                         8192,
                                         std::uint64_t{1} << 20,
                                         std::uint64_t{1} << 28,
                                         std::uint64_t{1} << 31,
                                         std::uint64_t{1} << 32,
                                         std::uint64_t{1} << 40,
                                         std::uint64_t{1} << 63,
                                         std::numeric_limits<std::uint64_t>::max() - 1,
                                         std::numeric_limits<std::uint64_t>::max()};
  return values[random() % std::size(values)];
}

// One field of the executable changed to an edge value, dropped or doubled.
std::string mutate_field(Executable& exe, std::mt19937_64& random) {
  LowLevelIr& lir = exe.low_level_ir;
  ProgramDescription& description = exe.description;
  const std::uint64_t value = edge_value(random);
  const TensorIndex index{value % 4 == 0 ? value : random() % 4};
  auto& executions = lir.pe_executions.at(0).executions;
  auto& instructions = executions.at(0).instructions;
  switch (random() % 12) {
    case 0: {
      auto it = std::next(lir.tensors.inner.begin(), static_cast<std::ptrdiff_t>(random() % lir.tensors.size()));
      const auto* tagged = it->second.shape.get_if<TaggedShape>();
      if (tagged == nullptr || tagged->ndim() == 0) return "no change";
      TaggedAxes changed = tagged->axes();
      changed[random() % changed.size()].size = value;
      it->second.shape = TensorShape(TaggedShape(std::move(changed)));
      return fmt::format("tensor {} axis size {}", it->first.inner, value);
    }
    case 1: {
      auto it = std::next(lir.address_map.begin(), static_cast<std::ptrdiff_t>(random() % lir.address_map.size()));
      it->second = value;
      return fmt::format("address of tensor {} = {}", it->first.inner, value);
    }
    case 2:
      lir.address_map.erase(
          std::next(lir.address_map.begin(), static_cast<std::ptrdiff_t>(random() % lir.address_map.size())));
      return "an address dropped";
    case 3: description.dram_size = value; return fmt::format("dram_size = {}", value);
    case 4: description.npu_tasks.clear(); return "no NPU tasks";
    case 5: {
      ExecutionMark& mark = description.execution_marks.at(random() % description.execution_marks.size());
      switch (random() % 3) {
        case 0: mark.pe = PeIndex{value}; break;
        case 1: mark.execution = ExecutionIndex{value}; break;
        default: mark.target = MarkTarget::Instruction{value};
      }
      return fmt::format("an execution mark's field = {}", value);
    }
    case 6: {
      lir::Instruction& instruction = instructions.at(random() % instructions.size());
      if (const auto* load = instruction.get_if<lir::Instruction::Load>())
        instruction = lir::Instruction::Load{index, load->second};
      else if (const auto* store = instruction.get_if<lir::Instruction::Store>())
        instruction = lir::Instruction::Store{store->input, index, store->offset};
      return fmt::format("instruction {} names tensor {}", instruction.kind_name(), index.inner);
    }
    case 7: {
      auto& list = random() % 2 ? lir.inputs : lir.outputs;
      list.push_back(index);
      if (random() % 2) list.erase(list.begin());
      return fmt::format("graph input/output tensor {}", index.inner);
    }
    case 8: lir.static_tensors.push_back(index); return fmt::format("static tensor {}", index.inner);
    case 9: executions.push_back(executions.at(0)); return "the execution twice (two producers)";
    case 10: {
      const auto tensor = lir.tensors.inner.begin()->second;
      lir.tensors.inner.erase(lir.tensors.inner.begin());
      lir.tensors.inner.emplace(index, tensor);
      return fmt::format("tensor 0 renumbered {}", index.inner);
    }
    default: {
      auto& tasks = description.npu_tasks;
      const NpuTaskBody body = tasks.begin()->second;
      tasks.erase(tasks.begin());
      tasks.emplace(NpuTaskKey{PeIndex{value % 3}, ExecutionIndex{random() % 2}}, body);
      return "the NPU task moved";
    }
  }
}

// Every field the load path reads, changed on its own and encoded with the
// project's encoder, so the mutant always decodes.
TEST(ExecutableLoadMutation, SingleFieldMutantsLoadOrAreRefused) {
  const Executable demo = demo_executable();
  const Config device = small_device();
  std::mt19937_64 random(SEED + 1);
  Outcome outcome;
  for (int i = 0; i < FIELD_MUTANTS; ++i) {
    Executable mutant = demo;
    const std::string change = mutate_field(mutant, random);
    try_load(sim::encode_executable_container(mutant), device, fmt::format("field mutant {} ({})", i, change), outcome);
  }
  report("field mutants", outcome);
}

}  // namespace
}  // namespace halcyte
