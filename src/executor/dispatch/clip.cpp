#include "executor/dispatch/clip.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Elements per item of the pass on the pool.
constexpr std::uint64_t ELEMENTS_PER_ITEM = 1 << 16;

// ---- Float types: the reference widens to f64, limits, and converts back.

template <typename T>
double widen(T x) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
    return static_cast<double>(x);
  else
    return x.widen_to_f64();
}

// The reference's conversion of a real value into T.
template <typename T>
T narrow(double x) {
  if constexpr (std::is_same_v<T, float>) return static_cast<float>(x);
  if constexpr (std::is_same_v<T, double>) return x;
  if constexpr (std::is_same_v<T, bf16>) return f32_to_bf16_saturating(static_cast<float>(x));
  if constexpr (std::is_same_v<T, f16>) return f64_to_f16(x);
}

// The comparisons in float of an element of a type whose values all are
// floats: x < min exactly when x < ceil(min) (the least float >= min), and
// x > max exactly when x > floor(max).
float float_at_least(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}
float float_at_most(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// The bounds of one float type's pass: an element below `lo` becomes
// `at_min`, one above `hi` becomes `at_max`, any other takes the reference's
// way back from 64 bits (which changes only NaNs of f32, and subnormals and
// NaNs of the 16-bit types).
template <typename T>
struct FloatBounds {
  using Compare = std::conditional_t<std::is_same_v<T, double>, double, float>;
  Compare lo, hi;
  T at_min, at_max;

  FloatBounds(double min, double max) : at_min(narrow<T>(min)), at_max(narrow<T>(max)) {
    if constexpr (std::is_same_v<T, double>) {
      lo = min;
      hi = max;
    } else {
      lo = float_at_least(min);
      hi = float_at_most(max);
    }
  }

  // Whether no value of T changes: nothing lies below `min` (or only minus
  // infinity, which stays itself), and likewise above `max`. Only f32 and
  // f64 come back from 64 bits as they were; bf16 flushes subnormals and
  // both 16-bit types make NaNs canonical on the way back, so they always
  // take the pass.
  bool clips_nothing(double min, double max) const {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      constexpr double LARGEST = std::numeric_limits<T>::max();
      const bool low = min == -INF || (min <= -LARGEST && at_min == -std::numeric_limits<T>::infinity());
      const bool high = max == INF || (max >= LARGEST && at_max == std::numeric_limits<T>::infinity());
      return low && high;
    } else {
      return false;
    }
  }

  T operator()(T x) const {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      if (x < lo) return at_min;
      if (x > hi) return at_max;
      if (x != x) return narrow<T>(widen(x));
      return x;
    } else {
      const float v = x.widen_to_f32();
      if (v < lo) return at_min;
      if (v > hi) return at_max;
      return narrow<T>(widen(x));
    }
  }
};

// The f32 pass four lanes at a time, each lane as FloatBounds<float> does;
// a NaN lane gets the quiet bit that the detour through 64 bits sets.
void clip_f32(const float* from, float* to, std::uint64_t n, const FloatBounds<float>& b) {
  typedef float F __attribute__((vector_size(16)));
  typedef std::int32_t I __attribute__((vector_size(16)));
  const F lo = {b.lo, b.lo, b.lo, b.lo}, hi = {b.hi, b.hi, b.hi, b.hi};
  const I at_min = (I){} + std::bit_cast<std::int32_t>(b.at_min);
  const I at_max = (I){} + std::bit_cast<std::int32_t>(b.at_max);
  std::uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    F x;
    std::memcpy(&x, from + i, sizeof x);
    const I below = x<lo, above = x> hi, nan = x != x;
    I v = (I)x | (nan & 0x00400000);
    v = (below & at_min) | (~below & v);
    v = (above & at_max) | (~above & v);
    std::memcpy(to + i, &v, sizeof v);
  }
  for (; i < n; ++i) to[i] = b(from[i]);
}

// ---- The buffer: written in place when held alone, else into a new block.

template <typename T, typename Pass>
Buffer map_elements(Buffer buffer, Pass pass) {
  const std::uint64_t bytes = buffer.size();
  const std::uint64_t n = bytes / sizeof(T);
  std::shared_ptr<nd::Memory> source = std::move(buffer).into_memory();
  std::shared_ptr<nd::Memory> target =
      nd::Memory::held_alone(source) ? source : nd::Memory::allocate_for_overwrite(source->capacity());
  const T* from = reinterpret_cast<const T*>(source->data());
  T* to = reinterpret_cast<T*>(target->data_mut());
  if (target != source && source->capacity() > bytes)
    std::memset(target->data_mut() + bytes, 0, source->capacity() - bytes);
  try_parallel_for_chunks(n, ELEMENTS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    pass(from + first, to + first, last - first);
  });
  return Buffer(std::move(target), bytes);
}

// Whether the logical elements of `tensor` are its buffer's elements, each
// once (in some order of the axes): then the reference's element-by-element
// result, stored into a fresh block of the shape, is the buffer mapped in
// place.
template <typename T>
bool logical_elements_fill_buffer(const Tensor& tensor) {
  if (tensor.shape.is_projection()) return false;
  const nd::ArrayView<T> view = tensor.array_view<T>();
  const std::uint64_t n = tensor.buffer.size() / sizeof(T);
  if (view.len() != n || n == 0 || !view.is_contiguous()) return false;
  std::int64_t low = 0;
  for (std::size_t k = 0; k < view.ndim(); ++k)
    if (view.strides()[k] < 0) low += static_cast<std::int64_t>(view.shape()[k] - 1) * view.strides()[k];
  return reinterpret_cast<const std::byte*>(view.data() + low) == tensor.buffer.memory().data();
}

template <typename T>
std::optional<Buffer> clip_float(Tensor& tensor, double min, double max) {
  if (!logical_elements_fill_buffer<T>(tensor)) return std::nullopt;
  const FloatBounds<T> bounds(min, max);
  if (bounds.clips_nothing(min, max)) return std::move(tensor.buffer);
  return map_elements<T>(std::move(tensor.buffer), [&bounds](const T* from, T* to, std::uint64_t n) {
    if constexpr (std::is_same_v<T, float>) {
      clip_f32(from, to, n, bounds);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) to[i] = bounds(from[i]);
    }
  });
}

// ---- 8-bit codes: the reference's result for each of the 256 codes.

template <typename T>
std::array<T, 256> code_table(const ElementType& type, double min, double max) {
  // Made through the reference's requantization, which costs a few
  // microseconds a call, as much as a small layer's own work: a thread
  // keeps the last table it made, for the type and bounds it was made for
  // (the bounds by their bits, so that -0 is not +0).
  struct Made {
    ElementType type;
    std::uint64_t min, max;
    std::array<T, 256> table;
  };
  thread_local std::optional<Made> made;
  const auto min_bits = std::bit_cast<std::uint64_t>(min), max_bits = std::bit_cast<std::uint64_t>(max);
  if (made && made->min == min_bits && made->max == max_bits && made->type == type) return made->table;
  std::vector<T> codes(256);
  for (std::size_t i = 0; i < 256; ++i) codes[i] = static_cast<T>(static_cast<std::uint8_t>(i));
  Tensor every(TensorShape(UnlabeledShape{nd::Shape{256}}), type);
  every.set_buffer(Buffer::from_vec(std::move(codes)));
  const Buffer mapped = requantize(every, every, min, max);
  std::array<T, 256> table{};
  std::memcpy(table.data(), mapped.as_bytes().data(), 256);
  made.emplace(Made{type, min_bits, max_bits, table});
  return table;
}

// The per-tensor 8-bit types whose every code the reference maps without a
// stop: a valid scale, and for Uint8 a zero point whose difference from
// every code fits 32 bits (the reference checks it code by code).
bool table_applies(const ElementType& type) {
  if (!type.is_per_tensor_quantized() || type.quantization_info()->num_parameters() != 1) return false;
  if (type.kind() != ElementKind::Uint8 && type.kind() != ElementKind::Int8) return false;
  const auto [zero_point, scale] = type.zero_point_and_scale();
  if (!is_valid_scale(scale)) return false;
  return type.kind() == ElementKind::Int8 || zero_point >= std::numeric_limits<std::int32_t>::min() + 256;
}

template <typename T>
bool is_identity(const std::array<T, 256>& table) {
  for (std::size_t i = 0; i < 256; ++i)
    if (static_cast<std::uint8_t>(table[i]) != i) return false;
  return true;
}

template <typename T>
std::optional<Buffer> clip_codes(Tensor& tensor, double min, double max) {
  // The fixed-point path of Int8 maps every stored byte, padding included;
  // the real path of Uint8 maps the logical elements.
  if constexpr (std::is_same_v<T, std::int8_t>) {
    if (tensor.shape.is_projection() || tensor.aligned_array_view<T>().len() != tensor.buffer.size())
      return std::nullopt;
  } else {
    if (!logical_elements_fill_buffer<T>(tensor)) return std::nullopt;
  }
  if (tensor.buffer.size() == 0) return std::nullopt;
  const std::array<T, 256> table = code_table<T>(tensor.element_type, min, max);
  if (is_identity(table)) return std::move(tensor.buffer);
  return map_elements<T>(std::move(tensor.buffer), [&table](const T* from, T* to, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) to[i] = table[static_cast<std::uint8_t>(from[i])];
  });
}

}  // namespace

Buffer clip_in_element_type(Tensor tensor, double min, double max) {
  std::optional<Buffer> clipped;
  switch (tensor.element_type.kind()) {
    case ElementKind::Float32: clipped = clip_float<float>(tensor, min, max); break;
    case ElementKind::Float64: clipped = clip_float<double>(tensor, min, max); break;
    case ElementKind::Bfloat16: clipped = clip_float<bf16>(tensor, min, max); break;
    case ElementKind::Float16: clipped = clip_float<f16>(tensor, min, max); break;
    case ElementKind::Uint8:
      if (table_applies(tensor.element_type)) clipped = clip_codes<std::uint8_t>(tensor, min, max);
      break;
    case ElementKind::Int8:
      if (table_applies(tensor.element_type)) clipped = clip_codes<std::int8_t>(tensor, min, max);
      break;
    default: break;
  }
  if (clipped) return std::move(*clipped);
  return requantize(tensor, tensor, min, max);
}

}  // namespace halcyte
