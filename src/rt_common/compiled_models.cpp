/*
 * Gathers the results of a compilation into one CompiledModels record: 32-bit tensor indices,
 * per-model offsets, names, tensor descriptions and finally the metadata of each model.
 * frontend_compile_step drives the work, and its order matters. The executable and the counts are
 * read before they are moved into the record, and the metadata comes last because it is built from
 * the record itself.
 */
#include "rt_common/compiled_models.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <utility>

#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte {

// The result has one entry more than `counts`, so with {0, 2, 5} model 1 covers positions 2 up to
// but not including 5. Empty counts give {0}.
std::vector<std::uint64_t> prefix_offsets(std::span<const std::uint64_t> counts) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(counts.size() + 1);
  offsets.push_back(0);
  for (std::uint64_t count : counts) {
    // Compares with the room that is left, since the sum itself would wrap around before it could
    // be tested.
    if (count > std::numeric_limits<std::uint64_t>::max() - offsets.back())
      throw CompiledModelError(fmt::format("the compiler's counts [{}] overflow 64 bits", fmt::join(counts, ", ")));
    offsets.push_back(offsets.back() + count);
  }
  return offsets;
}

std::uint32_t index_to_u32(TensorId index) {
  if (index > std::numeric_limits<std::uint32_t>::max())
    throw CompiledModelError(fmt::format("tensor index {} does not fit in 32 bits", index));
  return static_cast<std::uint32_t>(index);
}

std::unordered_map<std::uint32_t, TensorInfo> build_tensor_info_map(std::span<const ExecutableTensor> tensors,
                                                                    const ShapeMeasures& measures) {
  std::unordered_map<std::uint32_t, TensorInfo> infos;
  infos.reserve(tensors.size());
  // When an index occurs twice, the later tensor's description replaces the earlier one.
  for (const ExecutableTensor& tensor : tensors)
    infos.insert_or_assign(
        index_to_u32(tensor.index),
        TensorInfo{tensor.element_type, tensor.shape, measures.aligned_buffer_size(tensor.shape, tensor.element_type)});
  return infos;
}

namespace {

std::vector<std::uint32_t> to_u32(const std::vector<TensorId>& indices) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  for (TensorId index : indices) out.push_back(index_to_u32(index));
  return out;
}

}  // namespace

CompiledModels frontend_compile_step(std::unique_ptr<CompiledExecutable> executable,
                                     std::span<const ModelSource> sources, std::uint64_t num_models,
                                     std::vector<std::uint64_t> input_counts, std::vector<std::uint64_t> output_counts,
                                     std::shared_ptr<const ShapeMeasures> measures) {
  check(executable != nullptr && measures != nullptr, "executable and measures are given");
  CompiledModels compiled;
  compiled.origins.reserve(sources.size());
  for (const ModelSource& source : sources) compiled.origins.push_back(ModelOrigin{source.path, source.size});

  std::vector<TensorId> inputs = executable->graph_inputs();
  std::vector<TensorId> outputs = executable->graph_outputs();
  // Only a FrontendError is absorbed here; other exceptions end the whole step.
  try {
    ModelNames names = parse_model_from_buffer(sources, inputs.size(), outputs.size(), input_counts, output_counts);
    compiled.input_names = std::move(names.input_names);
    compiled.output_names = std::move(names.output_names);
  } catch (const FrontendError& error) {
    // The names are a convenience: without them the tensors stay unnamed.
    HALCYTE_DEBUG("compile", "no names from the source models: {}", error.what());
    // Both lists are filled, even if only one side was at fault, so that they stay parallel to the
    // index lists: 3 graph inputs give 3 empty entries.
    compiled.input_names.assign(inputs.size(), std::nullopt);
    compiled.output_names.assign(outputs.size(), std::nullopt);
  }
  compiled.input_indices = to_u32(inputs);
  compiled.output_indices = to_u32(outputs);
  // Must come before the counts are moved into the record further down.
  compiled.input_offsets = prefix_offsets(input_counts);
  compiled.output_offsets = prefix_offsets(output_counts);
  // Asked for while `executable` still owns the object; after the move below the pointer is null.
  std::vector<ExecutableTensor> tensors = executable->graph_tensors();
  compiled.tensor_infos = build_tensor_info_map(tensors, *measures);
  compiled.executable = std::move(executable);
  compiled.input_counts = std::move(input_counts);
  compiled.output_counts = std::move(output_counts);
  compiled.num_models = num_models;
  compiled.measures = std::move(measures);
  // Reserves for the smaller number, so a large `num_models` does not claim memory up front. The
  // loop still runs to `num_models`, and the vector grows if needed.
  compiled.metadata.reserve(num_models < sources.size() ? num_models : sources.size());
  for (std::uint64_t m = 0; m < num_models; ++m) compiled.metadata.push_back(build_model_metadata(compiled, m));
  return compiled;
}

}  // namespace halcyte
