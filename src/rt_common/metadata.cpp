/*
 * Turns the compiler's flat, executable-wide tensor lists into metadata for one model.
 * build_model_metadata cuts model m's inputs and outputs out of the shared lists with
 * model_tensor_slice, gathers their names by tensor index, then has TensorMeta::make describe each
 * tensor of the executable, with axis labels from meta_axis_of. The tensor map therefore covers
 * tensors outside model m too, but carries names from model m alone. Reports that disagree throw
 * CompiledModelError, while broken internal assumptions panic.
 */
#include "rt_common/metadata.hpp"

#include <fmt/format.h>

#include <array>

#include "base/panic.hpp"
#include "rt_common/compiled_models.hpp"

namespace halcyte {

MetaDataType meta_data_type(const ElementType& type) {
  switch (type.kind()) {
    case ElementKind::Float32: return MetaDataType::Float32;
    case ElementKind::Uint8: return MetaDataType::Uint8;
    case ElementKind::Int8: return MetaDataType::Int8;
    case ElementKind::Int32: return MetaDataType::Int32;
    default: return MetaDataType::Other;
  }
}

namespace {

// The whole text must match, case included, so "Wo" is never taken for "W" and the order of the
// table does not matter. The caller decides whether an unknown label is acceptable.
std::optional<MetaAxis> meta_axis_of_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, MetaAxis>, 10> LABELS = {{
      {"W", MetaAxis::W},
      {"H", MetaAxis::H},
      {"C", MetaAxis::C},
      {"N", MetaAxis::N},
      {"G", MetaAxis::G},
      {"Wo", MetaAxis::Wo},
      {"Ho", MetaAxis::Ho},
      {"Co", MetaAxis::Co},
      {"No", MetaAxis::No},
      {"Go", MetaAxis::Go},
  }};
  for (const auto& [label, code] : LABELS)
    if (label == text) return code;
  return std::nullopt;
}

}  // namespace

MetaAxis meta_axis_of(const TensorShape& shape, std::uint64_t axis, const ShapeMeasures& measures) {
  switch (shape.kind()) {
    // These kinds return before the measures are asked, so an axis beyond the shape goes unnoticed
    // here, unlike in the branches below.
    case ShapeKind::UnlabeledShape:
    case ShapeKind::DynamicShape:
    case ShapeKind::BufferStridedShape: return MetaAxis::None;
    case ShapeKind::TaggedShape:
    case ShapeKind::StridedShape:
    case ShapeKind::ProjectionShape:
    case ShapeKind::BufferShape: {
      std::optional<std::string> text = measures.axis_label_text(shape, axis);
      if (!text) panic("axis index out of bound");
      // For these kinds the label is free text that may be empty, so one outside the table, such
      // as "X", becomes None.
      return meta_axis_of_text(*text).value_or(MetaAxis::None);
    }
    // Every remaining kind, including any added later, must carry a label from the table; here "X"
    // panics instead of becoming None.
    default: {
      std::optional<std::string> text = measures.axis_label_text(shape, axis);
      if (!text) panic("axis index out of bound");
      std::optional<MetaAxis> code = meta_axis_of_text(*text);
      if (!code) panic(fmt::format("{} is no axis label of a {}", *text, kind_name(shape.kind())));
      return *code;
    }
  }
}

TensorMeta TensorMeta::make(const TensorInfo& info, std::optional<std::string> name, const ShapeMeasures& measures) {
  TensorMeta meta;
  std::uint64_t ndim = measures.ndim(info.shape);
  meta.axes.reserve(ndim);
  for (std::uint64_t axis = 0; axis < ndim; ++axis) meta.axes.push_back(meta_axis_of(info.shape, axis, measures));
  meta.dims = measures.logical_sizes(info.shape);
  meta.strides = measures.strides(info.shape);
  meta.name = std::move(name);
  // This is the size before rounding up to the buffer alignment, so it can be smaller than
  // info.aligned_size.
  meta.size = measures.size_in_bytes(info.shape, info.element_type);
  if (const QuantizationInfo* quantization = info.element_type.quantization_info()) meta.quantization = *quantization;
  meta.data_type = meta_data_type(info.element_type);
  return meta;
}

namespace {

// The pointers lead into the map's own elements: rehashing keeps them valid, but erasing the entry
// or destroying the ModelMetadata does not. An index listed twice yields the same pointer twice.
std::vector<const TensorMeta*> metas_of(const std::vector<TensorId>& indices,
                                        const std::unordered_map<TensorId, TensorMeta>& tensors) {
  std::vector<const TensorMeta*> metas;
  metas.reserve(indices.size());
  for (TensorId index : indices) {
    auto found = tensors.find(index);
    if (found == tensors.end()) panic(fmt::format("no metadata for tensor {}", index));
    metas.push_back(&found->second);
  }
  return metas;
}

}  // namespace

std::vector<const TensorMeta*> ModelMetadata::input_metas() const { return metas_of(inputs, tensors); }
std::vector<const TensorMeta*> ModelMetadata::output_metas() const { return metas_of(outputs, tensors); }

TensorSlice model_tensor_slice(std::span<const std::uint32_t> indices,
                               std::span<const std::optional<std::string>> names,
                               std::span<const std::uint64_t> offsets, std::uint64_t m) {
  // N models need N + 1 offsets. The size test must come first, because the subtraction is
  // unsigned and would wrap for fewer than two offsets, letting any m through.
  if (offsets.size() < 2 || m > offsets.size() - 2)
    throw CompiledModelError(fmt::format("the compiler reported no counts for model #{}", m));
  std::uint64_t lo = offsets[m];
  std::uint64_t hi = offsets[m + 1];
  // With offsets {0, 2, 5}, model 1 takes entries 2, 3 and 4. Equal bounds are accepted and give
  // an empty slice.
  if (lo > hi || hi > indices.size() || hi > names.size())
    throw CompiledModelError(fmt::format("model #{} takes entries {}..{} of {} tensors and {} names", m, lo, hi,
                                         indices.size(), names.size()));
  TensorSlice slice;
  slice.indices.reserve(hi - lo);
  for (std::uint64_t i = lo; i < hi; ++i) {
    slice.indices.push_back(indices[i]);
    // The stored position is relative to the model: in that example, a name on entry 3 is stored
    // with position 1.
    if (names[i]) slice.by_name.insert_or_assign(*names[i], std::pair{indices[i], i - lo});
  }
  return slice;
}

ModelMetadata build_model_metadata(const CompiledModels& compiled, std::uint64_t m) {
  check(compiled.measures != nullptr, "compiled models carry their shape measures");
  TensorSlice inputs = model_tensor_slice(compiled.input_indices, compiled.input_names, compiled.input_offsets, m);
  TensorSlice outputs = model_tensor_slice(compiled.output_indices, compiled.output_names, compiled.output_offsets, m);
  if (m >= compiled.origins.size())
    throw CompiledModelError(fmt::format("model #{} has no source among {}", m, compiled.origins.size()));

  // Inverts the slices to look names up by tensor index. Outputs go in last, so a tensor that is
  // both input and output is described under its output name, while both by-name maps keep their
  // own entries.
  std::unordered_map<std::uint32_t, std::string> names;
  for (const auto& [name, entry] : inputs.by_name) names.insert_or_assign(entry.first, name);
  for (const auto& [name, entry] : outputs.by_name) names.insert_or_assign(entry.first, name);

  ModelMetadata metadata;
  metadata.tensors.reserve(compiled.tensor_infos.size());
  for (const auto& [index, info] : compiled.tensor_infos) {
    std::optional<std::string> name;
    if (auto found = names.find(index); found != names.end()) {
      name = std::move(found->second);
      // Removing each name once it is used leaves behind just those whose tensor is absent, which
      // the check after the loop reports. An unnamed index without a tensor passes here and panics
      // later in input_metas or output_metas.
      names.erase(found);
    }
    metadata.tensors.emplace(index, TensorMeta::make(info, std::move(name), *compiled.measures));
  }
  // The compiler's output names a tensor its graph does not hold.
  if (!names.empty())
    throw CompiledModelError(fmt::format("model #{} names tensor {} (\"{}\"), which the executable does not hold", m,
                                         names.begin()->first, names.begin()->second));
  metadata.inputs = std::move(inputs.indices);
  metadata.outputs = std::move(outputs.indices);
  metadata.inputs_by_name = std::move(inputs.by_name);
  metadata.outputs_by_name = std::move(outputs.by_name);
  metadata.origin = compiled.origins[m];
  return metadata;
}

}  // namespace halcyte
