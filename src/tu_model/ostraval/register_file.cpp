/*
 * Fills register-file storage from fetched data and works out the shape that describes it. The
 * three calculate overloads hand the flit filter a source offset, a destination offset and a byte
 * count; they differ in where data_offset is skipped and in how many writes they make. The two
 * loads get their source through fetch_rows, while the stand-alone write is given it. Two
 * overloads return a new tensor; the tensor register-file load updates its caller's buffer as its
 * last step.
 */
#include "tu_model/ostraval/register_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {
namespace {

// Allocates for the whole shape, then compares one slice's share with slice_bytes. This catches a
// partitioning volume other than num_slices: 4 partitions of 64 bytes over 2 slices give 128, not
// 64, and panic.
Buffer written_buffer(const BufferShape& shape, const ElementType& type, std::uint64_t slice_bytes) {
  const std::uint64_t slices = global_config().num_slices;
  Buffer out = BufferMemory::allocate(shape.size_in_bytes(type));
  check_eq(out.size() % slices, 0u, "register-file buffer splits into slices");
  check_eq(out.size() / slices, slice_bytes, "register-file slice size");
  return out;
}

// The fetch network's rows of `rf_size` bytes from `data_offset` on.
Buffer fetch_rows(const FetchNetwork& network, const WriteToRegisterFile& wr, const Tensor& operand) {
  const ElementType& type = network.element_type;
  // The record holds bytes, while the fetch is asked for elements: 64 bytes of Bfloat16 become 32.
  const std::uint64_t start = type.elements_in_bytes(wr.data_offset);
  const std::uint64_t count = type.elements_in_bytes(wr.rf_size);
  return calculate_rows(network, operand.buffer, start, count).buffer;
}

}  // namespace

BufferShape output_shape(const WriteToRegisterFile& w) {
  const BufferShape& input = stage_buffer_shape(w.input_shape, "register-file write input shape");
  const Config& config = global_config();
  if (w.write_flits_per_period == w.write_valid_flits_per_period && w.data_offset == 0 &&
      w.rf_size >= input.slice_volume() && !config.architecture_kind().is_tavrin_like())
    return input;
  const std::uint64_t valid = w.element_type.elements_in_bytes(valid_size(w, config));
  BufferShape shape{input.partitioning_shape, TaggedShape{}, TaggedShape{{AxisTag(), valid}},
                    w.element_type.elements_in_bytes(config.aligned_fetch_network_width().first)};
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    panic_unwrap_err(fmt::format("{}: {}", display(shape), error_chain(e)));
  }
  return shape;
}

Tensor calculate(const WriteToRegisterFile& w, const Buffer& fetched) {
  const BufferShape shape = output_shape(w);
  Buffer out = written_buffer(shape, w.element_type, w.element_type.bytes_for_elements(shape.slice_volume()));
  write(w, fetched.as_bytes(), out.as_bytes_mut(), w.data_offset, 0, w.rf_size);
  return Tensor::with_buffer(shape, w.element_type, std::move(out));
}

Tensor calculate(const LoadRegisterFile& load, const Tensor& operand) {
  const WriteToRegisterFile& wr = load.write_to_rf;
  const ElementType& type = load.fetch_network.element_type;
  const Buffer fetched = fetch_rows(load.fetch_network, wr, operand);
  const BufferShape shape = output_shape(wr);
  Buffer out = written_buffer(shape, type, mul_or_panic(shape.slice_volume(), type.size_in_bytes()));
  // Source offset 0, since fetch_rows already began at data_offset; passing it again would skip
  // twice.
  write(wr, fetched.as_bytes(), out.as_bytes_mut(), 0, 0, wr.rf_size);
  return Tensor::with_buffer(shape, type, std::move(out));
}

void calculate(const LoadTensorRegisterFile& load, const Tensor& operand, Buffer& register_file) {
  const Config& config = global_config();
  const std::uint64_t rfs = config.register_file_size;
  const std::uint64_t whole = mul_or_panic(rfs, std::uint64_t{config.num_slices});
  if (register_file.size() != whole)
    throw TuModelError(
        fmt::format("We consider trf tensors take up the whole register file: register_file.len() ({}) "
                    "!= global_config().register_file_size() * global_config().num_slices() ({})",
                    register_file.size(), whole));
  const WriteToRegisterFile& wr = load.load_register_file.write_to_rf;
  const Buffer fetched = fetch_rows(load.load_register_file.fetch_network, wr, operand);
  const std::uint64_t m = load.mac_rows;
  check(m != 0 && wr.rf_size % m == 0 && rfs % m == 0, "row regions divide the register file");
  const std::uint64_t a = wr.rf_size / m;
  const std::uint64_t c = rfs / m;
  // Working on a copy means that a write failing midway leaves register_file as it was, and that
  // bytes outside the written regions keep their old contents.
  std::vector<std::byte> scratch(register_file.as_bytes().begin(), register_file.as_bytes().end());
  // With rf_size 64, a 256-byte register file and 4 MAC rows, a is 16 and c is 64: row 1 takes
  // source bytes from 16 on and writes them from rf_offset + 64 on.
  for (std::uint64_t r = 0; r < m; ++r) write(wr, fetched.as_bytes(), scratch, a * r, wr.rf_offset + c * r, a);
  std::memcpy(register_file.as_bytes_mut().data(), scratch.data(), scratch.size());
}

}  // namespace halcyte
