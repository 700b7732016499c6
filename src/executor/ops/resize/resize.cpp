#include "executor/ops/resize/resize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/arm_record.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/maps/unary_maps.hpp"
#include "nd/width_view.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir/resize.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {

namespace {

using Sizes = std::array<std::uint64_t, 4>;

// Each axis's coordinate depends on its own output index only, so the
// sampling of every output position is read from four per-axis tables.
struct AxisSampling {
  std::vector<double> coordinate;
  std::vector<std::array<std::uint64_t, 2>> candidates;
};

// A position of -1..size on an input axis, wide enough for size + 1.
using Position = __int128;

double as_real(Position c) { return static_cast<double>(static_cast<std::int64_t>(c)); }

// |c - x| as nearest_candidates measures it.
double distance(Position c, double x) { return std::abs(as_real(c) - x); }

// The first c of [lo, hi] where `holds`, which is false and then true along
// c; hi + 1 when it never holds.
template <typename P>
Position first_where(Position lo, Position hi, const P& holds) {
  Position count = hi - lo + 1;
  while (count > 0) {
    const Position half = count / 2;
    if (holds(lo + half)) {
      count = half;
    } else {
      lo += half + 1;
      count -= half + 1;
    }
  }
  return lo;
}

// The leftmost position of -1..last as near to x as `last`, where the
// distances do not rise towards `last`: searched only where rounding made
// neighbours tie.
Position leftmost_tie(Position last, double x) {
  const double d = distance(last, x);
  if (last == -1 || distance(last - 1, x) > d) return last;
  return first_where(-1, last, [&](Position c) { return distance(c, x) <= d; });
}

constexpr double EXACT_COORDINATES = 0x1p52;

// The distances nearest_two_candidates measures for the positions of an output axis,
// with their coordinates: a few each where the coordinates lie on the input
// axis (no two distances round together there), and for coordinates past it
// the searches of ties too.
std::uint64_t sampling_steps(CoordinateTransformationMode mode, float scale, std::uint64_t in, std::uint64_t out) {
  constexpr std::uint64_t NEAR = 8;
  if (out == 0) return NEAR;
  // Coordinates move linearly along the axis, so its two ends bound them.
  const double ends[] = {transform_coordinate(mode, 0, in, out, scale),
                         transform_coordinate(mode, out - 1, in, out, scale)};
  const bool on_axis = in < std::uint64_t{1} << 52 && std::all_of(std::begin(ends), std::end(ends), [in](double x) {
                         return x >= -1.0 && x <= static_cast<double>(in);
                       });
  return on_axis ? NEAR : NEAR + 3 * (static_cast<std::uint64_t>(std::bit_width(in)) + 1);
}

// What refuses the sampling of an axis, before its tables are made: the
// mode, or an input axis of size 0.
void check_axis_sampling(CoordinateTransformationMode mode, std::span<const float> scales, const Sizes& in,
                         const Sizes& out) {
  for (std::size_t k = 0; k < 4; ++k)
    (void)nearest_two_candidates(in[k], transform_coordinate(mode, 0, in[k], out[k], scales[k]));
}

// For interpolation, a coordinate on H or W outside (-1, Lin], where it has
// no defined result: a pass over the positions of those axes, before the
// tables are made.
void check_coordinates(CoordinateTransformationMode mode, std::span<const float> scales, const Sizes& in,
                       const Sizes& out) {
  for (std::size_t k = 2; k < 4; ++k)
    for (std::uint64_t p = 0; p < out[k]; ++p) {
      const double x = transform_coordinate(mode, p, in[k], out[k], scales[k]);
      if (!(x > -1.0 && x <= static_cast<double>(in[k])))
        throw ExecutorError(fmt::format(
            "Resize: the source coordinate {} of output {} on axis {} lies outside (-1, {}]", x, p, k, in[k]));
    }
}

std::array<AxisSampling, 4> axis_samplings(CoordinateTransformationMode mode, std::span<const float> scales,
                                           const Sizes& in, const Sizes& out) {
  std::array<AxisSampling, 4> tables;
  for (std::size_t k = 0; k < 4; ++k) {
    tables[k].coordinate.reserve(out[k]);
    tables[k].candidates.reserve(out[k]);
    for (std::uint64_t p = 0; p < out[k]; ++p) {
      const double x = transform_coordinate(mode, p, in[k], out[k], scales[k]);
      tables[k].coordinate.push_back(x);
      tables[k].candidates.push_back(nearest_two_candidates(in[k], x));
    }
  }
  return tables;
}

Sizes four_sizes(const TensorShape& shape) {
  const nd::Shape s = shape.sizes();
  return {s[0], s[1], s[2], s[3]};
}

// The output's sizes come from the model: a count that overflows is an error,
// not a wrapped reservation.
std::uint64_t volume(const Sizes& s) {
  std::uint64_t count = 1;
  for (const std::uint64_t len : s)
    if (__builtin_mul_overflow(count, len, &count))
      throw ExecutorError(
          fmt::format("Resize: an output of sizes [{}, {}, {}, {}] has too many elements", s[0], s[1], s[2], s[3]));
  return count;
}

// Offset of [n, c, h, w] in a four-axis view.
template <typename T>
const T& at4(const nd::ArrayView<T>& v, std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  const nd::Strides& s = v.strides();
  return v.data()[static_cast<std::int64_t>(n) * s[0] + static_cast<std::int64_t>(c) * s[1] +
                  static_cast<std::int64_t>(h) * s[2] + static_cast<std::int64_t>(w) * s[3]];
}

// Calls f(n, c, h, w) over the output in row-major order.
template <typename F>
void for_each_position(const Sizes& out, const F& f) {
  for (std::uint64_t n = 0; n < out[0]; ++n)
    for (std::uint64_t c = 0; c < out[1]; ++c)
      for (std::uint64_t h = 0; h < out[2]; ++h)
        for (std::uint64_t w = 0; w < out[3]; ++w) f(n, c, h, w);
}

// What one Resize does, made by the arm's checks from its tensors' sizes
// and element types and its fields before anything is sampled: the sizes it
// samples and writes, the path its elements take, the sizes of the buffers
// each path allocates, and each path's loops and bytes besides its result.
// Each output position of an axis is sampled once into the tables and,
// where the arm interpolates, its coordinate checked on H and W. Nearest
// selection picks an index a position and copies a code an element;
// interpolation reads four neighbours, with weights formed for each (h, w):
// on the fast path for every output column of a height, in a buffer of each
// task's (float) or quantized as codes a height at a time (8-bit); the float
// plain loops read the input in doubles, and the 8-bit plain loops' 1x1
// convolution of each element (the rows' reference in tests) holds a few
// small tensors at a time.
struct ResizeRecord {
  Sizes in{}, out{};
  ElementKind kind = ElementKind::Float32;
  bool linear = false, quantized = false;
  // The result's elements, and the sampled positions of every axis: a row of
  // the tables each, and in nearest selection an index each.
  std::uint64_t positions = 0, sampled = 0;
  // Interpolation: the weights of one output row, four a column, and the
  // fast path's tasks that hold a row of them at once (the 8-bit rows one).
  std::uint64_t row_weights = 0, weight_rows = 0;
  // The input's elements, which the float plain loops read in doubles.
  std::uint64_t inputs = 0;
  OperatorPlan fast, plain;  // by kernel path
};

// Stored codes move as words of their width.
template <typename T>
Buffer resize_nearest(const Tensor& input, const std::array<AxisSampling, 4>& tables, NearestMode mode,
                      const ResizeRecord& r) {
  using W = nd::width_int_t<T>;
  const nd::ArrayView<W> codes = nd::same_width_view<W>(input.aligned_array_view<T>());
  std::array<std::vector<std::uint64_t>, 4> index;
  for (std::size_t k = 0; k < 4; ++k) {
    index[k].reserve(r.out[k]);
    for (std::size_t p = 0; p < tables[k].coordinate.size(); ++p)
      index[k].push_back(select_nearest_index(tables[k].coordinate[p], tables[k].candidates[p], mode));
  }
  std::vector<W> result;
  result.reserve(r.positions);
  for_each_position(r.out, [&](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
    result.push_back(at4(codes, index[0][n], index[1][c], index[2][h], index[3][w]));
  });
  return Buffer::from_vec(std::move(result));
}

double interpolation_ratio(double x, std::uint64_t lo) { return x <= 0.0 ? x + 1.0 : x - static_cast<double>(lo); }

struct LinearWeights {
  std::array<double, 4> w{};  // (y0, x0), (y0, x1), (y1, x0), (y1, x1)
};

LinearWeights linear_weights(const std::array<AxisSampling, 4>& tables, std::uint64_t h, std::uint64_t w) {
  const double x_ratio = interpolation_ratio(tables[3].coordinate[w], tables[3].candidates[w][0]);
  const double y_ratio = interpolation_ratio(tables[2].coordinate[h], tables[2].candidates[h][0]);
  return {{(1.0 - y_ratio) * (1.0 - x_ratio), (1.0 - y_ratio) * x_ratio, y_ratio * (1.0 - x_ratio), y_ratio * x_ratio}};
}

// The four neighbours of (n, c, h, w) in the weights' order.
template <typename T>
std::array<T, 4> neighbours(const nd::ArrayView<T>& v, const std::array<AxisSampling, 4>& tables, std::uint64_t n,
                            std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  const std::uint64_t nn = tables[0].candidates[n][1], cc = tables[1].candidates[c][1];
  const auto [y0, y1] = tables[2].candidates[h];
  const auto [x0, x1] = tables[3].candidates[w];
  return {at4(v, nn, cc, y0, x0), at4(v, nn, cc, y0, x1), at4(v, nn, cc, y1, x0), at4(v, nn, cc, y1, x1)};
}

template <typename T>
Buffer resize_linear(const Tensor& input, const std::array<AxisSampling, 4>& tables, const ResizeRecord& r) {
  const nd::Array<double> values = input.dequantize_to_array();
  const nd::ArrayView<double> v = values.view();
  std::vector<T> result;
  result.reserve(r.positions);
  for_each_position(r.out, [&](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
    const LinearWeights weights = linear_weights(tables, h, w);
    const std::array<double, 4> q = neighbours(v, tables, n, c, h, w);
    double sum = 0.0;
    // A zero weight still multiplies its neighbour: an infinite one gives NaN.
    for (std::size_t i = 0; i < 4; ++i) sum = sum + q[i] * weights.w[i];
    if constexpr (std::is_same_v<T, bf16>)
      result.push_back(narrow_f64_to_bf16(sum));
    else
      result.push_back(static_cast<float>(sum));
  });
  return Buffer::from_vec(std::move(result));
}

double resize_real(float v) { return v; }
double resize_real(bf16 v) { return v.widen_to_f64(); }

// One interpolation axis, once per call: each output's two neighbours as
// element offsets, its ratio and one minus the ratio.
struct LinearAxis {
  std::vector<std::int64_t> lo, hi;
  std::vector<double> ratio, rest;
};

LinearAxis linear_axis(const AxisSampling& table, std::int64_t stride) {
  LinearAxis a;
  for (auto* v : {&a.lo, &a.hi}) v->reserve(table.coordinate.size());
  for (auto* v : {&a.ratio, &a.rest}) v->reserve(table.coordinate.size());
  for (std::size_t p = 0; p < table.coordinate.size(); ++p) {
    const auto [lo, hi] = table.candidates[p];
    const double ratio = interpolation_ratio(table.coordinate[p], lo);
    a.lo.push_back(static_cast<std::int64_t>(lo) * stride);
    a.hi.push_back(static_cast<std::int64_t>(hi) * stride);
    a.ratio.push_back(ratio);
    a.rest.push_back(1.0 - ratio);
  }
  return a;
}

// resize_linear's elements, the input read where it lies; each element's
// weights and sum as resize_linear forms them.
template <typename T>
Buffer resize_linear_rows(const Tensor& input, const std::array<AxisSampling, 4>& tables, const ResizeRecord& r) {
  const nd::ArrayView<T> v = input.array_view<T>();
  const nd::Strides& st = v.strides();
  const LinearAxis ys = linear_axis(tables[2], st[2]), xs = linear_axis(tables[3], st[3]);
  const Sizes& out = r.out;
  const nd::Shape sizes{out[0], out[1], out[2], out[3]};
  nd::Array<T> result =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(sizes, sizeof(T))), sizes);
  T* target = result.data_mut();
  const T* data = v.data();
  const std::uint64_t planes = out[0] * out[1], height = out[2], width = out[3];
  // A task takes output rows of one height in every plane: their weights
  // are formed once, and the two input rows of each plane stay in cache
  // for the next height. No more tasks run at once than the record counts.
  try_parallel_for_chunks(height, 1, [&](std::uint64_t first, std::uint64_t last) {
    std::vector<double> weights(r.row_weights);
    for (std::uint64_t h = first; h < last; ++h) {
      const double y_ratio = ys.ratio[h], y_rest = ys.rest[h];
      for (std::uint64_t w = 0; w < width; ++w) {
        weights[4 * w] = y_rest * xs.rest[w];
        weights[4 * w + 1] = y_rest * xs.ratio[w];
        weights[4 * w + 2] = y_ratio * xs.rest[w];
        weights[4 * w + 3] = y_ratio * xs.ratio[w];
      }
      for (std::uint64_t plane = 0; plane < planes; ++plane) {
        const std::uint64_t n = plane / out[1], c = plane % out[1];
        const T* from = data + static_cast<std::int64_t>(tables[0].candidates[n][1]) * st[0] +
                        static_cast<std::int64_t>(tables[1].candidates[c][1]) * st[1];
        const T* row0 = from + ys.lo[h];
        const T* row1 = from + ys.hi[h];
        T* to = target + (plane * height + h) * width;
        for (std::uint64_t w = 0; w < width; ++w) {
          const double* weight = weights.data() + 4 * w;
          double sum = 0.0;
          sum = sum + resize_real(row0[xs.lo[w]]) * weight[0];
          sum = sum + resize_real(row0[xs.hi[w]]) * weight[1];
          sum = sum + resize_real(row1[xs.lo[w]]) * weight[2];
          sum = sum + resize_real(row1[xs.hi[w]]) * weight[3];
          if constexpr (std::is_same_v<T, bf16>)
            to[w] = narrow_f64_to_bf16(sum);
          else
            to[w] = static_cast<float>(sum);
        }
      }
    }
  });
  return Buffer::from_array(std::move(result));
}

template <typename T>
T resize_linear_quantized_element(const std::array<T, 4>& codes, const LinearWeights& weights,
                                  const ElementType& input_type, const ElementType& output_type) {
  const Tensor a = Tensor::with_buffer(labeled_shape_nchw(1, 4, 1, 1), input_type,
                                       Buffer::from_vec(std::vector<T>(codes.begin(), codes.end())));
  ElementType weight_type = input_type;
  weight_type.set_min_max(0.0, 1.0);
  Tensor filter(labeled_shape_nchw(1, 4, 1, 1), weight_type);
  filter.quantize_from_array(nd::Array<double>::from_vec({1, 4, 1, 1}, {weights.w.begin(), weights.w.end()}));
  const std::uint64_t bias_dims[] = {filter.shape.batch()};
  const Tensor bias = Tensor::zeros(TensorShape(LabeledShape::from_dims(bias_dims)),
                                    ElementType::bias_type(a.element_type, filter.element_type));
  const Tensor o(labeled_shape_nchw(1, 1, 1, 1), output_type);
  const Buffer b = compute_conv2d<T>(a, filter, bias, o, Padding{}, Conv2dGeometry{});
  const std::span<const T> result = b.as_slice<T>();
  if (result.size() != 1) panic(fmt::format("a resize convolution gave {} elements, not 1", result.size()));
  return result[0];
}

template <typename T>
Buffer resize_linear_quantized(const Tensor& input, const Tensor& output, const std::array<AxisSampling, 4>& tables,
                               const ResizeRecord& r) {
  const nd::ArrayView<T> codes = input.aligned_array_view<T>();
  std::vector<T> result;
  result.reserve(r.positions);
  for_each_position(r.out, [&](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
    result.push_back(resize_linear_quantized_element<T>(
        neighbours(codes, tables, n, c, h, w), linear_weights(tables, h, w), input.element_type, output.element_type));
  });
  return Buffer::from_vec(std::move(result));
}

// resize_linear_quantized's elements without a convolution each: the 1x1
// convolution's parameters come from the element types alone and its
// weights from (h, w) alone, so each row's weights are quantized once and
// each element is its four zero-centred products (8-bit codes: no sum can
// leave 32 bits) requantized as the convolution requantizes. The first
// element goes through the convolution, which meets the types' errors first.
template <typename T>
Buffer resize_linear_quantized_rows(const Tensor& input, const Tensor& output,
                                    const std::array<AxisSampling, 4>& tables, const ResizeRecord& r) {
  const nd::ArrayView<T> codes = input.aligned_array_view<T>();
  std::vector<T> result(r.positions);
  result[0] = resize_linear_quantized_element<T>(neighbours(codes, tables, 0, 0, 0, 0), linear_weights(tables, 0, 0),
                                                 input.element_type, output.element_type);
  ElementType weight_type = input.element_type;
  weight_type.set_min_max(0.0, 1.0);
  const ConvRequantParams params = conv_requant_params(Tensor(labeled_shape_nchw(1, 4, 1, 1), input.element_type),
                                                       Tensor(labeled_shape_nchw(1, 4, 1, 1), weight_type),
                                                       Tensor(labeled_shape_nchw(1, 1, 1, 1), output.element_type));
  const std::int32_t z_in = params.input_zero_point, z_w = params.filter_zero_points[0];
  const Sizes& out = r.out;
  const std::uint64_t planes = out[0] * out[1], height = out[2], width = out[3];
  for (std::uint64_t h = 0; h < height; ++h) {
    std::vector<double> weights;
    weights.reserve(r.row_weights);
    for (std::uint64_t w = 0; w < width; ++w) {
      const LinearWeights lw = linear_weights(tables, h, w);
      weights.insert(weights.end(), lw.w.begin(), lw.w.end());
    }
    Tensor quantized(TensorShape(UnlabeledShape{nd::Shape{r.row_weights}}), weight_type);
    quantized.quantize_from_array(nd::Array<double>::from_vec({r.row_weights}, std::move(weights)));
    const std::span<const T> w_codes = quantized.buffer.as_slice<T>();
    for (std::uint64_t plane = 0; plane < planes; ++plane)
      for (std::uint64_t w = 0; w < width; ++w) {
        const std::array<T, 4> x = neighbours(codes, tables, plane / out[1], plane % out[1], h, w);
        std::int32_t acc = 0;
        for (std::size_t i = 0; i < 4; ++i)
          acc += (static_cast<std::int32_t>(x[i]) - z_in) * (static_cast<std::int32_t>(w_codes[4 * w + i]) - z_w);
        const std::int32_t q = wrapping_add(
            multiply_by_quantized_multiplier(acc, params.multipliers[0], params.shifts[0]), params.output_zero_point);
        if (plane != 0 || h != 0 || w != 0) result[(plane * height + h) * width + w] = saturating_cast<T>(q);
      }
  }
  return Buffer::from_vec(std::move(result));
}

void check_linear_geometry(std::span<const float> scales, CoordinateTransformationMode mode, const Sizes& out) {
  for (std::size_t k = 2; k < 4; ++k) {
    if (!(scales[k] > 0.0f))
      throw ExecutorError(fmt::format("Resize: the scale {} of axis {} is not positive", scales[k], k));
    if (mode == CoordinateTransformationMode::AlignCorners && out[k] == 1)
      throw ExecutorError(fmt::format("Resize: AlignCorners has no source coordinate for one output on axis {}", k));
  }
}

void check_same_output_type(const Tensor& input, const Tensor& output) {
  if (input.element_type.kind() != output.element_type.kind())
    throw ExecutorError(fmt::format("Resize: the output element type {} differs from the input's {}",
                                    debug(output.element_type), debug(input.element_type)));
}

// Bytes of a sampled position in the tables, of nearest selection's index
// of it, and of an interpolated axis's offsets and ratios of it.
constexpr std::uint64_t SAMPLED_BYTES =
    sizeof(decltype(AxisSampling::coordinate)::value_type) + sizeof(decltype(AxisSampling::candidates)::value_type);
constexpr std::uint64_t INDEX_BYTES = sizeof(std::uint64_t);
constexpr std::uint64_t LINEAR_AXIS_BYTES =
    sizeof(decltype(LinearAxis::lo)::value_type) + sizeof(decltype(LinearAxis::hi)::value_type) +
    sizeof(decltype(LinearAxis::ratio)::value_type) + sizeof(decltype(LinearAxis::rest)::value_type);
// A weight of an output row; the quantized rows hold each beside its
// array, which the quantization reads out once more, and its code twice.
constexpr std::uint64_t WEIGHT_BYTES = sizeof(double);
constexpr std::uint64_t QUANTIZED_WEIGHT_BYTES = 3 * WEIGHT_BYTES + 2;
// The float plain loops' input in doubles, and the copy it is made from.
constexpr std::uint64_t DEQUANTIZED_BYTES = 2 * sizeof(double);

// The sizes of the buffers the record's path allocates.
void state_sizes(ResizeRecord& r) {
  for (std::size_t k = 0; k < 4; ++k) r.sampled = add_amounts({r.sampled, r.out[k]});
  r.inputs = multiply_amounts({r.in[0], r.in[1], r.in[2], r.in[3]});
  if (!r.linear) return;
  r.row_weights = multiply_amounts({4, r.out[3]});
  r.weight_rows = r.quantized ? 1 : std::min<std::uint64_t>(r.out[2], std::max(1, parallel_workers()));
}

// Each path's work, and its bytes besides the result of `result` bytes
// (`declared` of them the output's), from the record's buffers it holds at
// most at once: the tables, and beside the result its path's buffers; the
// float plain loops hold the input's dequantization before the result and
// its doubles beside it.
void state_amounts(ResizeRecord& r, CoordinateTransformationMode mode, std::span<const float> scales,
                   std::uint64_t element_bytes, std::uint64_t declared) {
  std::uint64_t sampling = 0;
  for (std::size_t k = 0; k < 4; ++k)
    sampling =
        add_amounts({sampling, multiply_amounts({r.out[k], sampling_steps(mode, scales[k], r.in[k], r.out[k])})});
  const std::uint64_t tables = multiply_amounts({r.sampled, SAMPLED_BYTES});
  const std::uint64_t result = multiply_amounts({r.positions, element_bytes});
  const auto besides = [&](std::uint64_t buffers) {
    return scratch_besides_result(add_amounts({tables, result, buffers}), result, declared);
  };
  if (!r.linear) {
    r.fast = r.plain = {add_amounts({sampling, r.positions}), besides(multiply_amounts({r.sampled, INDEX_BYTES}))};
    return;
  }
  const std::uint64_t rows = multiply_amounts({r.out[2], r.out[3]});
  const std::uint64_t work =
      add_amounts({sampling, r.out[2], r.out[3], multiply_amounts({4, r.positions}), multiply_amounts({8, rows})});
  if (r.quantized) {
    r.fast = {work, besides(multiply_amounts({r.weight_rows, r.row_weights, QUANTIZED_WEIGHT_BYTES}))};
    r.plain = {work, besides(0)};
    return;
  }
  r.fast = {work, besides(add_amounts({multiply_amounts({add_amounts({r.out[2], r.out[3]}), LINEAR_AXIS_BYTES}),
                                       multiply_amounts({r.weight_rows, r.row_weights, WEIGHT_BYTES})}))};
  const std::uint64_t dequantizing = multiply_amounts({r.inputs, DEQUANTIZED_BYTES + element_bytes});
  const std::uint64_t doubles = multiply_amounts({r.inputs, sizeof(double)});
  r.plain = {work, scratch_besides_result(add_amounts({tables, std::max(dequantizing, add_amounts({doubles, result}))}),
                                          result, declared)};
}

// The record, or the first of the arm's errors: the rank and scale-count
// checks, the mode and element-type refusals, the interpolation's
// geometry, an output of more than 2^64 elements; and, for an output with
// elements, the coordinate transformation's error and an input axis of size
// 0, which the tables would meet.
ArmRecord<ResizeRecord> resize_record(const Tensor& input, const Tensor& output, std::span<const float> scales,
                                      CoordinateTransformationMode coordinate_transformation_mode, ResizeMode mode) {
  using Refused = ArmRecord<ResizeRecord>;
  try {
    if (input.shape.ndim() != 4) throw ExecutorError("input should have 4 dimensions");
    if (output.shape.ndim() != 4) throw ExecutorError("output should have 4 dimensions");
    if (scales.size() != 4) throw ExecutorError("scales should have 4 dimensions");
    ResizeRecord r;
    r.out = four_sizes(output.shape);
    r.in = four_sizes(input.shape);
    if (mode == ResizeMode::Cubic) throw ExecutorError("calculate_resize not implemented");
    r.linear = mode == ResizeMode::Linear;
    if (r.linear && scales[0] != 1.0f) throw ExecutorError("Resize can not calculate batch wise scale");
    if (r.linear && scales[1] != 1.0f) throw ExecutorError("Resize can not calculate channel wise scale");
    using K = ElementKind;
    r.kind = input.element_type.kind();
    if (r.kind != K::Float32 && r.kind != K::Uint8 && r.kind != K::Int8 && r.kind != K::Bfloat16)
      throw ExecutorError("Resize does not support this element type " + debug(input.element_type));
    r.quantized = r.kind == K::Uint8 || r.kind == K::Int8;
    if (!(r.linear && r.quantized)) check_same_output_type(input, output);
    if (r.linear) check_linear_geometry(scales, coordinate_transformation_mode, r.out);
    if (r.linear && r.quantized && !input.element_type.is_per_tensor_quantized())
      throw ExecutorError("Resize: a per-channel quantized input has no single range to interpolate in");
    r.positions = volume(r.out);
    // No coordinate is computed for an empty output.
    if (r.positions == 0) return r;
    check_axis_sampling(coordinate_transformation_mode, scales, r.in, r.out);
    state_sizes(r);
    // The result holds codes of the input's type.
    state_amounts(r, coordinate_transformation_mode, scales, input.element_type.size_in_bytes(), stored_size(output));
    return r;
  } catch (const Error&) {
    return Refused::refused_in_flight();
  }
}

}  // namespace

// nearest_candidates(input_size, 2, x) without sorting the whole axis, which
// made every output position cost a pass over the input axis. That sort is
// stable by distance: it takes the nearest position, the leftmost of those
// that tie with it, then the next. c - x rounds monotonically in c, so the
// distances fall up to x and rise past it, and positions whose distances
// tie lie side by side.
std::array<std::uint64_t, 2> nearest_two_candidates(std::uint64_t input_size, double x) {
  if (static_cast<std::int64_t>(input_size) <= 0) throw OperatorError("an axis of size 0 has no nearest position");
  const Position size = input_size;
  // A NaN ties with every position, so the sort keeps -1 and 0 first.
  Position first = -1, second = 0;
  if (!std::isnan(x)) {
    // The first position at or past x; where c - x is exact, ceil(x).
    Position past = 0;
    if (std::abs(x) < EXACT_COORDINATES && input_size < std::uint64_t{1} << 52)
      past = std::clamp<Position>(static_cast<std::int64_t>(std::ceil(x)), -1, size + 1);
    else
      past = first_where(-1, size, [x](Position c) { return as_real(c) - x >= 0.0; });
    const bool before = past > -1, after = past <= size;
    first = before && (!after || distance(past - 1, x) <= distance(past, x)) ? leftmost_tie(past - 1, x) : past;
    const double d = distance(first, x);
    if (first < size && distance(first + 1, x) == d)
      second = first + 1;
    else if (first > -1 && (first == size || distance(first - 1, x) <= distance(first + 1, x)))
      second = leftmost_tie(first - 1, x);
    else
      second = first + 1;
  }
  std::array<std::uint64_t, 2> c{static_cast<std::uint64_t>(std::clamp<Position>(first, 0, size - 1)),
                                 static_cast<std::uint64_t>(std::clamp<Position>(second, 0, size - 1))};
  if (c[1] < c[0]) std::swap(c[0], c[1]);
  return c;
}

ResizeSampling resize_sampling(std::span<const std::uint64_t> position, CoordinateTransformationMode mode,
                               std::span<const float> scales, std::span<const std::uint64_t> input_sizes,
                               std::span<const std::uint64_t> output_sizes) {
  const std::vector<double> x = transform_resize_coordinates(mode, position, scales, input_sizes, output_sizes);
  ResizeSampling s;
  for (std::size_t k = 0; k < 4; ++k) {
    s.coordinates[k] = x[k];
    s.candidates[k] = nearest_two_candidates(input_sizes[k], x[k]);
  }
  return s;
}

TensorShape labeled_shape_nchw(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  return TensorShape(
      LabeledShape{AxisSizeMap{{AxisLabel::N, n}, {AxisLabel::C, c}, {AxisLabel::H, h}, {AxisLabel::W, w}}});
}

Buffer calculate_resize(const Tensor& input, std::span<const float> /*roi*/, std::span<const float> scales,
                        const Tensor& output, CoordinateTransformationMode coordinate_transformation_mode,
                        float /*cubic_coeff_a*/, bool /*exclude_outside*/, float /*extrapolation_value*/,
                        ResizeMode mode, NearestMode nearest_mode) {
  const ArmRecord<ResizeRecord> record = resize_record(input, output, scales, coordinate_transformation_mode, mode);
  const ResizeRecord& r = record.get();
  if (r.positions == 0)
    return visit_storage(input.element_type,
                         []<typename T>() { return Buffer::from_vec(std::vector<nd::width_int_t<T>>{}); });
  if (r.linear) check_coordinates(coordinate_transformation_mode, scales, r.in, r.out);
  const std::array<AxisSampling, 4> tables = axis_samplings(coordinate_transformation_mode, scales, r.in, r.out);
  const bool fast = kernel_path() == KernelPath::Fast;
  using K = ElementKind;
  switch (r.kind) {
    case K::Float32:
      if (!r.linear) return resize_nearest<float>(input, tables, nearest_mode, r);
      return fast ? resize_linear_rows<float>(input, tables, r) : resize_linear<float>(input, tables, r);
    case K::Bfloat16:
      if (!r.linear) return resize_nearest<bf16>(input, tables, nearest_mode, r);
      return fast ? resize_linear_rows<bf16>(input, tables, r) : resize_linear<bf16>(input, tables, r);
    case K::Uint8:
      if (!r.linear) return resize_nearest<std::uint8_t>(input, tables, nearest_mode, r);
      return fast ? resize_linear_quantized_rows<std::uint8_t>(input, output, tables, r)
                  : resize_linear_quantized<std::uint8_t>(input, output, tables, r);
    default:
      if (!r.linear) return resize_nearest<std::int8_t>(input, tables, nearest_mode, r);
      return fast ? resize_linear_quantized_rows<std::int8_t>(input, output, tables, r)
                  : resize_linear_quantized<std::int8_t>(input, output, tables, r);
  }
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::Resize>::calculate(const OO::Resize& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  return calculate_resize(input, op.roi, op.scales, output, op.coordinate_transformation_mode, op.cubic_coeff_a,
                          op.exclude_outside, op.extrapolation_value, op.mode, op.nearest_mode);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The record's amounts, for whichever path the call takes.
OperatorPlan Arm<OO::Resize>::plan(const OO::Resize& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const ArmRecord<ResizeRecord> record =
      resize_record(*input, *output, op.scales, op.coordinate_transformation_mode, op.mode);
  const ResizeRecord* r = record.get_if();
  return r == nullptr ? OperatorPlan{} : at_least(r->fast, r->plain);
}

}  // namespace halcyte::arms
