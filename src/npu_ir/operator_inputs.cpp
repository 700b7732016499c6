/*
 * Turns lists of tensor indices into the tensors, buffers or shapes an operator works on, and
 * pairs an interpreter's results with their output indices. The shared path is collect, which
 * looks up the indices in order and lets a small callable decide what is kept: a reference, a
 * clone, a shared buffer or a new allocation. Results that hold references point into the source,
 * so they are usable only while its tensors stay in place.
 */
#include "npu_ir/operator_inputs.hpp"

#include <algorithm>

#include "npu_ir/lookup.hpp"

namespace halcyte {

namespace {

// The two overloads hide the difference between the map kinds, so collect needs a single body.
const Tensor& fetch(const TensorMap& source, TensorIndex index) { return source.try_get(index); }
const Tensor& fetch(const TensorHashMap& source, TensorIndex index) { return try_get(source, index); }

template <typename Source, typename Make>
auto collect(const Source& source, std::span<const TensorIndex> indices, Make make) {
  // The element type follows from what make returns: a std::cref lambda gives reference wrappers,
  // cloned gives owned tensors.
  std::vector<decltype(make(std::declval<const Tensor&>()))> out;
  out.reserve(indices.size());
  for (const TensorIndex index : indices) out.push_back(make(fetch(source, index)));
  return out;
}

const Tensor& same(const Tensor& t) { return t; }
Tensor cloned(const Tensor& t) { return t.clone(); }

}  // namespace

TensorRefs try_get_many(const TensorMap& source, std::span<const TensorIndex> indices) {
  return collect(source, indices, [](const Tensor& t) { return std::cref(same(t)); });
}
TensorRefs try_get_many(const TensorHashMap& source, std::span<const TensorIndex> indices) {
  return collect(source, indices, [](const Tensor& t) { return std::cref(same(t)); });
}

std::vector<Tensor> clone_input_tensors(const TensorMap& source, std::span<const TensorIndex> indices) {
  return collect(source, indices, cloned);
}
std::vector<Tensor> clone_input_tensors(const TensorHashMap& source, std::span<const TensorIndex> indices) {
  return collect(source, indices, cloned);
}

std::vector<std::reference_wrapper<const Buffer>> collect_input_buffers(const TensorMap& source,
                                                                        std::span<const TensorIndex> indices) {
  return collect(source, indices, [](const Tensor& t) { return std::cref(t.buffer); });
}

InputBuffersAndShapes collect_input_buffers_and_shapes(const TensorMap& source, std::span<const TensorIndex> indices) {
  InputBuffersAndShapes out;
  out.buffers.reserve(indices.size());
  out.shapes.reserve(indices.size());
  for (const TensorIndex index : indices) {
    // One lookup feeds both lists, so buffers[i] and shapes[i] describe the same tensor.
    const Tensor& t = source.try_get(index);
    out.buffers.push_back(std::cref(t.buffer));
    out.shapes.push_back(std::cref(t.shape));
  }
  return out;
}

std::vector<Buffer> share_input_buffers(const TensorMap& source, std::span<const TensorIndex> indices) {
  // The deduced return type drops the reference, so the vector holds Buffer objects rather than
  // references into the map.
  return collect(source, indices, [](const Tensor& t) { return t.buffer; });
}

std::vector<Buffer> allocate_output_buffers(const TensorMap& source, const CommandOutputs& outputs) {
  // Absent outputs take no slot: main output 4, vacc outputs {7, 8} and no log output give {4, 7,
  // 8}, hence three buffers.
  std::vector<TensorIndex> slots;
  if (outputs.main_output) slots.push_back(*outputs.main_output);
  slots.insert(slots.end(), outputs.vacc_outputs.begin(), outputs.vacc_outputs.end());
  if (outputs.branch_log_output) slots.push_back(*outputs.branch_log_output);
  // BufferMemory::allocate hands out zero-filled blocks.
  return collect(source, std::span<const TensorIndex>(slots),
                 [](const Tensor& t) { return BufferMemory::allocate(t.size_in_bytes()); });
}

std::vector<OperatorOutput> outputs_from_interpreter_results(const TensorMap& source,
                                                             std::span<const TensorIndex> indices,
                                                             std::vector<Buffer> buffers,
                                                             std::vector<TensorShape> shapes) {
  // With 3 indices, 2 buffers and 3 shapes, n is 2 and the third index gets no entry.
  const std::size_t n = std::min({indices.size(), buffers.size(), shapes.size()});
  std::vector<OperatorOutput> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Tensor& t = source.try_get(indices[i]);
    std::optional<TensorShape> shape;
    // For a shape that is not dynamic the optional stays empty and the reported shape is ignored.
    if (t.shape.is_dynamic()) shape = TensorShape(DynamicShape(DynamicShape::Determined{shapes[i].logical_sizes()}));
    out.push_back(OperatorOutput{indices[i], std::move(buffers[i]), std::move(shape)});
  }
  return out;
}

}  // namespace halcyte
