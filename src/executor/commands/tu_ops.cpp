#include "executor/commands/tu_ops.hpp"

#include <fmt/format.h>

#include <cstring>

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/commands/stage_plan.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/buffer.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/global_adder_tree.hpp"
#include "tu_model/ostraval/local_vector_reduce_tree.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/transpose_engine.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/ostraval/vector_engine.hpp"
#include "tu_model/ostraval/vrf_sequencer.hpp"

namespace halcyte {

namespace {

// A window address is a 16-bit byte address within a slice's file.
constexpr std::uint64_t VRF_ADDRESS_SPACE = 65536;

// Walks `inputs` once for the whole call; an index the container lacks is
// passed over.
class InputCursor {
 public:
  InputCursor(const TensorLookup& tensors, std::span<const TensorIndex> inputs) : tensors_(tensors), inputs_(inputs) {}

  const Tensor& next(const char* missing) {
    while (at_ < inputs_.size())
      if (const Tensor* found = tensors_.try_get_optional(inputs_[at_++])) return *found;
    throw ExecutorError(missing);
  }

 private:
  const TensorLookup& tensors_;
  std::span<const TensorIndex> inputs_;
  std::size_t at_ = 0;
};

void run_program(const TensorUnit& program, InputCursor& cursor, Buffer& register_file, Buffer& output) {
  std::vector<Buffer> fetch_inputs;
  fetch_inputs.push_back(cursor.next("no input tensor").buffer);
  if (is_interleaved(program.fetch_sequencer)) fetch_inputs.push_back(cursor.next("no input tensor").buffer);
  Tensor stage = calculate(program.fetch_sequencer, fetch_inputs);

  if (program.write_to_tensor_register_file) {
    // The fetch network runs inside the load; nothing else of the program does.
    LoadTensorRegisterFile load;
    load.load_register_file.fetch_network = program.fetch_network;
    load.load_register_file.write_to_rf = program.write_to_tensor_register_file->write_to_register_file;
    load.mac_rows = program.write_to_tensor_register_file->mac_rows;
    calculate(load, stage, register_file);
    return;
  }

  stage = calculate(program.fetch_network, stage.buffer);
  if (program.load_tensor_register_file)
    calculate(*program.load_tensor_register_file, cursor.next("no filter tensor"), register_file);
  if (const auto& unit = program.operation_unit) {
    const Tensor filter = calculate(unit->tensor_register_file_sequencer, register_file);
    stage = calculate(unit->feed_buffer, stage.buffer);
    stage = calculate(unit->dot_product_engine, stage.buffer, filter);
  }
  if (program.global_adder_tree && !program.gat_after_ve) stage = calculate(*program.global_adder_tree, stage.buffer);
  std::optional<std::vector<Buffer>> operands;
  if (const auto& vrf = program.vector_register_file_unit) {
    const Tensor& bias = cursor.next("no bias tensor");
    const Tensor loaded = calculate(vrf->load_vector_register_file, bias);
    operands = vrf_operands(*vrf, loaded.buffer);
  }
  if (program.vector_engine) stage = calculate(*program.vector_engine, stage.buffer, std::move(operands));
  if (program.local_vector_reduce_tree) stage = calculate(*program.local_vector_reduce_tree, stage.buffer);
  if (program.global_adder_tree && program.gat_after_ve) stage = calculate(*program.global_adder_tree, stage.buffer);
  if (program.cast_compaction) stage = calculate(*program.cast_compaction, stage.buffer);
  if (program.transpose_engine) stage = calculate(*program.transpose_engine, stage.buffer);
  // A commit unit without a tail alignment is switched off.
  if (program.commit_unit.output_tail_shape_alignment != 0) calculate(program.commit_unit, stage.buffer, output);
}

}  // namespace

std::vector<Buffer> vrf_operands(const VectorRegisterFileUnit& unit, const Buffer& loaded) {
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t rf_offset = unit.load_vector_register_file.write_to_rf.rf_offset;
  std::vector<Buffer> out;
  for (const OptionVectorRegisterFileIndexer& entry : unit.vector_register_file_sequencer.read_indexer) {
    if (!entry) continue;
    const VectorRegisterFileIndexer& indexer = entry->indexer;
    const Sequencer& s = indexer.sequencer;
    const std::int64_t offset = s.projection.offset;
    const std::uint64_t element = s.element_type.size_in_bytes();
    if (offset < 0 || offset >= static_cast<std::int64_t>(VRF_ADDRESS_SPACE) || element >= VRF_ADDRESS_SPACE)
      throw ExecutorError(fmt::format(
          "vector register file window at element {} of {} bytes leaves the 16-bit address space", offset, element));
    const std::uint64_t address = (static_cast<std::uint64_t>(offset) * element) % VRF_ADDRESS_SPACE;
    if (address < rf_offset)
      throw ExecutorError(
          fmt::format("vector register file window at byte {} lies before the loaded image at {}", address, rf_offset));
    const std::uint64_t window_offset = address - rf_offset;

    const BufferShape& source = sequencer_source_shape(s);
    Buffer window = BufferMemory::allocate(source.size_in_bytes(s.element_type));
    if (slices == 0 || loaded.size() == 0 || window.size() == 0 || loaded.size() % slices != 0 ||
        window.size() % slices != 0)
      throw ExecutorError(
          fmt::format("vector register file image of {} bytes and window of {} bytes do not split into {} slices",
                      loaded.size(), window.size(), slices));
    const std::uint64_t image_slice = loaded.size() / slices;
    const std::uint64_t window_slice = window.size() / slices;
    if (window_offset > image_slice)
      throw ExecutorError(fmt::format("vector register file window at byte {} starts past the loaded image of {} bytes",
                                      window_offset, image_slice));
    // A window reaching past the slice's image reads zeros there.
    const std::uint64_t copied = std::min(window_slice, image_slice - window_offset);
    const std::span<const std::byte> from = loaded.as_bytes();
    const std::span<std::byte> to = window.as_bytes_mut();
    for (std::uint64_t k = 0; k < slices; ++k)
      if (copied != 0) std::memcpy(&to[k * window_slice], &from[k * image_slice + window_offset], copied);
    out.push_back(calculate(indexer, window).buffer);
  }
  return out;
}

Buffer calculate_low_level_tu_ops(const TensorLookup& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                                  std::span<const TensorUnit> inner) {
  Buffer out = BufferMemory::allocate(tensors.try_get(output).size_in_bytes());
  const Config& config = global_config();
  Buffer register_file = BufferMemory::allocate(config.num_slices * config.register_file_size);
  InputCursor cursor(tensors, inputs);
  for (const TensorUnit& program : inner) run_program(program, cursor, register_file, out);
  return out;
}

namespace arms {

Buffer Arm<OO::LowLevelTuOps>::calculate(const OO::LowLevelTuOps& op, const TensorLookup& tensors) {
  return calculate_low_level_tu_ops(tensors, op.inputs, op.output, op.inner);
}

}  // namespace arms

}  // namespace halcyte

namespace halcyte {

namespace {

// The operands a program takes from the cursor.
std::uint64_t program_operands(const TensorUnit& program) {
  if (program.write_to_tensor_register_file) return is_interleaved(program.fetch_sequencer) ? 2 : 1;
  return (is_interleaved(program.fetch_sequencer) ? 2 : 1) + (program.load_tensor_register_file ? 1 : 0) +
         (program.vector_register_file_unit ? 1 : 0);
}

}  // namespace

// The programs the inputs feed, each its stages as their records shape them
// (stage_plan.hpp), one after another over one register file; the call
// ends at the first program the cursor cannot feed.
OperatorPlan arms::Arm<OperatorOption::LowLevelTuOps>::plan(const OperatorOption::LowLevelTuOps& op,
                                                            const TensorLookup& tensors) {
  std::uint64_t available = 0;
  for (const TensorIndex index : op.inputs)
    if (find_tensor(tensors, index) != nullptr) ++available;
  const Config& config = global_config();
  OperatorPlan plan{0, multiply_amounts({config.num_slices, config.register_file_size})};
  std::uint64_t largest = 0;
  for (const TensorUnit& program : op.inner) {
    const std::uint64_t needs = program_operands(program);
    if (needs > available) break;
    available -= needs;
    const StageWork work = tensor_unit_work(program);
    plan.work = add_amounts({plan.work, work.elements});
    largest = std::max(largest, work.bytes);
  }
  plan.scratch = add_amounts({plan.scratch, largest});
  return plan;
}

}  // namespace halcyte
