#pragma once
// The seeds of the CPU-task mutation test: executables of one CPU task each
// (tests/common/compiler_like.hpp), whose operator and tensors come from the
// executor's own test cases.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/executable.hpp"

namespace halcyte::testing {

// A quantity of a seed that the mutation test sets to each of its values in
// turn (a kernel's extent, a trip count, the size of the axes a stride of 0
// spans): `make` gives the seed's executable with the quantity at a value.
struct SeedStretch {
  std::string what;
  std::vector<std::uint64_t> values;
  std::function<Executable(std::uint64_t)> make;
  // The seed's own value, and whether the work grows with the value as the
  // seed's does (a loop's trips), though its tensors do not.
  std::uint64_t first = 0;
  bool scales_work = false;
};

struct CpuTaskSeed {
  std::string label;
  Executable executable;
  // The seed computes as it stands (a default-built operator may not).
  bool computes = false;
  std::vector<SeedStretch> stretches;
  // Its run has no end of its own (a loop of the trip count the run gives):
  // its time limit ends it.
  bool ended_by_time_limit = false;
};

// Sound instances of the common kinds (convolutions, pooling, softmax,
// gathers, layout moves, reductions, resize, einsum, quantization,
// lowering) and of kinds whose fields can multiply their work (a transposed
// convolution, TopOne, broadcasting arithmetic), with their tensors as the
// executor's tests build them; constants (filters, biases, indices) keep
// their data.
std::vector<CpuTaskSeed> rich_cpu_task_seeds(const Config& config);

// Forms that once ran without bound or grew past their tensors, each with
// the stretches that reach them:
//   - 8-bit transposed convolutions (int8 of two groups, uint8 of stride 2)
//     whose filters are widened along H or W to 65536 taps, their bytes over
//     the type's whole range or all at its least, the kept outputs at the
//     start of the widened axis or at its middle; the rich seeds'
//     transposed convolution takes the same stretches;
//   - tensors whose strided shapes span 2^28 or 2^40 positions with a stride
//     of 0, read by an einsum, the reductions, a gather, a transpose, the
//     products and element-wise maps;
//   - sub-graphs whose inner Broadcast, seven Exps and ReduceSum pass eight
//     intermediates of their own between them (one sub-graph, one nested a
//     level deeper, and two sub-graph tasks in one executable), the
//     intermediates grown to 256 KiB each, past the run's share of host
//     memory together (each operator's within it) and to 2^40 floats (of
//     two sub-graph tasks, the second's);
//   - with `embedded_models`, OnnxRuntime operators whose models hold a
//     Loop of a constant trip count (stretched to 10^12), a Loop of the trip
//     count the run gives and Scans over a given sequence and over one the
//     model expands.
std::vector<CpuTaskSeed> form_cpu_task_seeds(const Config& config, bool embedded_models);

// Every one of the kinds built from its defaults, its tensor fields
// renumbered apart, each input a small labelled float tensor and each output
// one of the same shape.
std::vector<CpuTaskSeed> default_cpu_task_seeds(const Config& config);

}  // namespace halcyte::testing
