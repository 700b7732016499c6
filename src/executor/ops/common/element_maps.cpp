/*
 * Applies one scalar function to every element, either into a new array (map_new) or through a
 * mutable view (map_in_place). map_new picks between a flat pass over a gap-free block, done by
 * map_run, and an index-by-index walk for other inputs. The bfloat16 maps widen, compute in float
 * and come back through bf16_narrow, so each narrowing is a rounding step whose place affects the
 * result. There is no shared state.
 */
#include "executor/ops/common/element_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_utils/math.hpp"

namespace halcyte {

namespace {

// f over n elements in fixed-length runs on unaliased pointers: GCC's -O2
// vectoriser takes only loops that need neither an alias check nor a scalar
// tail, and a plain loop over n got neither (scalar, a third slower than a
// copy of the same bytes).
template <typename In, typename Out, typename F>
void map_run(Out* __restrict target, const In* __restrict source, std::uint64_t n, const F& f) {
  // For n = 35, two runs cover elements 0 to 31 and the loop after them handles the last three.
  constexpr std::uint64_t RUN = 16;
  std::uint64_t i = 0;
  for (; i + RUN <= n; i += RUN)
    for (std::uint64_t j = 0; j < RUN; ++j) target[i + j] = f(source[i + j]);
  for (; i < n; ++i) target[i] = f(source[i]);
}

// A new array of f over the input, laid out as the header says. A gap-free
// input is walked once from its lowest address, so the loop is plain and
// vectorisable; the result then mirrors its strides and offset.
template <typename In, typename Out, typename F>
nd::Array<Out> map_new(const nd::ArrayView<In>& input, F f) {
  const nd::Shape& shape = input.shape();
  const nd::Strides& strides = input.strides();
  const std::uint64_t n = input.len();
  // An empty input takes the general path below, so the address arithmetic here has at least one
  // element to work on.
  if (n != 0 && nd::is_contiguous(shape, strides)) {
    // data() points at index 0, which is not the lowest address when an axis is reversed. Four
    // elements with stride -1 give low = -3: reading starts three elements earlier, and the result
    // gets offset 3 so that its index 0 lands on the matching element.
    const std::int64_t low = nd::detail::min_offset(shape, strides);
    const In* source = input.data() + low;
    // Sized by Out, which may differ in width from In. The strides can still be reused, because
    // they count elements and not bytes.
    const std::uint64_t bytes = nd::checked_byte_len(shape, sizeof(Out));
    std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
    Out* target = reinterpret_cast<Out*>(memory->data_mut());
    map_run(target, source, n, f);
    return nd::Array<Out>::from_storage(std::move(memory), static_cast<std::uint64_t>(-low), shape, strides);
  }
  // With gaps between the elements a flat pass would read values outside the view, so both sides
  // are walked by index.
  nd::Array<Out> out = nd::Array<Out>::zeros(shape);
  nd::ArrayViewMut<Out> target = out.view_mut();
  nd::zip_for_each(target, input, [&f](Out& o, const In& x) { o = f(x); });
  return out;
}

template <typename T, typename F>
void map_in_place(const nd::ArrayViewMut<T>& view, F f) {
  nd::for_each(view, [&f](T& x) { x = f(x); });
}

// Counts above 2^24 may not be exact: 16777217 becomes 16777216.
float f32_of_count(std::uint64_t count) { return static_cast<float>(count); }

}  // namespace

bf16 bf16_narrow(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const auto upper = static_cast<std::uint16_t>(bits >> 16);
  // NaNs leave before rounding. 0x7F800001 cut to its upper half would be infinity, and rounding
  // 0x7FFFFFFF up would carry 0x7FFF into 0x8000, which is negative zero.
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0)
    return bf16{static_cast<std::uint16_t>(upper | 0x0040u)};
  // 0x8000 is the half bit; 0x17FFF covers the bits below it and the lowest kept bit. A tie
  // therefore rounds up only when the kept part is odd: 0x3F808000 stays 0x3F80, while 0x3F818000
  // becomes 0x3F82.
  const bool round_up = (bits & 0x8000u) != 0 && (bits & 0x17FFFu) != 0;
  // The carry may run into the exponent, which is the right result: the largest finite float,
  // 0x7F7FFFFF, becomes 0x7F80, infinity.
  return bf16{static_cast<std::uint16_t>(upper + (round_up ? 1 : 0))};
}

bf16 gelu_bf16(bf16 x) { return bf16_narrow(math::gelu_f32(bf16_widen(x))); }

// A NaN compares unequal to zero and gives true; -0.0 gives false.
nd::Array<bool> is_nonzero_f64(const nd::ArrayView<double>& input) {
  return map_new<double, bool>(input, [](double x) { return x != 0.0; });
}

nd::Array<bool> is_nonzero_f32(const nd::ArrayView<float>& input) {
  return map_new<float, bool>(input, [](float x) { return x != 0.0f; });
}

nd::Array<float> bool_to_f32(const nd::ArrayView<bool>& input) {
  // Read as a byte: a stored 2 is true, and reading it as bool would not be defined.
  return map_new<bool, float>(
      input, [](const bool& x) { return *reinterpret_cast<const unsigned char*>(&x) != 0 ? 1.0f : 0.0f; });
}

nd::Array<float> divide_by_count_f32(const nd::ArrayView<float>& input, std::uint64_t count) {
  const float divisor = f32_of_count(count);
  return map_new<float, float>(input, [divisor](float x) { return x / divisor; });
}

nd::Array<float> square_f32(const nd::ArrayView<float>& input) {
  return map_new<float, float>(input, [](float x) { return x * x; });
}

nd::Array<float> square_f64_as_f32(const nd::ArrayView<double>& input) {
  return map_new<double, float>(input, [](double x) {
    const auto f = static_cast<float>(x);
    return f * f;
  });
}

// The clamp has to come before the cast: 300 becomes 127, where the cast alone would wrap it to
// 44.
nd::Array<std::int8_t> saturate_to_i8(const nd::ArrayView<std::int32_t>& input) {
  return map_new<std::int32_t, std::int8_t>(
      input, [](std::int32_t x) { return static_cast<std::int8_t>(std::clamp<std::int32_t>(x, -128, 127)); });
}

nd::Array<double> sqrt_f64_in_place(nd::Array<double> array) {
  map_in_place(array.view_mut(), [](double x) { return std::sqrt(x); });
  return array;
}

// A NaN fails the comparison, takes the alpha branch and stays NaN.
void leaky_relu_f64_in_place(nd::Array<double>& array, const double& alpha) {
  map_in_place(array.view_mut(), [&alpha](double x) { return (x >= 0.0 ? 1.0 : alpha) * x; });
}

nd::Array<std::int32_t> add_scalar_i32(nd::Array<std::int32_t> array, std::int32_t addend) {
  // Added as unsigned because signed overflow is undefined: 2147483647 plus 1 gives -2147483648.
  const auto a = static_cast<std::uint32_t>(addend);
  map_in_place(array.view_mut(),
               [a](std::int32_t x) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + a); });
  return array;
}

nd::Array<float> sqrt_f32(const nd::ArrayView<float>& input) {
  return map_new<float, float>(input, [](float x) { return std::sqrt(x); });
}

nd::Array<std::int8_t> quantize_f32_to_i8(const nd::ArrayView<float>& input, double scale, std::int32_t zero_point) {
  // Multiplying by the rounded reciprocal can differ in the last bit from dividing by scale, so
  // the two are not interchangeable.
  const float reciprocal = 1.0f / static_cast<float>(scale);
  const std::int64_t zp = zero_point;
  return map_new<float, std::int8_t>(input, [reciprocal, zp](float x) {
    // With scale 0.5 and zero point 10, x = 3.25 scales to 6.5, rounds to 7 and gives 17. The sum
    // is formed in 64 bits, ahead of the clamps.
    const std::int64_t n = fp_to_fxp(31, x * reciprocal);
    const std::int64_t t = std::clamp<std::int64_t>(zp + n, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int8_t>(std::clamp<std::int64_t>(t, -128, 127));
  });
}

nd::Array<bf16> bf16_sqrt_with_epsilon(const nd::ArrayView<bf16>& input, float epsilon) {
  // Epsilon is itself rounded to bfloat16 first. A small one can vanish in the sum: 1.0 plus 0.001
  // rounds back to 1.0, as the next bfloat16 value is 1.0078125.
  const float e = bf16_widen(bf16_narrow(epsilon));
  return map_new<bf16, bf16>(input, [e](bf16 v) {
    const float s = bf16_widen(bf16_narrow(bf16_widen(v) + e));
    return bf16_narrow(std::sqrt(s));
  });
}

// The quotient is formed in single precision and rounded once more on narrowing. Zero divisors are
// not special: 1 / 0 gives infinity and 0 / 0 gives NaN.
void zip_div_bf16(const nd::ArrayViewMut<bf16>& output, const nd::ArrayView<bf16>& lhs,
                  const nd::ArrayView<bf16>& rhs) {
  nd::zip_for_each(output, lhs, rhs,
                   [](bf16& o, const bf16& a, const bf16& b) { o = bf16_narrow(bf16_widen(a) / bf16_widen(b)); });
}

void normalize_exps_lane(const nd::ArrayViewMut<bf16>& lane, float beta, float m, float s) {
  map_in_place(lane, [beta, m, s](bf16 x) {
    const float scaled = bf16_widen(x) * beta;
    // m is subtracted after the scaling, so it must be on the scale of x * beta, not of x.
    const float t = scaled - m;
    return bf16_narrow(div_f32_model(exp_f32_model(t), s));
  });
}

void normalize_exps_lanes(std::span<const nd::ArrayViewMut<bf16>> lanes, const nd::ArrayView<float>& input_max,
                          const nd::ArrayView<float>& sum_of_exps, float beta) {
  // lanes[p] below has no bounds check of its own, so the counts must agree before the walk
  // starts.
  if (input_max.len() != lanes.size() || sum_of_exps.len() != lanes.size())
    panic(fmt::format("normalize_exps_lanes: {} lanes but {} maxima and {} sums", lanes.size(), input_max.len(),
                      sum_of_exps.len()));
  // Counts the visited pairs, which ties the lane list to the grids' row-major order: in a 2 by 3
  // grid, position (1, 0) takes lane 3.
  std::size_t p = 0;
  nd::zip_for_each(input_max, sum_of_exps, [&](float m, float s) {
    normalize_exps_lane(lanes[p], beta, m, s);
    ++p;
  });
}

}  // namespace halcyte
