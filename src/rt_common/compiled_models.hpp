#pragma once
// The record the runtime works with after a compilation: the executable, its
// graph inputs and outputs split per model, the names they had in the source
// models, every tensor's description, and one ModelMetadata per model.
//
// Errors thrown: CompiledModelError (metadata.hpp) when a tensor index does
// not fit in 32 bits or the compiler's counts do not cover the models. Built
// once, read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt_common/frontend.hpp"
#include "rt_common/ir_seams.hpp"
#include "rt_common/metadata.hpp"
#include "rt_common/model.hpp"

namespace halcyte {

struct CompiledModels {
  std::vector<ModelMetadata> metadata;
  std::unique_ptr<CompiledExecutable> executable;
  std::vector<ModelOrigin> origins;
  std::unordered_map<std::uint32_t, TensorInfo> tensor_infos;
  std::vector<std::uint32_t> input_indices;
  std::vector<std::uint32_t> output_indices;
  std::vector<std::uint64_t> input_counts;
  std::vector<std::uint64_t> output_counts;
  std::vector<std::uint64_t> input_offsets;
  std::vector<std::uint64_t> output_offsets;
  OptionalNames input_names;
  OptionalNames output_names;
  std::uint64_t num_models = 0;
  // How metadata is measured again later (the driver rebuilds it).
  std::shared_ptr<const ShapeMeasures> measures;
};

// 0 and the running sums: {2, 3} gives {0, 2, 5}. A sum beyond 64 bits is a
// CompiledModelError.
std::vector<std::uint64_t> prefix_offsets(std::span<const std::uint64_t> counts);

// The index as 32 bits; CompiledModelError above 4294967295.
std::uint32_t index_to_u32(TensorId index);

std::unordered_map<std::uint32_t, TensorInfo> build_tensor_info_map(std::span<const ExecutableTensor> tensors,
                                                                    const ShapeMeasures& measures);

// Builds the record for `sources` compiled together into `executable`, with
// the compiler's per-model counts. Names the sources do not yield (a parse
// failure, counts that disagree) are absent, one entry per graph input and
// output.
CompiledModels frontend_compile_step(std::unique_ptr<CompiledExecutable> executable,
                                     std::span<const ModelSource> sources, std::uint64_t num_models,
                                     std::vector<std::uint64_t> input_counts, std::vector<std::uint64_t> output_counts,
                                     std::shared_ptr<const ShapeMeasures> measures);

}  // namespace halcyte
