#include "executor/ops/matmul/matmul.hpp"

#include <bit>
#include <vector>

#include <fmt/format.h>

#include "base/small_types.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {

namespace {

float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }

bf16 narrow(float f) { return bf16_keeping_subnormals(f); }

// One [M, K] x [K, N] product into out [M, N]. f32 walks rows of rhs so the
// inner loop runs over contiguous columns; the order of its sum is free.
void matmul_block(const float* a, const float* b, float* out, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  for (std::uint64_t i = 0; i < m; ++i) {
    float* row = out + i * n;
    for (std::uint64_t j = 0; j < k; ++j) {
      const float x = a[i * k + j];
      const float* brow = b + j * n;
      for (std::uint64_t c = 0; c < n; ++c) row[c] += x * brow[c];
    }
  }
}

void matmul_block(const bf16* a, const bf16* b, bf16* out, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t c = 0; c < n; ++c) {
      bf16 acc{0};
      for (std::uint64_t j = 0; j < k; ++j) {
        const bf16 p = narrow(widen(a[i * k + j]) * widen(b[j * n + c]));
        acc = narrow(widen(acc) + widen(p));
      }
      out[i * n + c] = acc;
    }
}

nd::Shape batch_part(const nd::Shape& s) { return nd::Shape(std::span(s.data(), s.size() - 2)); }

// The view broadcast to `batch` + its matrix sizes, merged to [B, R, C] and
// made contiguous.
template <typename T>
nd::Array<T> stacked(const nd::ArrayView<T>& v, const nd::Shape& batch, std::uint64_t count) {
  std::vector<std::uint64_t> full(batch.begin(), batch.end());
  full.push_back(v.shape()[v.ndim() - 2]);
  full.push_back(v.shape()[v.ndim() - 1]);
  const std::optional<nd::ArrayView<T>> b = v.broadcast(nd::Shape(full));
  if (!b) panic("a batch part that broadcast does not broadcast");
  return b->as_standard_layout().reshape(nd::Shape{count, full[full.size() - 2], full.back()});
}

// The f32 products on the einsum engine, the operands broadcast in place:
// batch axes, then i, k (contracted) and j.
Buffer engine_matmul(const nd::ArrayView<float>& a, const nd::ArrayView<float>& b, const nd::Shape& batch) {
  const std::size_t nb = batch.size();
  const auto stretched = [&batch](const nd::ArrayView<float>& v) {
    std::vector<std::uint64_t> full(batch.begin(), batch.end());
    full.push_back(v.shape()[v.ndim() - 2]);
    full.push_back(v.shape()[v.ndim() - 1]);
    const std::optional<nd::ArrayView<float>> s = v.broadcast(nd::Shape(full));
    if (!s) panic("a batch part that broadcast does not broadcast");
    return *s;
  };
  EinsumLabels batch_labels(nb);
  for (std::size_t i = 0; i < nb; ++i) batch_labels[i] = i;
  const auto with = [&batch_labels](std::initializer_list<std::uint64_t> tail) {
    EinsumLabels labels = batch_labels;
    labels.insert(labels.end(), tail);
    return labels;
  };
  const std::uint64_t i = nb, k = nb + 1, j = nb + 2;
  Einsum<float> product(EinsumOperand<float>(stretched(a), with({i, k})), EinsumOperand<float>(stretched(b), with({k, j})),
                        with({i, j}));
  return Buffer::from_array(einsum_contract(std::move(product), ProductSum<float>{}, 0.0f));
}

}  // namespace

template <typename T>
Buffer batch_matmul(const Tensor& lhs, const Tensor& rhs) {
  const nd::ArrayView<T> a = lhs.aligned_array_view<T>();
  const nd::ArrayView<T> b = rhs.aligned_array_view<T>();
  if (a.ndim() < 2 || b.ndim() < 2)
    throw ExecutorError(fmt::format("batched matrix product of {} and {}: both need two axes", a.shape(), b.shape()));
  const std::array<nd::Shape, 2> parts{batch_part(a.shape()), batch_part(b.shape())};
  const std::optional<nd::Shape> batch = broadcast_shapes(parts);
  if (!batch) throw ExecutorError(fmt::format("incompatible shapes: {}, {}", a.shape(), b.shape()));
  const std::uint64_t m = a.shape()[a.ndim() - 2], k = a.shape()[a.ndim() - 1];
  const std::uint64_t k2 = b.shape()[b.ndim() - 2], n = b.shape()[b.ndim() - 1];
  if (k != k2) throw ExecutorError("repeated index with different size");
  std::uint64_t count = 1;
  for (const std::uint64_t s : *batch) count *= s;
  if constexpr (std::is_same_v<T, float>)
    if (conv_path() == ConvPath::Fast && count * m * n != 0 && k != 0) return engine_matmul(a, b, *batch);
  std::vector<T> out(count * m * n);
  if (out.empty()) return Buffer::from_vec(std::move(out));
  const nd::Array<T> sa = stacked(a, *batch, count), sb = stacked(b, *batch, count);
  for (std::uint64_t i = 0; i < count; ++i)
    matmul_block(sa.data() + i * m * k, sb.data() + i * k * n, out.data() + i * m * n, m, k, n);
  return Buffer::from_vec(std::move(out));
}

bool is_conv_convertible(const Tensor& lhs, const Tensor& rhs) {
  const nd::Shape l = lhs.shape.sizes(), r = rhs.shape.sizes();
  if (l.size() == 0) throw ExecutorError(fmt::format("MatMul lhs {} has no axes", lhs.shape));
  for (std::size_t i = 0; i + 2 < r.size(); ++i)
    if (r[i] != 1) return false;
  if (!std::has_single_bit(l[0])) return false;
  return l.size() <= NHWC_LABELS && r.size() <= NHWC_LABELS;
}

template <typename T>
Buffer matmul_as_conv2d(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  const auto as_rows = [](const Tensor& t) {
    Tensor c = t.clone();
    const nd::Shape sizes = c.shape.sizes_expanded_to(NHWC_LABELS, false);
    c.reshape(TensorShape(LabeledShape::from_nhwc(sizes)));
    return c;
  };
  const Tensor input = as_rows(lhs);
  Tensor filter = rhs.clone();
  if (filter.shape.sizes().size() < 2)
    throw ExecutorError(fmt::format("MatMul rhs {} should have at least two axes", rhs.shape));
  const std::uint64_t k = filter.shape.size_from_back(AxisIndex{1}), p = filter.shape.size_from_back(AxisIndex{0});
  filter.reshape(TensorShape(labeled_shape_4d_chwn(k, 1, 1, p)));
  filter.permute_to(NHWC);
  const std::array<std::uint64_t, 1> bias_sizes{filter.shape.batch()};
  const Tensor bias = Tensor::zeros(TensorShape(LabeledShape::from_dims(bias_sizes)),
                                    ElementType::bias_type(lhs.element_type, rhs.element_type));
  const Tensor out = as_rows(output);
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bf16>)
    return calculate_conv2d<T>(input, filter, bias, out, Padding::uniform(0), 1, 1, 1, 1, 1);
  else
    return compute_conv2d<T>(input, filter, bias, out, Padding::uniform(0), 1, 1, 1, 1, 1);
}

template Buffer batch_matmul<float>(const Tensor&, const Tensor&);
template Buffer batch_matmul<bf16>(const Tensor&, const Tensor&);
template Buffer matmul_as_conv2d<float>(const Tensor&, const Tensor&, const Tensor&);
template Buffer matmul_as_conv2d<bf16>(const Tensor&, const Tensor&, const Tensor&);
template Buffer matmul_as_conv2d<std::uint8_t>(const Tensor&, const Tensor&, const Tensor&);
template Buffer matmul_as_conv2d<std::int8_t>(const Tensor&, const Tensor&, const Tensor&);

}  // namespace halcyte
