#pragma once
// The element type of an IR tensor: 20 variants in a fixed order (the IR's
// binary form and every table keyed by element type use it); seven of them
// are quantized integers carrying a QuantizationInfo.
//
// Sizes, predicates, copies, text forms and the binary form live in
// element_type.cpp; scales, zero points, constructors, in-place range changes,
// bias and accumulator types in quantization.cpp. Errors: QuantizationError
// (quantization.hpp) and ElementTypeDecodeError; misuse panics. Element types
// are plain values; every copy is deep.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/small_types.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/quantization.hpp"

namespace halcyte {

class ArchitectureKind;

// The one list of element types. Columns: variant, display name, size in
// bits, size in bytes (0: asking for it stops), float, storage type (the
// in-memory type of one element), and the integer type whose range the
// variant quantizes with (void: not quantized), raw.
#define HALCYTE_ELEMENT_TYPES(X)                                                 \
  X(Float32, "f32", 32, 4, true, float, void, false)                             \
  X(Uint8, "u8", 8, 1, false, std::uint8_t, std::uint8_t, false)                 \
  X(Int8, "i8", 8, 1, false, std::int8_t, std::int8_t, false)                    \
  X(Int32, "i32", 32, 4, false, std::int32_t, std::int32_t, false)               \
  X(Bfloat16, "bf16", 16, 2, true, ::halcyte::bf16, void, false)                 \
  X(Bool, "bool", 8, 1, false, bool, void, false)                                \
  X(Int4, "i4", 4, 0, false, ::halcyte::i4, ::halcyte::i4, false)                \
  X(Int4Decoded, "i4_decoded", 8, 1, false, ::halcyte::i4, ::halcyte::i4, false) \
  X(Float8e4m3, "f8_e4", 8, 1, true, ::halcyte::f8_e4, void, false)              \
  X(Float8e5m2, "f8_e5", 8, 1, true, ::halcyte::f8_e5, void, false)              \
  X(DoubleInt4, "double_i4", 8, 1, false, ::halcyte::di4, ::halcyte::i4, false)  \
  X(Int16, "i16", 16, 2, false, std::int16_t, std::int16_t, false)               \
  X(Float16, "f16", 16, 2, true, ::halcyte::f16, void, false)                    \
  X(Float64, "f64", 64, 8, true, double, void, false)                            \
  X(RawInt4, "raw_i4", 4, 0, false, ::halcyte::i4, void, true)                   \
  X(RawInt8, "raw_i8", 8, 1, false, std::int8_t, void, true)                     \
  X(RawUint8, "raw_u8", 8, 1, false, std::uint8_t, void, true)                   \
  X(RawInt16, "raw_i16", 16, 2, false, std::int16_t, void, true)                 \
  X(RawInt32, "raw_i32", 32, 4, false, std::int32_t, void, true)                 \
  X(RawInt64, "raw_i64", 64, 8, false, std::int64_t, void, true)

// The variant tag alone; its value is the variant index.
enum class ElementKind : std::uint8_t {
#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw) variant,
  HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X
};

inline constexpr std::size_t ELEMENT_KIND_COUNT = 0
#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw) +1
    HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X
    ;

struct ElementKindTraits {
  std::string_view variant_name;  // debug form: "Float32"
  std::string_view display_name;  // display form: "f32"
  std::uint32_t size_in_bits;
  std::uint32_t size_in_bytes;  // 0 for the packed 4-bit kinds
  bool is_float;
  bool is_quantized;
  bool is_raw;
};

namespace element_type_detail {
template <typename T>
inline constexpr bool IS_QUANTIZED = !std::is_void_v<T>;
}

inline constexpr ElementKindTraits ELEMENT_KIND_TRAITS[] = {
#define HALCYTE_X(variant, name, bits, bytes, is_float, storage, quantized, raw) \
  {#variant, name, bits, bytes, is_float, element_type_detail::IS_QUANTIZED<quantized>, raw},
    HALCYTE_ELEMENT_TYPES(HALCYTE_X)
#undef HALCYTE_X
};

constexpr const ElementKindTraits& traits(ElementKind kind) {
  return ELEMENT_KIND_TRAITS[static_cast<std::size_t>(kind)];
}

namespace element_type_detail {
constexpr bool has_specified_order() {
  constexpr std::string_view ORDER[] = {"Float32",    "Uint8",    "Int8",        "Int32",      "Bfloat16",
                                        "Bool",       "Int4",     "Int4Decoded", "Float8e4m3", "Float8e5m2",
                                        "DoubleInt4", "Int16",    "Float16",     "Float64",    "RawInt4",
                                        "RawInt8",    "RawUint8", "RawInt16",    "RawInt32",   "RawInt64"};
  if (std::size(ORDER) != ELEMENT_KIND_COUNT) return false;
  for (std::size_t i = 0; i < ELEMENT_KIND_COUNT; ++i)
    if (ELEMENT_KIND_TRAITS[i].variant_name != ORDER[i]) return false;
  return true;
}
}  // namespace element_type_detail
static_assert(ELEMENT_KIND_COUNT == 20, "the IR fixes 20 element types");
static_assert(element_type_detail::has_specified_order(), "element types out of the IR's order");
static_assert(static_cast<int>(ElementKind::Int16) == 11 && static_cast<int>(ElementKind::RawInt64) == 19);

class ElementType {
 public:
  // A quantized kind gets an empty QuantizationInfo.
  ElementType(ElementKind kind) : kind_(kind) {}  // NOLINT: implicit, like the plain variants
  // `kind` must be one of the seven quantized kinds (panics otherwise).
  ElementType(ElementKind kind, QuantizationInfo info);

  ElementKind kind() const { return kind_; }
  const ElementKindTraits& traits() const { return halcyte::traits(kind_); }

  // --- Sizes. Every product is checked: an overflow panics instead of wrapping
  // (a wrapped byte count would under-allocate).
  std::uint64_t size_in_bits() const { return traits().size_in_bits; }
  // Panics "size_in_bytes of i4 should not be used" for Int4 and RawInt4.
  std::uint64_t size_in_bytes() const;
  // Bytes of n elements; n/2 rounded up for the two packed 4-bit kinds.
  std::uint64_t bytes_for_elements(std::uint64_t n) const;
  // Elements that n bytes hold, 8n / size_in_bits; panics "called
  // `Option::unwrap()` on a `None` value" when 8n is not a multiple of it.
  std::uint64_t elements_in_bytes(std::uint64_t n) const;
  // 2 for DoubleInt4, 1 otherwise.
  std::uint64_t packing_factor() const { return kind_ == ElementKind::DoubleInt4 ? 2 : 1; }

  // --- Predicates.
  bool is_float() const { return traits().is_float; }
  bool is_quantized() const { return traits().is_quantized; }
  // Float32 and Int32; RawInt32 exactly on the second NPU generation (reads
  // the process-wide configuration only for RawInt32).
  bool is_f32_or_i32() const;
  // The same, with the architecture given instead of read.
  bool is_f32_or_i32(const ArchitectureKind& architecture) const;
  bool is_per_tensor_quantized() const { return is_quantized() && info_.axes.empty(); }
  bool is_per_channel_quantized() const { return is_quantized() && !info_.axes.empty(); }

  // --- Access. Present exactly for the quantized kinds.
  const QuantizationInfo* quantization_info() const { return is_quantized() ? &info_ : nullptr; }
  std::optional<std::span<const AxisIndex>> quantization_axes() const;

  // --- Quantization parameters by tensor position (quantization_position.hpp
  // defines these, the view and the errors). Both borrow from this element
  // type (or return a shared constant), hence no form for a temporary.
  const QuantizationParameter& quantization_parameter_at(std::span<const std::uint64_t> shape,
                                                         std::span<const std::uint64_t> pos) const&;
  const QuantizationParameter& quantization_parameter_at(std::span<const std::uint64_t> shape,
                                                         std::span<const std::uint64_t> pos) const&& = delete;
  QuantizationParameterView quantization_parameter_view(std::span<const std::uint64_t> shape, bool keep_dims) const&;
  QuantizationParameterView quantization_parameter_view(std::span<const std::uint64_t> shape,
                                                        bool keep_dims) const&& = delete;

  // --- Copies.
  ElementType clone() const { return *this; }
  // The same, except that Int4 becomes Int4Decoded with the same information.
  ElementType decoded() const;

  // --- Scales and zero points (quantization.cpp). The plain float kinds give
  // 1.0 / 0; Float8e4m3 and Float8e5m2 +inf / 0 (their `scales` and `min_max`
  // panic "not yet implemented"); Float64 NaN / -2147483648; the raw kinds
  // panic "internal error: entered unreachable code: <display> is not
  // quantized type". The singular forms of a quantized kind need exactly one
  // parameter (an equality assertion panics otherwise).
  double scale() const;
  std::vector<double> scales() const;
  std::int32_t zero_point() const;
  std::vector<std::int32_t> zero_points() const;
  // (zero point, scale); the scale is computed first.
  std::pair<std::int32_t, double> zero_point_and_scale() const;
  // Throws QuantizationError "length of quantization parameter (n) should
  // match 1" for a quantized kind without exactly one parameter.
  std::pair<double, double> min_max() const;
  std::vector<std::pair<double, double>> min_maxes() const;
  // min_maxes, asserted to hold exactly one pair.
  std::pair<double, double> per_tensor_min_max() const;
  // floor(8 - log2(1 / (e^(min - max) * (n - 1) + 1))) for the per-tensor
  // range; the quantized kinds but Int32 only (others panic "Invalid element
  // type(<display>)").
  std::uint64_t exp_sum_fraction_bits(std::uint64_t n) const;

  // --- Constructors (quantization.cpp); each throws QuantizationError.
  // One parameter, no axes. "scale(s) should not be zero", "abnormal scale: s".
  static ElementType new_u8(std::int32_t zero_point, double scale);
  static ElementType new_i8(std::int32_t zero_point, double scale);
  static ElementType new_i4(std::int32_t zero_point, double scale);
  static ElementType new_i4_decoded(std::int32_t zero_point, double scale);
  static ElementType new_double_i4(std::int32_t zero_point, double scale);
  // new_u8 for uint8 storage, new_i8 for int8 storage.
  template <typename T>
  requires std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t>
  static ElementType new_quantized(std::int32_t zero_point, double scale);
  // Zero point 0.
  static ElementType new_i32(double scale);
  // One parameter per scale, quantized along `axis`. "scales([..]) should not
  // be zero", then the first "abnormal scale: s".
  static ElementType new_i32_per_channel(std::vector<double> scales, AxisIndex axis);
  // From a real range (QuantizationParameter::create); "abnormal scales: [..]"
  // when a derived scale is zero, infinite or NaN.
  static ElementType i4_from_min_max(double min, double max);
  static ElementType i8_from_min_max(double min, double max);
  static ElementType unit_scale_i32();  // new_i32(1.0)
  static ElementType unit_range_i4();   // i4_from_min_max(-1.0, 1.0)

  // --- In-place changes of a per-tensor quantized type (panics
  // "assertion failed: self.is_per_tensor_quantized()" otherwise).
  // An invalid range panics "called `Result::unwrap()` on an `Err` value: ..".
  void set_min_max(double min, double max);
  // Keeps the scale, moves the range to this zero point. Panics for Int32
  // (with its debug form); throws "abnormal scale: s" leaving *this unchanged.
  void with_zero_point(std::int32_t zero_point);

  // --- Derived element types (quantization.cpp).
  // Throws QuantizationError "Error: cannot create bias type from <in> & <w>"
  // for unsupported pairs, and the errors of new_i32 / new_i32_per_channel.
  static ElementType bias_type(const ElementType& input, const ElementType& weight);
  // Float32 for Float32, Bfloat16 and the two 8-bit floats; new_i32(1.0) for
  // Bool; for the quantized kinds an Int32 with one zero-point-0 parameter
  // per entry of scales() and the same axes (throws "abnormal scale: s").
  // Panics "not yet implemented" for Float16, Float64 and the raw kinds.
  ElementType accumulator_type() const;

  friend bool operator==(const ElementType&, const ElementType&) = default;

 private:
  ElementKind kind_;
  QuantizationInfo info_;  // always empty for the non-quantized kinds
};

// Built in quantization.cpp for the two storage types it accepts.
extern template ElementType ElementType::new_quantized<std::uint8_t>(std::int32_t, double);
extern template ElementType ElementType::new_quantized<std::int8_t>(std::int32_t, double);

// Display form: "f32"; a quantized type adds two lines, e.g.
// "u8\n(axes: [], <(m:-1, M:1) x 1>)\n(s: 0.00784313725490196, o: 128) x 1";
// an empty parameter list panics with an index-out-of-range failure.
std::string display(const ElementType& type);
// Debug form: "Float32"; "Int8 { quantization_info: QuantizationInfo { .. } }".
std::string debug(const ElementType& type);

// --- The IR binary form (little-endian): the variant index as u32, then for
// the quantized kinds the parameter count (u64), min and max per parameter
// (f64), the axis count (u64) and one byte per axis.
class ElementTypeDecodeError : public Error {
 public:
  using Error::Error;
};

void encode(const ElementType& type, std::vector<std::uint8_t>& out);
// Reads one element type from the front of `input` and advances it past the
// bytes read. Throws ElementTypeDecodeError: "invalid value: integer `20`,
// expected variant index 0 <= i < 20" for an unknown index, "io error:
// unexpected end of file" for short input (checked before any allocation).
ElementType decode_element_type(std::span<const std::uint8_t>& input);

}  // namespace halcyte

// fmt prints the display form.
template <>
struct fmt::formatter<halcyte::ElementType> : fmt::formatter<std::string_view> {
  auto format(const halcyte::ElementType& type, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::display(type), ctx);
  }
};
