#pragma once
// Register-file loads of the second generation (the write stage's flit
// filter, the vector and tensor register-file loads) and the output shapes of
// the write stage and of the first generation's tensor register-file
// sequencer. Entries read `global_config()`; `valid_size` also takes the
// configuration.
//
// Errors: TuModelError and the fetch network's errors, as named per
// function. Broken invariants (zero widths or flit counts, chunk lengths that
// do not divide, ranges outside their chunks, a short written flit) panic.
// Records and sources are only read; `LoadTensorRegisterFile` writes the
// register file it is given, and only after its checks and its fetch.

#include <cstdint>
#include <span>

#include "npu_config/config.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

// Bytes the write keeps of `rf_size`: in every period of P flits of W bytes
// (W the aligned fetch-network width) the first V; a partial flit does not
// count. P = 4, V = 3, W = 32, rf_size 320 keep 256.
std::uint64_t valid_size(const WriteToRegisterFile& write, const Config& config);
std::uint64_t valid_size(const WriteToRegisterFile& write);

// `input_shape` itself when every flit is kept, nothing is skipped, `rf_size`
// (bytes) is at least the slice volume (elements; the comparison is as
// stated, without conversion) and the configuration is of the second
// generation; otherwise the partitioning axes over one untagged tail of the
// kept elements, aligned to one fetch-network width.
BufferShape output_shape(const WriteToRegisterFile& write);

// The flit filter: per slice chunk of `source` (chunks by the partitioning
// volume of `input_shape`), bytes [src_start, src_start + len) cut into flits
// of `flit_size`; flit i is copied when i mod P < V, packed from dst_start of
// the slice's chunk of `destination`.
void write(const WriteToRegisterFile& write, std::span<const std::byte> source, std::span<std::byte> destination,
           std::uint64_t src_start, std::uint64_t dst_start, std::uint64_t len);

// The stand-alone write of an already fetched buffer (offset applied by the
// write).
Tensor calculate(const WriteToRegisterFile& write, const Buffer& fetched);
// Fetch network rows, then the write (offset applied by the fetch).
Tensor calculate(const LoadRegisterFile& load, const Tensor& operand);
// Writes the operand into the whole tensor register file, `mac_rows` row
// regions of each slice's file. Throws "We consider trf tensors take up the
// whole register file: ..." for a register file of another size, leaving it
// untouched.
void calculate(const LoadTensorRegisterFile& load, const Tensor& operand, Buffer& register_file);

namespace tavrin {
// The sequenced filter's layout: the source's partitioning axes, the
// projection axes outside one MAC row (and "mac_rows" when there are several
// rows) in the slice, the MAC row's axes as the tail, aligned to the MAC
// width. Throws "invalid output tail shape" when no innermost run of axes
// fills the MAC width exactly, and the partitioning error with the shape as
// context.
BufferShape output_shape(const TensorRegisterFileSequencer& sequencer);
}  // namespace tavrin

// The first generation's global adder tree output: the partitioning axes
// without the last `num_contraction_axes`, then the promoted in-slice axes in
// list order; those leave the in-slice axes. A promoted position past the
// in-slice axes panics with the index-out-of-bounds text.
BufferShape output_shape_tavrin(const tavrin::GlobalAdderTree& tree);

// The first n axes, or those after the first n, as (tag, size).
TaggedShape strided_axes_to_tag_sizes_take(std::span<const AxisTagSizeStride> axes, std::uint64_t n);
TaggedShape strided_axes_to_tag_sizes_skip(std::span<const AxisTagSizeStride> axes, std::uint64_t n);

}  // namespace halcyte
