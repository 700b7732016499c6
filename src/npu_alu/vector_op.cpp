/*
 * Computes the quantized element-wise operations in three styles: array loops for addition and
 * requantization, a broadcasting division, and lane functions on plain spans. The array loops
 * choose between an AVX2 kernel and a scalar loop by instruction set, shift range and memory
 * layout, and both must give the same results. All division paths end in divide_widened, which
 * reports a zero divisor separately so that each element type can substitute its own limits. The
 * lane functions share one loop that pairs, computes and optionally clips.
 */
#include "npu_alu/vector_op.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/reciprocal.hpp"
#include "npu_alu/vector_op_elements.hpp"
#include "npu_alu/vector_op_kernels.hpp"

namespace halcyte {
namespace {

using alu_elements::add_element;
using alu_elements::clamp_to;
using alu_elements::requantize_element;

// Shifts that the vector loops cover: every right shift below 32.
bool vector_shift(std::int8_t shift) { return shift > -32; }

// The signedness of T decides the result: byte 0xff gives 255 as u8 and -1 as i8.
template <typename T>
std::int32_t widen(T v) {
  return static_cast<std::int32_t>(v);
}

// The quotient of the widened pair; `saturated` is the zero-divisor value.
std::int32_t divide_widened(const DivRequantParams& p, std::int32_t a, std::int32_t b, std::int32_t& saturated,
                            bool& zero_divisor) {
  const std::int32_t n = wrapping_sub(a, p.lhs_zero_point);
  // A dividend equal to its zero point counts as not above it, so zero over zero takes the
  // negative side. The returned 0 is only a filler; callers must look at zero_divisor first.
  if (b == p.rhs_zero_point) {
    zero_divisor = true;
    saturated = n > 0 ? 1 : -1;
    return 0;
  }
  zero_divisor = false;
  // The divisor cannot be zero here: a wrapping difference is zero only for equal operands, and
  // those have returned above.
  const auto [m, s] = reciprocal_detail::reciprocal_nonzero(wrapping_sub(b, p.rhs_zero_point), 31);
  // n is shifted left by its spare sign bits before the multiplication, so a small dividend loses
  // less to rounding; k takes the same h out again.
  const std::uint8_t h = count_leading_sign_bits(n);
  const std::int32_t t = multiply_by_quantized_multiplier(n, m, static_cast<std::int8_t>(h));
  // The exponent is formed modulo 256 and read back as signed: shift -2 with h + s = 5 gives 254 -
  // 5 = 249, which is -7.
  const auto k = static_cast<std::int8_t>(static_cast<std::uint8_t>(p.shift) -
                                          static_cast<std::uint8_t>(h + static_cast<std::uint32_t>(s)));
  return wrapping_add(multiply_by_quantized_multiplier_unbounded(t, p.multiplier, k), p.output_zero_point);
}

// Elements of the longer span beyond the shorter one's length are ignored.
template <typename F>
std::vector<std::int32_t> lanes(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                                std::optional<LaneClip> clip, F&& raw) {
  const std::size_t n = std::min(left.size(), right.size());
  std::vector<std::int32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t r = raw(left[i], right[i]);
    if (clip) {
      const std::int32_t lo = clip->clip_min;
      const std::int32_t hi = clip->clip_max;
      // std::clamp is undefined for lo above hi, so the check has to come first. Being inside the
      // loop, it does not fire for empty lanes.
      check(lo <= hi, "min <= max");
      r = std::clamp(r, lo, hi);
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

template <typename In, typename Out>
void quantized_i8_binary_zip(const nd::ArrayViewMut<Out>& output, const nd::ArrayView<In>& lhs,
                             const nd::ArrayView<In>& rhs, const AddRequantParams& params) {
  // Only 8-bit outputs have a kernel; the i32 instance compiles the scalar loop alone.
  constexpr bool has_vector = sizeof(Out) == 1;
  [[maybe_unused]] const bool vector =
      has_vector && alu_isa() == AluIsa::Avx2 && vector_shift(params.rhs_shift) && vector_shift(params.output_shift);
  nd::for_each_lane(
      [&](std::uint64_t n, auto out, auto a, auto b) {
        if constexpr (has_vector) {
          // Decided lane by lane: the kernel gets bare pointers and a count, so a reversed or
          // gapped lane in any one view falls through to the scalar loop.
          if (vector && out.stride == 1 && a.stride == 1 && b.stride == 1) {
            alu_avx2::add(a.ptr, b.ptr, out.ptr, n, params);
            return;
          }
        }
        for (std::uint64_t i = 0; i < n; ++i) out[i] = clamp_to<Out>(add_element(widen(a[i]), widen(b[i]), params));
      },
      output, lhs, rhs);
}

template <typename Out>
std::vector<Out> requantize_collect(const nd::ArrayView<std::int32_t>& values, const UnaryRequantParams& params) {
  std::vector<Out> out(values.len());
  if (out.empty()) return out;
  // The kernel reads one straight run from data(), which matches row-major order only in standard
  // layout. Other layouts go through for_each below, with i counting the output position.
  if (values.is_standard_layout() && alu_isa() == AluIsa::Avx2 && vector_shift(params.shift)) {
    alu_avx2::requantize(values.data(), out.data(), out.size(), params);
    return out;
  }
  std::size_t i = 0;
  nd::for_each(values, [&](std::int32_t x) { out[i++] = clamp_to<Out>(requantize_element(x, params)); });
  return out;
}

template <typename T>
T quantized_div_element(const DivRequantParams& params, T lhs, T rhs) {
  std::int32_t saturated = 0;
  bool zero_divisor = false;
  const std::int32_t r = divide_widened(params, widen(lhs), widen(rhs), saturated, zero_divisor);
  // The limits bypass rescaling and the output zero point: for u8 with lhs zero point 3, a zero
  // divisor turns lhs 10 into 255 and lhs 3 into 0.
  if (zero_divisor) return saturated > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return clamp_to<T>(r);
}

std::int32_t DivRequantParams::divide_i32(std::int32_t lhs, std::int32_t rhs) const {
  return quantized_div_element<std::int32_t>(*this, lhs, rhs);
}

std::optional<nd::Shape> broadcast_shapes(std::span<const nd::Shape> shapes) {
  if (shapes.empty()) return std::nullopt;
  std::size_t rank = 0;
  for (const nd::Shape& s : shapes) rank = std::max(rank, s.size());
  // Starting from ones lets a shorter shape leave its missing leading axes open: [2, 3] with [3]
  // gives [2, 3].
  nd::Shape out(rank, 1);
  for (const nd::Shape& s : shapes) {
    const std::size_t offset = rank - s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::uint64_t len = s.data()[i];
      std::uint64_t& target = out.data()[offset + i];
      // A length of 0 follows the same rule: against 1 it gives 0, against 3 the shapes are
      // incompatible.
      if (len == target || len == 1) continue;
      if (target != 1) return std::nullopt;
      target = len;
    }
  }
  return out;
}

template <typename T>
nd::Array<T> quantized_div(const DivRequantParams& params, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs) {
  const nd::Shape both[] = {lhs.shape(), rhs.shape()};
  const std::optional<nd::Shape> target = broadcast_shapes(both);
  if (!target) throw QuantizedOpError(fmt::format("incompatible shapes: {}, {}", lhs.shape(), rhs.shape()));
  const std::optional<nd::ArrayView<T>> l = lhs.broadcast(*target);
  if (!l) throw QuantizedOpError(fmt::format("{} failed to be broadcast into {}", lhs.shape(), *target));
  const std::optional<nd::ArrayView<T>> r = rhs.broadcast(*target);
  if (!r) throw QuantizedOpError(fmt::format("{} failed to be broadcast into {}", rhs.shape(), *target));
  nd::Array<T> result = nd::Array<T>::zeros(*target);
  nd::zip_for_each(result.view_mut(), *l, *r,
                   [&params](T& out, T a, T b) { out = quantized_div_element<T>(params, a, b); });
  return result;
}

std::vector<std::int32_t> quantized_mul_lanes(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                                              const MulRequantParams& params, std::optional<LaneClip> clip) {
  return lanes(left, right, clip, [&params](std::int32_t a, std::int32_t b) {
    // The product wraps before the rescale: two differences of 65536 multiply to 0.
    const std::int32_t d = wrapping_mul(wrapping_sub(a, params.lhs_zero_point), wrapping_sub(b, params.rhs_zero_point));
    return wrapping_add(multiply_by_quantized_multiplier(d, params.multiplier, params.shift), params.output_zero_point);
  });
}

std::vector<std::int32_t> quantized_mul_lanes_float(std::span<const std::int32_t> left,
                                                    std::span<const std::int32_t> right, const MulFloatParams& params,
                                                    std::optional<LaneClip> clip) {
  const auto scale = static_cast<float>(params.scale);
  return lanes(left, right, clip, [&params, scale](std::int32_t a, std::int32_t b) {
    const std::int32_t d = wrapping_mul(wrapping_sub(a, params.lhs_zero_point), wrapping_sub(b, params.rhs_zero_point));
    // Above 2^24 the conversion to float already rounds: 16777217 becomes 16777216.
    const float f = static_cast<float>(d) * scale;
    const float g = std::round(f);
    std::int32_t q;
    // Converting NaN or an out-of-range float to an integer is undefined, so these cases are
    // sorted out before the cast. The upper bound is 2^31 because float cannot hold I32_MAX.
    if (std::isnan(g))
      q = 0;
    else if (g >= 2147483648.0f)
      q = I32_MAX;
    else if (g <= -2147483648.0f)
      q = I32_MIN;
    else
      q = static_cast<std::int32_t>(g);
    // The zero point is added after saturation and wraps: I32_MAX plus 1 gives I32_MIN.
    return wrapping_add(q, params.output_zero_point);
  });
}

std::vector<std::int32_t> quantized_div_lanes(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                                              const DivRequantParams& params, std::optional<LaneClip> clip) {
  // A zero divisor yields an i32 limit, which the clip, when set, then brings to clip_min or
  // clip_max.
  return lanes(left, right, clip, [&params](std::int32_t a, std::int32_t b) { return params.divide_i32(a, b); });
}

// The empty prefix makes these the definitions behind the header's extern declarations. The
// template bodies exist only here, so a new type combination must join that list or it will not
// link.
HALCYTE_ALU_VECTOR_OP_INSTANCES()

}  // namespace halcyte
