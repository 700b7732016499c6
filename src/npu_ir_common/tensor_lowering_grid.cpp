/*
 * Carries tensor data into an ElementGrid and back, and supplies the checked arithmetic that the
 * lowering steps share. grid_of views the elements as integers of the same width, so the grid can
 * move bit patterns without knowing the element type, and hands over the fill value for padding.
 * After the steps have run, store turns the grid into a buffer and replaces the tensor's shape and
 * data together. Broken size assumptions in the helpers end in a panic.
 */
#include "npu_ir_common/tensor_lowering_grid.hpp"

#include <cstring>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte::lowering {
namespace {

// Picks the integer by byte width alone, so a 4-byte float travels as int32_t bits; widths other
// than 1, 2 and 4 fall to int64_t.
template <std::size_t Width>
using Carrier = std::conditional_t<
    Width == 1, std::uint8_t,
    std::conditional_t<Width == 2, std::int16_t, std::conditional_t<Width == 4, std::int32_t, std::int64_t>>>;

}  // namespace

bool is_packed(const ElementType& type) {
  return type.kind() == ElementKind::Int4 || type.kind() == ElementKind::RawInt4;
}

// Padding in a quantized tensor must read as zero, hence the zero point. Its bytes are copied, not
// converted, and the unused bytes of the result stay 0.
std::uint64_t fill_bits(const ElementType& type) {
  return visit_storage(type, [&]<typename T>() {
    const T fill = type.is_quantized() ? zero_point_as<T>(type) : T{};
    std::uint64_t bits = 0;
    std::memcpy(&bits, &fill, sizeof(T));
    return bits;
  });
}

ElementGrid grid_of(const Tensor& tensor, const std::optional<AxisSizeMap>& given) {
  const AxisSizeMap& map = given ? *given : tensor.shape.axis_size_map();
  return visit_storage(tensor.element_type, [&]<typename T>() {
    using R = Carrier<sizeof(T)>;
    const nd::Shape sizes = map.sizes();
    const std::uint64_t fill = fill_bits(tensor.element_type);
    if (!is_packed(tensor.element_type)) {
      // Row-major data are read where they lie: the grid moves them once,
      // into new storage, when its result is taken.
      const nd::ArrayView<T> view = tensor.array_view<T>();
      // Empty, strided or partial views fail this test and take the copying path below.
      if (view.is_standard_layout() && view.len() == map.volume() && view.len() != 0) {
        const auto* base = reinterpret_cast<const T*>(tensor.buffer.memory().data());
        const auto offset = static_cast<std::uint64_t>(view.data() - base);
        Buffer shared = tensor.buffer;
        return ElementGrid(
            map,
            nd::Array<R>::from_storage(std::move(shared).into_memory(), offset, sizes, nd::standard_strides(sizes)),
            fill);
      }
    }
    nd::Array<T> values = tensor.to_array<T>().reshape(sizes);
    // The offset is read first, since into_storage moves the array's contents out.
    const std::uint64_t offset = values.offset();
    std::shared_ptr<nd::Memory> memory = std::move(values).into_storage();
    nd::Array<R> data = memory
                            ? nd::Array<R>::from_storage(std::move(memory), offset, sizes, nd::standard_strides(sizes))
                            : nd::Array<R>::zeros(sizes);
    return ElementGrid(map, std::move(data), fill);
  });
}

void store(Tensor& tensor, ElementGrid grid, TensorShape shape) {
  Buffer buffer;
  if (is_packed(tensor.element_type)) {
    const std::span<std::byte> values = grid.bytes_mut();
    buffer = Buffer::pack_int4(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values.data()), values.size()));
  } else {
    buffer = std::move(grid).into_buffer();
  }
  // The tensor changes after the new buffer is complete, so a throw while packing leaves it
  // untouched; validate then sees shape and buffer together.
  tensor.shape = std::move(shape);
  tensor.buffer = std::move(buffer);
  tensor.validate();
}

void reshape_to(ElementGrid& grid, std::initializer_list<AxisSizeEntry> entries) {
  grid.reshape(AxisSizeMap::from_pairs(std::span<const AxisSizeEntry>(entries.begin(), entries.size())));
}

TensorShape labeled(const AxisSizeMap& map) { return TensorShape(LabeledShape{map, false, false}); }

std::uint64_t required(const AxisSizeMap& map, AxisLabel label) {
  const std::uint64_t* size = map.find(label);
  if (size == nullptr) panic("called `Option::unwrap()` on a `None` value");
  return *size;
}

std::uint64_t div(std::uint64_t a, std::uint64_t b) {
  if (b == 0) panic("attempt to divide by zero");
  return a / b;
}

std::uint64_t exact_div(std::uint64_t a, std::uint64_t b) {
  if (b == 0) panic("attempt to calculate the remainder with a divisor of zero");
  if (a % b != 0) panic("called `Option::unwrap()` on a `None` value");
  return a / b;
}

// Rounds up to a power of two: for 5, x - 1 = 4 has 61 leading zeros, giving 1 << 3 = 8, while 8
// stays 8. Values below 2 return early because __builtin_clzll(0) is undefined.
std::uint64_t np2(std::uint64_t x) {
  if (x < 2) return 1;
  check(x <= (std::uint64_t{1} << 63), "x <= 2^63");
  return std::uint64_t{1} << (64 - __builtin_clzll(x - 1));
}

void check_map(const AxisSizeMap& actual, const AxisSizeMap& expected) {
  if (actual != expected)
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", display(labeled(actual)),
                      display(labeled(expected))));
}

}  // namespace halcyte::lowering
