/*
 * Lets tests compute tensor layouts and describe a compiled model without a real compiler.
 * FakeMeasures reduces a shape to its list of sizes, from which rank, strides and byte counts are
 * derived, so these agree with each other. FakeExecutable returns the lists it was built with.
 */
#pragma once
// Stand-ins for the IR side's services in tests: shape measures for the
// unlabeled, tagged and labeled kinds (row-major, buffers aligned to 4096
// bytes) and an executable given by its lists.

#include <numeric>
#include <stdexcept>

#include "rt_common/ir_seams.hpp"

namespace halcyte::testing {

inline constexpr std::uint64_t FAKE_ALIGNMENT = 4096;

class FakeMeasures : public ShapeMeasures {
 public:
  std::uint64_t ndim(const TensorShape& shape) const override { return sizes(shape).size(); }
  std::vector<std::uint64_t> logical_sizes(const TensorShape& shape) const override { return sizes(shape); }
  // Works from the last axis back, each stride being the next stride times the next size: sizes
  // {2, 3, 4} give {12, 4, 1}. The `i-- > 1` test keeps the loop from running for ranks 0 and 1.
  std::vector<std::uint64_t> strides(const TensorShape& shape) const override {
    std::vector<std::uint64_t> s = sizes(shape);
    std::vector<std::uint64_t> out(s.size(), 1);
    for (std::size_t i = s.size(); i-- > 1;) out[i - 1] = out[i] * s[i];
    return out;
  }
  // The product starts at a 64-bit 1, which keeps the sum of factors in 64 bits and makes a shape
  // without axes count as one element.
  std::uint64_t size_in_bytes(const TensorShape& shape, const ElementType& type) const override {
    std::vector<std::uint64_t> s = sizes(shape);
    return type.bytes_for_elements(std::accumulate(s.begin(), s.end(), std::uint64_t{1}, std::multiplies<>()));
  }
  // Rounds up to a multiple of the alignment: 24 bytes become 4096, 4096 stays 4096 and 0 stays 0.
  std::uint64_t aligned_buffer_size(const TensorShape& shape, const ElementType& type) const override {
    return (size_in_bytes(shape, type) + FAKE_ALIGNMENT - 1) / FAKE_ALIGNMENT * FAKE_ALIGNMENT;
  }
  // An axis past the end and a shape without labels both give nullopt, so a caller that must tell
  // them apart has to look at the shape itself.
  std::optional<std::string> axis_label_text(const TensorShape& shape, std::uint64_t axis) const override {
    if (const auto* tagged = shape.get_if<TaggedShape>()) {
      if (axis >= tagged->ndim()) return std::nullopt;
      return std::string(tagged->axes()[axis].tag.label_str());
    }
    if (const auto* labeled = shape.get_if<LabeledShape>()) {
      auto entries = labeled->axis_size_map.entries();
      if (axis >= entries.size()) return std::nullopt;
      return std::string(entries[axis].label.short_name());
    }
    return std::nullopt;
  }

 private:
  // Sizes keep the order in which the shape lists its axes, the same order axis_label_text
  // indexes. A shape of another kind gives an empty list and so counts as rank 0.
  static std::vector<std::uint64_t> sizes(const TensorShape& shape) {
    if (const auto* plain = shape.get_if<UnlabeledShape>()) return {plain->sizes.begin(), plain->sizes.end()};
    std::vector<std::uint64_t> out;
    if (const auto* tagged = shape.get_if<TaggedShape>())
      for (const AxisTagSize& axis : *tagged) out.push_back(axis.size);
    if (const auto* labeled = shape.get_if<LabeledShape>())
      for (const AxisSizeEntry& entry : labeled->axis_size_map.entries()) out.push_back(entry.size);
    return out;
  }
};

// The lists are not checked against each other, which lets a test name inputs that are missing
// from the tensors.
class FakeExecutable : public CompiledExecutable {
 public:
  FakeExecutable(std::vector<TensorId> inputs, std::vector<TensorId> outputs, std::vector<ExecutableTensor> tensors)
      : inputs_(std::move(inputs)), outputs_(std::move(outputs)), tensors_(std::move(tensors)) {}
  std::vector<TensorId> graph_inputs() const override { return inputs_; }
  std::vector<TensorId> graph_outputs() const override { return outputs_; }
  std::vector<ExecutableTensor> graph_tensors() const override { return tensors_; }

 private:
  std::vector<TensorId> inputs_, outputs_;
  std::vector<ExecutableTensor> tensors_;
};

inline TensorShape unlabeled(std::vector<std::uint64_t> sizes) { return UnlabeledShape{nd::Shape(sizes)}; }

}  // namespace halcyte::testing
