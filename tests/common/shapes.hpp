#pragma once
// Tensor indices and shapes as the fixtures of the cross-component tests
// write them.

#include <cstdint>
#include <initializer_list>

#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte::testing {

inline TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }

inline TensorShape nhwc(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return TensorShape(LabeledShape::nhwc(n, h, w, c));
}
inline TensorShape nchw(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  return TensorShape(LabeledShape::nchw(n, c, h, w));
}
inline TensorShape plain(std::initializer_list<std::uint64_t> sizes) {
  return TensorShape(UnlabeledShape{nd::Shape(sizes)});
}

}  // namespace halcyte::testing
