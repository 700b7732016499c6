/*
 * Applies a scalar float conversion to each element of a span, through an AVX2 kernel when
 * `alu_isa` selects it and a plain loop otherwise. The public functions hand `convert` both forms
 * as lambdas. The two paths must agree bit for bit, so a change to the scalar rounding needs the
 * same change in the kernels.
 */
#include "npu_alu/float_conversion_loops.hpp"

#include "base/panic.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_conversion_kernels.hpp"

namespace halcyte {
namespace {

template <typename In, typename Out, typename Scalar, typename Vector>
void convert(std::span<const In> in, std::span<Out> out, Scalar scalar, Vector vector) {
  // Runs before either path because the kernel gets bare pointers and only in.size(), so it cannot
  // notice a short output. Elements past in.size() stay untouched.
  check(out.size() >= in.size(), "out.len() >= in.len()");
  if (alu_isa() == AluIsa::Avx2) {
    vector(in.data(), out.data(), in.size());
    return;
  }
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = scalar(in[i]);
}

}  // namespace

// The lambdas are needed because the name is overloaded: a bare `f32_to_bf16` could not be deduced
// as a template argument, while a float argument selects the scalar form.
void f32_to_bf16(std::span<const float> in, std::span<bf16> out) {
  convert(
      in, out, [](float x) { return f32_to_bf16(x); },
      [](const float* i, bf16* o, std::size_t n) { alu_avx2::f32_to_bf16(i, o, n); });
}

void bf16_to_f32(std::span<const bf16> in, std::span<float> out) {
  convert(
      in, out, [](bf16 x) { return bf16_to_f32(x); },
      [](const bf16* i, float* o, std::size_t n) { alu_avx2::bf16_to_f32(i, o, n); });
}

void f8_e4_from_f32(std::span<const float> in, std::span<f8_e4> out) {
  convert(
      in, out, [](float x) { return f8_e4_from_f32(x); },
      [](const float* i, f8_e4* o, std::size_t n) { alu_avx2::f8_e4_from_f32(i, o, n); });
}

void f8_e5_from_f32(std::span<const float> in, std::span<f8_e5> out) {
  convert(
      in, out, [](float x) { return f8_e5_from_f32(x); },
      [](const float* i, f8_e5* o, std::size_t n) { alu_avx2::f8_e5_from_f32(i, o, n); });
}

void f8_e4_to_f32(std::span<const f8_e4> in, std::span<float> out) {
  convert(
      in, out, [](f8_e4 x) { return f8_e4_to_f32(x); },
      [](const f8_e4* i, float* o, std::size_t n) { alu_avx2::f8_e4_to_f32(i, o, n); });
}

void f8_e5_to_f32(std::span<const f8_e5> in, std::span<float> out) {
  convert(
      in, out, [](f8_e5 x) { return f8_e5_to_f32(x); },
      [](const f8_e5* i, float* o, std::size_t n) { alu_avx2::f8_e5_to_f32(i, o, n); });
}

}  // namespace halcyte
