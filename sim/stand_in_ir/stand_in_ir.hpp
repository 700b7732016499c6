#pragma once
// The IR side of the stand-in compiler bridge's executables, for runs on the
// simulated NPU: the decoder the compile API takes, the measures of the
// tensor shapes it gives (tagged shapes, so that tensors travel to and from
// the device unpacked), and the program the driver's task graph reads: one
// NPU task per model (PE 0, slot = model index) over the tensors laid out
// as the bridge placed them.
//
// Errors thrown: Error naming the fault. Stateless.

#include <memory>

#include "compiler/api.hpp"
#include "rt_common/ir_seams.hpp"
#include "rt_core/driver.hpp"

namespace halcyte::sim {

std::shared_ptr<const ShapeMeasures> tensor_shape_measures();

// Decodes the stand-in container into a CompiledExecutable.
IrServices stand_in_ir_services();

// The program of models compiled by the stand-in bridge.
ExecutableProgram stand_in_program(CompiledModels& compiled);

// Fills the driver's compile and program services for the stand-in bridge.
void use_stand_in_compiler(DriverServices& services);

}  // namespace halcyte::sim
