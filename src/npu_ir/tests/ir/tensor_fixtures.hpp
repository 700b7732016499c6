#pragma once
// Small tensors for tests that build executables by hand.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte::testing {

inline TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }
inline std::vector<TensorIndex> tis(std::initializer_list<std::uint64_t> vs) {
  std::vector<TensorIndex> out;
  for (auto v : vs) out.push_back(ti(v));
  return out;
}

// A float tensor of `elements` in NHWC; with data, every element is 1.5.
inline Tensor float_tensor(std::uint64_t elements, bool with_data) {
  Tensor t(TensorShape(LabeledShape::nhwc(1, 1, 1, elements)), ElementType(ElementKind::Float32));
  if (with_data) t.set_buffer(Buffer::from_vec(std::vector<float>(elements, 1.5f)));
  return t;
}

}  // namespace halcyte::testing
