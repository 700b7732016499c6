/*
 * Runs one command over the buffers of a tensor map and states the plan of such a run. The
 * command's tensors are gathered first, outputs in a fixed slot order, and the command's kind then
 * picks a register file load, a table load or an execution. An execution passes one stage tensor
 * through the fetch, compute and commit units in turn. When a command asks for several executions,
 * its operands are cut into one set per execution, each set is run, and the results are put back
 * afterwards. Cutting and putting back both walk byte layouts derived from buffer shapes, in which
 * the axis labelled "exec" is set apart as an offset.
 */
#include "executor/commands/ostraval.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <optional>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/commands/stage_plan.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/buffer.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/global_adder_tree.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/transpose_engine.hpp"
#include "tu_model/ostraval/ve_pass.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

constexpr std::string_view EXEC_AXIS = "exec";

// Only the buffer is set; shape and element type stay those of a default tensor.
Tensor over(const Buffer& buffer) {
  Tensor t;
  t.buffer = buffer;
  return t;
}

// Byte positions of a row-major buffer layout: one entry per axis (size,
// stride in bytes), an innermost run of one element's bytes, and a start.
struct ByteLayout {
  // Outermost axis first; the last one moves fastest.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> axes;
  std::uint64_t element_bytes = 1;
  // Added to every position. Callers step it by the "exec" stride to move the same walk from one
  // execution to the next.
  std::uint64_t offset = 0;

  // Calls f(byte position) for every byte, axes in row-major order.
  template <typename F>
  void for_each(F&& f) const {
    // The loop below visits a position before it tests for the end, so an empty axis has to be
    // caught here. A layout with no axes still visits one element.
    for (const auto& [size, stride] : axes)
      if (size == 0) return;
    std::vector<std::uint64_t> index(axes.size(), 0);
    for (;;) {
      std::uint64_t at = offset;
      for (std::size_t i = 0; i < axes.size(); ++i) at += index[i] * axes[i].second;
      for (std::uint64_t b = 0; b < element_bytes; ++b) f(at + b);
      // Counts up like an odometer: the innermost index advances, and one that reaches its size
      // returns to 0 and carries outward. For sizes 2 and 3 the order is (0,0), (0,1), (0,2),
      // (1,0) and so on; `i` reaches 0 only when the outermost index has wrapped too.
      std::size_t i = axes.size();
      while (i > 0 && ++index[i - 1] == axes[i - 1].first) index[--i] = 0;
      if (i == 0) return;
    }
  }
};

struct LaidAxis {
  std::uint64_t size;
  bool exec;
};

// The row-major layout of a buffer shape, every axis labelled "exec" left
// out of the walk; `exec_stride` receives the byte stride of the last one
// (0 without one).
ByteLayout row_major(const std::vector<LaidAxis>& partition, const std::vector<LaidAxis>& in_slice,
                     const std::vector<LaidAxis>& tail, std::uint64_t alignment, std::uint64_t element_bytes,
                     std::uint64_t& exec_stride) {
  // Axes are placed innermost first and turned round at the end. For partition {2}, in-slice {exec
  // 3, 4}, tail {5}, alignment 8 and 2-byte elements, the strides are 2 for the tail, 16 for the
  // 4, 64 for "exec" and 192 for the partition.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reversed;
  exec_stride = 0;
  std::uint64_t stride = 1;
  auto place = [&](const std::vector<LaidAxis>& part) {
    for (std::size_t i = part.size(); i-- > 0;) {
      if (part[i].exec)
        exec_stride = stride * element_bytes;
      else
        reversed.emplace_back(part[i].size, stride * element_bytes);
      // The "exec" axis is not walked but still takes its room, so the axes outside it step over
      // all executions.
      stride *= part[i].size;
    }
  };
  place(tail);
  // Alignment counts elements, not bytes: a tail of 5 aligned to 8 makes the next axis step by 8.
  // The 3 elements of padding are never visited, so they are neither read nor written.
  if (alignment != 0 && stride % alignment != 0) stride += alignment - stride % alignment;
  place(in_slice);
  place(partition);
  ByteLayout out;
  out.axes.assign(reversed.rbegin(), reversed.rend());
  out.element_bytes = element_bytes;
  return out;
}

// With `drop_exec` the axis is gone and the strides outside it close up, which describes one
// execution's own buffer; without it the axis is kept and flagged, which describes the buffer of
// all executions.
std::vector<LaidAxis> laid(const TaggedShape& part, bool drop_exec = false) {
  std::vector<LaidAxis> out;
  for (const AxisTagSize& a : part.axes()) {
    const bool exec = a.tag.label_str() == EXEC_AXIS;
    if (!(exec && drop_exec)) out.push_back({a.size, exec});
  }
  return out;
}

// The bytes come out in walk order, free of padding, so `write_bytes` can lay them out again under
// another layout that has the same axis sizes.
std::vector<std::uint8_t> collect(const ByteLayout& layout, const Buffer& from) {
  const std::span<const std::byte> bytes = from.as_bytes();
  std::vector<std::uint8_t> out;
  layout.for_each([&](std::uint64_t at) {
    if (at >= bytes.size())
      throw ExecutorError(fmt::format("layout position {} outside a buffer of {} bytes", at, bytes.size()));
    out.push_back(static_cast<std::uint8_t>(bytes[at]));
  });
  return out;
}

void write_bytes(const ByteLayout& layout, const std::vector<std::uint8_t>& values, Buffer& to) {
  const std::uint64_t size = to.size();
  std::span<std::byte> bytes;
  std::size_t next = 0;
  layout.for_each([&](std::uint64_t at) {
    if (at >= size) throw ExecutorError("invalid write position");
    // The two layouts must visit equally many bytes. Too few values stop here, and values left
    // over stop after the walk.
    if (next >= values.size()) panic("assertion failed: positions and bytes have the same length");
    // Mutable memory is asked for once, at the first byte to write, so a walk that visits nothing
    // leaves `to` alone.
    if (bytes.empty()) bytes = to.as_bytes_mut();
    bytes[at] = static_cast<std::byte>(values[next++]);
  });
  if (next != values.size()) panic("assertion failed: positions and bytes have the same length");
}

const Buffer& first_of(std::span<const Buffer> list, const char* what) {
  // `front()` on an empty list is undefined, so a command that lacks the operand gets an error
  // naming it.
  if (list.empty()) throw ExecutorError(fmt::format("the command has no {}", what));
  return list.front();
}
Buffer& first_of(std::vector<Buffer>& list, const char* what) {
  if (list.empty()) throw ExecutorError(fmt::format("the command has no {}", what));
  return list.front();
}

void run_exec_command(const TensorMap& tensors, const OperatorOption::OstravalCommand& command,
                      const CommandTuExec& exec, std::span<const Buffer> sram, const Buffer* trf, const Buffer* shared,
                      std::vector<Buffer>& outputs) {
  // The descriptions read the shape as a buffer shape.
  if (!exec.output_shape.is_buffer_shape())
    throw ExecutorError(fmt::format("TuExec output_shape {} has no projection", display(exec.output_shape)));
  // Qualified because the parameter `outputs` hides the function of that name.
  const ostraval::CommandOutputs descriptions = halcyte::outputs(exec);
  if (exec.num_exec == 0) throw ExecutorError("a TuExec command with num_exec 0 runs no execution");
  // A single execution works on the command's own buffers, with nothing cut or copied back.
  if (exec.num_exec == 1) {
    run_ostraval_tu_exec(tensors, command.vrfs, command.vacc, command.branch_log, sram, trf, shared, outputs, exec);
    return;
  }
  // Cutting and putting back handle one output and no shared one, so these combinations stop
  // before anything runs.
  if (shared != nullptr || outputs.size() > 1)
    panic("not yet implemented: multiple exec with Vrf/VAcc output or shared_output");
  ExecOperands split = split_exec_operands(exec.fetch_unit.fetch_sequencer, sram, outputs, exec.num_exec);
  for (std::uint64_t e = 0; e < exec.num_exec; ++e)
    run_ostraval_tu_exec(tensors, command.vrfs, command.vacc, command.branch_log, split.sram[e], trf, nullptr,
                         split.outputs[e], exec);
  // Results reach `outputs` only after every execution has finished; an error in one of them
  // leaves the command's outputs unwritten.
  commit_exec_outputs(outputs, split.outputs, descriptions);
}

}  // namespace

Buffer sto_trf_staging(const Buffer& sram, const CommandStoTrf& command) {
  const std::uint64_t slices = global_config().num_slices;
  // The SRAM image is taken as one region of equal size for each slice.
  const std::uint64_t slice_stride = sram.size() / slices;
  const FetchNetwork& network = command.load_tensor_register_file.load_register_file.fetch_network;
  const BufferShape& shape = stage_buffer_shape(network.input_shape, "fetch network input shape");
  // The record's shape sizes the staging: every piece it holds must come
  // out of the SRAM image, which the copy below would find only after the
  // allocation (or never, past 64 bits).
  const auto volume = [](const TaggedShape& part) {
    std::optional<std::uint64_t> v = 1;
    // Once a product overflows it stays empty, and the test before the allocation refuses it.
    for (const AxisTagSize& a : part) v = v ? checked_mul(*v, a.size) : std::nullopt;
    return v;
  };
  const std::optional<std::uint64_t> tail = volume(shape.tail_shape);
  const std::uint64_t alignment = shape.tail_shape_alignment;
  std::optional<std::uint64_t> bytes = volume(shape.in_slice_shape);
  if (bytes) bytes = checked_mul(*bytes, network.element_type.size_in_bytes());
  // The tail is rounded up to a multiple of the alignment, as the layout stores it: an in-slice
  // volume of 4 with a tail of 5 aligned to 8 takes 4 x 8 = 32 bytes at one byte an element. The
  // room for rounding is tested first, since the sum could wrap.
  if (bytes && tail)
    bytes = alignment == 0                   ? checked_mul(*bytes, *tail)
            : *tail > UINT64_MAX - alignment ? std::nullopt
                                             : checked_mul(*bytes, (*tail + alignment - 1) / alignment * alignment);
  else
    bytes = std::nullopt;
  // With a partition of 0 bytes the copy loop's condition would hold for every `l`, and the loop
  // would not end.
  if (bytes == std::optional<std::uint64_t>(0)) throw ExecutorError("a StoTrf partition of 0 bytes");
  // Each partitioning axis counts as the next power of two, so sizes 3 and 5 make 4 x 8 = 32
  // pieces. Once the count passes `slices` it stays at `slices` + 1, which is enough to refuse it
  // and keeps the product from growing on.
  std::uint64_t pieces = 1;
  for (const AxisTagSize& a : shape.partitioning_shape)
    pieces =
        a.size > slices || pieces > slices ? slices + 1 : pieces * std::bit_ceil(std::max<std::uint64_t>(a.size, 1));
  // The order of the tests matters: `*bytes` is read only when it is set, and `sram.size() -
  // *bytes` would wrap if the size were not compared first.
  if (!bytes || pieces > slices || *bytes > sram.size() || command.input_slice_offset > sram.size() - *bytes)
    throw ExecutorError(fmt::format("StoTrf pieces of {} do not come from an SRAM buffer of {} bytes at offset {}",
                                    display(shape), sram.size(), command.input_slice_offset));
  const std::uint64_t partition = *bytes;
  Buffer staging = BufferMemory::allocate(shape.size_in_bytes(network.element_type));
  const std::span<std::byte> to = staging.as_bytes_mut();
  const std::span<const std::byte> from = sram.as_bytes();
  // Piece l comes from slice l's region, at the same offset in every region.
  for (std::uint64_t l = 0; (l + 1) * partition <= to.size(); ++l) {
    // With 1024 bytes over 4 slices and an offset of 16, piece 2 starts at 2 x 256 + 16 = 528.
    // Pieces lie apart in the SRAM image but next to each other in the staging.
    const std::uint64_t start = l * slice_stride + command.input_slice_offset;
    // Testing `start` first keeps the subtraction from wrapping.
    if (start > from.size() || from.size() - start < partition)
      throw ExecutorError(fmt::format("StoTrf partition {} reads bytes {}..{} of an SRAM buffer of {} bytes", l, start,
                                      start + partition, from.size()));
    std::memcpy(&to[l * partition], &from[start], partition);
  }
  return staging;
}

void execute_sto_trf(const Buffer& sram, Buffer& output, const CommandStoTrf& command) {
  // The load sees the staging, where the pieces are already contiguous, and writes into `output`
  // itself.
  calculate(command.load_tensor_register_file, over(sto_trf_staging(sram, command)), output);
}

void execute_sto_vrf(std::span<const Buffer> sram, Buffer& output, const CommandStoVrf& command) {
  // The output buffer is replaced by the result, not filled in place, so its earlier bytes play no
  // part.
  output = calculate(command, sram).buffer;
}

void execute_sto_tab(const Buffer& sram, Buffer& output, const CommandStoTab& command) {
  output = calculate(command, sram).buffer;
}

// The largest `num_exec` the buffers can serve: an output must give each execution at least one
// byte, and an SRAM operand to be cut must hold one input per execution. For an input of 64 bytes,
// SRAM sizes 64 and 256 and an output of 1000, the answer is min(1000, 256 / 64) = 4.
std::uint64_t exec_capacity(std::uint64_t input_size, std::span<const std::uint64_t> sram_sizes,
                            std::span<const std::uint64_t> output_sizes) {
  std::optional<std::uint64_t> capacity;
  const auto hold = [&](std::uint64_t parts) { capacity = std::min(capacity.value_or(parts), parts); };
  for (const std::uint64_t size : output_sizes) hold(size);
  // An operand of exactly one input's size is shared by the executions and sets no limit.
  for (const std::uint64_t size : sram_sizes)
    if (size != input_size) hold(size / std::max<std::uint64_t>(input_size, 1));
  // Never 0: with nothing to limit it, or an operand smaller than one input, the capacity is 1.
  return std::max<std::uint64_t>(capacity.value_or(1), 1);
}

ExecOperands split_exec_operands(const FetchSequencer& fetch, std::span<const Buffer> sram,
                                 std::span<const Buffer> outputs, std::uint64_t num_exec) {
  // `num_exec` divides the output sizes below, so 0 has to be refused here as well.
  if (num_exec == 0) throw ExecutorError("a TuExec command with num_exec 0 runs no execution");
  const BufferShape& shape = sequencer_source_shape(fetch.sequencer);
  const ElementType& type = fetch.sequencer.element_type;
  const std::uint64_t e = type.size_in_bytes();
  const std::uint64_t input_size = shape.size_in_bytes(type);
  // The count comes from the record and sizes every list below.
  std::vector<std::uint64_t> sram_sizes, output_sizes;
  for (const Buffer& b : sram) sram_sizes.push_back(b.size());
  for (const Buffer& b : outputs) output_sizes.push_back(b.size());
  // Must come before the lists are made, or a huge count in the record would allocate first and
  // fail later.
  if (const std::uint64_t capacity = exec_capacity(input_size, sram_sizes, output_sizes); num_exec > capacity)
    throw ExecutorError(
        fmt::format("a TuExec command of {} executions does not fit its buffers, which hold {}", num_exec, capacity));
  ExecOperands out;
  out.sram.assign(num_exec, std::vector<Buffer>(sram.size()));
  for (std::size_t k = 0; k < sram.size(); ++k) {
    // Matching one execution's input size is what marks an operand as common to all; each
    // execution then gets the same buffer. Other sizes are cut.
    if (sram[k].size() == input_size) {
      for (std::uint64_t x = 0; x < num_exec; ++x) out.sram[x][k] = sram[k];
      continue;
    }
    std::uint64_t unused = 0;
    // `one` is the layout of a single piece and `full` that of the whole operand.
    const ByteLayout one = row_major(laid(shape.partitioning_shape), laid(shape.in_slice_shape), laid(shape.tail_shape),
                                     shape.tail_shape_alignment, e, unused);
    std::vector<LaidAxis> in_slice = laid(shape.in_slice_shape);
    // The input shape describes one execution, so the "exec" axis is added here, outermost within
    // a slice. For partition 2, in-slice 4, tail 8, one-byte elements and 3 executions, "exec"
    // steps by 32 bytes and the partition by 96; execution 1 takes bytes 32..64 and 128..160 and
    // packs them into 64.
    if (num_exec > 1) in_slice.insert(in_slice.begin(), LaidAxis{num_exec, true});
    std::uint64_t exec_stride = 0;
    ByteLayout full = row_major(laid(shape.partitioning_shape), in_slice, laid(shape.tail_shape),
                                shape.tail_shape_alignment, e, exec_stride);
    for (std::uint64_t x = 0; x < num_exec; ++x) {
      Buffer piece = BufferMemory::allocate(input_size);
      // Both layouts walk the same axis sizes in the same order, so the byte counts agree and each
      // byte keeps its logical place.
      write_bytes(one, collect(full, sram[k]), piece);
      out.sram[x][k] = std::move(piece);
      full.offset += exec_stride;
    }
  }
  std::vector<Buffer> fresh;
  // Each execution gets an equal share of an output: 96 bytes over 3 executions give 32 each.
  for (const Buffer& o : outputs) fresh.push_back(BufferMemory::allocate(o.size() / num_exec));
  out.outputs.assign(num_exec, fresh);
  return out;
}

// The reverse of the cut: each execution's compact output is spread into the full one at its own
// "exec" offset. Outputs and descriptions are matched by position.
void commit_exec_outputs(std::vector<Buffer>& outputs, const std::vector<std::vector<Buffer>>& per_exec,
                         const ostraval::CommandOutputs& descriptions) {
  const std::vector<const Tensor*> described = descriptions.iter();
  for (std::size_t k = 0; k < outputs.size() && k < described.size(); ++k) {
    const std::optional<BufferShape> shape = described[k]->shape.to_projection_shape();
    if (!shape) throw ExecutorError(fmt::format("output description {} has no projection", k));
    const std::uint64_t e = described[k]->element_type.size_in_bytes();
    std::uint64_t unused = 0;
    // Unlike the input's, an output's shape already holds the "exec" axis, so it is dropped here
    // for one execution's layout and kept for the full one.
    const ByteLayout one = row_major(laid(shape->partitioning_shape, true), laid(shape->in_slice_shape, true),
                                     laid(shape->tail_shape, true), shape->tail_shape_alignment, e, unused);
    std::uint64_t exec_stride = 0;
    ByteLayout full = row_major(laid(shape->partitioning_shape), laid(shape->in_slice_shape), laid(shape->tail_shape),
                                shape->tail_shape_alignment, e, exec_stride);
    for (const std::vector<Buffer>& execution : per_exec) {
      if (k < execution.size()) write_bytes(full, collect(one, execution[k]), outputs[k]);
      // The offset moves on even for an execution without an output `k`, so later executions still
      // land in their own place.
      full.offset += exec_stride;
    }
  }
}

void run_ostraval_tu_exec(const TensorMap& tensors, std::span<const TensorIndex> vrfs, std::optional<TensorIndex> vacc,
                          std::optional<TensorIndex> branch_log, std::span<const Buffer> sram, const Buffer* trf,
                          const Buffer* shared_output, std::vector<Buffer>& outputs, const CommandTuExec& command) {
  // `stage` carries the data from unit to unit; an optional unit that the command leaves out
  // passes it on unchanged.
  Tensor stage = calculate(command.fetch_unit.fetch_sequencer, sram);
  // A commit to the TRF goes straight from the fetch sequencer through a register file load and
  // returns, so none of the compute stages below run for it.
  if (const auto* to_trf = command.commit_to.get_if<CommitTo::Trf>()) {
    if (command.num_exec != 1) throw ExecutorError("WriteToTrf can't be split by modifying input/output projection");
    // The load is put together from the command's fetch network and its write record, so this path
    // ends in the same register file calculation as a StoTrf command.
    LoadTensorRegisterFile load;
    load.load_register_file.fetch_network = command.fetch_unit.fetch_network;
    load.load_register_file.write_to_rf = to_trf->write_to_tensor_register_file.write_to_register_file;
    load.mac_rows = to_trf->write_to_tensor_register_file.mac_rows;
    if (outputs.size() != 1) throw ExecutorError("only one output allowed for trf output");
    calculate(load, stage, outputs.front());
    return;
  }
  stage = calculate(command.fetch_unit.fetch_network, stage.buffer);
  if (const auto& unit = command.operation_unit) {
    if (trf == nullptr) throw ExecutorError("no trf tensor");
    // The front part prepares both operands of the dot product: the data from the stage and the
    // filter from the TRF.
    auto [fed, filter] = run_operation_unit_front(*unit, *trf, stage.buffer);
    stage = calculate(unit->dot_product_engine, fed.buffer, filter);
  }
  if (command.global_adder_tree) stage = calculate(*command.global_adder_tree, stage.buffer);
  if (command.pass_op) {
    PassOutputs pass = calculate(*command.pass_op, tensors, vrfs, vacc, branch_log, stage);
    // The order is main output, VAcc outputs, branch log, the same as in `operand_slots`; position
    // `k` here must mean output `k` there.
    std::vector<Tensor*> produced;
    if (pass.main_output) produced.push_back(&*pass.main_output);
    for (Tensor& t : pass.vacc_outputs) produced.push_back(&t);
    if (pass.branch_log_output) produced.push_back(&*pass.branch_log_output);
    // Only results for the VRF or VAcc are stored here. Others are passed over but keep their
    // position, so the outputs after them do not shift.
    for (std::size_t k = 0; k < produced.size() && k < outputs.size(); ++k)
      if (produced[k]->buffer_type == BufferType::Vrf || produced[k]->buffer_type == BufferType::VAcc)
        outputs[k] = produced[k]->buffer;
    // Only a main output bound for SRAM goes on to the cast, transpose and commit stages;
    // otherwise the execution ends here.
    if (!pass.main_output || pass.main_output->buffer_type != BufferType::Sram) return;
    stage = std::move(*pass.main_output);
  }
  if (command.cast_compaction) stage = calculate(*command.cast_compaction, stage.buffer);
  if (command.transpose_engine) stage = calculate(*command.transpose_engine, stage.buffer);
  const auto* to_sram = command.commit_to.get_if<CommitTo::Sram>();
  if (to_sram == nullptr) throw ExecutorError("invalid commit_to");
  Buffer& target = first_of(outputs, "output for its commit");
  // With a shared output, the commit starts from that buffer's contents in place of the output's
  // own, which requires both to have the same size.
  if (shared_output != nullptr) {
    if (shared_output->size() != target.size())
      panic("assertion failed: shared_output_buffer.len() == output_buffer.len()");
    target = *shared_output;
  }
  calculate(to_sram->commit_unit, stage.buffer, target);
}

// This order is a contract: the buffers made from it are matched by position with the pass results
// and with the output descriptions.
std::vector<TensorIndex> operand_slots(const CommandOutputs& outputs) {
  std::vector<TensorIndex> out;
  if (outputs.main_output) out.push_back(*outputs.main_output);
  out.insert(out.end(), outputs.vacc_outputs.begin(), outputs.vacc_outputs.end());
  if (outputs.branch_log_output) out.push_back(*outputs.branch_log_output);
  return out;
}

std::vector<Buffer> calculate_ostraval_command(const TensorMap& tensors,
                                               const OperatorOption::OstravalCommand& command) {
  std::vector<Buffer> sram;
  for (const TensorIndex index : command.sram_inputs) sram.push_back(tensors.try_get(index).buffer);
  // The pointers lend buffers held by `tensors`, which has to stay unchanged while the command
  // runs.
  const Buffer* shared = command.shared_output ? &tensors.try_get(command.shared_output->inner).buffer : nullptr;
  const Buffer* trf = command.trf ? &tensors.try_get(*command.trf).buffer : nullptr;
  std::vector<Buffer> outputs;
  for (const TensorIndex index : operand_slots(command.outputs)) {
    // An output not yet holding data starts from zeros of its size.
    const Tensor& output = tensors.try_get(index);
    outputs.push_back(output.buffer.size() != 0 ? output.buffer : BufferMemory::allocate(output.size_in_bytes()));
  }

  // `inner` must hold a command; it is read without a test here.
  const Command& inner = *command.inner;
  if (const auto* exec = inner.get_if<Command::TuExec>()) {
    run_exec_command(tensors, command, exec->inner, sram, trf, shared, outputs);
  } else if (const auto* trf_store = inner.get_if<Command::StoTrf>()) {
    // Checked before the staging is built, so a wrong output count costs no copy.
    if (outputs.size() != 1) throw ExecutorError("only one output allowed for trf output");
    execute_sto_trf(first_of(std::span<const Buffer>(sram), "SRAM input"), outputs.front(), trf_store->inner);
  } else if (const auto* vrf_store = inner.get_if<Command::StoVrf>()) {
    // A StoVrf command reads the whole list of SRAM inputs, where StoTrf and StoTab take only the
    // first.
    execute_sto_vrf(sram, first_of(outputs, "output"), vrf_store->inner);
  } else if (const auto* table_store = inner.get_if<Command::StoTab>()) {
    const Buffer& input = first_of(std::span<const Buffer>(sram), "SRAM input");
    execute_sto_tab(input, first_of(outputs, "output"), table_store->inner);
  } else {
    throw ExecutorError("Void command shall not be translated. This is only for testing scheduling and allocation.");
  }
  return outputs;
}

namespace {

std::uint64_t bytes_of_elements(std::uint64_t elements, const ElementType& type) {
  const std::uint64_t bits = type.size_in_bits();
  // Types under 8 bits are counted two elements to a byte, rounded up, so 5 elements take 3 bytes.
  // Halving before adding the remainder avoids the overflow that `elements` + 1 would have at 2^64
  // - 1.
  return bits < 8 ? elements / 2 + elements % 2 : multiply_amounts({elements, bits / 8});
}

// One execution's stages, run `num_exec` times; with more than one, every
// operand cut into executions is copied out per execution and every output
// put back from them.
OperatorPlan tu_exec_plan(const CommandTuExec& exec, std::span<const std::uint64_t> sram,
                          std::span<const std::uint64_t> outputs) {
  const StageWork one = tu_exec_work(exec);
  const FetchSequencer& fetch = exec.fetch_unit.fetch_sequencer;
  // Stays 0 when the source is not a buffer shape; the cuts below then add nothing.
  std::uint64_t input_size = 0;
  if (const auto* source = fetch.sequencer.source_shape.get_if<BufferShape>())
    input_size = bytes_of_elements(stored_elements(*source), fetch.sequencer.element_type);
  const std::uint64_t n = exec.num_exec;
  // Work grows with the number of executions, but the stages' scratch is counted once, since the
  // executions run one after another.
  OperatorPlan plan{multiply_amounts({one.elements, n}), one.bytes};
  if (n <= 1) return plan;
  // For 3 executions, an input of 64 bytes, SRAM sizes 64 and 192 and an output of 96, `cut` is 64
  // and `put_back` 96. That adds 64 x 3 + 2 x 96 = 384 to the work and 64 x 3 + 96 = 288 bytes to
  // the scratch.
  std::uint64_t cut = 0, put_back = 0;
  for (const std::uint64_t size : sram)
    if (size != input_size) cut = add_amounts({cut, input_size});
  for (const std::uint64_t size : outputs) put_back = add_amounts({put_back, size});
  // The pieces are walked byte by byte into their copies; the outputs are
  // fresh per execution and walked back.
  plan.work = add_amounts({plan.work, multiply_amounts({cut, n}), multiply_amounts({2, put_back})});
  // All pieces and all fresh outputs count together because the split makes them before the first
  // execution runs.
  plan.scratch = add_amounts({plan.scratch, multiply_amounts({cut, n}), put_back});
  return plan;
}

}  // namespace

OperatorPlan ostraval_command_plan(const OperatorOption::OstravalCommand& command, const TensorLookup& tensors) {
  // Tensors missing from the lookup are left out instead of refused; the call itself reports them.
  const auto sizes = [&](std::span<const TensorIndex> indices) {
    std::vector<std::uint64_t> out;
    for (const TensorIndex index : indices)
      if (const Tensor* t = find_tensor(tensors, index)) out.push_back(stored_size(*t));
    return out;
  };
  const std::vector<std::uint64_t> sram = sizes(command.sram_inputs);
  const std::vector<std::uint64_t> outputs = sizes(operand_slots(command.outputs));
  const Command& inner = *command.inner;
  StageWork store;
  // Executions return at once, being the only kind whose plan needs the operands' sizes. The store
  // commands are measured from their records alone.
  if (const auto* exec = inner.get_if<Command::TuExec>()) return tu_exec_plan(exec->inner, sram, outputs);
  if (const auto* trf_store = inner.get_if<Command::StoTrf>()) store = sto_trf_work(trf_store->inner);
  if (const auto* vrf_store = inner.get_if<Command::StoVrf>()) store = sto_vrf_work(vrf_store->inner);
  if (const auto* table_store = inner.get_if<Command::StoTab>()) store = sto_tab_work(table_store->inner);
  return {store.elements, store.bytes};
}

}  // namespace halcyte
