#pragma once
// Register-file loads of the second generation (the write stage on its own,
// the vector and tensor register-file loads, through the flit filter of
// register_file_write.hpp) and the write stage's output shape. Entries read
// `global_config()`.
//
// Errors: TuModelError and the fetch network's errors, as named per
// function. Broken invariants (a written buffer that does not split into
// the slices, row regions that do not divide the register file) panic, as
// do the flit filter's.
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
#include "tu_model/register_file_write.hpp"

namespace halcyte {

// `input_shape` itself when every flit is kept, nothing is skipped, `rf_size`
// (bytes) is at least the slice volume (elements; the comparison is as
// stated, without conversion) and the configuration is of the second
// generation; otherwise the partitioning axes over one untagged tail of the
// kept elements, aligned to one fetch-network width.
BufferShape output_shape(const WriteToRegisterFile& write);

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

}  // namespace halcyte
