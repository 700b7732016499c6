#pragma once
// What model loading needs of the IR libraries that are built apart from it:
// the compiled executable's graph as the container decoder gives it, and the
// tensor library's measures of a shape. Model loading reads only through
// these two interfaces; the IR side implements them (an adapter around its
// `Executable`, its shape operations), tests implement them with fakes.
//
// Implementations are read from any thread once built and must not change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape.hpp"

namespace halcyte {

using TensorId = std::uint64_t;

struct ExecutableTensor {
  TensorId index = 0;
  ElementType element_type = ElementKind::Float32;
  TensorShape shape;
};

// A decoded executable. The adapter owns the whole IR value; the driver takes
// it back from there.
class CompiledExecutable {
 public:
  virtual ~CompiledExecutable() = default;
  // The graph's `inputs` and `outputs`, in order.
  virtual std::vector<TensorId> graph_inputs() const = 0;
  virtual std::vector<TensorId> graph_outputs() const = 0;
  // Every tensor of the graph, in ascending index order.
  virtual std::vector<ExecutableTensor> graph_tensors() const = 0;
};

class ShapeMeasures {
 public:
  virtual ~ShapeMeasures() = default;
  virtual std::uint64_t ndim(const TensorShape& shape) const = 0;
  // Axis sizes without storage alignment.
  virtual std::vector<std::uint64_t> logical_sizes(const TensorShape& shape) const = 0;
  // Element stride of every axis.
  virtual std::vector<std::uint64_t> strides(const TensorShape& shape) const = 0;
  // Storage volume times the element size (not rounded to the buffer alignment).
  virtual std::uint64_t size_in_bytes(const TensorShape& shape, const ElementType& type) const = 0;
  // The storage size rounded up to the tensor's buffer alignment.
  virtual std::uint64_t aligned_buffer_size(const TensorShape& shape, const ElementType& type) const = 0;
  // The label text of axis `axis`: the tag's label text (empty without a
  // label) for the tagged, strided, projection and buffer kinds, the label's
  // short name for the labeled and lowered kinds and the wrapped scalar;
  // none beyond the shape's axes.
  virtual std::optional<std::string> axis_label_text(const TensorShape& shape, std::uint64_t axis) const = 0;
};

}  // namespace halcyte
