#include "executor/commands/stage_plan.hpp"

#include <bit>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/arm/plan.hpp"
#include "npu_config/global.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/global_adder_tree.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/ostraval/ve_pass.hpp"
#include "tu_model/ostraval/vector_engine.hpp"
#include "tu_model/ostraval/vrf_sequencer.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

// The accumulators' width: no stage holds wider elements.
constexpr std::uint64_t STAGE_ELEMENT_BYTES = 4;

// The elements of the shape `shape_of` gives, or 0 when the record cannot
// give one.
template <typename F>
std::uint64_t stage_measured(F&& shape_of) {
  try {
    return stored_elements(shape_of());
  } catch (const Error&) {
    return 0;
  } catch (const Panic&) {
    return 0;
  }
}

// The same for a count the record gives directly.
template <typename F>
std::uint64_t stage_counted(F&& count_of) {
  try {
    return count_of();
  } catch (const Error&) {
    return 0;
  } catch (const Panic&) {
    return 0;
  }
}

std::uint64_t volume_of_part(const TaggedShape& part) {
  std::uint64_t v = 1;
  for (const AxisTagSize& axis : part) v = multiply_amounts({v, axis.size});
  return v;
}

// A stage that passes its input on rearranged (a transpose, a reduce tree
// over slices): no larger than what it receives.
void add_pass_through(StageWork& work, std::uint64_t last) { work.add(last); }

}  // namespace

void StageWork::add(std::uint64_t stage_elements) {
  elements = add_amounts({elements, stage_elements});
  bytes = add_amounts({bytes, multiply_amounts({stage_elements, STAGE_ELEMENT_BYTES})});
}

void StageWork::add(const StageWork& other) {
  elements = add_amounts({elements, other.elements});
  bytes = add_amounts({bytes, other.bytes});
}

StageWork StageWork::times(std::uint64_t n) const {
  return {multiply_amounts({elements, n}), multiply_amounts({bytes, n})};
}

std::uint64_t stored_elements(const BufferShape& shape) {
  std::uint64_t partitions = 1;
  for (const AxisTagSize& axis : shape.partitioning_shape)
    partitions = multiply_amounts(
        {partitions, axis.size <= 1 ? 1 : std::bit_ceil(std::min<std::uint64_t>(axis.size, std::uint64_t{1} << 63))});
  std::uint64_t tail = volume_of_part(shape.tail_shape);
  const std::uint64_t alignment = shape.tail_shape_alignment;
  if (alignment != 0 && tail % alignment != 0) tail = add_amounts({tail, alignment - tail % alignment});
  return multiply_amounts({partitions, volume_of_part(shape.in_slice_shape), tail});
}

StageWork fetch_unit_work(const FetchSequencer& fetch, const FetchNetwork& network) {
  StageWork work;
  // The stream, then its converted form.
  work.add(stage_measured([&] { return fetched_shape(fetch); }));
  work.add(stage_measured([&] { return output_shape(fetch); }));
  work.add(stage_measured([&] { return output_shape(network); }));
  return work;
}

StageWork operation_unit_work(const OperationUnit& unit) {
  StageWork work;
  work.add(stage_measured([&] { return output_shape(unit.feed_buffer); }));
  work.add(stage_measured([&] { return output_shape(unit.tensor_register_file_sequencer); }));
  // One multiply-accumulate for each element of the filter shape.
  work.add(stage_measured([&] { return filter_shape(unit.dot_product_engine); }));
  work.add(stage_measured([&] { return output_shape(unit.dot_product_engine); }));
  return work;
}

StageWork register_file_load_work(const FetchNetwork& network, const WriteToRegisterFile& write) {
  StageWork work;
  // calculate_rows: a row of `rf_size` bytes for each partition of the
  // network's output.
  const std::uint64_t rows =
      stage_counted([&] { return volume_of_part(output_projection(network).to_buffer_shape().partitioning_shape); });
  work.add(multiply_amounts({rows, write.rf_size}));
  work.add(stage_measured([&] { return output_shape(write); }));
  const Config& config = global_config();
  work.add(multiply_amounts({config.num_slices, config.register_file_size}));
  return work;
}

StageWork tu_exec_work(const CommandTuExec& command) {
  StageWork work = fetch_unit_work(command.fetch_unit.fetch_sequencer, command.fetch_unit.fetch_network);
  if (const auto* trf = command.commit_to.get_if<CommitTo::Trf>()) {
    work.add(register_file_load_work(command.fetch_unit.fetch_network,
                                     trf->write_to_tensor_register_file.write_to_register_file));
    return work;
  }
  std::uint64_t last = stage_measured([&] { return output_shape(command.fetch_unit.fetch_network); });
  if (command.operation_unit) {
    work.add(operation_unit_work(*command.operation_unit));
    last = stage_measured([&] { return output_shape(command.operation_unit->dot_product_engine); });
  }
  if (command.global_adder_tree) {
    last = stage_measured([&] { return output_buffer_shape(*command.global_adder_tree); });
    work.add(last);
  }
  if (command.pass_op) {
    // The pass's value and its branch log.
    last = stage_measured([&] { return output_shape(*command.pass_op); });
    work.add(multiply_amounts({2, last}));
  }
  if (command.cast_compaction) {
    last = stage_measured([&] { return output_shape(*command.cast_compaction); });
    work.add(last);
  }
  if (command.transpose_engine) add_pass_through(work, last);
  if (const auto* sram = command.commit_to.get_if<CommitTo::Sram>())
    work.add(stage_measured([&] { return target_shape(sram->commit_unit); }));
  return work;
}

StageWork tensor_unit_work(const TensorUnit& program) {
  StageWork work = fetch_unit_work(program.fetch_sequencer, program.fetch_network);
  if (program.write_to_tensor_register_file) {
    work.add(
        register_file_load_work(program.fetch_network, program.write_to_tensor_register_file->write_to_register_file));
    return work;
  }
  std::uint64_t last = stage_measured([&] { return output_shape(program.fetch_network); });
  if (program.load_tensor_register_file)
    work.add(register_file_load_work(program.load_tensor_register_file->load_register_file.fetch_network,
                                     program.load_tensor_register_file->load_register_file.write_to_rf));
  if (program.operation_unit) {
    work.add(operation_unit_work(*program.operation_unit));
    last = stage_measured([&] { return output_shape(program.operation_unit->dot_product_engine); });
  }
  if (program.global_adder_tree) {
    last = stage_measured([&] { return output_buffer_shape(*program.global_adder_tree); });
    work.add(last);
  }
  if (const auto& vrf = program.vector_register_file_unit) {
    work.add(register_file_load_work(vrf->load_vector_register_file.fetch_network,
                                     vrf->load_vector_register_file.write_to_rf));
    // Each read window, then the indexer's view of it.
    for (const OptionVectorRegisterFileIndexer& entry : vrf->vector_register_file_sequencer.read_indexer) {
      if (!entry) continue;
      work.add(stage_measured([&] { return sequencer_source_shape(entry->indexer.sequencer); }));
      work.add(stage_measured([&] { return output_shape(entry->indexer); }));
    }
  }
  if (program.vector_engine) {
    last = stage_measured([&] { return output_shape(*program.vector_engine); });
    work.add(last);
  }
  if (program.local_vector_reduce_tree) add_pass_through(work, last);
  if (program.cast_compaction) {
    last = stage_measured([&] { return output_shape(*program.cast_compaction); });
    work.add(last);
  }
  if (program.transpose_engine) add_pass_through(work, last);
  if (program.commit_unit.output_tail_shape_alignment != 0)
    work.add(stage_measured([&] { return target_shape(program.commit_unit); }));
  return work;
}

StageWork tavrin_tu_exec_work(const tavrin::CommandTuExec& command) {
  StageWork work;
  work.add(stage_measured([&] { return target_shape(command.fetch_unit.fetch_sequencer.sequencer); }));
  std::uint64_t last =
      stage_measured([&] { return output_shape_tavrin(command.fetch_unit.fetch_network).to_buffer_shape(); });
  work.add(last);
  if (const auto& unit = command.operation_unit) {
    work.add(stage_measured([&] { return tavrin::output_shape(unit->tensor_register_file_sequencer); }));
    work.add(stage_measured([&] { return output_shape(unit->feed_buffer).to_buffer_shape(); }));
    work.add(stage_measured([&] { return filter_shape(unit->dot_product_engine); }));
    last = stage_measured([&] { return output_shape(unit->dot_product_engine); });
    work.add(last);
  }
  if (command.global_adder_tree) {
    last = stage_measured([&] { return output_shape_tavrin(*command.global_adder_tree); });
    work.add(last);
  }
  if (command.transpose_engine) add_pass_through(work, last);
  work.add(stage_measured([&] { return output_shape_tavrin(command.commit_unit); }));
  return work;
}

StageWork tavrin_sto_trf_work(const tavrin::CommandStoTrf& command) {
  const tavrin::LoadRegisterFile& load = command.load_tensor_register_file.load_register_file;
  StageWork work;
  // The network's rows of every slice, then the packed image.
  work.add(stage_measured([&] { return output_shape_tavrin(load.fetch_network).to_buffer_shape(); }));
  work.add(stage_measured([&] { return output_shape_tavrin(load.write_to_rf); }));
  return work;
}

StageWork sto_trf_work(const CommandStoTrf& command) {
  const LoadRegisterFile& load = command.load_tensor_register_file.load_register_file;
  StageWork work;
  // The staged pieces, then the load.
  work.add(stage_measured([&] { return stage_buffer_shape(load.fetch_network.input_shape, "input shape"); }));
  work.add(register_file_load_work(load.fetch_network, load.write_to_rf));
  return work;
}

StageWork sto_vrf_work(const CommandStoVrf& command) {
  StageWork work = fetch_unit_work(command.fetch_sequencer, command.fetch_network);
  work.add(stage_measured([&] { return output_shape(command.write_to_rf); }));
  return work;
}

StageWork sto_tab_work(const CommandStoTab& command) {
  StageWork work = fetch_unit_work(command.fetch_sequencer, command.fetch_network);
  work.add(stage_measured([&] { return target_shape(command.commit_unit); }));
  return work;
}

}  // namespace halcyte
