#pragma once
// The checks a decoded executable passes before the runtime builds anything
// from it: every tensor it names exists and has a 32-bit index, every tensor's
// size can be computed, no CPU operator but an alias writes a model input,
// every execution mark points into an
// execution that exists, and the host buffers of one run fit the host memory
// a run may hold.
// What holds afterwards is what the program reads without checking again;
// what depends on the device (sizes and addresses against DRAM) the task
// graph checks.
//
// Errors thrown: ExecutableError, naming the field and the value that failed.
// Stateless.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/host_memory.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape.hpp"

namespace halcyte {

class ExecutableError : public Error {
 public:
  using Error::Error;
};

// The stored byte size of a tensor of `shape` and `type`. The shape routines
// stop on a product that overflows 64 bits or on a shape they cannot measure;
// as the sizes come from a file, that becomes an ExecutableError naming
// `what` (e.g. "tensor 3").
std::uint64_t checked_size_in_bytes(const TensorShape& shape, const ElementType& type, std::string_view what);

// Throws ExecutableError "invalid executable: <field>: <why>". The host
// buffers one run allocates as the executable declares them (the model's
// inputs and outputs, the CPU operators' tensors, the coalesced outputs; a
// tensor that carries its data counts as part of the file) must each and
// together stay within `host_bound` bytes: "tensors: tensor 7 (host-only,
// 4294967296 B) exceeds the 3221225472 B a run may hold in host memory".
void check_executable(const Executable& executable, std::uint64_t host_bound = host_memory_bound());

}  // namespace halcyte
