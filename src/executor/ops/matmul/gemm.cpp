// Gemm: the product by one of the two matrix-product routes, then the
// scaling and the bias as element-wise steps over rank-0 alpha and beta.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "executor/arm/error.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/matmul/matmul.hpp"
#include "executor/ops/quantize/requantize.hpp"

namespace halcyte {

namespace {

void transpose_matrix(Tensor& t, const char* role) {
  if (t.shape.sizes().size() != 2)
    throw ExecutorError(fmt::format("Gemm transposes {} {}, which does not have two axes", role, t.shape));
  t.permute({1, 0});
}

void check_bias_broadcasts(const Tensor& bias, const Tensor& output) {
  const nd::Shape b = bias.shape.sizes(), o = output.shape.sizes();
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::uint64_t size = b[b.size() - 1 - i];
    const std::uint64_t target = i < o.size() ? o[o.size() - 1 - i] : 1;
    if (size != target && size != 1)
      throw ExecutorError(fmt::format("Gemm bias {} does not broadcast to the output {}", bias.shape, output.shape));
  }
}

template <typename T>
Tensor scalar_tensor(T value, const ElementType& type) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{}}), type, Buffer::from_vec(std::vector<T>{value}));
}

template <typename T>
BinaryZip<T, T> zip_of(bool add) {
  if constexpr (std::is_same_v<T, float>)
    return add ? BinaryZip<T, T>(zip_add_f32) : BinaryZip<T, T>(zip_mul_f32);
  else
    return add ? BinaryZip<T, T>(zip_add_bf16) : BinaryZip<T, T>(zip_mul_bf16);
}

// The float tensor of a quantized one's real values, in its shape. An 8-bit
// tensor of one zero point and scale, stored in order, maps its codes
// through a table of the 256 values, each made as the tensor's own elements
// are, on the pool: alone on the calling thread, the pass over the lhs kept
// every other thread of a product waiting.
Tensor dequantized(const Tensor& t) {
  const ElementKind kind = t.element_type.kind();
  const auto by_table = [&]<typename T>(T) -> std::optional<Tensor> {
    const nd::ArrayView<T> codes = t.array_view<T>();
    if (!codes.is_standard_layout()) return std::nullopt;
    constexpr int LOWEST = std::numeric_limits<T>::min();
    std::vector<T> every(256);
    for (int i = 0; i < 256; ++i) every[i] = static_cast<T>(i + LOWEST);
    const Tensor all = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{256}}), t.element_type,
                                           Buffer::from_vec(std::move(every)));
    const std::vector<double> reals = all.dequantize_to_array().to_vec();
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<float>(reals[i]);
    std::vector<float> values(codes.len());
    const T* from = codes.data();
    try_parallel_for_chunks(values.size(), ELEMENTWISE_BAND_ELEMENTS, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i) values[i] = table[static_cast<int>(from[i]) - LOWEST];
    });
    return Tensor::with_buffer(t.shape, ElementType(ElementKind::Float32), Buffer::from_vec(std::move(values)));
  };
  if (t.element_type.is_quantized() && !t.element_type.is_per_channel_quantized()) {
    std::optional<Tensor> mapped;
    if (kind == ElementKind::Int8) mapped = by_table(std::int8_t{});
    if (kind == ElementKind::Uint8) mapped = by_table(std::uint8_t{});
    if (mapped) return *std::move(mapped);
  }
  const nd::Array<double> reals = t.dequantize_to_array();
  std::vector<float> values;
  values.reserve(reals.len());
  for (const double v : reals.to_vec()) values.push_back(static_cast<float>(v));
  return Tensor::with_buffer(t.shape, ElementType(ElementKind::Float32), Buffer::from_vec(std::move(values)));
}

float times(float a, float b) { return a * b; }
float plus(float a, float b) { return a + b; }
bf16 times(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) * bf16_widen(b)); }
bf16 plus(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) + bf16_widen(b)); }

// The steps of scaled_and_biased in one pass over y's own storage, every
// element through the same three roundings; false where y's layout or c's
// shape leaves it to the separate steps (and their errors).
template <typename T>
bool scale_and_bias_in_place(Tensor& y, const Tensor& c, T alpha, T beta) {
  const ArrayLayout layout = y.shape.array_layout();
  const std::uint64_t count = nd::checked_len(layout.sizes);
  if (count == 0 || layout.offset != 0 || !layout.is_row_major() || y.buffer.size() != count * sizeof(T) ||
      c.shape.sizes().size() > layout.sizes.size())
    return false;
  const std::optional<nd::ArrayView<T>> bias = c.array_view<T>().broadcast(layout.sizes);
  if (!bias) return false;
  const nd::ArrayViewMut<T> out = y.array_view_mut<T>();
  nd::for_each_lane(
      [alpha, beta](std::uint64_t n, auto o, auto b) {
        // Contiguous lanes in a form the compiler turns into vectors.
        if (o.stride == 1 && b.stride == 1) {
          T* __restrict to = o.ptr;
          const T* __restrict from = b.ptr;
          for (std::uint64_t i = 0; i < n; ++i) to[i] = plus(times(to[i], alpha), times(from[i], beta));
        } else {
          for (std::uint64_t i = 0; i < n; ++i) o[i] = plus(times(o[i], alpha), times(b[i], beta));
        }
      },
      out, *bias);
  return true;
}

// y * alpha + c * beta, each a step of its own; alpha of the rhs's type.
template <typename T>
Buffer scaled_and_biased(Tensor& y, Tensor& c, T alpha, T beta, const ElementType& rhs_type) {
  if (scale_and_bias_in_place(y, c, alpha, beta)) return std::move(y.buffer);
  const Tensor alpha_t = scalar_tensor(alpha, rhs_type);
  y.set_buffer(elementwise_binary<T, T>(y, alpha_t, y, zip_of<T>(false), false));
  const Tensor beta_t = scalar_tensor(beta, c.element_type);
  c.set_buffer(elementwise_binary<T, T>(c, beta_t, c, zip_of<T>(false), false));
  return elementwise_binary<T, T>(y, c, y, zip_of<T>(true), false);
}

// c * beta for each column of y, each rounded, when the bias runs along y's
// columns alone (its other sizes 1) and y is laid out row-major: then the
// steps after the product are y * alpha + that, which the product's store
// can take.
std::optional<std::vector<float>> column_terms(const Tensor& c, const Tensor& y, float beta) {
  const ArrayLayout layout = y.shape.array_layout();
  const nd::Shape b = c.shape.sizes();
  if (layout.sizes.empty() || layout.offset != 0 || !layout.is_row_major() || b.size() > layout.sizes.size())
    return std::nullopt;
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] != 1) return std::nullopt;
  const std::uint64_t columns = layout.sizes[layout.sizes.size() - 1];
  const std::vector<float> values = c.array_view<float>().to_vec();
  if (values.size() != 1 && values.size() != columns) return std::nullopt;
  std::vector<float> terms(columns);
  for (std::uint64_t o = 0; o < columns; ++o) terms[o] = times(values[values.size() == 1 ? 0 : o], beta);
  return terms;
}

}  // namespace

template <typename T>
Buffer calculate_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output, T alpha, T beta,
                      bool trans_a, bool trans_b, GemmRoute route, const ConvWeights<T>* weights) {
  // With prepared weights the product reads the operands where they lie,
  // with no transposed copy of either.
  if (route == GemmRoute::Convolution && weights != nullptr && !trans_a && lhs.shape.sizes().size() == 2 &&
      rhs.shape.sizes().size() == 2) {
    check_bias_broadcasts(bias, output);
    if constexpr (std::is_same_v<T, float>) {
      if (const std::optional<std::vector<float>> added = column_terms(bias, output, beta)) {
        const ScaledAndAdded then{alpha, *added};
        if (std::optional<Buffer> y = direct_conv_product<T>(lhs, rhs, trans_b, output, weights, &then)) {
          Tensor checked = output.clone();
          checked.set_buffer(std::move(*y));
          checked.validate();
          return std::move(checked.buffer);
        }
      }
    }
    if (std::optional<Buffer> product = direct_conv_product<T>(lhs, rhs, trans_b, output, weights)) {
      Tensor c = bias.clone(), y = output.clone();
      y.set_buffer(std::move(*product));
      y.validate();
      return scaled_and_biased(y, c, alpha, beta, rhs.element_type);
    }
  }
  Tensor a = lhs.clone(), b = rhs.clone(), c = bias.clone(), y = output.clone();
  if (trans_a) transpose_matrix(a, "lhs");
  if (trans_b) transpose_matrix(b, "rhs");
  check_bias_broadcasts(c, y);
  if (route == GemmRoute::Batched) check_product_fills(batch_matmul_shape<T>(a, b), y);
  y.set_buffer(route == GemmRoute::Convolution ? matmul_as_conv2d<T>(a, b, y, weights) : batch_matmul<T>(a, b));
  y.validate();
  return scaled_and_biased(y, c, alpha, beta, b.element_type);
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_gemm_product(const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                                                           bool trans_a, bool trans_b) {
  Tensor a = lhs.clone(), b = rhs.clone();
  if (trans_a) transpose_matrix(a, "lhs");
  if (trans_b) transpose_matrix(b, "rhs");
  return prepare_matmul_as_conv2d<T>(a, b, output);
}

Buffer calculate_quantized_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output,
                                float alpha, float beta, bool trans_a, bool trans_b, GemmRoute route,
                                const QuantizedGemmRhs* prepared) {
  const Tensor a = dequantized(lhs), c = dequantized(bias);
  std::optional<Tensor> made;
  const Tensor& b = prepared != nullptr ? prepared->rhs : made.emplace(dequantized(rhs));
  Tensor y(output.shape, ElementType(ElementKind::Float32));
  y.set_buffer(calculate_gemm<float>(a, b, c, y, alpha, beta, trans_a, trans_b, route,
                                     prepared != nullptr ? prepared->weights.get() : nullptr));
  constexpr double INF = std::numeric_limits<double>::infinity();
  return requantize(y, output, -INF, INF);
}

QuantizedGemmRhs prepare_quantized_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& output, bool trans_a,
                                        bool trans_b) {
  QuantizedGemmRhs p{dequantized(rhs), nullptr};
  const ElementType f32(ElementKind::Float32);
  p.weights = prepare_gemm_product<float>(Tensor(lhs.shape, f32), p.rhs, Tensor(output.shape, f32), trans_a, trans_b);
  return p;
}

template Buffer calculate_gemm<float>(const Tensor&, const Tensor&, const Tensor&, const Tensor&, float, float, bool,
                                      bool, GemmRoute, const ConvWeights<float>*);
template Buffer calculate_gemm<bf16>(const Tensor&, const Tensor&, const Tensor&, const Tensor&, bf16, bf16, bool, bool,
                                     GemmRoute, const ConvWeights<bf16>*);
template std::shared_ptr<const ConvWeights<float>> prepare_gemm_product<float>(const Tensor&, const Tensor&,
                                                                               const Tensor&, bool, bool);
template std::shared_ptr<const ConvWeights<bf16>> prepare_gemm_product<bf16>(const Tensor&, const Tensor&,
                                                                             const Tensor&, bool, bool);

}  // namespace halcyte
