#include "npu_ir_common/element_type.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

[[noreturn]] void size_overflow(std::string_view what, std::uint64_t n, const ElementType& type) {
  panic(fmt::format("{} overflows 64 bits: {} of {}", what, n, traits(type.kind()).display_name));
}

}  // namespace

ElementType::ElementType(ElementKind kind, QuantizationInfo info) : kind_(kind), info_(std::move(info)) {
  check(is_quantized(), "element type with quantization information is quantized");
}

std::uint64_t ElementType::size_in_bytes() const {
  if (traits().size_in_bytes == 0) panic("size_in_bytes of i4 should not be used");
  return traits().size_in_bytes;
}

std::uint64_t ElementType::bytes_for_elements(std::uint64_t n) const {
  // n/2 + n%2 is (n+1)/2 without the increment that could wrap.
  if (traits().size_in_bits == 4) return n / 2 + n % 2;
  const auto bytes = checked_mul<std::uint64_t>(n, traits().size_in_bytes);
  if (!bytes) size_overflow("bytes_for_elements", n, *this);
  return *bytes;
}

std::uint64_t ElementType::elements_in_bytes(std::uint64_t n) const {
  const unsigned __int128 bits = static_cast<unsigned __int128>(n) * 8;
  const std::uint64_t width = size_in_bits();
  if (bits % width != 0) panic(std::string(UNWRAP_NONE));
  const unsigned __int128 elements = bits / width;
  if (elements > std::numeric_limits<std::uint64_t>::max()) size_overflow("elements_in_bytes", n, *this);
  return static_cast<std::uint64_t>(elements);
}

bool ElementType::is_f32_or_i32() const {
  if (kind_ == ElementKind::RawInt32) return is_f32_or_i32(global_config().architecture_kind());
  return kind_ == ElementKind::Float32 || kind_ == ElementKind::Int32;
}

bool ElementType::is_f32_or_i32(const ArchitectureKind& architecture) const {
  if (kind_ == ElementKind::RawInt32) return architecture.is_ostraval();
  return kind_ == ElementKind::Float32 || kind_ == ElementKind::Int32;
}

std::optional<std::span<const AxisIndex>> ElementType::quantization_axes() const {
  if (!is_quantized()) return std::nullopt;
  return std::span<const AxisIndex>(info_.axes);
}

ElementType ElementType::decoded() const {
  if (kind_ == ElementKind::Int4) return ElementType(ElementKind::Int4Decoded, info_);
  return *this;
}

// ---- Text forms.

std::string display(const ElementType& type) {
  const std::string_view name = type.traits().display_name;
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr) return std::string(name);
  const std::string info_text = display(*info);
  // Without parameters there is no first scale to show (a decoded record may
  // carry none).
  if (info->quantization_parameters.empty()) return fmt::format("{}\n{}", name, info_text);
  const std::vector<double> scales = type.scales();
  const std::vector<std::int32_t> zero_points = type.zero_points();
  return fmt::format("{}\n{}\n(s: {}, o: {}) x {}", name, info_text, display_f64(scales[0]), zero_points[0],
                     info->quantization_parameters.size());
}

std::string debug(const ElementType& type) {
  const std::string_view name = type.traits().variant_name;
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr) return std::string(name);
  return fmt::format("{} {{ quantization_info: {} }}", name, debug(*info));
}

// ---- Binary form.

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::endian::native == std::endian::little, "the IR's binary form is little-endian");
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t>& input) : input_(input) {}

  template <typename T>
  T get() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, input_.data(), sizeof(T));
    input_ = input_.subspan(sizeof(T));
    return value;
  }

  // A count of items of `item_size` bytes each, checked against what is
  // left before anything is reserved.
  std::uint64_t get_count(std::uint64_t item_size) {
    const auto count = get<std::uint64_t>();
    if (count > input_.size() / item_size) throw ElementTypeDecodeError("io error: unexpected end of file");
    return count;
  }

 private:
  void need(std::size_t n) const {
    if (input_.size() < n) throw ElementTypeDecodeError("io error: unexpected end of file");
  }

  std::span<const std::uint8_t>& input_;
};

}  // namespace

void encode(const ElementType& type, std::vector<std::uint8_t>& out) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(type.kind()));
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr) return;
  put<std::uint64_t>(out, info->quantization_parameters.size());
  for (const QuantizationParameter& p : info->quantization_parameters) {
    put<double>(out, p.min);
    put<double>(out, p.max);
  }
  put<std::uint64_t>(out, info->axes.size());
  for (const AxisIndex axis : info->axes) put<std::uint8_t>(out, axis.value);
}

ElementType decode_element_type(std::span<const std::uint8_t>& input) {
  // Work on a copy so that a failure leaves `input` where it was.
  std::span<const std::uint8_t> rest = input;
  Reader reader(rest);
  const auto index = reader.get<std::uint32_t>();
  if (index >= ELEMENT_KIND_COUNT)
    throw ElementTypeDecodeError(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, ELEMENT_KIND_COUNT));
  const auto kind = static_cast<ElementKind>(index);
  if (!traits(kind).is_quantized) {
    input = rest;
    return ElementType(kind);
  }
  QuantizationInfo info;
  const std::uint64_t parameter_count = reader.get_count(2 * sizeof(double));
  info.quantization_parameters.reserve(parameter_count);
  for (std::uint64_t i = 0; i < parameter_count; ++i) {
    const auto min = reader.get<double>();
    const auto max = reader.get<double>();
    info.quantization_parameters.push_back(QuantizationParameter{min, max});
  }
  const std::uint64_t axis_count = reader.get_count(1);
  info.axes.reserve(axis_count);
  for (std::uint64_t i = 0; i < axis_count; ++i) info.axes.push_back(AxisIndex{reader.get<std::uint8_t>()});
  input = rest;
  return ElementType(kind, std::move(info));
}

}  // namespace halcyte
