#pragma once
// Tensor metadata: for each model compiled into an executable, its inputs and
// outputs in order and by name, and a description of every tensor.
//
// Errors thrown: CompiledModelError when the compiler's report and the
// executable disagree (a model without offsets, offsets beyond the lists, a
// named input or output that is no tensor of the executable). Broken
// invariants panic: "axis index out of bound", a metadata lookup of an index
// it lacks.
// Built once, read-only afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/quantization.hpp"
#include "rt_common/ir_seams.hpp"

namespace halcyte {

class CompiledModelError : public Error {
 public:
  using Error::Error;
};

// One byte per axis: W 0, H 1, C 2, N 3, Wo 4, Ho 5, Co 6, No 7, G 8, Go 9,
// 10 for an axis without a label.
enum class MetaAxis : std::uint8_t {
  W = 0,
  H = 1,
  C = 2,
  N = 3,
  Wo = 4,
  Ho = 5,
  Co = 6,
  No = 7,
  G = 8,
  Go = 9,
  None = 10
};

// Float32 0, Uint8 1, Int8 2, Int32 4, every other type 5.
enum class MetaDataType : std::uint8_t { Float32 = 0, Uint8 = 1, Int8 = 2, Int32 = 4, Other = 5 };
MetaDataType meta_data_type(const ElementType& type);

struct TensorInfo {
  ElementType element_type = ElementKind::Float32;
  TensorShape shape;
  std::uint64_t aligned_size = 0;
};

struct ModelOrigin {
  std::optional<std::filesystem::path> path;
  std::uint64_t size = 0;
  bool operator==(const ModelOrigin&) const = default;
};

struct TensorMeta {
  std::vector<MetaAxis> axes;
  std::vector<std::uint64_t> dims;
  std::vector<std::uint64_t> strides;
  std::optional<std::string> name;
  std::uint64_t size = 0;
  std::optional<QuantizationInfo> quantization;
  MetaDataType data_type = MetaDataType::Float32;

  static TensorMeta make(const TensorInfo& info, std::optional<std::string> name, const ShapeMeasures& measures);
};

// Name → (tensor index, position in the model's list).
using NamedTensors = std::unordered_map<std::string, std::pair<std::uint32_t, std::uint64_t>>;

struct ModelMetadata {
  std::vector<TensorId> inputs;
  std::vector<TensorId> outputs;
  std::unordered_map<TensorId, TensorMeta> tensors;
  NamedTensors inputs_by_name;
  NamedTensors outputs_by_name;
  ModelOrigin origin;

  // The descriptions of `inputs` (`outputs`), in order.
  std::vector<const TensorMeta*> input_metas() const;
  std::vector<const TensorMeta*> output_metas() const;
};

MetaAxis meta_axis_of(const TensorShape& shape, std::uint64_t axis, const ShapeMeasures& measures);

struct TensorSlice {
  std::vector<TensorId> indices;
  NamedTensors by_name;
};

// Entries offsets[m] up to offsets[m + 1] of `indices` and `names`; a repeated
// name keeps its last entry; positions count unnamed entries too.
TensorSlice model_tensor_slice(std::span<const std::uint32_t> indices,
                               std::span<const std::optional<std::string>> names,
                               std::span<const std::uint64_t> offsets, std::uint64_t m);

struct CompiledModels;
ModelMetadata build_model_metadata(const CompiledModels& compiled, std::uint64_t m);

}  // namespace halcyte
