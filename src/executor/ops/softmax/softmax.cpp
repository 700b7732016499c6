// Row-wise softmax of plain tensors, and QuantizedSoftmax.

#include "executor/ops/softmax/softmax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "executor/ops/reduce/reduce_plan.hpp"
#include "executor/ops/softmax/float_rows.hpp"
#include "executor/ops/softmax/quantized_rows.hpp"
#include "executor/ops/softmax/row_axis.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_config/global.hpp"

namespace halcyte {

namespace {

// Lanes along a strided axis are walked this many side by side: every pass
// then sweeps whole rows of up to a page, in order.
constexpr std::uint64_t SOFTMAX_COLUMN_BLOCK = 1024;

// The elementwise passes go this many elements at a time, a fixed count
// that the compiler turns into vector instructions (the same
// single-precision operations, lane by lane).
constexpr std::uint64_t SOFTMAX_VECTOR = 8;

// One lane of n elements: m = softmax_row_max of x * beta, then
// y = softmax_exp(x * beta - m), their sequential sum s, and y / s; with
// UNIT (a beta of 1) x itself for x * beta. y may be x.
// The maximum pass only reads, so the output is first written behind the
// exponentials.
template <bool UNIT>
void softmax_row(const float* x, float* y, std::uint64_t n, float beta) {
  const auto scaled = [beta](float v) { return UNIT ? v : v * beta; };
  const float m = softmax_row_max(x, n, beta);
  float s = 0.0F;
  for (std::uint64_t i = 0; i < n; ++i) {
    y[i] = softmax_exp(scaled(x[i]) - m);
    s += y[i];
  }
  std::uint64_t i = 0;
  for (; i + SOFTMAX_VECTOR <= n; i += SOFTMAX_VECTOR)
    for (std::uint64_t k = 0; k < SOFTMAX_VECTOR; ++k) y[i + k] /= s;
  for (; i < n; ++i) y[i] /= s;
}

// `width` neighbouring lanes of n elements `stride` apart, each with its own
// maximum and its own sequential sum: softmax_row on each lane.
void softmax_columns(const float* x, float* y, std::uint64_t n, std::uint64_t stride, std::uint64_t width, float beta) {
  std::array<float, SOFTMAX_COLUMN_BLOCK> m{};
  std::array<float, SOFTMAX_COLUMN_BLOCK> s{};
  for (std::uint64_t c = 0; c < width; ++c) m[c] = x[c] * beta;
  for (std::uint64_t j = 1; j < n; ++j) {
    const float* xr = x + j * stride;
    std::uint64_t c = 0;
    for (; c + SOFTMAX_VECTOR <= width; c += SOFTMAX_VECTOR) {
      std::array<float, SOFTMAX_VECTOR> v;
      std::array<float, SOFTMAX_VECTOR> before;
      for (std::uint64_t k = 0; k < SOFTMAX_VECTOR; ++k) v[k] = xr[c + k] * beta;
      for (std::uint64_t k = 0; k < SOFTMAX_VECTOR; ++k) before[k] = m[c + k];
      for (std::uint64_t k = 0; k < SOFTMAX_VECTOR; ++k) m[c + k] = softmax_max_step(before[k], v[k]);
    }
    for (; c < width; ++c) m[c] = softmax_max_step(m[c], xr[c] * beta);
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    const float* xr = x + j * stride;
    float* yr = y + j * stride;
    for (std::uint64_t c = 0; c < width; ++c) {
      yr[c] = softmax_exp(xr[c] * beta - m[c]);
      s[c] += yr[c];
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    float* yr = y + j * stride;
    std::uint64_t c = 0;
    for (; c + SOFTMAX_VECTOR <= width; c += SOFTMAX_VECTOR)
      for (std::uint64_t k = 0; k < SOFTMAX_VECTOR; ++k) yr[c + k] /= s[c + k];
    for (; c < width; ++c) yr[c] /= s[c];
  }
}

// Softmax of every lane along the middle axis of a row-major
// [outer, n, inner] block x, written to y at the same positions.
void softmax_axis_f32(const float* x, float* y, std::uint64_t outer, std::uint64_t n, std::uint64_t inner, float beta) {
  if (kernel_path() == KernelPath::Fast) {
    if (inner == 1) return softmax_rows_fast(x, y, outer, n, beta);
    return softmax_strided_fast(x, y, outer, n, inner, beta);
  }
  for (std::uint64_t o = 0; o < outer; ++o) {
    const float* xb = x + o * n * inner;
    float* yb = y + o * n * inner;
    if (inner == 1) {
      softmax_row<false>(xb, yb, n, beta);
      continue;
    }
    for (std::uint64_t c = 0; c < inner; c += SOFTMAX_COLUMN_BLOCK)
      softmax_columns(xb + c, yb + c, n, inner, std::min(SOFTMAX_COLUMN_BLOCK, inner - c), beta);
  }
}

}  // namespace

void softmax_lanes(std::span<float> data, std::uint64_t n) {
  if (n == 0) return;
  if (kernel_path() == KernelPath::Fast) return softmax_rows_fast(data.data(), data.data(), data.size() / n, n, 1.0F);
  for (std::size_t start = 0; start + n <= data.size(); start += n) {
    float* row = data.data() + start;
    softmax_row<true>(row, row, n, 1.0F);
  }
}

nd::Array<float> scale_f32(const nd::ArrayView<float>& values, float factor) {
  std::vector<float> out = values.to_vec();
  for (float& v : out) v *= factor;
  return nd::Array<float>::from_vec(values.shape(), out);
}

nd::Array<float> scale_bf16_as_f32(const nd::ArrayView<bf16>& values, float factor) {
  std::vector<float> out;
  out.reserve(values.len());
  nd::for_each(values, [&out, factor](bf16 v) { out.push_back(bf16_widen(v) * factor); });
  return nd::Array<float>::from_vec(values.shape(), out);
}

std::vector<bf16> f32_array_to_bf16(std::span<const float> values) {
  std::vector<bf16> out;
  out.reserve(values.size());
  for (const float v : values) out.push_back(bf16_narrow(v));
  return out;
}

namespace {

using K = ElementKind;

void check_per_tensor(const ElementType& type, std::string_view role) {
  const std::size_t count = type.scales().size();
  if (count != 1)
    throw ExecutorError(fmt::format("Softmax: the {} needs one quantization parameter, not {}", role, count));
}

// Passes over a row: its maximum, its terms and their sum, every share.
constexpr std::uint64_t ROW_PASSES = 3;

// Bytes an element the paths through a copy hold at most at once besides
// the copy and the result. Floats: the rows scaled into a vector that
// becomes an array (bfloat16 narrowed into a vector of its own once that
// vector is gone, beside the array). 8-bit rows: the copy's aligned array,
// put back in their order through a vector and an array; Uint8 then takes
// the requantizer's doubles (an array, and the quantization's copy of it,
// its codes and their array), Int8 one copy of its codes.
constexpr std::uint64_t FLOAT_ROW_BYTES = 2 * sizeof(float);
constexpr std::uint64_t CODE_ROW_BYTES = 3;
constexpr std::uint64_t UNSIGNED_ROW_BYTES = CODE_ROW_BYTES + 2 * sizeof(double) + 2;
constexpr std::uint64_t SIGNED_ROW_BYTES = CODE_ROW_BYTES + 1;

// What one Softmax does, made from its tensors' shapes and element types
// before anything is read: whether its lanes are read in place, the blocks
// they lie in, and the call's work and bytes besides its result. A float
// softmax of a plain or labeled tensor in row-major order reads its lanes
// where they lie into the result. Every other input is copied with its axis
// brought last, and its rows worked on in buffers of their own. Kinds the
// arm stops for state nothing.
struct SoftmaxRecord {
  bool in_place = false;
  // The input as row-major [outer, lanes, inner] blocks around the axis.
  std::uint64_t outer = 1, lanes = 0, inner = 1;
  std::uint64_t elements = 0;
  OperatorPlan amounts;
};

SoftmaxRecord softmax_record(const Tensor* input, const Tensor* output, std::uint64_t axis) {
  SoftmaxRecord r;
  if (input == nullptr || output == nullptr) return r;
  const ElementKind kind = input->element_type.kind();
  if (kind != output->element_type.kind()) return r;
  r.elements = tensor_elements(*input);
  const std::optional<ArrayLayout> layout = plain_layout_of(*input);
  r.in_place = kind == ElementKind::Float32 && (input->shape.is<UnlabeledShape>() || input->shape.is<LabeledShape>()) &&
               layout && row_major(*layout);
  const std::uint64_t passes = multiply_amounts({ROW_PASSES, r.elements});
  if (r.in_place) {
    // An axis past the rank is the arm's error, met before the blocks.
    const nd::Shape& sizes = layout->sizes;
    if (axis < sizes.size()) {
      for (std::uint64_t i = 0; i < axis; ++i) r.outer = multiply_amounts({r.outer, sizes[i]});
      r.lanes = sizes[axis];
      for (std::uint64_t i = axis + 1; i < sizes.size(); ++i) r.inner = multiply_amounts({r.inner, sizes[i]});
    }
    r.amounts = {passes, 0};
    return r;
  }
  const std::uint64_t copy = stored_size(*input);
  const std::uint64_t work = add_amounts({passes, multiply_amounts({5, r.elements})});
  const auto rows = [&](std::uint64_t bytes) {
    r.amounts = {work, add_amounts({copy, multiply_amounts({bytes, r.elements})})};
  };
  switch (kind) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16: rows(FLOAT_ROW_BYTES); break;
    case ElementKind::Uint8: rows(UNSIGNED_ROW_BYTES); break;
    case ElementKind::Int8: rows(SIGNED_ROW_BYTES); break;
    default: break;
  }
  return r;
}

// Plain and labeled shapes store their logical elements row-major and
// without padding, so the lanes are read where they lie and the output
// block, written once, becomes the buffer: the same bytes as the permuted
// walk below, without its copies.
Buffer softmax_f32_buffer(const nd::ArrayView<float>& input, const SoftmaxRecord& r, float beta) {
  if (!input.is_standard_layout()) panic("assertion failed: a Softmax read in place lies in row-major order");
  const std::uint64_t bytes = r.elements * sizeof(float);
  if (bytes == 0) return Buffer();
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
  softmax_axis_f32(input.data(), reinterpret_cast<float*>(memory->data_mut()), r.outer, r.lanes, r.inner, beta);
  return Buffer(std::move(memory), bytes);
}

// quantized_softmax(rows, table, bits, 0); on the fast path with the rows
// in vector lanes and in parallel.
template <typename T>
nd::Array<T> softmax_of_rows(nd::Array<T> rows, const nd::ArrayView<std::int32_t>& table, std::uint64_t bits) {
  if (kernel_path() == KernelPath::Plain || rows.ndim() == 0 || !rows.is_standard_layout() || table.ndim() != 1 ||
      rows.is_empty() || rows.shape()[rows.ndim() - 1] == 0)
    return quantized_softmax<T>(std::move(rows), table, bits, 0);
  const QuantizedSoftmaxRows<T> kernel(table, bits, global_config().architecture_kind());
  quantized_softmax_rows_in_parallel<T>(std::span<T>(rows.data_mut(), rows.len()), rows.shape()[rows.ndim() - 1],
                                        kernel, 0);
  return rows;
}

template <typename T>
Buffer quantized_softmax_buffer(const Tensor& input, const Tensor& output, const Tensor& permuted, float beta,
                                const std::vector<std::uint64_t>& permutation, const SoftmaxTable* prepared) {
  check_per_tensor(input.element_type, "input");
  const nd::Shape sizes = permuted.shape.sizes();
  // An empty row has no fraction bits to speak of (n - 1 would wrap).
  if (sizes[sizes.size() - 1] == 0) return Buffer::from_vec(std::vector<T>{});
  const std::uint64_t bits = input.element_type.exp_sum_fraction_bits(sizes[sizes.size() - 1]);
  nd::Array<T> rows = permuted.to_aligned_array<T>();
  const double scale = input.element_type.scale();
  std::optional<nd::Array<std::int32_t>> made;
  const nd::Array<std::int32_t>& table = prepared != nullptr && prepared->scale == scale
                                             ? prepared->entries
                                             : made.emplace(softmax_exp_table(scale, beta));
  const nd::Array<T> q = softmax_of_rows<T>(std::move(rows), table.view(), bits);
  const nd::Array<T> back =
      nd::Array<T>::from_vec(q.view().permuted_axes(permutation).shape(), permuted_elements(q.view(), permutation));
  const double range = 255.0 * std::ldexp(1.0, -static_cast<int>(bits));
  constexpr double inf = std::numeric_limits<double>::infinity();
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    // The unsigned codes go through 64-bit reals, as the unsigned step of
    // the requantizer does.
    check_per_tensor(output.element_type, "output");
    Tensor staged = output.clone();
    staged.element_type.set_min_max(0.0, range);
    set_tensor_data_from_array(staged, back);
    return requantize(staged, output, -inf, inf);
  } else {
    // The signed codes are rescaled in fixed point.
    const ElementType internal = ElementType::i8_from_min_max(0.0, range);
    return requantize_with_clipping(back.view(), internal, output.element_type, -inf, inf);
  }
}

}  // namespace

Buffer calculate_softmax(const TensorLookup& tensors, TensorIndex input_index, TensorIndex output_index, float beta,
                         std::uint64_t axis, const SoftmaxTable* table) {
  const Tensor& input = tensors.try_get(input_index);
  const Tensor& output = tensors.try_get(output_index);
  const K in = input.element_type.kind();
  const K out = output.element_type.kind();
  const std::vector<std::uint64_t> permutation = last_axis_exchange(input.shape.ndim(), axis, "Softmax");
  const SoftmaxRecord r = softmax_record(&input, &output, axis);
  if (r.in_place) return softmax_f32_buffer(input.array_view<float>(), r, beta);
  const Tensor permuted = permuted_clone(input, permutation);
  if (in != out) not_implemented("Softmax");
  switch (in) {
    case K::Float32: {
      const nd::ArrayView<float> view = permuted.aligned_array_view<float>();
      nd::Array<float> y = scale_f32(view, beta);
      const std::uint64_t n = y.ndim() == 0 ? 1 : y.shape()[y.ndim() - 1];
      softmax_lanes(std::span<float>(y.data_mut(), y.len()), n);
      return Buffer::from_vec(permuted_elements(y.view(), permutation));
    }
    case K::Bfloat16: {
      const nd::ArrayView<bf16> view = permuted.aligned_array_view<bf16>();
      nd::Array<float> y = scale_bf16_as_f32(view, beta);
      const std::uint64_t n = y.ndim() == 0 ? 1 : y.shape()[y.ndim() - 1];
      softmax_lanes(std::span<float>(y.data_mut(), y.len()), n);
      const std::vector<bf16> narrowed = f32_array_to_bf16(std::span<const float>(y.data(), y.len()));
      return Buffer::from_vec(permuted_elements(nd::ArrayView<bf16>::from_data(narrowed, y.shape()), permutation));
    }
    case K::Uint8: return quantized_softmax_buffer<std::uint8_t>(input, output, permuted, beta, permutation, table);
    case K::Int8: return quantized_softmax_buffer<std::int8_t>(input, output, permuted, beta, permutation, table);
    default: not_implemented("Softmax");
  }
}

namespace {

template <typename T>
Buffer calculate_quantized_softmax(const Tensor& input, const TensorLookup& tensors, TensorIndex table_index) {
  const nd::Shape sizes = input.shape.sizes();
  // The fraction bits come from the fourth axis whichever axis the rows run
  // along: that is how the table and the codes were made.
  if (sizes.size() < 4)
    throw ExecutorError(fmt::format("QuantizedSoftmax: the input has {} axes, fewer than 4", sizes.size()));
  check_per_tensor(input.element_type, "input");
  const std::uint64_t bits = input.element_type.exp_sum_fraction_bits(sizes[3]);
  nd::Array<T> rows = input.to_aligned_array<T>();
  const Tensor& table = tensors.try_get(table_index);
  const nd::ArrayView<std::int32_t> entries = table.aligned_array_view<std::int32_t>();
  if (entries.ndim() != 1)
    throw ExecutorError(fmt::format("QuantizedSoftmax: the table has {} axes, not 1", entries.ndim()));
  if (entries.len() < 256)
    throw ExecutorError(fmt::format("QuantizedSoftmax: the table has {} entries, fewer than 256", entries.len()));
  const nd::Array<T> q = softmax_of_rows<T>(std::move(rows), entries, bits);
  return Buffer::from_vec(q.to_vec());
}

}  // namespace

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::Softmax>::calculate(const OO::Softmax& op, const TensorLookup& tensors) {
  return calculate_softmax(tensors, op.input, op.output, op.beta, op.axis);
}

namespace {

class PreparedSoftmax final : public PreparedArm {
 public:
  PreparedSoftmax(const OO::Softmax& op, SoftmaxTable table) : op_(op), table_(std::move(table)) {}
  Buffer compute(const TensorLookup& tensors) const override {
    return calculate_softmax(tensors, op_.input, op_.output, op_.beta, op_.axis, &table_);
  }

 private:
  const OO::Softmax op_;
  SoftmaxTable table_;
};

}  // namespace

// The quantized paths' table depends on the declared input's scale and the
// operator's beta only.
std::unique_ptr<const PreparedArm> Arm<OO::Softmax>::prepare(const OO::Softmax& op, const TensorMap& declared) {
  const Tensor* input = TensorMapLookup(declared).try_get_optional(op.input);
  if (input == nullptr) return nullptr;
  const K kind = input->element_type.kind();
  if ((kind != K::Uint8 && kind != K::Int8) || input->element_type.scales().size() != 1) return nullptr;
  const double scale = input->element_type.scale();
  return std::make_unique<PreparedSoftmax>(op, SoftmaxTable{scale, softmax_exp_table(scale, op.beta)});
}

Buffer Arm<OO::QuantizedSoftmax>::calculate(const OO::QuantizedSoftmax& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  if (in == ElementKind::Uint8 && out == ElementKind::Uint8)
    return calculate_quantized_softmax<std::uint8_t>(input, tensors, op.table);
  if (in == ElementKind::Int8 && out == ElementKind::Int8)
    return calculate_quantized_softmax<std::int8_t>(input, tensors, op.table);
  not_implemented("QuantizedSoftmax");
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The record's amounts.
OperatorPlan Arm<OO::Softmax>::plan(const OO::Softmax& op, const TensorLookup& tensors) {
  return softmax_record(find_tensor(tensors, op.input), find_tensor(tensors, op.output), op.axis).amounts;
}

// The rows are an aligned copy of the input, rewritten in place and read
// out into the result.
OperatorPlan Arm<OO::QuantizedSoftmax>::plan(const OO::QuantizedSoftmax& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const std::optional<ArrayLayout> layout = aligned_layout_of(*input);
  const std::uint64_t rows = layout ? volume_of(layout->sizes) : tensor_elements(*input);
  return {multiply_amounts({ROW_PASSES + 2, rows}), rows};
}

}  // namespace halcyte::arms
