#pragma once
// The runtime's view of compiled executables: the IR decoder and shape
// measures the compile API takes, and the program the driver's task graph
// reads, both over the IR's `Executable`.
//
// Errors thrown: Error naming the fault. Stateless.

#include <memory>

#include "compiler/api.hpp"
#include "rt_common/ir_seams.hpp"
#include "rt_core/driver/driver.hpp"

namespace halcyte {

std::shared_ptr<const ShapeMeasures> tensor_shape_measures();

// Decodes an IR container that must hold an executable.
IrServices executable_ir_services();

// The program of models whose executable came from `executable_ir_services`;
// its CPU operators run with what `config` sets for them (the executor's
// defaults unless given).
ExecutableProgram executable_program(CompiledModels& compiled);
ExecutableProgram executable_program(CompiledModels& compiled, const RuntimeConfig& config);

// Fills the driver's compile and program services.
void use_executable_ir(DriverServices& services);

}  // namespace halcyte
