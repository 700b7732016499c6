/*
 * Folds a tensor over a set of axes, one accumulator per output element. reduce_with_identity
 * copies the tensor, takes the start value from reduce_identity and passes reduce_combine as the
 * step to the storage-order fold, so the two must agree for each kind and type. Integers wrap,
 * float and double use plain arithmetic, and the 16-bit floats are widened, combined and rounded
 * back at each step.
 */
#include "npu_kernels/primitive_reduce.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_kernels/storage_order_fold.hpp"

namespace halcyte {

namespace {

std::string_view kind_name(PrimitiveReduceKind kind) { return wire_names(kind)[static_cast<std::size_t>(kind)]; }

template <typename T>
constexpr bool IS_HALF = std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

// Round to nearest even on the upper half; a NaN stays a quiet NaN.
bf16 narrow_bf16(float x) {
  const auto u = std::bit_cast<std::uint32_t>(x);
  // A NaN has to leave before the rounding: 0x7F800001 plus 0x7FFF shifts down to 0x7F80, which is
  // infinity. Setting 0x0040 keeps the mantissa nonzero once the low half is cut off.
  if (std::isnan(x)) return bf16{static_cast<std::uint16_t>((u >> 16) | 0x0040U)};
  // The lowest kept bit decides a tie: 0x3F808000 stays 0x3F80, while 0x3F818000 carries to
  // 0x3F82. The carry may run into the exponent, so the largest finite float becomes infinity.
  return bf16{static_cast<std::uint16_t>((u + 0x7FFFU + ((u >> 16) & 1U)) >> 16)};
}

template <typename T>
T narrow(float x) {
  if constexpr (std::is_same_v<T, bf16>)
    return narrow_bf16(x);
  else
    return f32_to_f16(x);
}

template <typename T>
T wrapping(T a, T b, bool multiply) {
  using U = std::make_unsigned_t<T>;
  // Promotion of narrow types to int would make the product overflow a
  // signed int; unsigned 64-bit arithmetic wraps as two's complement.
  const auto x = static_cast<std::uint64_t>(static_cast<U>(a));
  const auto y = static_cast<std::uint64_t>(static_cast<U>(b));
  // Only the low bits of T survive the cast to U: for int8, 100 + 100 is 200 and comes back as
  // -56.
  return static_cast<T>(static_cast<U>(multiply ? x * y : x + y));
}

}  // namespace

template <typename T>
T reduce_identity(PrimitiveReduceKind kind) {
  using K = PrimitiveReduceKind;
  if (kind == K::Sub || kind == K::Div) panic(fmt::format("No identity value for operator {}", kind_name(kind)));
  if constexpr (std::is_same_v<T, f16>) {
    // Indexed by the enumerator's number, so the entries must stay in the order of
    // PrimitiveReduceKind.
    constexpr std::uint16_t BITS[] = {0x0000, 0, 0x3C00, 0, 0xFBFF, 0x7BFF};
    return f16{BITS[static_cast<std::size_t>(kind)]};
  } else if constexpr (std::is_same_v<T, bf16>) {
    constexpr std::uint16_t BITS[] = {0x0000, 0, 0x3F80, 0, 0xFF7F, 0x7F7F};
    return bf16{BITS[static_cast<std::size_t>(kind)]};
  } else {
    switch (kind) {
      case K::Add: return T{0};
      case K::Mul: return T{1};
      // For floating types min() is the smallest positive normal number, hence lowest().
      case K::Max: return std::numeric_limits<T>::lowest();
      default: return std::numeric_limits<T>::max();
    }
  }
}

template <typename T>
T reduce_combine(PrimitiveReduceKind kind, T acc, T x) {
  using K = PrimitiveReduceKind;
  if (kind == K::Sub || kind == K::Div) panic(fmt::format("Reduce is not defined for {}", kind_name(kind)));
  if constexpr (IS_HALF<T>) {
    const float a = acc.widen_to_f32();
    const float b = x.widen_to_f32();
    switch (kind) {
      // Rounding at each step makes the result depend on the input order: in f16, 2048 + 1 rounds
      // back to 2048, however often the 1 is added.
      case K::Add: return narrow<T>(b + a);
      case K::Mul: return narrow<T>(b * a);
      // Returns an operand as stored, without rounding. A failed comparison picks x, so equal
      // values and NaNs also resolve to the newer input.
      case K::Max: return a > b ? acc : x;
      default: return a < b ? acc : x;
    }
  } else {
    switch (kind) {
      case K::Add:
        if constexpr (std::is_integral_v<T>)
          return wrapping(x, acc, false);
        else
          return x + acc;
      case K::Mul:
        if constexpr (std::is_integral_v<T>)
          return wrapping(x, acc, true);
        else
          return x * acc;
      case K::Max: return acc > x ? acc : x;
      default: return acc < x ? acc : x;
    }
  }
}

template <typename T>
Buffer reduce_with_identity(const Tensor& tensor, std::span<const std::uint64_t> axes, PrimitiveReduceKind kind) {
  const nd::Array<T> array = tensor.array_view<T>().to_owned();
  const std::vector<std::uint64_t> listed(axes.begin(), axes.end());
  const T identity = reduce_identity<T>(kind);
  const nd::Array<T> kept = kernels_detail::fold_in_storage_order(
      array, listed, identity, [kind](T acc, T x) { return reduce_combine(kind, acc, x); }, std::nullopt);
  // Row-major with the reduced axes dropped is the same element order.
  return Buffer::from_vec(kept.to_vec());
}

// The template bodies are visible only here, so a further element type needs its own line below to
// link.
#define HALCYTE_PRIMITIVE_REDUCE(T)                        \
  template T reduce_identity<T>(PrimitiveReduceKind);      \
  template T reduce_combine<T>(PrimitiveReduceKind, T, T); \
  template Buffer reduce_with_identity<T>(const Tensor&, std::span<const std::uint64_t>, PrimitiveReduceKind);
HALCYTE_PRIMITIVE_REDUCE(float)
HALCYTE_PRIMITIVE_REDUCE(double)
HALCYTE_PRIMITIVE_REDUCE(f16)
HALCYTE_PRIMITIVE_REDUCE(bf16)
HALCYTE_PRIMITIVE_REDUCE(std::int8_t)
HALCYTE_PRIMITIVE_REDUCE(std::uint8_t)
HALCYTE_PRIMITIVE_REDUCE(std::int16_t)
HALCYTE_PRIMITIVE_REDUCE(std::int32_t)
HALCYTE_PRIMITIVE_REDUCE(std::int64_t)
#undef HALCYTE_PRIMITIVE_REDUCE

}  // namespace halcyte
