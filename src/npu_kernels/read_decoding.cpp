#include "npu_kernels/read_decoding.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"

namespace halcyte {

namespace {

template <typename T, typename F>
Buffer widened(const Buffer& buffer, F&& to_f32) {
  const std::span<const T> words = buffer.as_slice<T>();
  std::vector<float> out;
  out.reserve(words.size());
  for (const T w : words) out.push_back(to_f32(w));
  return Buffer::from_vec(std::move(out));
}

}  // namespace

void decode_to_f32(Tensor& tensor, const ElementType& target) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Float32: break;
    case ElementKind::Bfloat16: tensor.buffer = widened<bf16>(tensor.buffer, bf16_to_f32); break;
    case ElementKind::Float16: tensor.buffer = widened<f16>(tensor.buffer, f16_to_f32); break;
    case ElementKind::Float8e4m3: tensor.buffer = widened<f8_e4>(tensor.buffer, f8_e4_to_f32); break;
    case ElementKind::Float8e5m2: tensor.buffer = widened<f8_e5>(tensor.buffer, f8_e5_to_f32); break;
    default: panic(fmt::format("decode_to_f32 of a {} tensor", display(tensor.element_type)));
  }
  tensor.element_type = target;
}

}  // namespace halcyte
