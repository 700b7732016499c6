#pragma once
// Storage types of the narrow element types: one signed 4-bit value per byte
// (`i4`), two per byte (`di4`), the two 8-bit float formats (`f8_e4`: 4
// exponent bits, 3 mantissa bits, no infinities; `f8_e5`: 5 and 2, IEEE-like),
// and the 16-bit floats `bf16` and `f16` as plain bit patterns.
//
// The `widen_to_*` members are exact widening: every value, subnormals, the
// sign of a NaN and (16-bit formats) its payload are kept. They are not the
// NPU's conversions, which flush subnormals and make every NaN the canonical
// positive one: those are in npu_alu/float_conversion.hpp.

#include <cstdint>

namespace halcyte {

struct i4 {
  std::int8_t bits = 0;  // the value, sign-extended

  static constexpr i4 min_value() { return i4{-8}; }
  static constexpr i4 max_value() { return i4{7}; }
  // Clamps to [-8, 7].
  static constexpr i4 saturating_from_i32(std::int32_t v) {
    return i4{static_cast<std::int8_t>(v < -8 ? -8 : (v > 7 ? 7 : v))};
  }
  // Sign-extends the low four bits of a byte.
  static constexpr i4 from_nibble(std::uint8_t nibble) {
    return i4{static_cast<std::int8_t>(static_cast<std::int8_t>(nibble << 4) >> 4)};
  }
  constexpr std::int32_t to_i32() const { return bits; }
  constexpr double to_f64() const { return static_cast<double>(bits); }
  constexpr std::uint8_t nibble() const { return static_cast<std::uint8_t>(bits) & 0x0F; }
  friend constexpr bool operator==(i4, i4) = default;
};

struct di4 {
  std::uint8_t bits = 0;  // first value in bits 0-3, second in bits 4-7

  static constexpr di4 min_value() { return di4{0x88}; }  // both values -8

  constexpr i4 low() const { return i4::from_nibble(bits); }
  constexpr i4 high() const { return i4::from_nibble(static_cast<std::uint8_t>(bits >> 4)); }
  constexpr di4 set_low(i4 v) const { return di4{static_cast<std::uint8_t>((bits & 0xF0) | v.nibble())}; }
  constexpr di4 set_high(i4 v) const { return di4{static_cast<std::uint8_t>((bits & 0x0F) | (v.nibble() << 4))}; }
  friend constexpr bool operator==(di4, di4) = default;
};

struct f8_e4 {
  std::uint8_t bits = 0;

  static constexpr f8_e4 min_value() { return f8_e4{0xFE}; }  // -448
  static constexpr f8_e4 max_value() { return f8_e4{0x7E}; }  // 448
  // The format's code in the float MAC tree.
  static constexpr std::uint8_t MAC_TYPE = 2;
  double widen_to_f64() const;
  // By value: NaN equals nothing, +0 equals -0. Compare `bits` for identity.
  friend bool operator==(f8_e4 a, f8_e4 b) { return a.widen_to_f64() == b.widen_to_f64(); }
};

struct f8_e5 {
  std::uint8_t bits = 0;

  static constexpr f8_e5 min_value() { return f8_e5{0xFB}; }  // -57344
  static constexpr f8_e5 max_value() { return f8_e5{0x7B}; }  // 57344
  // The format's code in the float MAC tree.
  static constexpr std::uint8_t MAC_TYPE = 3;
  double widen_to_f64() const;
  // By value: NaN equals nothing, +0 equals -0. Compare `bits` for identity.
  friend bool operator==(f8_e5 a, f8_e5 b) { return a.widen_to_f64() == b.widen_to_f64(); }
};

struct bf16 {
  std::uint16_t bits = 0;

  float widen_to_f32() const;
  double widen_to_f64() const { return widen_to_f32(); }
  friend constexpr bool operator==(bf16, bf16) = default;
};

struct f16 {
  std::uint16_t bits = 0;

  float widen_to_f32() const;
  double widen_to_f64() const { return widen_to_f32(); }
  friend constexpr bool operator==(f16, f16) = default;
};

// Every storage type of the system's element types, once: X(type) per type,
// for explicit instantiations of routines written over the storage type.
// clang-format off
#define HALCYTE_FOR_EACH_STORAGE_TYPE(X) \
  X(std::uint8_t) X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(float) X(double) X(bool) \
  X(::halcyte::bf16) X(::halcyte::f16) X(::halcyte::f8_e4) X(::halcyte::f8_e5) X(::halcyte::i4) X(::halcyte::di4)
// clang-format on

static_assert(sizeof(i4) == 1 && sizeof(di4) == 1 && sizeof(f8_e4) == 1 && sizeof(f8_e5) == 1);
static_assert(sizeof(bf16) == 2 && sizeof(f16) == 2);

}  // namespace halcyte
