/*
 * Writes a Scalar as text and collects the tensors an operator names in its attributes. Both
 * depend on which alternative is held: display() visits it, while tensor_attributes() tries the
 * tensor-carrying ones in turn and returns an empty list when none matches.
 */
#include "npu_ir/aten_operator.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

std::string display(const Scalar& scalar) {
  struct Text {
    std::string operator()(const Scalar::Int& v) const { return fmt::format("Int({})", v.inner); }
    std::string operator()(const Scalar::Float& v) const { return "Float(" + display_f64(v.inner) + ")"; }
    std::string operator()(const Scalar::Bool& v) const { return v.inner ? "Bool(true)" : "Bool(false)"; }
  };
  return scalar.value.visit(Text{});
}

HALCYTE_WIRE_DEFINE(AtenOperator)

std::vector<TensorIndex> tensor_attributes(const AtenOperator& op) {
  namespace av = aten_operator_variants;
  std::vector<TensorIndex> out;
  const auto add = [&out](const std::optional<TensorIndex>& maybe) {
    if (maybe) out.push_back(*maybe);
  };
  // Returns whether the alternative matched, not whether a tensor was added. The adds happen
  // inside the else-if condition, which is why that branch has an empty body.
  const auto weight_bias = [&](const auto* v) {
    if (v == nullptr) return false;
    add(v->weight);
    add(v->bias);
    return true;
  };
  // Skips two kinds of absence: no list at all, and gaps within the list.
  const auto add_all = [&](const std::optional<std::vector<std::optional<TensorIndex>>>& list) {
    if (list)
      for (const auto& i : *list) add(i);
  };
  if (const auto* v = op.get_if<av::Cat>()) {
    // The list is copied whole, so order and duplicates survive.
    out = v->tensors;
  } else if (const auto* v = op.get_if<av::ClampTensor>()) {
    add(v->min);
    add(v->max);
  } else if (const auto* v = op.get_if<av::Convolution>()) {
    add(v->bias);
  } else if (const auto* v = op.get_if<av::EmbeddingBag>()) {
    add(v->per_sample_weights);
  } else if (weight_bias(op.get_if<av::NativeGroupNorm>()) || weight_bias(op.get_if<av::NativeLayerNorm>()) ||
             weight_bias(op.get_if<av::NativeBatchNormLegit>()) ||
             weight_bias(op.get_if<av::NativeBatchNormLegitNoTraining>()) ||
             weight_bias(op.get_if<av::NativeBatchNormLegitNoStats>())) {
  } else if (const auto* v = op.get_if<av::IndexTensor>()) {
    add_all(v->indices);
  } else if (const auto* v = op.get_if<av::IndexPut>()) {
    add_all(v->indices);
  }
  return out;
}

}  // namespace halcyte
