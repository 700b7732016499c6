#include <gtest/gtest.h>

#include "npu_kernels/read_decoding.hpp"
#include "npu_kernels/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;

TEST(ReadDecoding, FloatsWidenInBufferOrder) {
  const ElementType f32(ElementKind::Float32);
  Tensor same = f32_tensor(tagged({{"W", 2}}), {1.5F, -2.0F});
  const Buffer before = same.buffer;
  decode_to_f32(same, f32);
  EXPECT_EQ(&same.buffer.memory(), &before.memory());
  // bf16: 1.0, a subnormal (a signed zero), a NaN (the quiet NaN), -2.0.
  Tensor b = Tensor::with_buffer(tagged({{"W", 4}}), ElementType(ElementKind::Bfloat16),
                                 Buffer::from_vec(std::vector<bf16>{bf16{0x3F80}, bf16{0x8001}, bf16{0xFF81}, bf16{0xC000}}));
  decode_to_f32(b, f32);
  EXPECT_EQ(b.element_type, f32);
  EXPECT_EQ(lanes(b), (std::vector<std::uint32_t>{0x3F800000U, 0x80000000U, 0x7FC00000U, 0xC0000000U}));
  EXPECT_EQ(b.shape, TensorShape(tagged({{"W", 4}})));
  Tensor h = Tensor::with_buffer(tagged({{"W", 1}}), ElementType(ElementKind::Float16),
                                 Buffer::from_vec(std::vector<f16>{f16{0x3C00}}));
  decode_to_f32(h, f32);
  EXPECT_EQ(floats(h), (std::vector<float>{1.0F}));
  Tensor e4 = Tensor::with_buffer(tagged({{"W", 1}}), ElementType(ElementKind::Float8e4m3),
                                  Buffer::from_vec(std::vector<f8_e4>{f8_e4{0x38}}));
  decode_to_f32(e4, f32);
  EXPECT_EQ(floats(e4), (std::vector<float>{1.0F}));
  Tensor i = i32_tensor(tagged({{"W", 1}}), {1});
  EXPECT_EQ(outcome_of([&] { decode_to_f32(i, f32); }).rfind("panic: decode_to_f32 of a i32", 0), 0U);
}

}  // namespace
}  // namespace halcyte
