// The first generation's register-file load: the fetch network's range of
// every slice's stream, the packed layout of the kept flits, and the load.

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/error.hpp"
#include "tu_model/register_file_write.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

namespace {

// No axes give 1, the volume of a single element, and a product that overflows panics.
std::uint64_t product_of_sizes(const StridedAxes& axes) {
  std::uint64_t n = 1;
  for (const AxisTagSizeStride& a : axes) n = mul_or_panic(n, a.size);
  return n;
}

// Whole elements of `type` in `bytes`; a part of one is a broken record.
std::uint64_t whole_elements(const ElementType& type, std::uint64_t bytes, std::string_view what) {
  const std::uint64_t b = type.size_in_bytes();
  // The zero width is tested first because the remainder would divide by it.
  if (b == 0 || bytes % b != 0)
    panic(fmt::format("{} of {} bytes is no whole number of {}-byte elements", what, bytes, b));
  return bytes / b;
}

}  // namespace

// Writes `count` elements of every slice, beginning at element `start` of its flit-aligned stream,
// as consecutive rows of `destination`. The full stream is never built: each wanted position is
// split into row and column, columns past the tail become zeros, and the others are read from
// `source` through the flattened walk. T only has to match the element's width, since the bits are
// moved without being interpreted.
template <typename T>
void write_register_file_elements(std::span<T> destination, std::span<const std::byte> source,
                                  const ProjectionShape& fetched, std::uint64_t start, std::uint64_t count) {
  const Projection walk = fetched.flatten();
  const std::uint64_t slices = product_of_sizes(fetched.partitioning_shape.axes);
  const std::uint64_t rows = product_of_sizes(fetched.in_slice_shape.axes);
  const std::uint64_t tail = product_of_sizes(fetched.tail_shape.axes);
  // An alignment of zero counts as one, which means no padding.
  const std::uint64_t aligned = align_up(tail, fetched.tail_shape_alignment == 0 ? 1 : fetched.tail_shape_alignment);
  const std::uint64_t volume = mul_or_panic(rows, aligned);
  check_eq(destination.size(), mul_or_panic(slices, count), "register-file elements");
  // Comparing with volume - start keeps start + count from overflowing; the first half of the test
  // keeps the subtraction from wrapping.
  check(start <= volume && count <= volume - start, "the register-file range lies inside the slice");
  // Counts whole elements only, so a partial one at the end of the source cannot be read.
  const std::uint64_t positions = source.size() / sizeof(T);
  // The position's offset along the walk, innermost axis fastest.
  const auto offset_of = [&](std::uint64_t q) {
    std::int64_t at = walk.offset;
    // For sizes 3 and 4 with strides 10 and 1, position 6 splits into indices 1 and 2 and lies 12
    // past the walk's offset. An axis of size zero never reaches the remainder, because it leaves
    // no slices or nothing to load.
    for (std::size_t k = walk.axes.size(); k-- > 0;) {
      const AxisTagSizeStride& a = walk.axes[k];
      at += static_cast<std::int64_t>(q % a.size) * a.stride;
      q /= a.size;
    }
    return at;
  };
  const bool has_last = !walk.axes.empty();
  const AxisTagSizeStride last = has_last ? walk.axes[walk.axes.size() - 1] : AxisTagSizeStride{};
  const auto read = [&](std::int64_t at, T& out) {
    if (at < 0 || static_cast<std::uint64_t>(at) >= positions)
      throw TuModelError(fmt::format("fetch network reads past its input of {} bytes", source.size()));
    std::memcpy(&out, source.data() + static_cast<std::uint64_t>(at) * sizeof(T), sizeof(T));
  };
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t j = 0; j < count;) {
      const std::uint64_t e = start + j, column = e % aligned;
      T* out = destination.data() + s * count + j;
      // The flit alignment's padding arrives as zeros.
      if (column >= tail) {
        // The zeros stop at the end of the aligned row or of the range, whichever comes first. A
        // tail of 5 aligned to 8 has them in columns 5 to 7.
        const std::uint64_t len = std::min(count - j, aligned - column);
        std::fill(out, out + len, T{});
        j += len;
        continue;
      }
      // Along the innermost walk axis the offset steps by its stride: a
      // stretch inside one pass of that axis is read as one run when it lies
      // inside the source, element by element (stopping at the first read
      // outside) otherwise.
      const std::uint64_t q = (s * rows + e / aligned) * tail + column;
      std::uint64_t len = 1;
      // Past any of these three limits the offset no longer steps by last.stride. Each of them is
      // at least 1 here, so the loop always advances.
      if (has_last && last.size > 1) len = std::min({count - j, tail - column, last.size - q % last.size});
      const std::int64_t at = offset_of(q);
      if (last.stride == 1 && at >= 0 && static_cast<std::uint64_t>(at) + len <= positions)
        std::memcpy(out, source.data() + static_cast<std::uint64_t>(at) * sizeof(T), len * sizeof(T));
      else
        for (std::uint64_t k = 0; k < len; ++k) read(at + static_cast<std::int64_t>(k) * last.stride, out[k]);
      j += len;
    }
}

// The body is defined in this source file, so other translation units can link only to the widths
// instantiated here.
template void write_register_file_elements<std::uint8_t>(std::span<std::uint8_t>, std::span<const std::byte>,
                                                         const ProjectionShape&, std::uint64_t, std::uint64_t);
template void write_register_file_elements<std::uint16_t>(std::span<std::uint16_t>, std::span<const std::byte>,
                                                          const ProjectionShape&, std::uint64_t, std::uint64_t);
template void write_register_file_elements<std::uint32_t>(std::span<std::uint32_t>, std::span<const std::byte>,
                                                          const ProjectionShape&, std::uint64_t, std::uint64_t);
template void write_register_file_elements<std::uint64_t>(std::span<std::uint64_t>, std::span<const std::byte>,
                                                          const ProjectionShape&, std::uint64_t, std::uint64_t);

Tensor register_file_tensor_tavrin(const tavrin::FetchNetwork& network, const Buffer& source, std::uint64_t start,
                                   std::uint64_t count) {
  const ProjectionShape p = output_shape_tavrin(network);
  const std::uint64_t slices = product_of_sizes(p.partitioning_shape.axes);
  // One untagged partitioning axis holds all slices and the tail holds the loaded elements. The
  // alignment of 1 keeps the rows packed, matching the s * count row starts that
  // write_register_file_elements uses.
  const BufferShape shape{TaggedShape{{AxisTag(), slices}}, TaggedShape{}, TaggedShape{{AxisTag(), count}}, 1};
  try {
    shape.check_partitioning();
  } catch (const Error&) {
    rethrow_with_context(display(shape));
  }
  const ElementType& type = network.element_type;
  const std::uint64_t width = type.size_in_bytes();
  // The storage rounds the partitions up to the slices; the rows past the
  // network's partitions stay zero.
  const std::uint64_t size = shape.size_in_bytes(type);
  std::shared_ptr<nd::Memory> block = nd::Memory::allocate(size);
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(block->data_mut()), size);
  const std::uint64_t elements = mul_or_panic(slices, count);
  // The typed span made below covers `elements` values of the raw block, so the block has to be
  // large enough for them.
  check(elements <= bytes.size() / width, "the register-file rows fit the storage");
  const auto fill = [&]<typename T>() {
    write_register_file_elements<T>(std::span(reinterpret_cast<T*>(bytes.data()), elements), source.as_bytes(), p,
                                    start, count);
  };
  // The element type matters here only by its width, and signed or floating-point values travel as
  // unsigned integers of the same size.
  switch (width) {
    case 1: fill.template operator()<std::uint8_t>(); break;
    case 2: fill.template operator()<std::uint16_t>(); break;
    case 4: fill.template operator()<std::uint32_t>(); break;
    case 8: fill.template operator()<std::uint64_t>(); break;
    default: panic(fmt::format("register-file elements of {} bytes", width));
  }
  return Tensor::with_buffer(shape, type, Buffer(std::move(block), size));
}

// Keeps the input's partitioning, drops its in-slice axes and describes the kept bytes as one
// untagged tail aligned to the fetch-network width. Both lengths are given in bytes and must be
// whole numbers of elements.
BufferShape output_shape_tavrin(const WriteToRegisterFile& write) {
  const BufferShape& input = stage_buffer_shape(write.input_shape, "register-file write input shape");
  const Config& config = global_config();
  const std::uint64_t width = config.aligned_fetch_network_width().first;
  if (width == 0 || write.write_flits_per_period == 0) panic("attempt to divide by zero");
  const std::uint64_t kept = valid_size(write, config);
  BufferShape shape{input.partitioning_shape, TaggedShape{},
                    TaggedShape{{AxisTag(), whole_elements(write.element_type, kept, "the kept part")}},
                    whole_elements(write.element_type, width, "the fetch-network width")};
  try {
    shape.check_partitioning();
  } catch (const Error& e) {
    panic(fmt::format("{}: {}", display(shape), e.message()));
  }
  return shape;
}

// Loads in two steps: register_file_tensor_tavrin gathers just the wanted range of each slice into
// packed rows, then `write` places those bytes in a buffer of the register-file shape.
Tensor calculate_tavrin(const tavrin::LoadRegisterFile& load, const Tensor& operand) {
  const WriteToRegisterFile& wr = load.write_to_rf;
  const ElementType& type = load.fetch_network.element_type;
  // The record counts bytes and the fetch counts elements: an offset of 64 with 2-byte elements
  // starts at element 32, and an offset of 63 panics.
  const std::uint64_t start = whole_elements(type, wr.data_offset, "data_offset");
  const std::uint64_t count = whole_elements(type, wr.rf_size, "rf_size");
  const Tensor fetched = register_file_tensor_tavrin(load.fetch_network, operand.buffer, start, count);
  const BufferShape shape = output_shape_tavrin(wr);
  const std::uint64_t slices = global_config().num_slices;
  if (slices == 0) panic("attempt to calculate the remainder with a divisor of zero");
  const std::uint64_t size = shape.size_in_bytes(type);
  // The block comes cleared, so bytes that `write` does not touch read as zero.
  std::shared_ptr<nd::Memory> block = nd::Memory::allocate(size);
  const std::span<std::byte> bytes(block->data_mut(), size);
  // `write` receives the buffer as one flat span. These checks make sure that it divides evenly
  // over the configured slices and that each part is as large as a slice of the shape.
  check(bytes.size() % slices == 0, "the register-file buffer splits into slices");
  check_eq(bytes.size() / slices, mul_or_panic(shape.slice_volume(), type.size_in_bytes()), "register-file slice size");
  write(wr, fetched.buffer.as_bytes(), bytes, 0, 0, wr.rf_size);
  return Tensor::with_buffer(shape, type, Buffer(std::move(block), size));
}

}  // namespace halcyte
