/*
 * Computes matrix products over tensors along two routes. The batched route checks both operands
 * into one description, then runs either the plain loops or the equation evaluator, as
 * kernel_path() decides; its shape can also be had without computing anything, to be compared with
 * an output first. The convolution route treats the rows of lhs as pixels and the columns of rhs
 * as 1x1 kernels, either through labelled tensors or, in direct_conv_product, straight over the
 * operands' storage. That direct form answers nullopt when a precondition does not hold, so its
 * caller has to have another way ready.
 */
#include "executor/ops/matmul/matmul.hpp"

#include <array>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/small_types.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_utils/einsum_text.hpp"

namespace halcyte {

namespace {

// Exact, since a bfloat16 is the upper half of a binary32: bits 0x3F80 become 0x3F800000, which is
// 1.0f.
float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }

bf16 narrow(float f) { return bf16_keeping_subnormals(f); }

// Needs at least two axes, because size() - 2 is unsigned and would wrap; operands() checks the
// rank first. [5, 2, 3] gives [5], and [2, 3] gives an empty batch.
nd::Shape batch_part(const nd::Shape& s) { return nd::Shape(std::span(s.data(), s.size() - 2)); }

// What batch_matmul knows before it reads an element.
template <typename T>
struct Operands {
  nd::ArrayView<T> a, b;
  nd::Shape batch;
  // k is the inner size of lhs and k2 that of rhs. They are kept apart because operands() does not
  // compare them; checked_result_shape does.
  std::uint64_t m, k, k2, n;
};

template <typename T>
Operands<T> operands(const Tensor& lhs, const Tensor& rhs) {
  Operands<T> o{lhs.aligned_array_view<T>(), rhs.aligned_array_view<T>(), {}, 0, 0, 0, 0};
  if (o.a.ndim() < 2 || o.b.ndim() < 2)
    throw ExecutorError(
        fmt::format("batched matrix product of {} and {}: both need two axes", o.a.shape(), o.b.shape()));
  // Only the batch parts broadcast against each other: [5, 1] and [1, 4] give [5, 4]. The matrix
  // axes stay out of it.
  const std::array<nd::Shape, 2> parts{batch_part(o.a.shape()), batch_part(o.b.shape())};
  const std::optional<nd::Shape> batch = broadcast_shapes(parts);
  if (!batch) throw ExecutorError(fmt::format("incompatible shapes: {}, {}", o.a.shape(), o.b.shape()));
  o.batch = *batch;
  o.m = o.a.shape()[o.a.ndim() - 2];
  o.k = o.a.shape()[o.a.ndim() - 1];
  o.k2 = o.b.shape()[o.b.ndim() - 2];
  o.n = o.b.shape()[o.b.ndim() - 1];
  return o;
}

// [batch.., M, N]; its bytes must fit, since it is allocated. Inner sizes
// that differ get the evaluator's own refusal.
template <typename T>
nd::Shape checked_result_shape(const Operands<T>& o) {
  // Called for its throw alone, the returned shape is dropped. The batch sizes are already
  // settled, so the two matrix axes of each side are enough.
  einsum_result_shape("ij,jk->ik", nd::Shape{o.m, o.k}, nd::Shape{o.k2, o.n});
  nd::Shape shape = o.batch;
  shape.push_back(o.m);
  shape.push_back(o.n);
  // Starting from the element size makes the running product a byte count: for float, 2^62
  // elements are refused, as 4 * 2^62 no longer fits 64 bits.
  std::uint64_t bytes = sizeof(T);
  for (const std::uint64_t s : shape) {
    const std::optional<std::uint64_t> next = checked_mul(bytes, s);
    if (!next)
      throw ExecutorError(
          fmt::format("batched matrix product of {} and {} takes more than 2^64 bytes", o.a.shape(), o.b.shape()));
    bytes = *next;
  }
  return shape;
}

// ---- The plain loops.

// One [M, K] x [K, N] product into out [M, N]. f32 walks rows of rhs so the
// inner loop runs over contiguous columns; each position still sums its terms
// from +0 in ascending K, as the evaluator does.
void matmul_block(const float* a, const float* b, float* out, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  // Adds onto out, so out must hold zeros on entry; with k == 0 it stays that way. For a row [1,
  // 2] and rhs rows [3, 4] and [5, 6], the output row goes from [3, 4] to [13, 16]. A zero x is
  // not skipped, because 0 times an infinity or NaN must still give NaN.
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
      // The sum returns to bf16 after every term, so the order of j is part of the result and a
      // float accumulator would give other values. Two 8-bit significands multiply exactly within
      // float's 24 bits, which leaves the narrowing as the product's rounding in the normal range.
      bf16 acc{0};
      for (std::uint64_t j = 0; j < k; ++j) {
        const bf16 p = narrow(widen(a[i * k + j]) * widen(b[j * n + c]));
        acc = narrow(widen(acc) + widen(p));
      }
      out[i * n + c] = acc;
    }
}

// The view broadcast to `batch` + its matrix sizes.
template <typename T>
nd::ArrayView<T> stretched(const nd::ArrayView<T>& v, const nd::Shape& batch) {
  nd::Shape full = batch;
  full.push_back(v.shape()[v.ndim() - 2]);
  full.push_back(v.shape()[v.ndim() - 1]);
  const std::optional<nd::ArrayView<T>> s = v.broadcast(full);
  // The batch was derived from both operands' own batch parts, so a failure here is a broken
  // internal rule and not bad input, hence a panic and no ExecutorError.
  if (!s) panic("a batch part that broadcast does not broadcast");
  return *s;
}

template <typename T>
Buffer plain_matmul(const Operands<T>& o) {
  // Starting at 1 lets an empty batch run as a single product; a batch of [5, 4] becomes a stack
  // of 20.
  std::uint64_t count = 1;
  for (const std::uint64_t s : o.batch) count *= s;
  // The multiplication is unchecked and relies on checked_result_shape having passed before. The
  // vector starts zeroed, which the float matmul_block depends on.
  std::vector<T> out(count * o.m * o.n);
  if (out.empty()) return Buffer::from_vec(std::move(out));
  const nd::Shape stack_a{count, o.m, o.k}, stack_b{count, o.k, o.n};
  // matmul_block indexes raw pointers, so a broadcast or strided view must first become
  // contiguous. A broadcast operand is therefore written out in full here, once per batch entry.
  const nd::Array<T> sa = stretched(o.a, o.batch).as_standard_layout().reshape(stack_a);
  const nd::Array<T> sb = stretched(o.b, o.batch).as_standard_layout().reshape(stack_b);
  for (std::uint64_t i = 0; i < count; ++i)
    matmul_block(sa.data() + i * o.m * o.k, sb.data() + i * o.k * o.n, out.data() + i * o.m * o.n, o.m, o.k, o.n);
  return Buffer::from_vec(std::move(out));
}

// ---- Through the equation evaluator.

// The batch letters: b first, so that one batch axis reads "bij,bjk->bik".
constexpr std::string_view BATCH_LETTERS = "bacdefghlmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

template <typename T>
struct Batched {
  nd::ArrayView<T> a, b;
  std::size_t batch_axes = 0;
};

// A view of `shape` and `strides` over the elements around `base`.
template <typename T>
nd::ArrayView<T> with_layout(const T* base, const nd::Shape& shape, const nd::Strides& strides) {
  // Offsets from base of the lowest and highest reachable element. Shape [2, 3] with strides [-3,
  // 1] gives low = -3 and high = 2: the span starts three elements before base, holds 6, and the
  // view starts at offset 3.
  std::int64_t low = 0, high = 0;
  bool empty = false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    empty = empty || shape[i] == 0;
    // An axis of size 0 must not reach the line below, where shape[i] - 1 would wrap.
    if (shape[i] == 0) continue;
    const std::int64_t reach = static_cast<std::int64_t>(shape[i] - 1) * strides[i];
    (reach < 0 ? low : high) += reach;
  }
  if (empty) return nd::ArrayView<T>::from_data(std::span<const T>(base, 0), shape, strides);
  const std::span<const T> data(base + low, static_cast<std::size_t>(high - low + 1));
  return nd::ArrayView<T>::from_data(data, shape, strides, static_cast<std::uint64_t>(-low));
}

// Whether an axis of `size` elements `inner` apart continues one `outer`
// apart: the two merge into one axis.
bool continues(std::int64_t outer, std::int64_t inner, std::uint64_t size) {
  // With 2 x 3 contiguous matrices of 4 elements the strides are 12 and 4, and 4 * 3 == 12, so
  // they form one axis of 6. Two broadcast axes, both of stride 0, merge as well. A product that
  // overflows counts as not continuing.
  const std::optional<std::int64_t> span = checked_mul(inner, static_cast<std::int64_t>(size));
  return span && *span == outer;
}

// The operands broadcast in place (no element copied, however large the
// broadcast), their batch axes merged where both allow it: one axis of 1
// when there are none, one axis when the batch parts are equal or one of
// them is all 1s.
template <typename T>
Batched<T> batched(const Operands<T>& o) {
  const nd::ArrayView<T> a = stretched(o.a, o.batch), b = stretched(o.b, o.batch);
  nd::Shape batch;
  std::vector<std::int64_t> sa, sb;
  for (std::size_t i = 0; i < o.batch.size(); ++i) {
    const std::uint64_t size = o.batch[i];
    const std::int64_t x = a.strides()[i], y = b.strides()[i];
    // An axis of size 1 is never stepped along, so its stride means nothing and could only prevent
    // a merge.
    if (size == 1) continue;
    // Both operands share the batch letters, so an axis merges only if it continues in both. With
    // batch parts [2, 3] and [2, 1], the second has stride 0 on the inner axis but not on the
    // outer, and the two axes stay apart.
    if (!batch.empty() && continues(sa.back(), x, size) && continues(sb.back(), y, size)) {
      batch[batch.size() - 1] *= size;
      // The merged axis steps by the inner stride; the outer one is implied by it.
      sa.back() = x;
      sb.back() = y;
      continue;
    }
    batch.push_back(size);
    sa.push_back(x);
    sb.push_back(y);
  }
  if (batch.empty()) {
    batch.push_back(1);
    sa.push_back(0);
    sb.push_back(0);
  }
  // The strides come by value, since each operand appends its own two matrix strides to its copy.
  // The batch sizes are common to both.
  const auto layout = [&batch](const nd::ArrayView<T>& v, std::vector<std::int64_t> strides) {
    nd::Shape shape = batch;
    const std::size_t r = v.ndim();
    shape.push_back(v.shape()[r - 2]);
    shape.push_back(v.shape()[r - 1]);
    strides.push_back(v.strides()[r - 2]);
    strides.push_back(v.strides()[r - 1]);
    return with_layout(v.data(), shape, nd::Strides(strides));
  };
  return Batched<T>{layout(a, std::move(sa)), layout(b, std::move(sb)), batch.size()};
}

template <typename T>
Buffer evaluated_matmul(const Operands<T>& o) {
  const Batched<T> v = batched(o);
  // Batch axes that stay apart each need a letter; the plain loops have no
  // such limit, but no model comes near it.
  if (v.batch_axes > BATCH_LETTERS.size())
    throw ExecutorError(fmt::format("batched matrix product of {} and {} has {} separate batch axes, more than {}",
                                    o.a.shape(), o.b.shape(), v.batch_axes, BATCH_LETTERS.size()));
  // i, j and k are left out of the letters, so a batch axis cannot collide with a matrix axis. Two
  // batch axes give "baij,bajk->baik".
  const std::string_view batch = BATCH_LETTERS.substr(0, v.batch_axes);
  const std::string equation = fmt::format("{0}ij,{0}jk->{0}ik", batch);
  // The result has the merged batch axes, but merging neighbouring axes does not change the
  // row-major order of elements, so it reads the same under the unmerged shape.
  return Buffer::from_array(einsum_evaluate<T>(equation, v.a, v.b));
}

}  // namespace

template <typename T>
nd::Shape batch_matmul_shape(const Tensor& lhs, const Tensor& rhs) {
  return checked_result_shape(operands<T>(lhs, rhs));
}

template <typename T>
Buffer batch_matmul(const Tensor& lhs, const Tensor& rhs) {
  const Operands<T> o = operands<T>(lhs, rhs);
  // Must run before either route: plain_matmul neither compares k with k2 nor checks its size
  // arithmetic for overflow.
  checked_result_shape(o);
  return kernel_path() == KernelPath::Plain ? plain_matmul(o) : evaluated_matmul(o);
}

void check_product_fills(const nd::Shape& product, const Tensor& output) {
  check_output_has_sizes(output, product, "batched matrix product");
  std::uint64_t count = 1;
  for (const std::uint64_t s : product) count *= s;
  // Equal sizes are not enough: the output's layout or element type may call for another number of
  // bytes than the bare elements take.
  const std::uint64_t bytes = buffer_bytes(output.element_type, count);
  const std::uint64_t expected = output.size_in_bytes();
  if (bytes != expected)
    throw TensorError(fmt::format("Invalid buffer length({} B) != ({} B) for {} of {}", bytes, expected,
                                  display(output.shape), display(output.element_type)));
}

bool is_conv_convertible(const Tensor& lhs, const Tensor& rhs) {
  const nd::Shape l = lhs.shape.sizes(), r = rhs.shape.sizes();
  // l[0] is read below, so a rank-0 lhs has to be refused first.
  if (l.size() == 0) throw ExecutorError(fmt::format("MatMul lhs {} has no axes", lhs.shape));
  for (std::size_t i = 0; i + 2 < r.size(); ++i)
    if (r[i] != 1) return false;
  // The first lhs size must be a power of two: 1, 2 and 4 pass, while 0, 3 and 6 do not.
  if (!std::has_single_bit(l[0])) return false;
  return l.size() <= NHWC_LABELS && r.size() <= NHWC_LABELS;
}

namespace {

// The product's operands as a 1x1 convolution's.
struct ConvOperands {
  Tensor input, filter, bias, out;
};

ConvOperands conv_operands(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  const auto as_rows = [](const Tensor& t) {
    // Works on a clone, so the caller's tensor keeps its own shape and labels.
    Tensor c = t.clone();
    const nd::Shape sizes = c.shape.sizes_expanded_to(NHWC_LABELS, false);
    c.reshape(TensorShape(LabeledShape::from_nhwc(sizes)));
    return c;
  };
  Tensor input = as_rows(lhs);
  Tensor filter = rhs.clone();
  if (filter.shape.sizes().size() < 2)
    throw ExecutorError(fmt::format("MatMul rhs {} should have at least two axes", rhs.shape));
  // Counted from the back, axis 0 is the last: a rhs of [3, 8] has k = 3 input channels and p = 8
  // kernels.
  const std::uint64_t k = filter.shape.size_from_back(AxisIndex{1}), p = filter.shape.size_from_back(AxisIndex{0});
  // Labelled C, H, W, N where rhs lies: the convolution views its filter in
  // N, H, W, C order by the labels, so no element is moved (a transposed
  // copy of the whole rhs on one thread, each call, though prepared weights
  // never read it).
  filter.reshape(TensorShape(labeled_shape_4d_chwn(k, 1, 1, p)));
  // One bias entry per kernel, all zero, so the convolution adds nothing to the product.
  const std::array<std::uint64_t, 1> bias_sizes{filter.shape.batch()};
  Tensor bias = Tensor::zeros(TensorShape(LabeledShape::from_dims(bias_sizes)),
                              ElementType::bias_type(lhs.element_type, rhs.element_type));
  Tensor out = as_rows(output);
  return {std::move(input), std::move(filter), std::move(bias), std::move(out)};
}

}  // namespace

template <typename T>
Buffer matmul_as_conv2d(const Tensor& lhs, const Tensor& rhs, const Tensor& output, const ConvWeights<T>* weights) {
  const ConvOperands c = conv_operands(lhs, rhs, output);
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bf16>)
    return calculate_conv2d<T>(c.input, c.filter, c.bias, c.out, Padding::uniform(0), Conv2dGeometry{}, weights);
  else
    return compute_conv2d<T>(c.input, c.filter, c.bias, c.out, Padding::uniform(0), Conv2dGeometry{}, weights);
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_matmul_as_conv2d(const Tensor& lhs, const Tensor& rhs,
                                                               const Tensor& output) {
  // Goes through the same conv_operands as matmul_as_conv2d, so the weights are made for the very
  // filter view that call will use.
  const ConvOperands c = conv_operands(lhs, rhs, output);
  return prepare_conv2d_weights<T>(c.input, c.filter, c.bias, c.out, 1);
}

template <typename T>
std::optional<Buffer> direct_conv_product(const Tensor& lhs, const Tensor& rhs, bool rhs_transposed,
                                          const Tensor& output, const ConvWeights<T>* weights,
                                          const ScaledAndAdded* then) {
  // Without prepared weights the pointwise kernel below serves only a plain product: it is given
  // neither a transposed rhs nor the scale-and-add step.
  if ((weights == nullptr && (rhs_transposed || then != nullptr)) || kernel_path() != KernelPath::Fast)
    return std::nullopt;
  const nd::Shape l = lhs.shape.sizes(), r = rhs.shape.sizes(), o = output.shape.sizes();
  if (l.size() == 0 || l.size() > NHWC_LABELS || r.size() < 2 || r.size() > NHWC_LABELS) return std::nullopt;
  for (std::size_t i = 0; i + 2 < r.size(); ++i)
    if (r[i] != 1) return std::nullopt;
  const std::uint64_t rows = r[r.size() - 2], cols = r[r.size() - 1];
  const std::uint64_t k = rhs_transposed ? cols : rows, p = rhs_transposed ? rows : cols;
  // The output must be lhs with its last size replaced by p: [2, 5, 3] times [3, 8] gives [2, 5,
  // 8].
  nd::Shape expected = l;
  expected[expected.size() - 1] = p;
  // Ruling out k == 0 here also keeps the division for m below defined.
  if (k == 0 || p == 0 || l[l.size() - 1] != k || o != expected) return std::nullopt;
  const nd::ArrayView<T> a = lhs.aligned_array_view<T>(), b = rhs.aligned_array_view<T>();
  // Both operands are re-viewed from their data pointer and length alone, which is right only for
  // contiguous row-major storage.
  if (!a.is_standard_layout() || !b.is_standard_layout() || a.len() == 0) return std::nullopt;
  const std::uint64_t m = a.len() / k;
  if (buffer_bytes(output.element_type, m * p) != output.size_in_bytes()) return std::nullopt;
  // A 1x1 convolution over M pixels of K channels, its P kernels read where
  // rhs holds them.
  const auto input = nd::ArrayView<T>::from_data(std::span(a.data(), a.len()), nd::Shape{m, 1, 1, k});
  if (weights == nullptr)
    return Buffer::from_array(pointwise_conv2d_float_fast<T>(
        input, nd::ArrayView<T>::from_data(std::span(b.data(), b.len()), nd::Shape{k, p})));
  // Strides that read kernel p, channel k in place. With K = 3 and P = 8, channel 2 of kernel 5
  // lies at 2 * 8 + 5 = 21 in a [K, P] rhs, and at 5 * 3 + 2 = 17 in a transposed [P, K] one. The
  // two middle axes have size 1, so their stride of 0 is never used.
  const auto ks = static_cast<std::int64_t>(rhs_transposed ? 1 : p),
             ps = static_cast<std::int64_t>(rhs_transposed ? k : 1);
  const auto filter =
      nd::ArrayView<T>::from_data(std::span(b.data(), b.len()), nd::Shape{p, 1, 1, k}, nd::Strides{ps, 0, 0, ks});
  // Held in a local because the bias view only refers to it; it must outlive the convolution call.
  const std::vector<T> zeros(p, T{});
  const auto bias = nd::ArrayView<T>::from_data(std::span(zeros.data(), zeros.size()), nd::Shape{p});
  return Buffer::from_array(conv2d_float_fast<T>(input, filter, bias, Conv2dGeometry{}, weights, then));
}

template std::optional<Buffer> direct_conv_product<float>(const Tensor&, const Tensor&, bool, const Tensor&,
                                                          const ConvWeights<float>*, const ScaledAndAdded*);
template std::optional<Buffer> direct_conv_product<bf16>(const Tensor&, const Tensor&, bool, const Tensor&,
                                                         const ConvWeights<bf16>*, const ScaledAndAdded*);
template nd::Shape batch_matmul_shape<float>(const Tensor&, const Tensor&);
template nd::Shape batch_matmul_shape<bf16>(const Tensor&, const Tensor&);
template Buffer batch_matmul<float>(const Tensor&, const Tensor&);
template Buffer batch_matmul<bf16>(const Tensor&, const Tensor&);
#define HALCYTE_MATMUL_AS_CONV2D(T)                                                                        \
  template Buffer matmul_as_conv2d<T>(const Tensor&, const Tensor&, const Tensor&, const ConvWeights<T>*); \
  template std::shared_ptr<const ConvWeights<T>> prepare_matmul_as_conv2d<T>(const Tensor&, const Tensor&, \
                                                                             const Tensor&);
// The 8-bit types get the convolution route alone; the batched and direct products are
// instantiated for float and bf16.
HALCYTE_MATMUL_AS_CONV2D(float)
HALCYTE_MATMUL_AS_CONV2D(bf16)
HALCYTE_MATMUL_AS_CONV2D(std::uint8_t)
HALCYTE_MATMUL_AS_CONV2D(std::int8_t)
#undef HALCYTE_MATMUL_AS_CONV2D

}  // namespace halcyte
