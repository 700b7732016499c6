/*
 * Checks that a tensor's type, shape and buffer size agree, and turns tensors, their source ids
 * and memory kinds into text. Construction with a buffer goes through `validate`, and a failure
 * there is wrapped in an error that carries the text form of the whole tensor, so the printing
 * code also runs on tensors that did not pass. The text form is assembled from the printers of the
 * parts, and a one-element buffer is shown as its value, which is read through the storage type of
 * the element kind. Source ids are hashed here as well, for the sets that hold them.
 */
#include "npu_ir_common/tensor.hpp"

#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {

std::uint32_t index_to_u32(TensorIndex index) {
  // The limit itself still converts: 4294967295 passes and 4294967296 throws, so the cast below
  // does not truncate.
  if (index.inner > std::numeric_limits<std::uint32_t>::max())
    throw TensorError("out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(index.inner);
}

TensorIndex index_from_u32(std::uint32_t index) noexcept { return TensorIndex{index}; }

std::string_view buffer_type_name(BufferType type) {
  // Indexed by the enum's numeric value, so the order must follow the declaration of `BufferType`.
  // The assertion below catches a missing name but not two swapped ones.
  static constexpr std::string_view NAMES[] = {"dram", "tcm", "sram", "trf", "vrf", "acc", "vacc"};
  static_assert(std::size(NAMES) == BUFFER_TYPE_COUNT);
  const auto i = static_cast<std::size_t>(type);
  check_index(i, BUFFER_TYPE_COUNT);
  return NAMES[i];
}

std::size_t TensorUidHash::operator()(const TensorUid& uid) const noexcept {
  // The result depends on the order of the calls, because the seed is shifted into each step;
  // subgraph 0, tensor 3 is therefore mixed differently from subgraph 3, tensor 0. Unsigned
  // overflow simply wraps.
  const auto mix = [](std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  // Starting from the variant's index separates kinds with like fields. Each field that takes part
  // in `==` is mixed in below; a field added to the hash but not to the comparison would let equal
  // ids hash differently and break set lookups.
  std::size_t seed = uid.value.index();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TensorUid::Onnx>) {
          seed = mix(seed, std::hash<std::string>{}(v.name));
        } else if constexpr (std::is_same_v<V, TensorUid::Tflite>) {
          seed = mix(seed, std::hash<std::uint64_t>{}(v.subgraph));
          seed = mix(seed, std::hash<std::uint64_t>{}(v.tensor));
        } else {
          seed = mix(seed, std::hash<std::string>{}(v.node));
          seed = mix(seed, std::hash<std::uint64_t>{}(v.index));
        }
      },
      uid.value);
  return seed;
}

std::string display(const TensorUid& uid) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TensorUid::Onnx>)
          return v.name;
        else if constexpr (std::is_same_v<V, TensorUid::Tflite>)
          return fmt::format("({}, {})", v.subgraph, v.tensor);
        else
          return fmt::format("({}, {})", v.node, v.index);
      },
      uid.value);
}

// Keeps the kind that `display` drops: Tflite subgraph 0, tensor 3 and a PyTorch node named "0"
// with index 3 both display as "(0, 3)", but differ here.
std::string debug(const TensorUid& uid) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TensorUid::Onnx>)
          return fmt::format("Onnx {{ name: {} }}", debug_str(v.name));
        else if constexpr (std::is_same_v<V, TensorUid::Tflite>)
          return fmt::format("Tflite {{ subgraph: {}, tensor: {} }}", v.subgraph, v.tensor);
        else
          return fmt::format("PyTorch {{ node: {}, index: {} }}", debug_str(v.node), v.index);
      },
      uid.value);
}

std::string display(const TensorSource& source) {
  if (std::holds_alternative<TensorSource::None>(source.value)) return "none";
  if (std::holds_alternative<TensorSource::Unknown>(source.value)) return "unknown";
  std::string out = "{";
  bool first = true;
  // Iteration follows the hash set, so two equal sources may list their ids in different orders.
  // An empty set prints "{}".
  for (const TensorUid& uid : std::get<TensorSource::Some>(source.value).tensor_uids) {
    if (!first) out += ",\n";
    first = false;
    out += display(uid);
  }
  out += '}';
  return out;
}

std::uint64_t buffer_bytes(const ElementType& type, std::uint64_t n) { return type.bytes_for_elements(n); }

Tensor::Tensor(TensorShape shape_, ElementType element_type_)
    : shape(std::move(shape_)), element_type(std::move(element_type_)) {}

Tensor Tensor::with_buffer(TensorShape shape, ElementType element_type, Buffer buffer) {
  Tensor tensor(std::move(shape), std::move(element_type));
  // Attached before the check, so that `validate` sees it and the error text below includes the
  // buffer line.
  tensor.buffer = std::move(buffer);
  try {
    tensor.validate();
  } catch (const Error&) {
    // The outer error describes the tensor and the nested one holds the reason; callers reach the
    // reason with `std::rethrow_if_nested`.
    std::throw_with_nested(TensorError(display(tensor)));
  }
  return tensor;
}

void Tensor::validate() const {
  if (element_type.is_per_tensor_quantized()) {
    const std::uint64_t n = element_type.quantization_info()->num_parameters();
    // The display form needs a parameter to print; without one the debug form names the type.
    if (n != 1)
      throw TensorError(fmt::format("per-tensor quantization({}) should have a single parameter",
                                    n == 0 ? debug(element_type) : display(element_type)));
  }
  const std::uint64_t size = buffer.size();
  // Returns before the volume is computed, as a dynamic shape gives no fixed size to compare with.
  // The quantization check above has already run, so a tensor without data can still fail.
  if (size == 0 || shape.is_dynamic()) return;
  // Counted in bytes of the packed form where there is one: three Int4 elements need (3 + 1) / 2 =
  // 2 bytes.
  const std::uint64_t expected = buffer_bytes(element_type, shape.storage_volume());
  if (size != expected)
    throw TensorError(fmt::format("Invalid buffer length({} B) != ({} B) for {} of {}", size, expected, display(shape),
                                  display(element_type)));
}

bool Tensor::is_in_core_buffer() const noexcept {
  // A tensor with no memory assigned counts as outside the core, just like one in DRAM or SRAM.
  if (!buffer_type) return false;
  return *buffer_type != BufferType::Dram && *buffer_type != BufferType::Sram;
}

namespace {

std::string single_value(const Tensor& tensor) {
  const std::span<const std::byte> bytes = tensor.buffer.as_bytes();
  const ElementKind kind = tensor.element_type.kind();
  // Copies the bytes out instead of casting the pointer, so neither the alignment of the buffer
  // nor aliasing rules matter. The size check must come first, since the copy reads `sizeof(T)`
  // bytes.
  const auto read = [&]<typename T>() {
    check(bytes.size() >= sizeof(T), "buffer holds one element");
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  };
  // The 4-bit kinds have to return here: the generic visitor below has no branch for `i4` or `di4`
  // and would end in its panic. A DoubleInt4 byte 0x88 prints as "-8/-8", low half first.
  switch (kind) {
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::RawInt4: return fmt::format("{}", read.operator()<std::int8_t>());
    case ElementKind::DoubleInt4: {
      const di4 v = read.operator()<di4>();
      return fmt::format("{}/{}", v.low().to_i32(), v.high().to_i32());
    }
    default: break;
  }
  // The branches are chosen at compile time for each storage type. `bool` is itself an integral
  // type, so its test must stay ahead of the integral one or it would print as 0 or 1. Narrowing
  // the small floats from double to float loses nothing, since float represents their values
  // exactly.
  return visit_storage(kind, [&]<typename T>() -> std::string {
    const T v = read.template operator()<T>();
    if constexpr (std::is_same_v<T, float>)
      return display_f32(v);
    else if constexpr (std::is_same_v<T, double>)
      return display_f64(v);
    else if constexpr (std::is_same_v<T, bf16> || std::is_same_v<T, f16> || std::is_same_v<T, f8_e4> ||
                       std::is_same_v<T, f8_e5>)
      return display_f32(static_cast<float>(v.widen_to_f64()));
    else if constexpr (std::is_same_v<T, bool>)
      return v ? "true" : "false";
    else if constexpr (std::is_integral_v<T>)
      return fmt::format("{}", static_cast<std::int64_t>(v));
    else
      panic("unreachable element representation");
  });
}

}  // namespace

std::string display(const Tensor& tensor) {
  std::string out = display(tensor.element_type);
  out += '\n';
  out += display(tensor.shape);
  out += '\n';
  // Emptiness is tested first because `single_value` needs at least one stored element. The volume
  // counts storage, so a single logical element with padding around it prints a byte count.
  if (tensor.buffer.size() == 0)
    out += "no buffer\n";
  else if (tensor.shape.storage_volume() == 1)
    out += fmt::format("buffer value {}\n", single_value(tensor));
  else
    out += fmt::format("buffer {}B\n", tensor.buffer.size());
  if (tensor.buffer_type) {
    out += buffer_type_name(*tensor.buffer_type);
    out += '\n';
  }
  // A view into the tensor's own string; `remove_prefix` below moves only the view and leaves the
  // name intact.
  std::string_view name = tensor.name;
  const std::size_t slash = name.find('/');
  out += "name: ";
  out += name.substr(0, slash);
  out += '\n';
  if (slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
    // Prints one indented line per remaining part: "a/b/c" gives "name: a", "  /b" and "  /c". The
    // last part is written before the break, so a name ending in "/" still gets a final line with
    // the slash alone.
    for (;;) {
      const std::size_t next = name.find('/');
      out += "  /";
      out += name.substr(0, next);
      out += '\n';
      if (next == std::string_view::npos) break;
      name.remove_prefix(next + 1);
    }
  }
  out += "source: ";
  out += display(tensor.source);
  out += '\n';
  return out;
}

}  // namespace halcyte
